// A loopback HTTP server for tests: answers every connection with one fixed
// answer, or with what a responder makes of the request, and keeps the last
// request it read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quorlant::desktop {

// Serves one connection at a time on its own thread; the constructor binds, listens and starts the
// thread, and the destructor stops and joins it before closing the socket.
class TestHttpServer {
 public:
  using Responder = std::function<std::string(const std::string& request)>;

  // The fixed answer is moved into a responder that ignores the request.
  explicit TestHttpServer(std::string answer)
      : TestHttpServer([answer = std::move(answer)](const std::string&) { return answer; }) {}
  explicit TestHttpServer(Responder responder) : responder_(std::move(responder)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // Port 0 in the zeroed address lets the kernel choose a free loopback port, which getsockname
    // then reads back into port_.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so fd_ and port_ are set before Serve reads them.
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestHttpServer() {
    // Serve checks the flag between connections and after each 50 ms poll timeout, so the join
    // returns once the current connection is done.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  static std::string VersionAnswer() {
    return Answer("200 OK", R"({"version":"v1.0.0","commit":"abc123","build_date":"2026-01-01"})");
  }

  // A whole answer with `status` ("200 OK") and `body`.
  static std::string Answer(const std::string& status, const std::string& body,
                            const std::string& content_type = "application/json") {
    // For body "{}" the length header reads Content-Length: 2; Connection: close matches Serve
    // closing each connection after one answer.
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }

  // The path of a request's first line ("GET /x HTTP/1.1" gives "/x").
  static std::string RequestPath(const std::string& request) {
    size_t start = request.find(' ');
    if (start == std::string::npos) return "";
    size_t end = request.find(' ', start + 1);
    // For "GET /x HTTP/1.1": start is 3 and end is 6, giving substr(4, 2) = "/x"; with no second
    // space the rest of the request is returned.
    return request.substr(start + 1, end == std::string::npos ? end : end - start - 1);
  }

  // A loopback port that nothing listens on (bound, then released).
  static uint16_t UnusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return last_request_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      char buf[4096];
      // Reads until the blank line that ends the headers, or until the peer closes or recv fails;
      // any body is not waited for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        last_request_ = request;
      }
      // Counted after last_request_ is stored, so a caller that sees the count rise also finds
      // that request in LastRequest.
      ++requests_;
      std::string answer = responder_(request);
      size_t sent = 0;
      while (sent < answer.size()) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE; a
        // partial send continues from sent.
        ssize_t n = ::send(conn, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(conn);
    }
  }

  Responder responder_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string last_request_;
  std::thread thread_;
};

}  // namespace quorlant::desktop
