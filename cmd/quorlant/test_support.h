// Test helpers (header only, used by the *_test.cpp files of the command
// line): running the real quorlant program as a child process with an
// isolated environment, reading its output with deadlines, plain HTTP GETs,
// free loopback ports and small Claude Code transcripts.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/testing_env.h"
#include "parser/agents.h"
#include "util/strings.h"

extern char** environ;

namespace quorlant::cmd::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using config::testing::TempDir;

inline std::string programPath() { return QUORLANT_PROGRAM; }

// Generous limits: the tests also run under the sanitizers on a shared machine.
inline constexpr auto kStartLimit = std::chrono::seconds(60);
// The shutdown limit of serve is 5 s; a little slack for process exit.
inline constexpr auto kExitLimit = std::chrono::seconds(8);

// A child process with its standard output and error collected in the
// background.
class Child {
 public:
  static std::unique_ptr<Child> Start(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{programPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartProgram(argv, env);
  }

  // Any program (argv[0] looked up in this process's PATH) in `env`.
  static std::unique_ptr<Child> StartProgram(const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& env) {
    std::unique_ptr<Child> c(new Child());
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return nullptr;
    std::vector<std::string> argStore = args;
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    c->pid_ = pid;
    c->outReader_ = std::thread([p = c.get(), fd = out[0]] { p->drain(fd, &p->out_); });
    c->errReader_ = std::thread([p = c.get(), fd = err[0]] { p->drain(fd, &p->err_); });
    return c;
  }

  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

  pid_t pid() const { return pid_; }

  std::string Stdout() const {
    std::lock_guard<std::mutex> l(mu_);
    return out_;
  }
  std::string Stderr() const {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }

  // Waits until standard output satisfies `pred` (or the limit passes, or
  // the output ends); returns whether it did.
  bool WaitStdout(const std::function<bool(const std::string&)>& pred, Clock::duration limit) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return pred(out_) || outClosed_; }) && pred(out_);
  }
  bool WaitStdoutContains(const std::string& needle, Clock::duration limit) {
    return WaitStdout([&](const std::string& s) { return s.find(needle) != std::string::npos; },
                      limit);
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status (128 + signal when killed by one), or nothing when the
  // process is still running at the limit.
  std::optional<int> Wait(Clock::duration limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    return status_;
  }

 private:
  Child() = default;

  void drain(int fd, std::string* into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard<std::mutex> l(mu_);
        into->append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
    ::close(fd);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (into == &out_) outClosed_ = true;
    }
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool outClosed_ = false;
  std::thread outReader_, errReader_;
};

// A scratch world for one run: HOME, the data directory and one empty
// directory per agent, all under one temporary directory.
class World {
 public:
  World() {
    mkdirs(home());
    for (const parser::AgentDef& def : parser::Registry()) mkdirs(agentDir(def.Type.str()));
  }
  const std::string& root() const { return tmp_.path(); }
  std::string home() const { return tmp_ / "home"; }
  std::string dataDir() const { return tmp_ / "data"; }
  std::string agentDir(const std::string& agent) const { return tmp_ / ("agents/" + agent); }
  std::string claudeProject(const std::string& project) const {
    return agentDir("claude") + "/" + project;
  }

  // The process environment with HOME, the data directory and every agent
  // directory pointed into this world, plus `extra`.
  std::map<std::string, std::string> Env(
      const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq == std::string::npos) continue;
      std::string k = kv.substr(0, eq);
      if (util::StartsWith(k, "QUORLANT_")) continue;
      env[k] = kv.substr(eq + 1);
    }
    env["HOME"] = home();
    env["QUORLANT_DATA_DIR"] = dataDir();
    for (const parser::AgentDef& def : parser::Registry()) {
      if (!def.EnvVar.empty()) env[def.EnvVar] = agentDir(def.Type.str());
    }
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  std::unique_ptr<Child> Run(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& extra = {}) const {
    return Child::Start(args, Env(extra));
  }

  static void mkdirs(const std::string& dir) { std::filesystem::create_directories(dir); }

  static void writeFile(const std::string& path, const std::string& text) {
    mkdirs(std::filesystem::path(path).parent_path().string());
    // Written under another name and renamed, so a watcher never sees half a file.
    std::string tmp = path + ".part";
    { std::ofstream(tmp, std::ios::binary) << text; }
    std::filesystem::rename(tmp, path);
  }

 private:
  TempDir tmp_;
};

// A small Claude Code transcript: a prompt, a Read tool call with its
// result, and an answer: four entries, stored as three messages (the result
// joins its call).
inline std::string claudeTranscript(const std::string& sessionId, const std::string& prompt) {
  auto line = [&](const std::string& type, const std::string& uuid, const std::string& parent,
                  int sec, const std::string& content) {
    return util::Sprintf(
        R"({"parentUuid":%s,"isSidechain":false,"sessionId":"%s","cwd":"/work/app","gitBranch":"main",)"
        R"("type":"%s","uuid":"%s","timestamp":"2025-03-01T10:00:%02d.000Z","message":{"role":"%s",%s"content":%s}})"
        "\n",
        parent.empty() ? "null" : ("\"" + parent + "\"").c_str(), sessionId.c_str(), type.c_str(),
        uuid.c_str(), sec, type.c_str(), type == "assistant" ? R"("model":"claude-test-1",)" : "",
        content.c_str());
  };
  std::string t;
  t += line("user", sessionId + "-u1", "", 1, "\"" + prompt + "\"");
  t += line("assistant", sessionId + "-a1", sessionId + "-u1", 2,
            R"([{"type":"tool_use","id":"toolu_)" + sessionId +
                R"(","name":"Read","input":{"file_path":"/work/app/main.go"}}])");
  t += line("user", sessionId + "-u2", sessionId + "-a1", 3,
            R"([{"type":"tool_result","tool_use_id":"toolu_)" + sessionId +
                R"(","content":"package main\nfunc main() {}"}])");
  t += line("assistant", sessionId + "-a2", sessionId + "-u2", 4,
            R"([{"type":"text","text":"The file defines an empty main."}])");
  return t;
}

// A loopback port that was free a moment ago.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1:port (port 0: any), closed on destruction.
class Listener {
 public:
  explicit Listener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// <method> http://127.0.0.1:<port><path> with "Connection: close",
// `extraHeaders` (whole "Name: value\r\n" lines) and `body` (sent with its
// Content-Length when not empty); status 0 when no answer came.
inline HttpAnswer httpRequest(int port, const std::string& method, const std::string& path,
                              const std::string& body = "", const std::string& extraHeaders = "") {
  HttpAnswer ans;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return ans;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
  }
  req += "\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string resp;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (resp.rfind("HTTP/1.1 ", 0) != 0 || resp.size() < 12) return ans;
  ans.status = std::atoi(resp.c_str() + 9);
  size_t head = resp.find("\r\n\r\n");
  if (head != std::string::npos) ans.body = resp.substr(head + 4);
  // A chunked body is kept as sent; callers search it for text.
  return ans;
}

// GET with httpRequest.
inline HttpAnswer httpGet(int port, const std::string& path, const std::string& extraHeaders = "") {
  return httpRequest(port, "GET", path, "", extraHeaders);
}

// The port in a readiness line "... listening at http://127.0.0.1:<port> ...".
inline int readinessPort(const std::string& out) {
  const std::string key = "listening at http://127.0.0.1:";
  size_t p = out.find(key);
  if (p == std::string::npos) return 0;
  return std::atoi(out.c_str() + p + key.size());
}

inline unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The names in `dir` that begin with `prefix` (none when it cannot be read).
inline std::vector<std::string> filesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (util::StartsWith(name, prefix)) out.push_back(name);
  }
  return out;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// How a program run to its end went.
struct Finished {
  int status = -1;  // -1: it did not start, or did not end within kStartLimit
  std::string out, err;
};

// Runs `argv` (argv[0] looked up on PATH) in `env` and waits for its end.
inline Finished RunToEnd(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  Finished f;
  auto child = Child::StartProgram(argv, env);
  if (!child) return f;
  auto st = child->Wait(kStartLimit);
  f.status = st ? *st : -1;
  f.out = child->Stdout();
  f.err = child->Stderr();
  return f;
}

// Runs this program with `args` in the world `w`, whose environment `env`
// extends, and waits for its end.
inline Finished runQuorlant(const World& w, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{programPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv, w.Env(env));
}

}  // namespace quorlant::cmd::testing
