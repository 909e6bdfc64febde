// Helpers shared by the server package's tests: a server on a loopback port,
// a raw client socket, an in-memory response writer, and gzip decoding.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "server/http.h"
#include "server/http_server.h"

namespace quorlant::server::testing {

// An HttpServer serving `handler` on 127.0.0.1 and an ephemeral port.
class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler, HttpServerOptions opts = {})
      : http_(std::make_unique<HttpServer>(std::move(handler), opts)) {
    util::Error err = http_->Listen("127.0.0.1", 0);
    if (err) throw std::runtime_error(err.message());
    serve_ = std::thread([this] { serve_result_ = http_->Serve(); });
  }
  ~LoopbackServer() {
    http_->Close();
    if (serve_.joinable()) serve_.join();
  }
  HttpServer& http() { return *http_; }
  int port() const { return http_->Port(); }
  // Waits for Serve to return (after Shutdown) and gives its result.
  util::Error JoinServe() {
    if (serve_.joinable()) serve_.join();
    return serve_result_;
  }

 private:
  std::unique_ptr<HttpServer> http_;
  std::thread serve_;
  util::Error serve_result_;
};

// A plain TCP client socket to 127.0.0.1.
class RawConn {
 public:
  explicit RawConn(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawConn() { Close(); }
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `needle` appears, the peer closes, or the limit passes.
  std::string ReadUntil(std::string_view needle,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.find(needle) == std::string::npos && !eof_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
    return buf_;
  }
  // True when the peer closed the connection within the limit.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    ReadUntil("\x01\x02never", limit);
    return eof_;
  }
  std::string& received() { return buf_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// True when nothing accepts connections on 127.0.0.1:port.
inline bool ConnectRefused(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0;
  ::close(fd);
  return refused;
}

// Keeps an answer in memory.
class MemoryWriter : public ResponseWriter {
 public:
  explicit MemoryWriter(bool can_flush = false) : can_flush_(can_flush) {}
  Headers& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view data) override {
    if (status == 0) status = 200;
    if (fail_writes) return false;
    body.append(data);
    return true;
  }
  bool CanFlush() const override { return can_flush_; }
  bool Flush() override {
    flushes++;
    return !fail_writes;
  }
  void Break() override { broken = true; }

  Headers header;
  int status = 0;
  std::string body;
  int flushes = 0;
  bool fail_writes = false;
  bool broken = false;

 private:
  bool can_flush_;
};

// The content of a whole gzip stream; nullopt when it is not one (bad data,
// or cut short).
inline std::optional<std::string> Gunzip(std::string_view gz) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// Polls `cond` every 10 ms until it holds or the limit passes.
template <typename Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace quorlant::server::testing
