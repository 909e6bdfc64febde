// RequestLoop: the requests of one connection, one after another.
//
// cpp-httplib parses each request off the connection's socket and frames
// its answer; in between, the request runs through the server's Handler as
// a Request with a ConnWriter. A request body is read only when the handler
// asks for it; one left unread closes the connection after the answer.
//
// Thread safety: one RequestLoop serves all connections of a server, each
// Serve call on its connection's own thread.
#pragma once

#include <memory>

#include "server/http.h"
#include "server/http_conn.h"
#include "server/http_request_watcher.h"
#include "server/http_server.h"
#include "util/context.h"

namespace quorlant::server {

// What a connection asks of the server that owns it, on the connection's
// thread.
class ConnGate {
 public:
  virtual ~ConnGate() = default;
  // The next request began to arrive on `c`. False when the server was
  // closed: the connection ends unanswered. `*draining`: a shutdown began,
  // so the answer closes the connection.
  virtual bool RequestBegins(Conn& c, bool* draining) = 0;
  // The request on `c` was answered; true when a shutdown began (the
  // connection ends).
  virtual bool RequestEnded(Conn& c) = 0;
  // A shutdown began.
  virtual bool Draining() = 0;
};

class RequestLoop {
 public:
  // Uses the read, idle and write-stall limits of `options`; every request's
  // context derives from `close_ctx`.
  RequestLoop(Handler handler, const HttpServerOptions& options, util::Context close_ctx,
              RequestWatcher& watcher);
  ~RequestLoop();
  RequestLoop(const RequestLoop&) = delete;
  RequestLoop& operator=(const RequestLoop&) = delete;

  // Serves requests on `c` until the client closes it or stays silent past
  // the limits, a read or write fails, an answer closes it, or `gate`
  // refuses. Leaves the socket open.
  void Serve(Conn& c, ConnGate& gate);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorlant::server
