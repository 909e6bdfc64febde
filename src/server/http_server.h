// HttpServer: the listening socket, one thread per connection, and the
// life of each request around a Handler.
//
// Requests are parsed and answers framed by cpp-httplib; everything else is
// ours: the accept loop, a thread per connection (so open event streams
// never starve other clients), the whole-request read limit, cancellation of
// a request's context when its client goes away, per-request time limits
// (TimeoutHandler), and the drain on shutdown.
//
// One watcher thread per server notices clients that hang up while their
// request runs (the request's context is cancelled) and fires the time
// limits of timed handlers.
//
// Thread safety: Listen and Serve are called by one thread; Shutdown, Close
// and Port may be called from any thread at any time, also before Listen.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/http.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::server {

// "server closed": what Serve returns after Shutdown or Close.
extern const util::Error ErrServerClosed;

struct HttpServerOptions {
  // The whole request, body included, must arrive within this time of its
  // first byte (and the first request within this time of the connect).
  Clock::duration read_timeout = std::chrono::seconds(10);
  // A kept-alive connection is closed after this long without a request.
  Clock::duration idle_timeout = std::chrono::seconds(120);
  // A write that makes no progress for this long fails. There is no limit on
  // the length of a whole answer (event streams run while they are open).
  Clock::duration write_stall_timeout = std::chrono::seconds(60);
  // Every request's context derives from it.
  util::Context base_ctx;
};

class HttpServer {
 public:
  HttpServer(Handler handler, HttpServerOptions options);
  // Closes everything (as Close) and waits until every thread this server
  // started, connection threads included, has ended.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket on host:port; port 0 picks a free port. An
  // IPv6 host may be given with or without brackets. Errors read
  // "listen tcp <addr>: <cause>".
  util::Error Listen(const std::string& host, int port);
  // The port listened on, 0 before Listen.
  int Port() const;
  // Accepts connections until Shutdown or Close, then returns
  // ErrServerClosed (at once when called after them).
  util::Error Serve();
  // Graceful stop: no new connections, idle connections closed, connections
  // with a request in progress closed after their answer. Waits for them
  // until `ctx` is done and then returns its error; success when all ended.
  util::Error Shutdown(const util::Context& ctx);
  // Immediate stop: every request's context is cancelled and every
  // connection closed.
  void Close();

  // Open connections (tests and diagnostics).
  size_t OpenConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// host:port with an IPv6 host in brackets: "127.0.0.1:3815", "[::1]:3815".
std::string JoinHostPort(std::string_view host, int port);

// A listening TCP socket (close-on-exec, non-blocking) on host:port; the
// caller owns the descriptor. "" and "::" listen on IPv4 and IPv6.
util::Result<int> OpenListener(const std::string& host, int port);

}  // namespace quorlant::server
