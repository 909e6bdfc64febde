/*
 * Implements the shared deadline state of a connection and the buffered socket I/O of its thread.
 * Conn keeps the write deadline as an atomic count of steady-clock nanoseconds, so any thread can
 * move it while the connection's thread checks it before each send and on each wait slice.
 * ConnSocket reads through an 8 KiB buffer and collects writes up to 64 KiB, and each refill of
 * the read buffer first sends what was collected. Waits are poll calls bounded by the read
 * deadline, the write deadline or the stall limit.
 */
#include "server/http_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace quorlant::server {

namespace {

constexpr auto kWriteSlice = std::chrono::milliseconds(100);
constexpr size_t kOutputBuffer = 64 * 1024;

// Rounds up, so a wait of 1.5 ms polls 2 ms and a wait of 0.2 ms polls 1 ms instead of 0, which
// would spin. Negatives become 0 and very long waits are cut to INT_MAX; the callers loop and poll
// again.
int PollMillis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

int64_t ToNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void Conn::SetWriteDeadline(std::optional<Clock::time_point> deadline) {
  write_deadline_.store(deadline ? ToNanos(*deadline) : kNoDeadline);
}

// SendSome then fails on its next deadline check, and WaitWritable sees the new end within one
// slice.
void Conn::ForceWriteDeadlineNow() { write_deadline_.store(ToNanos(Clock::now())); }

std::optional<Clock::time_point> Conn::WriteDeadline() const {
  const int64_t wd = write_deadline_.load();
  if (wd == kNoDeadline) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(wd));
}

void Conn::ShutdownSocket() { ::shutdown(fd, SHUT_RDWR); }

void Conn::CloseSocket() {
  ShutdownSocket();
  ::close(fd);
}

bool ConnSocket::WaitForRequest(Clock::duration timeout) {
  // Bytes left over from the previous read, such as a pipelined request, count at once.
  if (rpos_ < rlen_) return true;
  return WaitIO(POLLIN, Clock::now() + timeout);
}

bool ConnSocket::IsReadable() const { return rpos_ < rlen_ || WaitIO(POLLIN, read_deadline_); }

ssize_t ConnSocket::Read(char* ptr, size_t size) {
  if (rpos_ >= rlen_) {
    // Sends what was collected before blocking on recv, so an interim answer the peer waits for
    // reaches it.
    if (!FlushOutput()) return -1;
    ssize_t n = RecvSome(buf_, sizeof(buf_));
    if (n <= 0) return n;
    rpos_ = 0;
    rlen_ = static_cast<size_t>(n);
  }
  // Serves only from the buffer, so a request for more than is buffered gets a short read.
  const size_t n = std::min(size, rlen_ - rpos_);
  std::memcpy(ptr, buf_ + rpos_, n);
  rpos_ += n;
  return static_cast<ssize_t>(n);
}

// The library writes an answer's head and body separately; they are
// collected and sent together by FlushOutput at the end of the request (or
// earlier once they grow large).
ssize_t ConnSocket::Write(const char* ptr, size_t size) {
  // Reports the bytes as written so the library carries on while its copy is dropped.
  if (c_.discard.load(std::memory_order_relaxed)) return static_cast<ssize_t>(size);
  // With 60 KiB collected, 3 KiB more is appended; 5 KiB more sends the 60 KiB, then sends the new
  // bytes directly, possibly only part of them.
  if (out_.size() + size <= kOutputBuffer) {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  if (!FlushOutput()) return -1;
  return SendSome(ptr, size);
}

bool ConnSocket::FlushOutput() {
  if (out_.empty()) return true;
  const bool ok = SendAll(out_);
  out_.clear();
  return ok;
}

bool ConnSocket::WriteAll(std::string_view data) { return FlushOutput() && SendAll(data); }

bool ConnSocket::WaitIO(short events, Clock::time_point deadline) const {
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    pollfd p{c_.fd, events, 0};
    int r = ::poll(&p, 1, PollMillis(deadline - now));
    // Any returned event, including a hangup or error, counts as ready; the following recv or send
    // reports the failure.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Waits in short slices so that a deadline moved by another thread
// (ForceWriteDeadlineNow) takes effect at once.
bool ConnSocket::WaitWritable() const {
  // The stall limit runs from the start of this wait, not from the start of the write.
  const auto stall_end = Clock::now() + stall_;
  while (true) {
    const auto now = Clock::now();
    // Re-read each slice, so a deadline set or forced by another thread replaces the stall limit.
    const auto end = c_.WriteDeadline().value_or(stall_end);
    if (now >= end) return false;
    pollfd p{c_.fd, POLLOUT, 0};
    int r = ::poll(&p, 1, PollMillis(std::min<Clock::duration>(end - now, kWriteSlice)));
    // Ready when writable, or when neither POLLERR nor POLLNVAL is set; a hangup alone lets the
    // send report it.
    if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0 || (p.revents & POLLOUT);
    if (r < 0 && errno != EINTR) return false;
  }
}

bool ConnSocket::SendAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = SendSome(data.data(), data.size());
    // A send of 0 bytes is treated as failure so the loop cannot spin.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ssize_t ConnSocket::RecvSome(char* p, size_t n) {
  while (true) {
    ssize_t r = ::recv(c_.fd, p, n, 0);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitIO(POLLIN, read_deadline_)) return -1;
  }
}

ssize_t ConnSocket::SendSome(const char* p, size_t n) {
  while (true) {
    const auto deadline = c_.WriteDeadline();
    if (deadline && Clock::now() >= *deadline) return -1;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE.
    ssize_t r = ::send(c_.fd, p, n, MSG_NOSIGNAL);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitWritable()) return -1;
  }
}

}  // namespace quorlant::server
