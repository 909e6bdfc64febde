// The listening side of the server: host:port texts, listening sockets, and
// the wait for the next connection.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/poller.h"
#include "server/http_conn.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::server {

// host:port with an IPv6 host in brackets: "127.0.0.1:3815", "[::1]:3815".
std::string JoinHostPort(std::string_view host, int port);

// A listening TCP socket (close-on-exec, non-blocking) on host:port; the
// caller owns the descriptor. "" and "::" listen on IPv4 and IPv6.
util::Result<int> OpenListener(const std::string& host, int port);

// A listening socket and the accept loop's wait on it. Accept and Refuse
// are called by one thread; Port and Stop by any thread.
class Listener {
 public:
  // OpenListener on host:port (port 0 picks a free port) and the poller for
  // the wait. An IPv6 host may be given with or without brackets. Errors
  // read "listen tcp <addr>: <cause>".
  static util::Result<std::unique_ptr<Listener>> Open(const std::string& host, int port);
  ~Listener();  // closes the listening socket
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port listened on.
  int Port() const { return port_; }

  // Waits for the next connection (meanwhile serving the refused ones, see
  // Refuse) and accepts it: non-blocking,
  // close-on-exec, without send delay, with TCP keep-alive probes after 15 s
  // of silence, and with both its addresses. Running out of descriptors or
  // memory is logged and retried after 10 ms; a handshake the client broke
  // off is skipped. Null once Stop was called. Errors end serving:
  // "accept: <cause>", "accept: poll: <cause>".
  util::Result<std::shared_ptr<Conn>> Accept();

  // Answers a connection that will not be served with `answer` (a whole
  // HTTP response) and ends its sending side. Until the client closes, or
  // for at most 2 s, Accept's waits then read and drop what it sends, so
  // that the client reads the answer instead of a reset. Beyond 64 such
  // connections the oldest is closed at once.
  void Refuse(const std::shared_ptr<Conn>& c, std::string_view answer);

  // Makes a waiting Accept, and every later one, return null.
  void Stop();

 private:
  // A refused connection kept open until the client closes it.
  struct Lingering {
    int fd;
    std::chrono::steady_clock::time_point until;
  };

  Listener(int fd, int port, std::unique_ptr<platform::Poller> poller)
      : fd_(fd), port_(port), poller_(std::move(poller)) {}
  // Drops what arrived on a lingering connection; closes it at the
  // client's close, on an error, or when its time is up.
  void Drain(uint64_t key);
  void CloseLingering(size_t i);
  void CloseExpired();

  const int fd_;
  const int port_;
  std::unique_ptr<platform::Poller> poller_;
  std::atomic<bool> stopped_{false};
  std::vector<Lingering> lingering_;  // oldest first; used by the accepting thread
};

}  // namespace quorlant::server
