// Test helper: a PostgreSQL 15 server of the tests' own, started from
// Debian's binaries in a temporary folder on a free loopback port, with its
// socket directory inside that folder. One server serves the whole test
// executable; it starts on first use and stops at exit. Header-only; for
// *_test.cpp files.
//
// initdb refuses to run as root, so under root the server runs as the
// `postgres` user and the folder is handed to it. The server gets the
// parent-death signal, so a crashed test run leaves no server behind.
//
// The server also speaks TLS with a certificate of a CA made for the run
// (ca_file()), valid for localhost, 127.0.0.1 and 0.0.0.0.
//
// Missing binaries fail the tests with a message naming the package; they
// are never skipped.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_testing.h"
#include "postgres/pool.h"

namespace quorlant::postgres::testing {

inline constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";
inline constexpr const char* kPassword = "pg-test-secret";
inline constexpr const char* kOpenSSL = "/usr/bin/openssl";

class TestServer {
 public:
  // Starts a server; on failure returns null and says why in *error.
  static std::unique_ptr<TestServer> Start(std::string* error) {
    for (const char* tool : {"initdb", "postgres"}) {
      std::string path = std::string(kBinDir) + "/" + tool;
      if (::access(path.c_str(), X_OK) != 0) {
        *error = path + " is missing: install Debian's postgresql-15 (scripts/install-deps.sh)";
        return nullptr;
      }
    }
    if (::access(kOpenSSL, X_OK) != 0) {
      *error = std::string(kOpenSSL) + " is missing: install Debian's openssl";
      return nullptr;
    }
    auto s = std::unique_ptr<TestServer>(new TestServer());
    if (!s->Init(error)) return nullptr;
    // A port found free can be taken before the server binds it: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (s->Serve(error)) return s;
    }
    return nullptr;
  }

  ~TestServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);  // fast shutdown
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  int port() const { return port_; }
  const std::string& socket_dir() const { return dir_.path(); }
  // The CA that signed the server's certificate.
  std::string ca_file() const { return dir_ / "ca.crt"; }
  // Superuser over TCP (password authentication).
  std::string URL(const std::string& params = "sslmode=disable") const {
    return "postgres://postgres:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(port_) +
           "/postgres" + (params.empty() ? "" : "?" + params);
  }
  // Superuser over the Unix socket (trusted), in key/value form.
  std::string SocketKeyValue() const {
    return "host=" + dir_.path() + " port=" + std::to_string(port_) +
           " user=postgres dbname=postgres";
  }

 private:
  TestServer() = default;

  bool Init(std::string* error) {
    if (::geteuid() == 0) {
      passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) {
        *error = "running as root and there is no postgres user to run the server as";
        return false;
      }
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      if (::chown(dir_.path().c_str(), uid_, gid_) != 0) {
        *error = "chown " + dir_.path() + ": " + std::strerror(errno);
        return false;
      }
    }
    std::string pwfile = dir_ / "pwfile";
    std::ofstream(pwfile) << kPassword << "\n";
    if (uid_ != 0 && ::chown(pwfile.c_str(), uid_, gid_) != 0) {
      *error = "chown " + pwfile + ": " + std::strerror(errno);
      return false;
    }
    if (!Run({std::string(kBinDir) + "/initdb", "-D", dir_ / "data", "-U", "postgres",
              "--pwfile=" + pwfile, "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8",
              "--locale=C", "--no-sync"},
             kServerUser, error)) {
      return false;
    }
    // A CA of the run's own and a server certificate it signed.
    std::ofstream(dir_ / "san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:0.0.0.0\n";
    auto openssl = [&](std::vector<std::string> args, bool new_key) {
      args.insert(args.begin(), kOpenSSL);
      if (new_key) {
        for (const char* a :
             {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"}) {
          args.push_back(a);
        }
      }
      return Run(args, kSelf, error);
    };
    if (!openssl({"req", "-x509", "-days", "3", "-subj", "/CN=quorlant test CA", "-keyout",
                  dir_ / "ca.key", "-out", ca_file()},
                 true) ||
        !openssl({"req", "-subj", "/CN=localhost", "-keyout", dir_ / "server.key", "-out",
                  dir_ / "server.csr"},
                 true) ||
        !openssl({"x509", "-req", "-in", dir_ / "server.csr", "-CA", ca_file(), "-CAkey",
                  dir_ / "ca.key", "-CAcreateserial", "-days", "3", "-extfile", dir_ / "san.ext",
                  "-out", dir_ / "server.crt"},
                 false)) {
      return false;
    }
    for (const char* f : {"server.key", "server.crt", "ca.crt"}) {
      std::string path = dir_ / f;
      if ((uid_ != 0 && ::chown(path.c_str(), uid_, gid_) != 0) ||
          ::chmod(path.c_str(), 0600) != 0) {
        *error = "handing " + path + " to the server: " + std::strerror(errno);
        return false;
      }
    }
    // The CA must stay readable by the tests' own (root) user too.
    ::chmod(ca_file().c_str(), 0644);
    return true;
  }

  enum As { kSelf, kServerUser, kServerTied };

  // Runs a command to its end; false with its output in *error on failure.
  bool Run(const std::vector<std::string>& argv, As as, std::string* error) {
    std::string log = dir_ / "command.log";
    pid_t pid = Spawn(argv, log, as);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      *error = argv[0] + " failed: " + ReadFile(log);
      return false;
    }
    return true;
  }

  bool Serve(std::string* error) {
    port_ = FreePort();
    std::string log = dir_ / "server.log";
    std::vector<std::string> argv = {std::string(kBinDir) + "/postgres",
                                     "-D",
                                     dir_ / "data",
                                     "-p",
                                     std::to_string(port_),
                                     "-k",
                                     dir_.path()};
    for (const std::string& setting :
         {std::string("listen_addresses=127.0.0.1"), std::string("fsync=off"),
          std::string("full_page_writes=off"), std::string("max_connections=60"),
          std::string("ssl=on"), "ssl_cert_file=" + (dir_ / "server.crt"),
          "ssl_key_file=" + (dir_ / "server.key")}) {
      argv.push_back("-c");
      argv.push_back(setting);
    }
    pid_ = Spawn(argv, log, kServerTied);
    if (pid_ < 0) {
      *error = "cannot start postgres";
      return false;
    }
    std::string probe = SocketKeyValue() + " connect_timeout=2";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *error = "postgres exited: " + ReadFile(log);
        return false;
      }
      if (PQping(probe.c_str()) == PQPING_OK) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *error = "postgres did not accept connections within 60s: " + ReadFile(log);
    return false;
  }

  // Starts argv with its output into `log`, as this user or the server's;
  // a tied child dies with this process.
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& log, As as) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    if (uid_ != 0 && ::fchown(out, uid_, gid_) != 0) {
      ::close(out);
      return -1;
    }
    const uid_t uid = as == kSelf ? 0 : uid_;
    const gid_t gid = gid_;
    const bool tie_to_parent = as == kServerTied;
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::setsid();
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
        ::_exit(126);
      }
      // Set after the change of user, which would clear it.
      if (tie_to_parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
        if (::getppid() != parent) ::_exit(1);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out);
    return pid;
  }

  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  platform::testing::TempDir dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The executable's one server: started by the first caller (on the main
// thread: the server is tied to the thread that starts it), stopped at exit.
// Null when it cannot start; *error then says why.
inline TestServer* SharedServer(std::string* error) {
  static std::string start_error;
  static std::unique_ptr<TestServer> server = TestServer::Start(&start_error);
  *error = start_error;
  return server.get();
}

// Base of every test that needs the server: fails the test when the server
// cannot start, and hands out schema names no other test uses.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = SharedServer(&error);
    ASSERT_NE(server_, nullptr) << "PostgreSQL test server: " << error;
  }

  static std::string FreshSchema() {
    static std::atomic<int> n{0};
    return "t" + std::to_string(::getpid()) + "_" + std::to_string(n++);
  }

  // A pool on the test database whose search path is `schema` (created when
  // missing), for building fixtures and reading results.
  std::unique_ptr<Pool> AdminPool(const std::string& schema) {
    std::string conninfo =
        server_->SocketKeyValue() + " options='-c search_path=\"" + schema + "\"'";
    auto pool = std::make_unique<Pool>(conninfo);
    EXPECT_TRUE(
        pool->Exec(util::Context::Background(), "CREATE SCHEMA IF NOT EXISTS \"" + schema + "\"")
            .ok());
    return pool;
  }

  TestServer* server_ = nullptr;
};

}  // namespace quorlant::postgres::testing
