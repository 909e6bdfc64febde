/*
 * Starts child processes with fork and execvpe, and follows their output and exit. SpawnProcess
 * wires the three standard streams and uses a close-on-exec pipe to learn whether exec failed.
 * FollowedChild::Start adds two output pipes and three detached threads sharing one State. Two
 * threads turn the pipes into line events. The third reaps the exit and pushes kTerminated before
 * closing the queue. Stop and Ended take State's mutex, which the reaper also holds while reaping,
 * so Stop never signals a reaped ID.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quorlant::desktop {

namespace {

// Resets fd to -1, so a second call on an error path does nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Copies `fd` to `target` in the child; -1 opens the null device there.
// Only async-signal-safe calls: this runs between fork and exec.
bool SetStream(int fd, int target, int flags) {
  // The temporary null-device descriptor is closed after dup2, so only target stays open.
  if (fd < 0) {
    fd = ::open("/dev/null", flags);
    if (fd < 0) return false;
    bool ok = ::dup2(fd, target) >= 0;
    ::close(fd);
    return ok;
  }
  // dup2 onto itself would leave close-on-exec set, and the stream would vanish at exec.
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;  // keep it across exec
  return ::dup2(fd, target) >= 0;
}

}  // namespace

util::Result<pid_t> SpawnProcess(const SpawnOptions& options) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed (other threads may hold locks).
  std::vector<std::string> argv_text;
  argv_text.push_back(options.program);
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers point into argv_text, which must outlive execvpe; both live in this frame, which
  // the child shares.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (options.env) {
    env_text = *options.env;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  // Without options.env the child inherits this process's environment.
  char** child_env = options.env ? envp.data() : environ;

  // A close-on-exec pipe tells a failed exec (the child writes errno) from a
  // successful one (the pipe closes with nothing written).
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return util::Error::Format("starting %s: %s", options.program.c_str(), std::strerror(errno));
  }
  // Taken before fork, so the child can tell whether the parent died before PR_SET_PDEATHSIG took
  // effect.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return util::Error::Format("starting %s: %s", options.program.c_str(), std::strerror(err));
  }
  if (pid == 0) {
    ::close(report[0]);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    // A stream setup failure is reported through the pipe like an exec failure, and both exit 127.
    if (!SetStream(options.stdin_fd, STDIN_FILENO, O_RDONLY) ||
        !SetStream(options.stdout_fd, STDOUT_FILENO, O_WRONLY) ||
        !SetStream(options.stderr_fd, STDERR_FILENO, O_WRONLY)) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::execvpe(argv[0], argv.data(), child_env);
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }

  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    // Blocks until the child writes an errno or exec closes the write end (read returns 0). The
    // parent's own write end was closed first, or end of file would never come.
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole errno means the program never ran; the child is reaped here so no zombie remains, and
  // an error replaces the pid.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return util::Error::Format("starting %s: %s", options.program.c_str(),
                               std::strerror(child_errno));
  }
  return pid;
}

std::optional<ChildEvent> ChildEvents::Next() {
  std::unique_lock lock(mu_);
  // Blocks until an event is queued or Close was called; events queued before Close are still
  // delivered before nullopt.
  cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  ChildEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

void ChildEvents::Push(ChildEvent event) {
  {
    std::lock_guard lock(mu_);
    // Events pushed after Close are dropped.
    if (closed_) return;
    queue_.push_back(std::move(event));
  }
  cv_.notify_all();
}

void ChildEvents::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

struct FollowedChild::State {
  pid_t pid = 0;
  std::shared_ptr<ChildEvents> events;

  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;
  // Counts the two output pipes; AwaitEnd waits up to a second for both readers before reporting
  // the end.
  int readers_left = 2;
};

namespace {

using State = FollowedChild::State;

// Reads one pipe into line events until it closes.
void ReadLines(std::shared_ptr<State> state, int fd, ChildEvent::Kind kind) {
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      state->events->Push({ChildEvent::Kind::kError,
                           std::string("reading child output: ") + std::strerror(errno),
                           std::nullopt, std::nullopt});
      break;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t from = 0;
    // Emits each complete line with its newline: for pending "a\nb" it pushes "a\n" and keeps "b"
    // for the next read.
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      state->events->Push({kind, pending.substr(from, nl + 1 - from), std::nullopt, std::nullopt});
    }
    pending.erase(0, from);
  }
  // A last line without a newline is delivered as it is once the pipe closes.
  if (!pending.empty()) state->events->Push({kind, pending, std::nullopt, std::nullopt});
  ::close(fd);
  {
    std::lock_guard lock(state->mu);
    --state->readers_left;
  }
  state->cv.notify_all();
}

// Waits for the end of the process, then reports it after its output (a
// grandchild that keeps the pipes open delays the report by at most a moment).
void AwaitEnd(std::shared_ptr<State> state) {
  siginfo_t info{};
  // WNOWAIT leaves the process unreaped, so its ID cannot be reused while
  // Stop might still signal it; it is reaped under the lock below.
  while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(state->mu);
    // Reaping and setting reaped under the lock Stop holds while signalling means Stop sees either
    // an unreaped ID or reaped true.
    while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
    }
    state->reaped = true;
  }
  state->cv.notify_all();

  ChildEvent end{ChildEvent::Kind::kTerminated, "", std::nullopt, std::nullopt};
  // For a normal end exactly one of code or signal is set.
  if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  {
    std::unique_lock lock(state->mu);
    // Gives the readers up to a second so output precedes kTerminated; after that the end is
    // pushed even if a reader is still blocked.
    state->cv.wait_for(lock, std::chrono::seconds(1), [&] { return state->readers_left == 0; });
  }
  state->events->Push(std::move(end));
  // After this, Next returns nullopt once the queue drains, and later reader events are dropped.
  state->events->Close();
}

}  // namespace

util::Result<FollowedChild::Started> FollowedChild::Start(SpawnOptions options) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Both pipes are close-on-exec; only the write ends reach the child, through dup2 in SetStream.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    CloseFd(out[0]);
    CloseFd(out[1]);
    return util::Error::Format("starting %s: %s", options.program.c_str(), std::strerror(e));
  }
  // The child's standard input is the null device.
  options.stdin_fd = -1;
  options.stdout_fd = out[1];
  options.stderr_fd = err[1];
  util::Result<pid_t> pid = SpawnProcess(options);
  // The parent's write ends are closed so the readers see end of file once the child and its
  // descendants close theirs.
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (!pid.ok()) {
    CloseFd(out[0]);
    CloseFd(err[0]);
    return pid.error();
  }

  auto state = std::make_shared<State>();
  state->pid = *pid;
  state->events = std::make_shared<ChildEvents>();
  // Each thread holds a shared_ptr to State, so State outlives both the FollowedChild and the
  // detached threads.
  std::thread(ReadLines, state, out[0], ChildEvent::Kind::kStdout).detach();
  std::thread(ReadLines, state, err[0], ChildEvent::Kind::kStderr).detach();
  std::thread(AwaitEnd, state).detach();
  return Started{std::make_shared<FollowedChild>(state), state->events};
}

pid_t FollowedChild::pid() const { return state_->pid; }

bool FollowedChild::Ended() const {
  std::lock_guard lock(state_->mu);
  return state_->reaped;
}

util::Error FollowedChild::Stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->mu);
  // Already reaped: nothing to signal, and success is returned.
  if (state_->reaped) return {};
  if (::kill(state_->pid, SIGTERM) != 0) {
    return util::Error::Format("sending SIGTERM to %d: %s", state_->pid, std::strerror(errno));
  }
  // wait_for releases the lock so AwaitEnd can reap; an end within grace sends no SIGKILL.
  if (state_->cv.wait_for(lock, grace, [&] { return state_->reaped; })) return {};
  if (::kill(state_->pid, SIGKILL) != 0) {
    return util::Error::Format("sending SIGKILL to %d: %s", state_->pid, std::strerror(errno));
  }
  // After SIGKILL, waits without limit for the reaper.
  state_->cv.wait(lock, [&] { return state_->reaped; });
  return {};
}

}  // namespace quorlant::desktop
