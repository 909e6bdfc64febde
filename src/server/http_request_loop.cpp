#include "server/http_request_loop.h"

#include <httplib.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "server/http_conn_writer.h"
#include "util/log.h"

namespace quorlant::server {

namespace {

// cpp-httplib parses a request and frames its answer in the private member
// Server::process_request; its own accept loop gives no access to a
// connection's socket, cannot close idle connections on shutdown and cannot
// tell a handler that its client went away. We run our own accept loop and
// connection threads and call that member for each request, reaching it
// through the rule that access checks do not apply to the template
// arguments of an explicit instantiation.
using ProcessRequestFn = bool (httplib::Server::*)(httplib::Stream&, bool, bool&,
                                                    const std::function<void(httplib::Request&)>&);
struct ProcessRequestTag {
  friend ProcessRequestFn ProcessRequestMember(ProcessRequestTag);
};
template <ProcessRequestFn M>
struct ProcessRequestAccess {
  friend ProcessRequestFn ProcessRequestMember(ProcessRequestTag) { return M; }
};
template struct ProcessRequestAccess<&httplib::Server::process_request>;

// The connection's socket as the library's stream.
class LibStream : public httplib::Stream {
 public:
  LibStream(Conn& c, ConnSocket& s) : c_(c), s_(s) {}

  bool is_readable() const override { return s_.IsReadable(); }
  bool is_writable() const override { return s_.WaitWritable(); }
  ssize_t read(char* ptr, size_t size) override { return s_.Read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return s_.Write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remote_ip;
    port = c_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local_ip;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.fd; }

 private:
  Conn& c_;
  ConnSocket& s_;
};

// The connection thread's own state, for the library's callbacks.
struct ThreadConn {
  Conn* conn;
  ConnSocket* socket;
  ConnGate* gate;
  // The current request's Accept-Encoding values, kept from the library.
  std::vector<std::string> accept_encoding;
};
thread_local ThreadConn* tl_conn = nullptr;

bool HasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string len = req.get_header_value("Content-Length");
  return !len.empty() && len != "0";
}

class LibBodyReader : public BodyReader {
 public:
  LibBodyReader(const httplib::ContentReader& r, ConnSocket& socket) : reader_(r), socket_(socket) {}

  void ReadWhileProgressing(Clock::duration stall) override {
    stall_ = stall;
    socket_.SetReadDeadline(Clock::now() + stall);
  }

  util::Error Read(const std::function<bool(std::string_view)>& chunk) override {
    if (used_) return util::Error::New("request body already read");
    used_ = true;
    return Finish(reader_(Receiver(chunk)), "reading request body failed");
  }

  util::Error ReadMultipart(const std::function<bool(const FormPartHeader&)>& part,
                            const std::function<bool(std::string_view)>& chunk) override {
    if (used_) return util::Error::New("request body already read");
    used_ = true;
    const bool ok = reader_(
        [&](const httplib::MultipartFormData& f) {
          if (part(FormPartHeader{f.name, f.filename, f.content_type})) return true;
          stopped_ = true;
          return false;
        },
        Receiver(chunk));
    return Finish(ok, "reading multipart body failed");
  }

  bool complete() const { return complete_; }

 private:
  // `chunk` as the library's receiver; a false from it stops the read
  // without making it a failure.
  httplib::ContentReceiver Receiver(const std::function<bool(std::string_view)>& chunk) {
    return [this, &chunk](const char* data, size_t n) {
      if (stall_) socket_.SetReadDeadline(Clock::now() + *stall_);
      if (chunk(std::string_view(data, n))) return true;
      stopped_ = true;
      return false;
    };
  }

  util::Error Finish(bool ok, const char* failure) {
    if (stopped_) return util::Error();
    if (!ok) return util::Error::New(failure);
    complete_ = true;
    return util::Error();
  }

  const httplib::ContentReader& reader_;
  ConnSocket& socket_;
  std::optional<Clock::duration> stall_;
  bool used_ = false;
  bool stopped_ = false;
  bool complete_ = false;
};

}  // namespace

struct RequestLoop::Impl {
  Impl(Handler h, const HttpServerOptions& o, util::Context ctx, RequestWatcher& w)
      : handler(std::move(h)), options(o), close_ctx(std::move(ctx)), watcher(w) {
    lib.set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count());
    lib.set_keep_alive_max_count(1000000);
    // Methods without a body are handled before the library looks for one;
    // the others get a content reader so that the body is read only when the
    // handler asks for it (after the access checks).
    lib.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
          req.method == "DELETE") {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      Dispatch(req, res, nullptr);
      return httplib::Server::HandlerResponse::Handled;
    });
    auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
      Dispatch(req, res, &reader);
    };
    // Every path, also one whose decoded form holds a line break ("." of
    // the library's regular expressions does not match one).
    lib.Post("[\\s\\S]*", with_reader);
    lib.Put("[\\s\\S]*", with_reader);
    lib.Patch("[\\s\\S]*", with_reader);
    lib.Delete("[\\s\\S]*", with_reader);
  }

  void Dispatch(const httplib::Request& hreq, httplib::Response& hres,
                const httplib::ContentReader* reader);

  Handler handler;
  HttpServerOptions options;
  util::Context close_ctx;
  RequestWatcher& watcher;
  std::atomic<uint64_t> next_request_id{1};
  httplib::Server lib;
};

void RequestLoop::Impl::Dispatch(const httplib::Request& hreq, httplib::Response& hres,
                                 const httplib::ContentReader* reader) {
  ThreadConn* tc = tl_conn;
  Conn& c = *tc->conn;
  // An interim answer the library wrote ("100 Continue") goes out now; only
  // this request's own answer is held.
  tc->socket->FlushOutput();

  Request r;
  r.method = hreq.method;
  r.proto = hreq.version;
  const size_t q = hreq.target.find('?');
  r.raw_path = hreq.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = hreq.target.substr(q + 1);
  auto decoded = PathUnescape(r.raw_path);
  if (!decoded) {
    hres.status = 400;
    hres.set_content("400 Bad Request: invalid URL escape\n", "text/plain; charset=utf-8");
    c.close_after = true;
    return;
  }
  r.path = std::move(*decoded);
  for (const auto& [k, v] : hreq.params) r.query.emplace(k, v);
  for (const auto& [k, v] : hreq.headers) {
    // The library adds these for its own handlers.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    r.header.Add(k, v);
  }
  for (const std::string& v : tc->accept_encoding) r.header.Add("Accept-Encoding", v);
  r.host = hreq.get_header_value("Host");
  r.remote_addr = JoinHostPort(c.remote_ip, c.remote_port);

  auto st = std::make_shared<RequestState>();
  st->id = next_request_id.fetch_add(1);
  st->fd = c.fd;
  st->ctx = util::Context::WithCancel(close_ctx);
  st->started = Clock::now();
  r.ctx = st->ctx;

  std::optional<LibBodyReader> body;
  if (reader != nullptr) {
    body.emplace(*reader, *tc->socket);
    r.body = &*body;
  }

  watcher.Begin(st);
  ConnWriter w(watcher, c, *tc->socket, st, hreq.method == "HEAD");
  try {
    handler(w, r);
  } catch (const std::exception& e) {
    util::Logf("http: panic serving %s: %s", r.remote_addr.c_str(), e.what());
    w.Abort();
  } catch (...) {
    util::Logf("http: panic serving %s", r.remote_addr.c_str());
    w.Abort();
  }
  // A body left unread would be taken for the next request.
  if (HasBody(hreq) && !(body && body->complete())) c.close_after = true;
  FinalAnswer answer = w.Finish(tc->gate->Draining());
  hres.status = answer.status;
  for (const auto& [k, v] : answer.fields) hres.set_header(k, v);  // drops fields with line breaks
  hres.body = std::move(answer.body);
  watcher.End(st);
  st->ctx.Cancel();
}

RequestLoop::RequestLoop(Handler handler, const HttpServerOptions& options,
                         util::Context close_ctx, RequestWatcher& watcher)
    : impl_(std::make_unique<Impl>(std::move(handler), options, std::move(close_ctx), watcher)) {}

RequestLoop::~RequestLoop() = default;

void RequestLoop::Serve(Conn& c, ConnGate& gate) {
  const HttpServerOptions& options = impl_->options;
  ConnSocket socket(c, options.write_stall_timeout);
  LibStream stream(c, socket);
  ThreadConn tc{&c, &socket, &gate, {}};
  tl_conn = &tc;
  static const ProcessRequestFn process_request = ProcessRequestMember(ProcessRequestTag{});
  const std::function<void(httplib::Request&)> setup = [&tc](httplib::Request& req) {
    // Answers go out as the handlers wrote them: the library neither
    // compresses (the handlers do; they get Accept-Encoding back in
    // Dispatch) nor serves ranges.
    tc.accept_encoding.clear();
    auto [first, last] = req.headers.equal_range("Accept-Encoding");
    for (auto it = first; it != last; ++it) tc.accept_encoding.push_back(it->second);
    req.headers.erase("Accept-Encoding");
    req.ranges.clear();
  };

  bool first = true;
  while (true) {
    if (!socket.WaitForRequest(first ? options.read_timeout : options.idle_timeout)) break;
    bool close_connection;
    if (!gate.RequestBegins(c, &close_connection)) break;
    socket.SetReadDeadline(Clock::now() + options.read_timeout);
    c.discard = false;
    c.SetWriteDeadline(std::nullopt);
    bool connection_closed = false;
    bool ok = (impl_->lib.*process_request)(stream, close_connection, connection_closed, setup);
    ok = socket.FlushOutput() && ok;
    const bool stop = gate.RequestEnded(c);
    if (!ok || connection_closed || c.close_after || stop) break;
    first = false;
  }
  tl_conn = nullptr;
}

}  // namespace quorlant::server
