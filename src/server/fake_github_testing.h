// A fake GitHub REST API on a loopback port for the publishing and token
// tests: it records what reached it and answers what the test sets.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace quorlant::server::testing {

// Handlers run on the server's thread while the test sets answers and reads requests on its own,
// so every shared field is touched only under mu_.
class FakeGithub {
 public:
  // One recorded request; a header that was not sent is recorded as an empty string.
  struct Seen {
    std::string method, path, body, authorization, accept, content_type, user_agent;
  };

  FakeGithub() {
    // The answer is fetched before this lambda takes mu_, because std::mutex is not recursive and
    // the two locks must not nest.
    auto record = [this](const httplib::Request& req, httplib::Response& res, int status,
                         const std::string& body) {
      std::lock_guard lk(mu_);
      seen_.push_back(Seen{req.method, req.path, req.body, req.get_header_value("Authorization"),
                           req.get_header_value("Accept"), req.get_header_value("Content-Type"),
                           req.get_header_value("User-Agent")});
      res.status = status;
      res.set_content(body, "application/json");
    };
    srv_.Post("/gists", [this, record](const httplib::Request& req, httplib::Response& res) {
      auto [status, body] = Answer(gist_status_, gist_body_);
      record(req, res, status, body);
    });
    srv_.Get("/user", [this, record](const httplib::Request& req, httplib::Response& res) {
      auto [status, body] = Answer(user_status_, user_body_);
      record(req, res, status, body);
    });
    // The system picks a free loopback port, so url() is usable as soon as the constructor returns
    // and parallel fakes do not clash.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // Connections queue on the bound socket meanwhile; stop() only works
    // once the loop runs.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() ends listen_after_bind on the server thread, which lets join return.
  ~FakeGithub() {
    srv_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetGist(int status, std::string body) {
    std::lock_guard lk(mu_);
    gist_status_ = status;
    gist_body_ = std::move(body);
  }
  void SetUser(int status, std::string body) {
    std::lock_guard lk(mu_);
    user_status_ = status;
    user_body_ = std::move(body);
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // Copies the configured answer under the lock, so a SetGist or SetUser from the test thread
  // cannot change it midway through the copy.
  std::pair<int, std::string> Answer(const int& status, const std::string& body) {
    std::lock_guard lk(mu_);
    return {status, body};
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // The default answers are a successful gist and user whose login matches the gist's owner.
  int gist_status_ = 201;
  std::string gist_body_ =
      R"({"id":"abc123","html_url":"https://gist.example/abc123","owner":{"login":"octo"}})";
  int user_status_ = 200;
  std::string user_body_ = R"({"login":"octo","id":1})";
};

}  // namespace quorlant::server::testing
