// HttpServer: the listening socket, one thread per connection, and the
// life of each request around a Handler.
//
// Requests are parsed and answers framed by cpp-httplib; everything else is
// ours: the accept loop, a thread per connection (so open event streams
// never starve other clients) up to a limit on open connections, the
// whole-request read limit, cancellation of a request's context when its
// client goes away, per-request time limits (TimeoutHandler), and the drain
// on shutdown.
//
// The parts: Listener (http_listener.h) accepts; RequestLoop
// (http_request_loop.h) serves the requests of a connection over its
// ConnSocket (http_conn.h) and answers through a ConnWriter
// (http_conn_writer.h); one RequestWatcher (http_request_watcher.h) per
// server notices clients that hang up while their request runs (the
// request's context is cancelled) and fires the time limits of timed
// handlers. This file keeps the lifecycle: listen, accept, drain.
//
// Thread safety: Listen and Serve are called by one thread; Shutdown, Close
// and Port may be called from any thread at any time, also before Listen.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/http.h"
#include "server/http_listener.h"  // JoinHostPort, OpenListener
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
  // Connections served at once (open event streams included). A connection
  // beyond them is answered 503 {"error":"too many open connections"} and
  // closed. 0: DefaultMaxConnections().
  size_t max_connections = 0;
  // Every request's context derives from it.
  util::Context base_ctx;
};

// The process's limit on open descriptors less 256 kept for the archive,
// the file watcher and the rest of the process, between 64 and 4096; so
// that open connections alone never exhaust the descriptors and stall
// accepting (and with it every ordinary request).
size_t DefaultMaxConnections();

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

}  // namespace quorlant::server
