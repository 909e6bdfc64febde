// One accepted client connection: its shared state (Conn) and the socket I/O
// that its thread does (ConnSocket).
//
// The socket is non-blocking; every wait is bounded by a deadline. Reads run
// under the request's read deadline; writes under the write deadline that a
// handler sets (event streams) or else a limit on a write that makes no
// progress. Another thread may move the write deadline at any time
// (ForceWriteDeadlineNow), and a blocked write notices within 100 ms.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace quorlant::server {

// What the server, the connection's thread and the request watcher share
// about one connection.
struct Conn {
  int fd = -1;
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;

  // Drop what the HTTP library writes for the current request: its answer
  // was already sent by us (a stream, or a time-limit answer).
  std::atomic<bool> discard{false};
  // Close the connection after the current request.
  std::atomic<bool> close_after{false};
  // A request is being served; guarded by the owning server's lock.
  bool active = false;

  // The deadline of the writes from now on; nullopt leaves only the limit
  // on a write that makes no progress. Safe from any thread.
  void SetWriteDeadline(std::optional<Clock::time_point> deadline);
  // Makes a blocked or later write fail at once. Safe from any thread.
  void ForceWriteDeadlineNow();
  std::optional<Clock::time_point> WriteDeadline() const;

  // Ends both directions, so that a thread blocked on the socket returns.
  void ShutdownSocket();
  // ShutdownSocket, then releases the descriptor.
  void CloseSocket();

 private:
  static constexpr int64_t kNoDeadline = INT64_MAX;
  std::atomic<int64_t> write_deadline_{kNoDeadline};  // steady-clock nanoseconds
};

// The connection's socket as its thread uses it: buffered reads, and writes
// that are collected and sent together. Used by that thread only.
class ConnSocket {
 public:
  // `stall` bounds a write that makes no progress while no write deadline is set.
  ConnSocket(Conn& c, Clock::duration stall) : c_(c), stall_(stall) {}

  void SetReadDeadline(Clock::time_point t) { read_deadline_ = t; }

  // Waits up to `timeout` for the first byte of the next request (or the
  // peer's close); false when none came.
  bool WaitForRequest(Clock::duration timeout);
  // Bytes are buffered, or arrive before the read deadline.
  bool IsReadable() const;
  // The socket takes bytes before the write deadline (or the stall limit).
  bool WaitWritable() const;

  // Up to `size` bytes; 0 at the peer's close, -1 on an error or the read
  // deadline. What is collected for writing goes out first (an interim
  // "100 Continue" that the peer waits for).
  ssize_t Read(char* ptr, size_t size);
  // Collects bytes and sends them once they grow large; dropped while the
  // connection discards. -1 when a send failed.
  ssize_t Write(const char* ptr, size_t size);
  // Sends what is collected.
  bool FlushOutput();
  // Sends what is collected and then all of `data` (stream heads and chunks).
  bool WriteAll(std::string_view data);

 private:
  bool WaitIO(short events, Clock::time_point deadline) const;
  bool SendAll(std::string_view data);
  ssize_t RecvSome(char* p, size_t n);
  ssize_t SendSome(const char* p, size_t n);

  Conn& c_;
  Clock::duration stall_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  char buf_[8192];
  size_t rpos_ = 0, rlen_ = 0;
  std::string out_;
};

}  // namespace quorlant::server
