/*
 * Opens the listening TCP socket and accepts connections through a poller that also watches
 * refused connections. Refuse sends a short answer to a connection the server will not serve,
 * half-closes it and keeps it lingering for up to 2 s, at most 64 at a time, reading and
 * discarding what the client still sends before the descriptor is closed. Accept closes expired
 * lingerers, waits until the earliest expiry, drains readable lingerers and returns one new
 * connection, or an empty pointer once Stop has woken the poller.
 */
#include "server/http_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "util/log.h"
#include "util/strings.h"

namespace quorlant::server {

namespace {

// The key of the listening socket in the poller; a refused connection's
// key is kLingerKeyBase plus its descriptor.
constexpr uint64_t kListenKey = 1;
// Keys start above the listening key, so key minus this base gives back the descriptor.
constexpr uint64_t kLingerKeyBase = 2;
// How long, and how many, refused connections are kept to be read from.
constexpr auto kLinger = std::chrono::seconds(2);
// When full, the oldest lingering connection is closed to make room.
constexpr size_t kMaxLingering = 64;

// The text of an address and its port; IPv4-mapped IPv6 addresses are
// reported as IPv4.
void AddrText(const sockaddr_storage& ss, std::string* ip, int* port) {
  // An unknown family leaves the text "" and the port untouched.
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

void LocalAddrText(int fd, std::string* ip, int* port) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  // When getsockname fails the zeroed family matches neither branch and the text stays "".
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  AddrText(local, ip, port);
}

// An IPv6 host may come in brackets ("[::1]").
std::string WithoutBrackets(const std::string& host) {
  // "[::1]" becomes "::1"; a lone "[" is returned as it is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  // A colon marks an IPv6 host: ("::1", 80) gives "[::1]:80", ("localhost", 80) gives
  // "localhost:80".
  if (host.find(':') != std::string_view::npos) {
    return util::Sprintf("[%.*s]:%d", static_cast<int>(host.size()), host.data(), port);
  }
  return util::Sprintf("%.*s:%d", static_cast<int>(host.size()), host.data(), port);
}

util::Result<int> OpenListener(const std::string& host_in, int port) {
  const std::string host = WithoutBrackets(host_in);
  const std::string addr = JoinHostPort(host, port);
  auto fail = [&](const char* op, int err) {
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return util::Error::Format("listen tcp %s: %s: %s", addr.c_str(), op, text.c_str());
  };

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE yields wildcard addresses; AI_NUMERICSERV keeps the port from
  // being looked up as a service name.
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
  // For the wildcards an IPv6 result replaces the IPv4 pick, and clearing IPV6_V6ONLY lets IPv4
  // clients arrive as mapped addresses; without an IPv6 result the IPv4 pick stays.
  const bool dual = host.empty() || host == "::";
  if (dual) {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) {
        pick = ai;
        break;
      }
    }
  }

  // Non-blocking, so an accept after a readiness that has passed returns EAGAIN instead of
  // blocking the loop.
  int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    freeaddrinfo(res);
    return fail("socket", err);
  }
  int one = 1, zero = 0;
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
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

util::Result<std::unique_ptr<Listener>> Listener::Open(const std::string& host, int port) {
  auto fd = OpenListener(host, port);
  if (!fd.ok()) return fd.error();
  auto poller = platform::Poller::Open();
  const util::Error err = poller.ok() ? (*poller)->Add(*fd, kListenKey,
                                                       platform::Poller::Readiness::kReadable)
                                      : poller.error();
  if (err) {
    ::close(*fd);
    const std::string addr = JoinHostPort(WithoutBrackets(host), port);
    return util::Error::Format("listen tcp %s: %s", addr.c_str(), err.message().c_str());
  }
  std::string ip;
  int bound = 0;
  // Reads the port actually bound, which differs from `port` when 0 asked the kernel to choose.
  LocalAddrText(*fd, &ip, &bound);
  return std::unique_ptr<Listener>(new Listener(*fd, bound, std::move(*poller)));
}

// Closes from the back so each erase moves nothing.
Listener::~Listener() {
  while (!lingering_.empty()) CloseLingering(lingering_.size() - 1);
  poller_->Remove(fd_);
  ::close(fd_);
}

void Listener::Stop() {
  // Accept checks this flag after its wait; Wake makes a blocked wait return.
  stopped_ = true;
  poller_->Wake();
}

void Listener::Refuse(const std::shared_ptr<Conn>& c, std::string_view answer) {
  const int fd = c->fd;
  // The descriptor passes to the lingering list; the Conn no longer refers to it.
  c->fd = -1;  // the listener's from here on
  // A fresh socket takes a short answer whole; a client that cannot take
  // it loses nothing it was promised.
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  if (lingering_.size() >= kMaxLingering) CloseLingering(0);
  // When the poller cannot watch it, the connection is closed at once instead of lingering.
  if (poller_->Add(fd, kLingerKeyBase + static_cast<uint64_t>(fd),
                   platform::Poller::Readiness::kReadable)) {
    ::close(fd);
    return;
  }
  // Entries are appended with now plus the same delay, so the list stays in expiry order and its
  // front expires first.
  lingering_.push_back({fd, std::chrono::steady_clock::now() + kLinger});
}

void Listener::CloseLingering(size_t i) {
  poller_->Remove(lingering_[i].fd);
  ::close(lingering_[i].fd);
  lingering_.erase(lingering_.begin() + static_cast<std::ptrdiff_t>(i));
}

void Listener::CloseExpired() {
  // Stops at the first entry not yet expired, relying on that order.
  const auto now = std::chrono::steady_clock::now();
  while (!lingering_.empty() && lingering_.front().until <= now) CloseLingering(0);
}

void Listener::Drain(uint64_t key) {
  const int fd = static_cast<int>(key - kLingerKeyBase);
  auto it = std::find_if(lingering_.begin(), lingering_.end(),
                         [fd](const Lingering& l) { return l.fd == fd; });
  // A key whose connection was already closed, e.g. evicted earlier in the same batch, is ignored.
  if (it == lingering_.end()) return;
  char buf[4096];
  // A client that keeps sending gets its turn again on the next wait.
  for (int round = 0; round < 16; round++) {
    // At most 16 reads of 4 KiB per turn, all discarded.
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) continue;
    // Nothing more for now: the connection keeps lingering.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // 0 means the client closed its side; either way the descriptor is closed.
    CloseLingering(static_cast<size_t>(it - lingering_.begin()));  // closed or failed
    return;
  }
}

util::Result<std::shared_ptr<Conn>> Listener::Accept() {
  while (true) {
    CloseExpired();
    // No lingerers means waiting without a limit; otherwise the wait ends at the earliest expiry,
    // rounded up.
    std::optional<std::chrono::milliseconds> timeout;
    if (!lingering_.empty()) {
      timeout = std::chrono::ceil<std::chrono::milliseconds>(lingering_.front().until -
                                                             std::chrono::steady_clock::now());
    }
    auto ready = poller_->Wait(timeout);
    if (!ready.ok()) {
      return util::Error::Format("accept: poll: %s", ready.error().message().c_str());
    }
    // An empty pointer tells the caller to stop accepting.
    if (ready->woken || stopped_) return std::shared_ptr<Conn>();
    bool incoming = false;
    for (uint64_t key : ready->keys) {
      if (key == kListenKey) {
        incoming = true;
      } else {
        Drain(key);
      }
    }
    if (!incoming) continue;  // a refused client, a timeout or a signal

    sockaddr_storage peer{};
    socklen_t plen = sizeof(peer);
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &plen,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors or memory: the socket stays readable, so a short sleep keeps the loop
      // from spinning while it retries.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        util::Logf("http: accept error: %s; retrying", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // Errors tied to one connection or an interrupted call are skipped and the wait resumes.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED ||
          errno == EPROTO || errno == EPERM) {
        continue;
      }
      return util::Error::Format("accept: %s", std::strerror(errno));
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    AddrText(peer, &c->remote_ip, &c->remote_port);
    LocalAddrText(fd, &c->local_ip, &c->local_port);
    // TCP_NODELAY sends small writes at once; keepalive probes start after 15 s idle and repeat
    // every 15 s, so a vanished peer is eventually detected.
    int one = 1, idle = 15, interval = 15;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    return c;
  }
}

}  // namespace quorlant::server
