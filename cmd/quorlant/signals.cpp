#include "quorlant/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quorlant::cmd {

namespace {

// The handler may only make async-signal-safe calls: it writes one byte to a
// pipe, and a thread turns that into the cancellation.
std::atomic<int> g_writeFd{-1};
constexpr char kSignalByte = 1;
constexpr char kQuitByte = 0;

void onSignal(int) {
  int saved = errno;
  int fd = g_writeFd.load();
  if (fd >= 0) {
    char b = kSignalByte;
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
  }
  errno = saved;
}

}  // namespace

std::unique_ptr<signalContext> signalContext::Install(const util::Context& parent) {
  std::unique_ptr<signalContext> s(new signalContext());
  s->ctx_ = util::Context::WithCancel(parent);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // Without a pipe the signals keep their default action (the process
    // ends); nothing else breaks.
    s->restored_ = true;
    return s;
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  s->readFd_ = fds[0];
  g_writeFd.store(fds[1]);
  util::Context ctx = s->ctx_;
  int rfd = fds[0];
  s->relay_ = std::thread([ctx, rfd] {
    char b;
    for (;;) {
      ssize_t n = ::read(rfd, &b, 1);
      if (n == 1 && b == kSignalByte) {
        ctx.Cancel();
        continue;  // later signals are absorbed
      }
      if (n < 0 && errno == EINTR) continue;
      return;  // Restore asked to stop
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return s;
}

signalContext::~signalContext() { Restore(); }

void signalContext::Restore() {
  if (restored_) return;
  restored_ = true;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // The pipe stays open: a handler that started just before the default
  // action came back may still write to it.
  int wfd = g_writeFd.exchange(-1);
  if (wfd >= 0) {
    char b = kQuitByte;
    while (::write(wfd, &b, 1) < 0 && errno == EINTR) {
    }
  }
  if (relay_.joinable()) relay_.join();
}

}  // namespace quorlant::cmd
