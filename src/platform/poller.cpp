/*
 * Waits on many file descriptors with epoll and can be woken from another thread through an
 * eventfd. Open registers the eventfd under kReservedKey. Add and Remove manage the caller's
 * descriptors under keys the caller picks, and Wait reports the keys that became ready plus
 * whether Wake was called. Both descriptors are opened close-on-exec and are closed with the
 * Poller.
 */
#include "platform/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace quorlant::platform {

namespace {

constexpr int kMaxEvents = 64;

util::Error SystemError(const char* op, int err) {
  return util::Error::Format("%s: %s", op, std::strerror(err));
}

}  // namespace

util::Result<std::unique_ptr<Poller>> Poller::Open() {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return SystemError("epoll_create1", errno);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    // errno is saved before close, which may change it.
    const int err = errno;
    ::close(epoll_fd);
    return SystemError("eventfd", err);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kReservedKey;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    const int err = errno;
    ::close(wake_fd);
    ::close(epoll_fd);
    return SystemError("epoll_ctl", err);
  }
  return std::unique_ptr<Poller>(new Poller(epoll_fd, wake_fd));
}

Poller::~Poller() {
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

util::Error Poller::Add(int fd, uint64_t key, Readiness what) {
  // The key is refused so that a caller's readiness can never be taken for a wake-up.
  if (key == kReservedKey) return util::Error::New("poller: reserved key");
  epoll_event ev{};
  // EPOLLHUP and EPOLLERR are always reported; EPOLLRDHUP adds the peer's
  // half-close, which is how a client that hangs up usually shows.
  ev.events = what == Readiness::kReadable ? EPOLLIN : EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return SystemError("epoll_ctl", errno);
  return util::Error();
}

// Errors are ignored, so removing a descriptor that was never added does nothing.
void Poller::Remove(int fd) { ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

void Poller::Wake() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
}

util::Result<Poller::Ready> Poller::Wait(std::optional<std::chrono::milliseconds> timeout) {
  const int timeout_ms =
      timeout ? static_cast<int>(std::clamp<int64_t>(timeout->count(), 0, INT_MAX)) : -1;
  epoll_event events[kMaxEvents];
  // At most 64 events come back per call; descriptors still ready are reported by later calls.
  const int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, timeout_ms);
  Ready out;
  if (n < 0) {
    // An interrupted wait returns an empty result, not an error.
    if (errno == EINTR) return out;
    return util::Error::New(std::strerror(errno));
  }
  for (int i = 0; i < n; i++) {
    if (events[i].data.u64 == kReservedKey) {
      uint64_t count;
      // Reading resets the counter, so several Wake calls before one Wait show up as a single
      // woken.
      while (::read(wake_fd_, &count, sizeof(count)) > 0) {
      }
      out.woken = true;
      continue;
    }
    out.keys.push_back(events[i].data.u64);
  }
  return out;
}

}  // namespace quorlant::platform
