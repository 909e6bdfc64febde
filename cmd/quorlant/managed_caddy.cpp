#include "quorlant/managed_caddy.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "config/network.h"
#include "quorlant/files.h"
#include "util/strings.h"

extern char** environ;

namespace quorlant::cmd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kGracePeriod = std::chrono::milliseconds(300);
constexpr auto kContextPoll = std::chrono::milliseconds(20);

// The exit error of a process in the words of a shell: nothing for status 0.
util::Error exitError(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return util::Error();
    return util::Error::Format("exit status %d", info.si_status);
  }
  std::string name = strsignal(info.si_status);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return util::Error::Format("signal: %s", name.c_str());
}

// A child process started in its own process group that the kernel kills
// when the starting thread ends. Its standard output and error go to
// `outFd` (or stay the parent's when -1); standard input is /dev/null.
struct spawned {
  pid_t pid = -1;
};

util::Result<spawned> spawn(const std::vector<std::string>& args, int outFd) {
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed in a threaded process.
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return pathError("open", "/dev/null", errno);
  // The child reports a failed exec through this pipe; a successful exec
  // closes it (O_CLOEXEC) without a word.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(devnull);
    return util::Error::Format("pipe: %s", errnoText(err).c_str());
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(devnull);
    ::close(report[0]);
    ::close(report[1]);
    return util::Error::Format("fork: %s", errnoText(err).c_str());
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before prctl
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(devnull, 0);
    if (outFd >= 0) {
      ::dup2(outFd, 1);
      ::dup2(outFd, 2);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execvp(argv[0], argv.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(devnull);
  ::close(report[1]);
  int execErr = 0;
  ssize_t n;
  while ((n = ::read(report[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    int st;
    ::waitpid(pid, &st, 0);
    return util::Error::Format("fork/exec %s: %s", args[0].c_str(), errnoText(execErr).c_str());
  }
  return spawned{pid};
}

// A process whose end is waited for without reaping it first, so that a
// kill can never reach another process that was given the same id.
class processGuard {
 public:
  explicit processGuard(pid_t pid) : pid_(pid) {}

  void Kill() {
    std::lock_guard<std::mutex> l(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  // Blocks until the process has ended; reaps it and returns its exit error.
  util::Error Wait() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard<std::mutex> l(mu_);
    siginfo_t done{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &done, WEXITED) != 0 && errno == EINTR) {
    }
    reaped_ = true;
    return exitError(done.si_pid != 0 ? done : info);
  }

 private:
  std::mutex mu_;
  const pid_t pid_;
  bool reaped_ = false;
};

// Runs args to its end under ctx with standard output and error collected
// together. A cancellation kills the process and returns the context's error.
util::Error runCollecting(const util::Context& ctx, const std::vector<std::string>& args,
                          std::string* output) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return util::Error::Format("pipe: %s", errnoText(errno).c_str());
  util::Result<spawned> child = spawn(args, out[1]);
  ::close(out[1]);
  if (!child.ok()) {
    ::close(out[0]);
    return child.error();
  }
  processGuard guard(child->pid);
  bool cancelled = false;
  char buf[4096];
  for (;;) {
    if (!cancelled && ctx.Done()) {
      cancelled = true;
      guard.Kill();
    }
    pollfd p{out[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(kContextPoll.count()));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer has closed: the process has ended
    output->append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  util::Error res = guard.Wait();
  if (cancelled) return ctx.Err();
  return res;
}

util::Error writeFileMode(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return pathError("open", path, errno);
  // An existing file keeps its mode on open: the configuration names the
  // key files, so it is made private again.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return pathError("chmod", path, err);
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return pathError("write", path, err);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return pathError("close", path, errno);
  return util::Error();
}

}  // namespace

managedCaddy::~managedCaddy() {
  Stop();
  if (waiter.joinable()) waiter.join();
}

std::string buildManagedCaddyfile(const std::string& publicURL, const std::string& bindHost,
                                  const std::string& backend, const std::string& certPath,
                                  const std::string& keyPath,
                                  const std::vector<std::string>& subnets) {
  // Without a bind line Caddy listens on every interface; a blank bind host
  // means the loopback address, as the settings check reads it.
  std::string bind(util::TrimSpace(bindHost));
  if (bind.empty()) bind = "127.0.0.1";
  std::string t = "{\n\tadmin off\n\tauto_https off\n}\n\n";
  t += publicURL + " {\n";
  t += "\tbind " + bind + "\n";
  if (!subnets.empty()) {
    t += "\t@blocked not remote_ip";
    for (const std::string& s : subnets) t += " " + s;
    t += "\n\trespond @blocked \"Forbidden\" 403\n";
  }
  if (!certPath.empty() || !keyPath.empty()) {
    t += "\ttls " + util::Quote(certPath) + " " + util::Quote(keyPath) + "\n";
  }
  t += "\treverse_proxy " + backend + "\n}\n";
  return t;
}

util::Result<managedCaddyConfig> prepareManagedCaddyConfig(const std::string& instance,
                                                           const std::string& backend,
                                                           const config::Config& cfg) {
  std::string name(util::TrimSpace(instance));
  if (name.empty()) return util::Error::New("managed caddy mode must not be empty");
  managedCaddyConfig out;
  out.Path = config::joinPath(config::joinPath(cfg.DataDir, "managed-caddy"), name) + "/Caddyfile";
  out.Text = buildManagedCaddyfile(cfg.PublicURL, cfg.Proxy.BindHost, backend, cfg.Proxy.TLSCert,
                                   cfg.Proxy.TLSKey, cfg.Proxy.AllowedSubnets);
  return out;
}

util::Result<std::unique_ptr<managedCaddy>> startManagedCaddy(const util::Context& ctx,
                                                              const std::string& instance,
                                                              const config::Config& cfg) {
  const std::string backend = config::hostLiteral(cfg.Host) + ":" + std::to_string(cfg.Port);
  util::Result<managedCaddyConfig> prepared = prepareManagedCaddyConfig(instance, backend, cfg);
  if (!prepared.ok()) return prepared.error();
  const std::string& path = prepared->Path;
  const std::string dir = path.substr(0, path.rfind('/'));
  if (util::Error err = mkdirAll(dir, 0700)) {
    return util::Error::Wrap("creating managed caddy dir", err);
  }
  if (util::Error err = writeFileMode(path, prepared->Text, 0600)) {
    return util::Error::Wrap("writing managed caddy config", err);
  }

  std::string output;
  util::Error invalid = runCollecting(
      ctx, {cfg.Proxy.Bin, "validate", "--config", path, "--adapter", "caddyfile"}, &output);
  if (invalid) {
    if (ctx.Done()) return ctx.Err();
    std::string reason(util::TrimSpace(output));
    if (reason.empty()) return util::Error::Wrap("validating managed caddy config", invalid);
    return util::Error::WrapText(util::Sprintf("validating managed caddy config: %s: %s",
                                               invalid.message().c_str(), reason.c_str()),
                                 invalid);
  }

  // Caddy's own messages go to our standard error.
  util::Result<spawned> child =
      spawn({cfg.Proxy.Bin, "run", "--config", path, "--adapter", "caddyfile"}, 2);
  if (!child.ok()) return util::Error::Wrap("starting managed caddy", child.error());

  auto caddy = std::make_unique<managedCaddy>();
  auto guard = std::make_shared<processGuard>(child->pid);
  caddy->cancel = [guard] { guard->Kill(); };
  std::shared_ptr<oneSlot<util::Error>> ch = caddy->errCh;
  caddy->waiter = std::thread([guard, ch] { ch->Put(guard->Wait()); });

  const Clock::time_point graceEnd = Clock::now() + kGracePeriod;
  while (Clock::now() < graceEnd) {
    if (ctx.Done()) {
      caddy->Stop();
      return ctx.Err();
    }
    if (std::optional<util::Error> ended = caddy->errCh->WaitFor(kContextPoll)) {
      caddy->Stop();
      if (*ended) return util::Error::Wrap("managed caddy exited immediately", *ended);
      return util::Error::New("managed caddy exited immediately");
    }
  }
  return caddy;
}

}  // namespace quorlant::cmd
