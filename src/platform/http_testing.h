// A loopback HTTP server for tests of the clients of outside services
// (header only, for *_test.cpp files that link cpp-httplib). Routes are set
// on server() before the first request; the server stops when the object
// dies.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace quorlant::platform::testing {

class FakeServer {
 public:
  // `host` "0.0.0.0" also answers on other addresses, such as 127.0.0.2,
  // which a client treats as off the machine.
  explicit FakeServer(const std::string& host = "127.0.0.1") {
    // Bound and listening from here on: early connections wait in the backlog.
    port_ = srv_.bind_to_any_port(host);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() is lost on a server that has not started its loop yet.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeServer() {
    srv_.stop();
    thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  httplib::Server& server() { return srv_; }
  int port() const { return port_; }
  // "http://<ip>:<port>" followed by `path`.
  std::string url(const std::string& path = "", const std::string& ip = "127.0.0.1") const {
    return "http://" + ip + ":" + std::to_string(port_) + path;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace quorlant::platform::testing
