/*
 * Keeps the server's lifecycle: Listen opens the listener and, once, the watcher and request loop.
 * Serve accepts, and starts one thread per connection that runs the request loop and then hands
 * its own thread object to a finished list for joining. Impl is the ConnGate those threads
 * consult, tracking under mu which connections have a request in progress and whether a drain or
 * close began. Shutdown closes idle connections and waits on cv for the rest; Close shuts every
 * socket and cancels all request contexts.
 */
#include "server/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/http_request_loop.h"
#include "server/http_request_watcher.h"
#include "util/log.h"

namespace quorlant::server {

const util::Error ErrServerClosed = util::Error::Sentinel("server closed");

namespace {

// The answer to a connection beyond the limit.
constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 38\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{\"error\":\"too many open connections\"}\n";

}  // namespace

// Example: a soft limit of 1024 gives 768, 200 gives 0 raised to 64, and 100000 gives 4096; an
// unreadable or unlimited limit gives 4096.
size_t DefaultMaxConnections() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 4096;
  const rlim_t reserve = 256;
  const rlim_t n = lim.rlim_cur > reserve ? lim.rlim_cur - reserve : 0;
  return static_cast<size_t>(std::clamp<rlim_t>(n, 64, 4096));
}

// The server's lifecycle: the listener, the open connections with their
// threads, and the drain. `mu` guards everything below it.
struct HttpServer::Impl : ConnGate {
  Impl(Handler h, HttpServerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        close_ctx(util::Context::WithCancel(options.base_ctx)),
        max_conns(options.max_connections > 0 ? options.max_connections
                                              : DefaultMaxConnections()) {}

  // An active connection keeps its socket through Shutdown; after Close no further request starts.
  bool RequestBegins(Conn& c, bool* draining_now) override {
    std::lock_guard lk(mu);
    if (closed) return false;
    c.active = true;
    *draining_now = draining;
    return true;
  }

  // Returning draining ends the connection after this answer when a drain began during the
  // request.
  bool RequestEnded(Conn& c) override {
    std::lock_guard lk(mu);
    c.active = false;
    cv.notify_all();
    return draining;
  }

  bool Draining() override {
    std::lock_guard lk(mu);
    return draining;
  }

  void ServeConn(const std::shared_ptr<Conn>& c);

  // Threads of ended connections, joined by the accept loop and the
  // destructor (joining is the only safe proof that a thread is gone).
  void JoinFinished() {
    // Taken under the lock and joined outside it, because an ending thread needs mu to hand over
    // its thread.
    std::vector<std::thread> done;
    {
      std::lock_guard lk(mu);
      done.swap(finished);
    }
    for (auto& t : done) t.join();
  }

  Handler handler;
  HttpServerOptions options;
  util::Context close_ctx;  // cancelled by Close; parent of every request's context
  const size_t max_conns;
  // Set by Listen; they outlive every connection thread.
  std::unique_ptr<RequestWatcher> watcher;
  std::unique_ptr<RequestLoop> requests;

  mutable std::mutex mu;
  std::condition_variable cv;
  struct ConnEntry {
    std::shared_ptr<Conn> conn;
    std::thread thread;
  };
  std::unordered_map<Conn*, ConnEntry> conns;
  std::vector<std::thread> finished;
  std::unique_ptr<Listener> listener;  // from Listen until Serve ends
  int port = 0;
  bool serving = false;
  bool draining = false;  // Shutdown or Close began
  bool closed = false;    // Close began
  bool refusing = false;  // at the limit since the last refusal was logged
};

// Runs on the connection's thread.
void HttpServer::Impl::ServeConn(const std::shared_ptr<Conn>& c) {
  requests->Serve(*c, *this);
  {
    std::lock_guard lk(mu);
    auto it = conns.find(c.get());
    // A thread cannot join itself, so its std::thread goes to finished for the accept loop or the
    // destructor.
    finished.push_back(std::move(it->second.thread));
    conns.erase(it);
    cv.notify_all();
  }
  // Closed only after the entry left conns, so Close and Shutdown, which shut the sockets of
  // listed connections, no longer reach it.
  c->CloseSocket();
}

HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  Close();
  {
    std::unique_lock lk(impl_->mu);
    // Waits until every connection thread has removed its entry and Serve has returned; the
    // listener is also released here when Serve never ran.
    impl_->cv.wait(lk, [&] { return impl_->conns.empty() && !impl_->serving; });
    impl_->listener.reset();
  }
  impl_->JoinFinished();
}

util::Error HttpServer::Listen(const std::string& host, int port) {
  auto listener = Listener::Open(host, port);
  if (!listener.ok()) return listener.error();

  std::lock_guard lk(impl_->mu);
  // A second Listen, or one after Shutdown or Close, fails, and the listener just opened is
  // dropped with its socket.
  if (impl_->listener || impl_->draining) {
    return util::Error::New("listen: server already listening or closed");
  }
  // Built on the first successful Listen and kept until the destructor, since connection threads
  // use both.
  if (!impl_->watcher) {
    auto watcher = RequestWatcher::Open();
    if (!watcher.ok()) return util::Error::Wrap("listen", watcher.error());
    impl_->watcher = std::move(*watcher);
    impl_->requests = std::make_unique<RequestLoop>(impl_->handler, impl_->options,
                                                    impl_->close_ctx, *impl_->watcher);
  }
  impl_->port = (*listener)->Port();
  impl_->listener = std::move(*listener);
  return util::Error();
}

int HttpServer::Port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

size_t HttpServer::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

util::Error HttpServer::Serve() {
  Impl& s = *impl_;
  Listener* listener;
  {
    std::lock_guard lk(s.mu);
    // Checked first, so that Serve after Shutdown or Close returns ErrServerClosed.
    if (s.draining) return ErrServerClosed;
    if (!s.listener) return util::Error::New("serve: not listening");
    if (s.serving) return util::Error::New("serve: already serving");
    s.serving = true;
    // Used outside the lock: only this function resets the listener while serving is true.
    listener = s.listener.get();
  }
  // Kept when Accept returns null; replaced by Accept's error otherwise.
  util::Error result = ErrServerClosed;
  while (true) {
    auto c = listener->Accept();
    if (!c.ok()) {
      result = c.error();
      break;
    }
    if (*c == nullptr) break;  // stopped
    bool refuse = false;
    {
      std::lock_guard lk(s.mu);
      // A connection accepted as a drain began is closed unanswered.
      if (s.draining) {
        (*c)->CloseSocket();
        break;
      }
      refuse = s.conns.size() >= s.max_conns;
      // Example: with a limit of 64 and 64 open, each new connection is refused but only the first
      // refusal logs; one admission clears refusing, so the next refusal logs again.
      if (refuse && !s.refusing) {
        util::Logf("http: %zu connections open; refusing new ones until some close",
                   s.conns.size());
      }
      s.refusing = refuse;
      // Started under the lock, so the thread finds its entry when it ends.
      if (!refuse) {
        try {
          s.conns[c->get()] = {*c, std::thread([&s, conn = *c] { s.ServeConn(conn); })};
        } catch (const std::system_error& e) {
          // A thread that cannot start leaves the connection closed unanswered, and accepting goes
          // on.
          util::Logf("http: cannot start connection thread: %s", e.what());
          s.conns.erase(c->get());
          (*c)->CloseSocket();
        }
      }
    }
    // Outside the lock; the 503 is written and the client drained on the listener's own waits.
    if (refuse) listener->Refuse(*c, kTooManyConnections);
    // Each round joins threads of ended connections, so they do not pile up.
    s.JoinFinished();
  }
  std::lock_guard lk(s.mu);
  s.listener.reset();
  s.serving = false;
  s.draining = true;  // a server is not restarted
  // Wakes Shutdown and the destructor, which wait for serving to turn false.
  s.cv.notify_all();
  return result;
}

util::Error HttpServer::Shutdown(const util::Context& ctx) {
  Impl& s = *impl_;
  std::unique_lock lk(s.mu);
  s.draining = true;
  for (auto& [p, e] : s.conns) {
    // Only idle connections are shut; active ones see draining in RequestEnded and end after their
    // answer.
    if (!e.conn->active) e.conn->ShutdownSocket();
  }
  // Makes Accept return null, which ends Serve's loop.
  if (s.listener) s.listener->Stop();
  while (!s.conns.empty() || s.serving) {
    if (ctx.Done()) return ctx.Err();
    // Waits in steps of at most 50 ms, shorter at ctx's deadline, because cv is not signalled when
    // ctx is cancelled.
    auto until = Clock::now() + std::chrono::milliseconds(50);
    Clock::time_point deadline;
    if (ctx.Deadline(&deadline)) until = std::min(until, deadline);
    s.cv.wait_until(lk, until);
  }
  return util::Error();
}

void HttpServer::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.closed = true;
    s.draining = true;
    // Every socket is shut, whether its connection is active or not.
    for (auto& [p, e] : s.conns) e.conn->ShutdownSocket();
    if (s.listener) s.listener->Stop();
  }
  // Cancels every request's context, since each derives from close_ctx.
  s.close_ctx.Cancel();
}

}  // namespace quorlant::server
