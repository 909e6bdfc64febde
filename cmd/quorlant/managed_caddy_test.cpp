/*
 * Tests the managed proxy at three levels: the exact Caddyfile text from buildManagedCaddyfile and
 * the per-instance paths from prepareManagedCaddyConfig; startManagedCaddy against shell scripts
 * written in place of the caddy binary, which append their arguments to a file beside themselves;
 * and the real binary, first alone and then behind a running serve process. The fake-binary
 * fixture owns one temporary directory that holds both the script and the data directory, so the
 * Caddyfile path and the argument log sit at fixed places inside it. The real-binary tests point
 * Caddy's XDG folders into the test's scratch space and read /proc to find the proxy and check
 * that it ends with serve.
 */
#include "quorlant/managed_caddy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorlant/serve_runtime.h"
#include "quorlant/test_support.h"

namespace quorlant::cmd {
namespace {

using namespace std::chrono_literals;
using testing::World;

// The real-proxy tests need Caddy at this path; they pass it as Proxy.Bin or as -caddy-bin.
constexpr const char* kCaddy = "/usr/bin/caddy";

using config::testing::readFile;

// Whole strings are compared, so any change in tabs, line order or the trailing newline of the
// generator fails here.
TEST(ManagedCaddyfile, Lines) {
  struct Case {
    const char* name;
    std::string bind, cert, key;
    std::vector<std::string> subnets;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"everything",
       "0.0.0.0",
       "/etc/q/cert.pem",
       "/etc/q/key.pem",
       {"10.0.0.0/8", "192.168.1.0/24"},
       "{\n\tadmin off\n\tauto_https off\n}\n\nhttps://192.0.2.10:8443 {\n\tbind 0.0.0.0\n"
       "\t@blocked not remote_ip 10.0.0.0/8 192.168.1.0/24\n\trespond @blocked \"Forbidden\" 403\n"
       "\ttls \"/etc/q/cert.pem\" \"/etc/q/key.pem\"\n\treverse_proxy 127.0.0.1:3815\n}\n"},
      // A blank bind host still binds loopback: without the line Caddy
      // would listen on every interface.
      {"plain",
       " ",
       "",
       "",
       {},
       "{\n\tadmin off\n\tauto_https off\n}\n\nhttps://192.0.2.10:8443 {\n\tbind 127.0.0.1\n"
       "\treverse_proxy 127.0.0.1:3815\n}\n"},
      {"quotes and backslashes in paths stay inside their token",
       "::1",
       "/tmp/a\"b.pem",
       "/tmp/c\\d\n.pem",
       {},
       "{\n\tadmin off\n\tauto_https off\n}\n\nhttps://192.0.2.10:8443 {\n\tbind ::1\n"
       "\ttls \"/tmp/a\\\"b.pem\" \"/tmp/c\\\\d\\n.pem\"\n\treverse_proxy 127.0.0.1:3815\n}\n"},
  };
  // Public URL and backend are the same in every case; only bind host, TLS files and subnets vary.
  for (const Case& c : cases) {
    EXPECT_EQ(buildManagedCaddyfile("https://192.0.2.10:8443", c.bind, "127.0.0.1:3815", c.cert,
                                    c.key, c.subnets),
              c.want)
        << c.name;
  }
}

// Blanks around " serve " are trimmed before the name becomes a directory, "  " counts as empty
// after trimming, and the backend goes verbatim into the reverse_proxy line, IPv6 brackets
// included.
TEST(ManagedCaddyfile, OneFilePerInstance) {
  config::Config cfg;
  cfg.DataDir = "/data";
  cfg.PublicURL = "http://127.0.0.1:8080";
  auto serve = prepareManagedCaddyConfig(" serve ", "[::1]:3815", cfg);
  auto pg = prepareManagedCaddyConfig("pg-serve", "[::1]:3815", cfg);
  ASSERT_TRUE(serve.ok() && pg.ok());
  EXPECT_EQ(serve->Path, "/data/managed-caddy/serve/Caddyfile");
  EXPECT_EQ(pg->Path, "/data/managed-caddy/pg-serve/Caddyfile");
  EXPECT_NE(serve->Text.find("\treverse_proxy [::1]:3815\n"), std::string::npos);
  EXPECT_EQ(prepareManagedCaddyConfig("  ", "x", cfg).error().message(),
            "managed caddy mode must not be empty");
}

// startManagedCaddy against stand-in programs that record their arguments.
class FakeCaddy : public ::testing::Test {
 protected:
  // The script appends all its arguments as one line per call to "<script>.args" (caddy.args here)
  // and then runs `body`, so both the validate and the run call land in the log in order.
  config::Config configFor(const std::string& body) {
    const std::string bin = tmp_ / "caddy";
    std::ofstream(bin) << "#!/bin/sh\necho \"$@\" >> \"$0.args\"\n" << body;
    ::chmod(bin.c_str(), 0755);
    config::Config cfg;
    // With DataDir inside the temporary directory the Caddyfile lands at
    // data/managed-caddy/serve/Caddyfile, the path caddyfile() names.
    cfg.DataDir = tmp_ / "data";
    cfg.Host = "127.0.0.1";
    cfg.Port = 3815;
    cfg.PublicURL = "http://127.0.0.1:8080";
    cfg.Proxy.Mode = "caddy";
    cfg.Proxy.Bin = bin;
    return cfg;
  }
  std::string args() const { return readFile(tmp_ / "caddy.args"); }
  std::string caddyfile() const { return tmp_ / "data/managed-caddy/serve/Caddyfile"; }

  testing::TempDir tmp_;
};

// Each script answers the validate call by its first argument and the run call with the rest.
// Validation stderr is trimmed of surrounding blanks and newlines and follows the exit status; a
// silent failure gives the status alone. An exit inside the grace period fails the start even with
// status 0, which then carries no status suffix.
TEST_F(FakeCaddy, StartOutcomes) {
  struct Case {
    const char* name;
    std::string script;
    std::string wantErr;  // "" = started
  };
  const std::vector<Case> cases = {
      {"validation fails with a reason",
       "[ \"$1\" = validate ] && { printf '\\n  Error: bad directive \\n'; exit 1; }\nexec sleep "
       "30\n",
       "validating managed caddy config: exit status 1: Error: bad directive"},
      {"validation fails silently", "[ \"$1\" = validate ] && exit 4\nexec sleep 30\n",
       "validating managed caddy config: exit status 4"},
      {"dies within the grace period", "[ \"$1\" = validate ] && exit 0\nsleep 0.1\nexit 3\n",
       "managed caddy exited immediately: exit status 3"},
      {"ends cleanly at once", "[ \"$1\" = validate ] && exit 0\nexit 0\n",
       "managed caddy exited immediately"},
      {"keeps running", "[ \"$1\" = validate ] && exit 0\nexec sleep 30\n", ""},
  };
  for (const Case& c : cases) {
    // The script appends, so the log is removed for each case to hold only that case's calls.
    std::filesystem::remove(tmp_ / "caddy.args");
    config::Config cfg = configFor(c.script);
    auto started = startManagedCaddy(util::Context::Background(), "serve", cfg);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(started.ok()) << c.name;
      EXPECT_EQ(started.error().message(), c.wantErr) << c.name;
      // The file stays for the user to inspect.
      EXPECT_TRUE(testing::exists(caddyfile())) << c.name;
      continue;
    }
    ASSERT_TRUE(started.ok()) << c.name << ": " << started.error().message();
    // Right after a successful start no exit result has been delivered; TryGet reads the slot
    // without consuming it.
    EXPECT_FALSE((*started)->errCh->TryGet()) << c.name;
    const std::string file = caddyfile();
    EXPECT_EQ(args(), "validate --config " + file + " --adapter caddyfile\nrun --config " + file +
                          " --adapter caddyfile\n");
    // The Caddyfile is owner-only (0600) and so is its instance directory (0700).
    EXPECT_EQ(testing::fileMode(file), 0600u);
    EXPECT_EQ(testing::fileMode(tmp_ / "data/managed-caddy/serve"), 0700u);
    (*started)->Stop();
    // Because of `exec sleep 30` the sleep is the proxy process itself, so Stop's SIGKILL ends it
    // and the result names a signal instead of an exit status.
    std::optional<util::Error> ended = (*started)->errCh->WaitFor(5s);
    ASSERT_TRUE(ended) << "the proxy outlived Stop";
    EXPECT_EQ(ended->message().rfind("signal: ", 0), 0u) << ended->message();
  }
}

// The script has no validate branch, so the validate call itself sleeps 30 s; the cancel at 200 ms
// must cut validation short, and the 10 s bound shows the sleep was not waited out.
TEST_F(FakeCaddy, CancellationDuringValidationEndsItAtOnce) {
  config::Config cfg = configFor("exec sleep 30\n");
  util::Context ctx = util::Context::WithCancel(util::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto started = startManagedCaddy(ctx, "serve", cfg);
  canceller.join();
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().Is(util::ErrCanceled)) << started.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Caddy's state folders inside the test's own scratch space.
std::map<std::string, std::string> caddyEnv(const World& w) {
  // Keeps Caddy's data and config state out of the user's real folders.
  return {{"XDG_DATA_HOME", w.root() + "/xdg-data"}, {"XDG_CONFIG_HOME", w.root() + "/xdg-config"}};
}

TEST(RealCaddy, ClientsOutsideTheAllowedSubnetsAreRefused) {
  World w;
  config::testing::ScopedEnv env;
  for (const auto& [k, v] : caddyEnv(w)) env.Set(k, v);
  env.Set("HOME", w.home());
  testing::Listener backend;  // never reached
  ASSERT_TRUE(backend.ok());
  const int publicPort = testing::freePort();
  config::Config cfg;
  cfg.DataDir = w.dataDir();
  cfg.Host = "127.0.0.1";
  cfg.Port = backend.port();
  cfg.PublicURL = "http://127.0.0.1:" + std::to_string(publicPort);
  cfg.Proxy.Mode = "caddy";
  cfg.Proxy.Bin = kCaddy;
  cfg.Proxy.BindHost = "127.0.0.1";
  cfg.Proxy.AllowedSubnets = {"10.0.0.0/8"};
  auto caddy = startManagedCaddy(util::Context::Background(), "serve", cfg);
  ASSERT_TRUE(caddy.ok()) << caddy.error().message();
  ASSERT_TRUE(waitForLocalPort(util::Context::Background(), "127.0.0.1", publicPort, 10s,
                               (*caddy)->errCh.get())
                  .ok());
  testing::HttpAnswer ans = testing::httpGet(publicPort, "/api/v1/version");
  EXPECT_EQ(ans.status, 403);
  EXPECT_EQ(ans.body, "Forbidden");
}

// The direct children of a process.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::istringstream in(readFile(t.path() / "children"));
    pid_t c;
    while (in >> c) out.push_back(c);
  }
  return out;
}

// Gone, or a zombie that nobody reaped (the test may run as pid 1's child
// in a container without an init).
bool processGone(pid_t pid) {
  // A missing stat file reads as empty and counts as gone. The state letter follows the last ')'
  // and a space; rfind skips any ')' inside the command name. For "123 (caddy) Z ..." close is 10
  // and stat[12] is 'Z'.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// Each case starts a fresh serve with a token in config.toml and Caddy in front, finds the proxy
// as serve's only child, checks token handling and the proxy's own process group, then signals one
// of the two and waits for the proxy to disappear.
TEST(RealCaddy, ServeBehindTheProxyAsksEveryoneForTheTokenAndTheTwoEndTogether) {
  const std::string token(43, 'k');
  struct Case {
    const char* name;
    bool signalProxy;  // else serve
    int signal;
    int wantStatus;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      // Ctrl-C reaches serve alone (the proxy has its own process group);
      // serve stops the proxy and ends in order.
      {"interrupted", false, SIGINT, 0, ""},
      // A killed serve leaves no proxy holding the public port.
      {"serve killed", false, SIGKILL, 128 + SIGKILL, ""},
      {"proxy killed", true, SIGKILL, 1, "fatal: managed caddy error: signal: killed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    World::writeFile(w.dataDir() + "/config.toml", "auth_token = \"" + token + "\"\n");
    const int publicPort = testing::freePort();
    auto serve =
        w.Run({"serve", "-host", "127.0.0.1", "-port", std::to_string(testing::freePort()),
               "-proxy", "caddy", "-public-url", "http://127.0.0.1:" + std::to_string(publicPort),
               "-caddy-bin", kCaddy, "-no-browser"},
              caddyEnv(w));
    const std::string publicAt = ", public at http://127.0.0.1:" + std::to_string(publicPort);
    ASSERT_TRUE(serve->WaitStdoutContains(publicAt, testing::kStartLimit))
        << serve->Stdout() << serve->Stderr();

    // Exactly one child is expected, so the proxy is the only process serve has started by this
    // point.
    std::vector<pid_t> kids = childrenOf(serve->pid());
    ASSERT_EQ(kids.size(), 1u);
    const pid_t caddy = kids[0];
    // A process group id equal to its own pid means Caddy leads a group of its own, out of reach
    // of a terminal Ctrl-C.
    EXPECT_EQ(::getpgid(caddy), caddy) << "the proxy shares the terminal's process group";

    // Every client reaches the backend from loopback through the proxy, so
    // the peer address proves nothing: no token, no answer.
    EXPECT_EQ(testing::httpGet(publicPort, "/api/v1/version").status, 401);
    testing::HttpAnswer ok =
        testing::httpGet(publicPort, "/api/v1/version", "Authorization: Bearer " + token + "\r\n");
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(ok.body.find("\"version\""), std::string::npos) << ok.body;

    ::kill(c.signalProxy ? caddy : serve->pid(), c.signal);
    const auto deadline = std::chrono::steady_clock::now() + testing::kExitLimit;
    // Polls every 20 ms until the proxy is gone or kExitLimit passes.
    while (!processGone(caddy) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(processGone(caddy)) << "the proxy outlived serve";
    // A proxy left behind would hold serve's output open forever.
    if (!processGone(caddy)) ::kill(caddy, SIGKILL);
    std::optional<int> status = serve->Wait(testing::kExitLimit);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.wantStatus) << serve->Stderr();
    if (!c.wantErr.empty()) {
      EXPECT_NE(serve->Stderr().find(c.wantErr), std::string::npos);
    }
    // Status 0 stands for no answer at all, so nothing may serve the public port after serve has
    // ended.
    EXPECT_EQ(testing::httpGet(publicPort, "/").status, 0) << "the public port is still served";
  }
}

}  // namespace
}  // namespace quorlant::cmd
