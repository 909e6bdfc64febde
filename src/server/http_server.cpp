#include "server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/log.h"
#include "util/strings.h"

namespace quorlant::server {

const util::Error ErrServerClosed = util::Error::Sentinel("server closed");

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

constexpr int64_t kNoDeadline = INT64_MAX;
constexpr auto kMonitorAfter = std::chrono::milliseconds(50);
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kIdleAfter = std::chrono::seconds(2);
constexpr auto kWriteSlice = std::chrono::milliseconds(100);
constexpr size_t kStreamChunk = 64 * 1024;
constexpr size_t kOutputBuffer = 64 * 1024;

int64_t ToNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int PollMillis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// The text of an address and its port; IPv4-mapped IPv6 addresses are
// reported as IPv4.
void AddrText(const sockaddr_storage& ss, std::string* ip, int* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    *port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof(buf));
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    }
    *port = ntohs(a->sin6_port);
  }
  *ip = buf;
}

std::string HeadLine(int status) {
  return util::Sprintf("HTTP/1.1 %d %s\r\n", status, std::string(StatusText(status)).c_str());
}

bool HasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool HasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string len = req.get_header_value("Content-Length");
  return !len.empty() && len != "0";
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return util::Sprintf("[%.*s]:%d", static_cast<int>(host.size()), host.data(), port);
  }
  return util::Sprintf("%.*s:%d", static_cast<int>(host.size()), host.data(), port);
}

// ---- connections ---------------------------------------------------------

struct Conn {
  int fd = -1;
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
  // Steady-clock nanoseconds; kNoDeadline means only the stall limit applies.
  std::atomic<int64_t> write_deadline{kNoDeadline};
  // Drop what the HTTP library writes for the current request: its answer
  // was already sent by us (a stream, or a time-limit answer).
  std::atomic<bool> discard{false};
  // Close the connection after the current request.
  std::atomic<bool> close_after{false};
  bool active = false;  // guarded by HttpServer::Impl::mu
};

// The connection's socket as the HTTP library's stream: buffered reads under
// the request's read deadline, writes under the write deadline or the stall
// limit. The socket is non-blocking; every wait is a poll.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& c, Clock::duration stall) : c_(c), stall_(stall) {}

  void SetReadDeadline(Clock::time_point t) { read_deadline_ = t; }

  // Waits for the first byte of the next request (or the peer's close).
  bool WaitForRequest(Clock::duration timeout) {
    if (rpos_ < rlen_) return true;
    return WaitIO(POLLIN, Clock::now() + timeout);
  }

  bool is_readable() const override { return rpos_ < rlen_ || WaitIO(POLLIN, read_deadline_); }
  bool is_writable() const override { return WaitWritable(); }

  ssize_t read(char* ptr, size_t size) override {
    if (rpos_ >= rlen_) {
      // Whatever the peer waits for (an interim "100 Continue") goes out
      // before we wait for it.
      if (!FlushOutput()) return -1;
      ssize_t n = RecvSome(buf_, sizeof(buf_));
      if (n <= 0) return n;
      rpos_ = 0;
      rlen_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, rlen_ - rpos_);
    std::memcpy(ptr, buf_ + rpos_, n);
    rpos_ += n;
    return static_cast<ssize_t>(n);
  }

  // The library writes an answer's head and body separately; they are
  // collected and sent together by FlushOutput at the end of the request
  // (or earlier once they grow large).
  ssize_t write(const char* ptr, size_t size) override {
    if (c_.discard.load(std::memory_order_relaxed)) return static_cast<ssize_t>(size);
    if (out_.size() + size <= kOutputBuffer) {
      out_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!FlushOutput()) return -1;
    return SendSome(ptr, size);
  }

  bool FlushOutput() {
    if (out_.empty()) return true;
    const bool ok = SendAll(out_);
    out_.clear();
    return ok;
  }

  // Writes all of data at once (our own writes: stream heads and chunks).
  bool WriteAll(std::string_view data) { return FlushOutput() && SendAll(data); }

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
  bool WaitIO(short events, Clock::time_point deadline) const {
    while (true) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      pollfd p{c_.fd, events, 0};
      int r = ::poll(&p, 1, PollMillis(deadline - now));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  // Waits in short slices so that a deadline moved by another thread
  // (ForceWriteDeadlineNow) takes effect at once.
  bool WaitWritable() const {
    const auto stall_end = Clock::now() + stall_;
    while (true) {
      const auto now = Clock::now();
      const int64_t wd = c_.write_deadline.load();
      const auto end = wd == kNoDeadline ? stall_end
                                         : Clock::time_point(std::chrono::nanoseconds(wd));
      if (now >= end) return false;
      pollfd p{c_.fd, POLLOUT, 0};
      int r = ::poll(&p, 1, PollMillis(std::min<Clock::duration>(end - now, kWriteSlice)));
      if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0 || (p.revents & POLLOUT);
      if (r < 0 && errno != EINTR) return false;
    }
  }

  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = SendSome(data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  ssize_t RecvSome(char* p, size_t n) {
    while (true) {
      ssize_t r = ::recv(c_.fd, p, n, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitIO(POLLIN, read_deadline_)) return -1;
    }
  }

  ssize_t SendSome(const char* p, size_t n) {
    while (true) {
      const int64_t wd = c_.write_deadline.load();
      if (wd != kNoDeadline && ToNanos(Clock::now()) >= wd) return -1;
      ssize_t r = ::send(c_.fd, p, n, MSG_NOSIGNAL);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitWritable()) return -1;
    }
  }

  Conn& c_;
  Clock::duration stall_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  char buf_[8192];
  size_t rpos_ = 0, rlen_ = 0;
  std::string out_;
};

// ---- the watcher ----------------------------------------------------------

// One running request as the watcher sees it.
struct RequestState {
  uint64_t id = 0;
  int fd = -1;
  util::Context ctx;
  Clock::time_point started;
  // Guarded by Watcher::mu_.
  bool monitored = false;
  bool in_epoll = false;
  std::optional<Clock::time_point> timer;
  std::function<void()> on_timer;
  // Guarded by mu: decides between a time-limit answer and the handler's.
  std::mutex mu;
  bool fired = false;
  bool disarmed = false;
  bool ended = false;
};

// Watches the sockets of requests that run longer than a moment for a peer
// that hangs up (their context is cancelled), and fires time limits. Sleeps
// without a timeout when there is nothing to look after.
class Watcher {
 public:
  Watcher() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    evfd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, evfd_, &ev);
    thread_ = std::thread([this] { Run(); });
  }

  ~Watcher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    ::close(epfd_);
    ::close(evfd_);
  }

  void Begin(const std::shared_ptr<RequestState>& st) {
    std::lock_guard lk(mu_);
    active_.emplace(st->id, st);
    WakeIfIdleLocked();
  }

  void Arm(const std::shared_ptr<RequestState>& st, Clock::time_point deadline,
           std::function<void()> fire) {
    std::lock_guard lk(mu_);
    st->timer = deadline;
    st->on_timer = std::move(fire);
    WakeIfIdleLocked();
  }

  void End(const std::shared_ptr<RequestState>& st) {
    std::lock_guard lk(mu_);
    if (st->in_epoll) epoll_ctl(epfd_, EPOLL_CTL_DEL, st->fd, nullptr);
    st->in_epoll = false;
    st->timer.reset();
    st->on_timer = nullptr;  // it holds the state itself
    active_.erase(st->id);
  }

 private:
  void Wake() {
    uint64_t one = 1;
    (void)!::write(evfd_, &one, sizeof(one));
  }

  void WakeIfIdleLocked() {
    if (idle_) {
      idle_ = false;
      Wake();
    }
  }

  void Run() {
    auto last_busy = Clock::now();
    epoll_event events[64];
    while (true) {
      int timeout_ms;
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
        const bool busy = std::any_of(active_.begin(), active_.end(), [](const auto& e) {
          return !e.second->monitored || e.second->timer.has_value();
        });
        const auto now = Clock::now();
        if (busy) last_busy = now;
        if (!busy && now - last_busy >= kIdleAfter) {
          idle_ = true;
          timeout_ms = -1;
        } else {
          timeout_ms = PollMillis(kTick);
        }
      }
      int n = epoll_wait(epfd_, events, 64, timeout_ms);

      std::vector<std::function<void()>> due;
      {
        std::lock_guard lk(mu_);
        for (int i = 0; i < n; i++) {
          const uint64_t id = events[i].data.u64;
          if (id == 0) {
            uint64_t v;
            while (::read(evfd_, &v, sizeof(v)) > 0) {
            }
            continue;
          }
          auto it = active_.find(id);
          if (it == active_.end()) continue;
          it->second->ctx.Cancel();  // the client hung up
          epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second->fd, nullptr);
          it->second->in_epoll = false;
        }
        const auto now = Clock::now();
        for (auto& [id, st] : active_) {
          if (!st->monitored && now - st->started >= kMonitorAfter) {
            st->monitored = true;
            epoll_event ev{};
            ev.events = EPOLLRDHUP | EPOLLONESHOT;
            ev.data.u64 = id;
            st->in_epoll = epoll_ctl(epfd_, EPOLL_CTL_ADD, st->fd, &ev) == 0;
          }
          if (st->timer && *st->timer <= now) {
            st->timer.reset();
            due.push_back(std::move(st->on_timer));
            st->on_timer = nullptr;
          }
        }
      }
      for (auto& fire : due) fire();
    }
  }

  int epfd_ = -1, evfd_ = -1;
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<RequestState>> active_;
  bool idle_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// ---- the server -----------------------------------------------------------

struct HttpServer::Impl {
  Impl(Handler h, HttpServerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        close_ctx(util::Context::WithCancel(options.base_ctx)) {
    stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
  void ServeConn(std::shared_ptr<Conn> c);
  void StopAccepting() {
    uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof(one));
  }

  Handler handler;
  HttpServerOptions options;
  util::Context close_ctx;  // cancelled by Close; parent of every request's context
  httplib::Server lib;
  Watcher watcher;
  std::atomic<uint64_t> next_request_id{1};

  mutable std::mutex mu;
  std::condition_variable cv;
  struct ConnEntry {
    std::shared_ptr<Conn> conn;
    std::thread thread;
  };
  std::unordered_map<Conn*, ConnEntry> conns;
  // Threads of ended connections, joined by the accept loop and the
  // destructor (joining is the only safe proof that a thread is gone).
  std::vector<std::thread> finished;
  void JoinFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard lk(mu);
      done.swap(finished);
    }
    for (auto& t : done) t.join();
  }
  int listen_fd = -1;
  int port = 0;
  int stop_fd = -1;
  bool serving = false;
  bool draining = false;  // Shutdown or Close began
  bool closed = false;    // Close began
};

namespace {

// The connection thread's own state, for the library's callbacks.
struct ThreadConn {
  Conn* conn;
  ConnStream* stream;
};
thread_local ThreadConn* tl_conn = nullptr;

class LibBodyReader : public BodyReader {
 public:
  explicit LibBodyReader(const httplib::ContentReader& r) : reader_(r) {}

  util::Error Read(const std::function<bool(std::string_view)>& chunk) override {
    if (used_) return util::Error::New("request body already read");
    used_ = true;
    bool stopped = false;
    const bool ok = reader_([&](const char* data, size_t n) {
      if (!chunk(std::string_view(data, n))) {
        stopped = true;
        return false;
      }
      return true;
    });
    if (stopped) return util::Error();
    if (!ok) return util::Error::New("reading request body failed");
    complete_ = true;
    return util::Error();
  }

  util::Error ReadMultipart(const std::function<bool(const FormPartHeader&)>& part,
                            const std::function<bool(std::string_view)>& chunk) override {
    if (used_) return util::Error::New("request body already read");
    used_ = true;
    bool stopped = false;
    const bool ok = reader_(
        [&](const httplib::MultipartFormData& f) {
          FormPartHeader h{f.name, f.filename, f.content_type};
          if (!part(h)) {
            stopped = true;
            return false;
          }
          return true;
        },
        [&](const char* data, size_t n) {
          if (!chunk(std::string_view(data, n))) {
            stopped = true;
            return false;
          }
          return true;
        });
    if (stopped) return util::Error();
    if (!ok) return util::Error::New("reading multipart body failed");
    complete_ = true;
    return util::Error();
  }

  bool complete() const { return complete_; }

 private:
  const httplib::ContentReader& reader_;
  bool used_ = false;
  bool complete_ = false;
};

// The writer of one request on a connection. Answers are held until the
// handler returns and then handed to the library, unless the handler
// streams (Flush), in which case we write the head and chunks ourselves and
// the library's own output for this request is dropped.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(HttpServer::Impl& srv, Conn& c, ConnStream& s, std::shared_ptr<RequestState> st,
             bool head)
      : srv_(srv), c_(c), s_(s), st_(std::move(st)), head_(head) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  bool Write(std::string_view data) override {
    if (failed_) return false;
    if (status_ == 0) status_ = 200;
    if (streaming_ && head_) return true;
    body_.append(data);
    if (streaming_ && body_.size() >= kStreamChunk) return SendPending();
    return true;
  }

  bool CanFlush() const override { return true; }

  bool Flush() override {
    if (failed_) return false;
    if (!streaming_) {
      if (status_ == 0) status_ = 200;
      {
        std::lock_guard lk(st_->mu);
        if (st_->fired) return false;
      }
      streaming_ = true;
      if (!s_.WriteAll(StreamHead())) return Fail();
    }
    if (body_.empty() || head_) return true;
    return SendPending();
  }

  void SetWriteDeadline(std::optional<Clock::time_point> d) override {
    c_.write_deadline.store(d ? ToNanos(*d) : kNoDeadline);
  }

  void ForceWriteDeadlineNow() override { c_.write_deadline.store(ToNanos(Clock::now())); }

  bool ArmTimeout(Clock::time_point deadline,
                  std::function<void(ResponseWriter&)> respond) override {
    // `this` is touched only while the request has not ended, and the
    // writer lives until then.
    srv_.watcher.Arm(st_, deadline, [st = st_, this, respond = std::move(respond)] {
      std::lock_guard lk(st->mu);
      if (st->disarmed || st->ended) return;
      st->fired = true;
      respond(*this);
      SendOutOfBand();
    });
    return true;
  }

  bool DisarmTimeout() override {
    std::lock_guard lk(st_->mu);
    if (st_->fired) return false;
    st_->disarmed = true;
    return true;
  }

  // A handler threw: answer 500 unless a stream or a time-limit answer
  // already went out.
  void Abort() {
    c_.close_after = true;
    {
      std::lock_guard lk(st_->mu);
      if (st_->fired) return;
      st_->disarmed = true;
    }
    if (streaming_) {
      Fail();
      return;
    }
    header_ = Headers();
    status_ = 0;
    body_.clear();
    HttpError(*this, "Internal Server Error", 500);
  }

  // After the handler returned: hands a held answer to the library, or ends
  // a stream.
  void Finish(httplib::Response& hres, bool draining) {
    {
      std::lock_guard lk(st_->mu);
      st_->ended = true;
      if (st_->fired) {
        hres.status = 503;  // already sent; the library's copy is dropped
        return;
      }
    }
    if (streaming_) {
      if (!failed_ && !head_) {
        if (!body_.empty()) SendPending();
        if (!failed_ && !s_.WriteAll("0\r\n\r\n")) Fail();
      }
      c_.discard = true;
      hres.status = 200;
      return;
    }
    hres.status = status_ == 0 ? 200 : status_;
    for (const auto& [k, v] : header_.fields()) {
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
          EqualFold(k, "Connection")) {
        continue;
      }
      hres.set_header(k, v);  // drops fields with line breaks
    }
    if (draining || c_.close_after) hres.set_header("Connection", "close");
    if (hres.status == 204 || hres.status == 304 || hres.status < 200) body_.clear();
    hres.body = std::move(body_);
  }

 private:
  std::string HeadFields() const {
    std::string out;
    for (const auto& [k, v] : header_.fields()) {
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") || HasCRLF(k) ||
          HasCRLF(v)) {
        continue;
      }
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    return out;
  }

  std::string StreamHead() const {
    std::string head = HeadLine(status_) + HeadFields();
    if (!head_) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    return head;
  }

  bool SendPending() {
    std::string chunk = util::Sprintf("%zx\r\n", body_.size());
    chunk += body_;
    chunk += "\r\n";
    body_.clear();
    if (!s_.WriteAll(chunk)) return Fail();
    return true;
  }

  // The first failed write ends the stream: every later write fails, the
  // connection closes after this request, and the request's context is
  // cancelled so that whatever feeds the stream stops.
  bool Fail() {
    failed_ = true;
    c_.close_after = true;
    st_->ctx.Cancel();
    return false;
  }

  // Sends the held answer at once from the watcher thread (st_->mu held).
  // The handler has not written to the socket (timed handlers cannot
  // stream), so this is the only writer; it never blocks.
  void SendOutOfBand() {
    c_.discard = true;
    c_.close_after = true;
    std::string out = HeadLine(status_ == 0 ? 200 : status_) + HeadFields();
    out += util::Sprintf("Content-Length: %zu\r\nConnection: close\r\n\r\n", body_.size());
    out += body_;
    ssize_t n = ::send(c_.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(out.size())) ::shutdown(c_.fd, SHUT_RDWR);
  }

  HttpServer::Impl& srv_;
  Conn& c_;
  ConnStream& s_;
  std::shared_ptr<RequestState> st_;
  const bool head_;
  Headers header_;
  int status_ = 0;
  std::string body_;  // the held answer, or stream bytes not yet sent
  bool streaming_ = false;
  bool failed_ = false;
};

}  // namespace

void HttpServer::Impl::Dispatch(const httplib::Request& hreq, httplib::Response& hres,
                                const httplib::ContentReader* reader) {
  ThreadConn* tc = tl_conn;
  Conn& c = *tc->conn;
  // An interim answer the library wrote ("100 Continue") goes out now; only
  // this request's own answer is held.
  tc->stream->FlushOutput();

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
    body.emplace(*reader);
    r.body = &*body;
  }

  watcher.Begin(st);
  ConnWriter w(*this, c, *tc->stream, st, hreq.method == "HEAD");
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
  bool draining_now;
  {
    std::lock_guard lk(mu);
    draining_now = draining;
  }
  w.Finish(hres, draining_now);
  watcher.End(st);
  st->ctx.Cancel();
}

void HttpServer::Impl::ServeConn(std::shared_ptr<Conn> c) {
  ConnStream stream(*c, options.write_stall_timeout);
  ThreadConn tc{c.get(), &stream};
  tl_conn = &tc;
  static const ProcessRequestFn process_request = ProcessRequestMember(ProcessRequestTag{});
  const std::function<void(httplib::Request&)> setup = [](httplib::Request& req) {
    // Answers go out as the handlers wrote them: no compression, no ranges.
    req.headers.erase("Accept-Encoding");
    req.ranges.clear();
  };

  bool first = true;
  while (true) {
    if (!stream.WaitForRequest(first ? options.read_timeout : options.idle_timeout)) break;
    bool close_connection;
    {
      std::lock_guard lk(mu);
      if (closed) break;
      c->active = true;
      close_connection = draining;
    }
    stream.SetReadDeadline(Clock::now() + options.read_timeout);
    c->discard = false;
    c->write_deadline = kNoDeadline;
    bool connection_closed = false;
    bool ok = (lib.*process_request)(stream, close_connection, connection_closed, setup);
    ok = stream.FlushOutput() && ok;
    bool stop;
    {
      std::lock_guard lk(mu);
      c->active = false;
      stop = draining;
      cv.notify_all();
    }
    if (!ok || connection_closed || c->close_after || stop) break;
    first = false;
  }
  tl_conn = nullptr;

  {
    std::lock_guard lk(mu);
    auto it = conns.find(c.get());
    finished.push_back(std::move(it->second.thread));
    conns.erase(it);
    cv.notify_all();
  }
  ::shutdown(c->fd, SHUT_RDWR);
  ::close(c->fd);
}

HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  Close();
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->conns.empty() && !impl_->serving; });
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  }
  impl_->JoinFinished();
  ::close(impl_->stop_fd);
}

util::Result<int> OpenListener(const std::string& host_in, int port) {
  std::string host = host_in;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string addr = JoinHostPort(host, port);
  auto fail = [&](const char* op, int err) {
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return util::Error::Format("listen tcp %s: %s: %s", addr.c_str(), op, text.c_str());
  };

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port_text = std::to_string(port);
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &res);
  if (gai != 0) {
    return util::Error::Format("listen tcp %s: lookup %s: %s", addr.c_str(), host.c_str(),
                               gai_strerror(gai));
  }
  // A name listens on its first IPv4 address when it has one; the
  // wildcards "" and "::" listen on both families.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  const bool dual = host.empty() || host == "::";
  if (dual) {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) {
        pick = ai;
        break;
      }
    }
  }

  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    freeaddrinfo(res);
    return fail("socket", err);
  }
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (pick->ai_family == AF_INET6 && dual) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    const int err = errno;
    freeaddrinfo(res);
    ::close(fd);
    return fail("bind", err);
  }
  freeaddrinfo(res);
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  return fd;
}

util::Error HttpServer::Listen(const std::string& host, int port) {
  auto fd = OpenListener(host, port);
  if (!fd.ok()) return fd.error();
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::string ip;
  int bound = 0;
  AddrText(ss, &ip, &bound);

  std::lock_guard lk(impl_->mu);
  if (impl_->listen_fd >= 0 || impl_->draining) {
    ::close(*fd);
    return util::Error::New("listen: server already listening or closed");
  }
  impl_->listen_fd = *fd;
  impl_->port = bound;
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
  int lfd;
  {
    std::lock_guard lk(s.mu);
    if (s.draining) return ErrServerClosed;
    if (s.listen_fd < 0) return util::Error::New("serve: not listening");
    if (s.serving) return util::Error::New("serve: already serving");
    s.serving = true;
    lfd = s.listen_fd;
  }
  util::Error result = ErrServerClosed;
  while (true) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {s.stop_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      result = util::Error::Format("accept: poll: %s", std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    sockaddr_storage peer{};
    socklen_t plen = sizeof(peer);
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        util::Logf("http: accept error: %s; retrying", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ||
          errno == ECONNABORTED || errno == EPROTO || errno == EPERM) {
        continue;
      }
      result = util::Error::Format("accept: %s", std::strerror(errno));
      break;
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    AddrText(peer, &c->remote_ip, &c->remote_port);
    sockaddr_storage local{};
    socklen_t llen = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
    AddrText(local, &c->local_ip, &c->local_port);
    int one = 1, idle = 15, interval = 15;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    {
      std::lock_guard lk(s.mu);
      if (s.draining) {
        ::close(fd);
        break;
      }
      // Started under the lock, so the thread finds its entry when it ends.
      try {
        s.conns[c.get()] = {c, std::thread([&s, c] { s.ServeConn(c); })};
      } catch (const std::system_error& e) {
        util::Logf("http: cannot start connection thread: %s", e.what());
        s.conns.erase(c.get());
        ::close(fd);
      }
    }
    s.JoinFinished();
  }
  std::lock_guard lk(s.mu);
  ::close(s.listen_fd);
  s.listen_fd = -1;
  s.serving = false;
  s.draining = true;  // a server is not restarted
  s.cv.notify_all();
  return result;
}

util::Error HttpServer::Shutdown(const util::Context& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.draining = true;
    for (auto& [p, e] : s.conns) {
      if (!e.conn->active) ::shutdown(e.conn->fd, SHUT_RDWR);
    }
  }
  s.StopAccepting();
  std::unique_lock lk(s.mu);
  while (!s.conns.empty() || s.serving) {
    if (ctx.Done()) return ctx.Err();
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
    for (auto& [p, e] : s.conns) ::shutdown(e.conn->fd, SHUT_RDWR);
  }
  s.close_ctx.Cancel();
  s.StopAccepting();
}

}  // namespace quorlant::server
