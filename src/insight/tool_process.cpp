#include "insight/tool_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quorlant::insight {

using util::Error;

namespace {

Error sysError(int err) { return Error::New(std::strerror(err)); }

void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Writes the whole input and closes the pipe. SIGPIPE is blocked on this
// thread so that a tool that stops reading early fails the write with EPIPE
// instead of ending the server.
void writeInput(int fd, std::string input) {
  sigset_t pipeSig;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);
  size_t off = 0;
  while (off < input.size()) {
    const ssize_t n = ::write(fd, input.data() + off, input.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    off += size_t(n);
  }
  ::close(fd);
}

}  // namespace

util::Result<std::unique_ptr<ToolProcess>> ToolProcess::Start(
    const util::Context& ctx, const std::string& name, const std::string& program,
    const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
    std::string input) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return Error::Wrap("start " + name, sysError(errno));
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(inPipe[0]), ::close(inPipe[1]);
    return Error::Wrap("create stdout pipe", sysError(e));
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(inPipe[0]), ::close(inPipe[1]), ::close(outPipe[0]), ::close(outPipe[1]);
    return Error::Wrap("create stderr pipe", sysError(e));
  }

  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The server's sockets and files stay with the server.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]), ::close(outPipe[0]), ::close(errPipe[0]);
    return Error::Wrap("start " + name, sysError(rc));
  }

  std::unique_ptr<ToolProcess> p(new ToolProcess());
  p->pid_ = pid;
  p->out_ = outPipe[0];
  p->err_ = errPipe[0];
  p->writer_ = std::thread(writeInput, inPipe[1], std::move(input));
  p->watcher_ = std::thread(&ToolProcess::watch, p.get(), ctx);
  return p;
}

// Sleeps until the tool has exited, or kills its group when the context ends
// first (cancelled, or its deadline passed).
void ToolProcess::watch(util::Context ctx) {
  auto hook = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  util::Context::Clock::time_point deadline;
  const bool hasDeadline = ctx.Deadline(&deadline);
  while (!exited_ && !ctx.Done()) {
    if (hasDeadline) {
      cv_.wait_until(lock, deadline);
    } else {
      cv_.wait(lock);
    }
  }
  // The child is reaped only after exited_ is set, so the group still exists.
  if (!exited_) ::kill(-pid_, SIGKILL);
}

Error ToolProcess::Wait() {
  // Wait without reaping: while the child is a zombie its process group
  // cannot be reused, so killing the group afterwards is safe. Any helper
  // the tool left behind goes with it.
  siginfo_t info;
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    ::kill(-pid_, SIGKILL);
    exited_ = true;
    cv_.notify_all();
  }
  watcher_.join();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  writer_.join();
  closeFd(&out_);
  closeFd(&err_);
  waited_ = true;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error::Format("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* sig = sigdescr_np(WTERMSIG(status));
    return Error::Format("signal: %s", sig ? sig : "unknown");
  }
  return Error::New("process ended abnormally");
}

ToolProcess::~ToolProcess() {
  if (!waited_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    Wait();
  }
}

}  // namespace quorlant::insight
