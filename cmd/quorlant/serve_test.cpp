// The serve lifecycle, end to end: the real program as a child process on a
// loopback port, with scratch agent and data directories.
#include <dirent.h>
#include <gtest/gtest.h>

#include <regex>

#include "quorlant/test_support.h"

namespace quorlant::cmd {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::World;

std::vector<std::string> startupLocks(const std::string& dataDir) {
  return testing::filesWithPrefix(dataDir, "server.starting.");
}

bool waitForSession(int port, const std::string& id, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    testing::HttpAnswer a = testing::httpGet(port, "/api/v1/sessions?include_one_shot=true");
    if (a.status == 200 && a.body.find("\"" + id + "\"") != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Writes `n` transcripts with long prompts into `projects` project folders.
void writeBulk(const World& w, const std::string& prefix, int n, int projects) {
  std::string big;
  for (int i = 0; i < 40; ++i)
    big += "explain the build step by step, part " + std::to_string(i) + ". ";
  for (int i = 0; i < n; ++i) {
    const std::string id = prefix + std::to_string(i);
    World::writeFile(
        w.claudeProject("-work-" + prefix + std::to_string(i % projects)) + "/" + id + ".jsonl",
        testing::claudeTranscript(id, big));
  }
}

bool logContains(const World& w, const std::string& needle) {
  std::ifstream in(w.dataDir() + "/debug.log");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return text.find(needle) != std::string::npos;
}

TEST(Serve, StartsServesWatchesAndStopsCleanly) {
  World w;
  World::writeFile(w.claudeProject("-work-app") + "/first-session.jsonl",
                   testing::claudeTranscript("first-session", "explain main"));
  // The configured port is taken: serve moves to the next free one.
  testing::Listener busy;
  ASSERT_TRUE(busy.ok());

  auto child = w.Run({"serve", "-host", "127.0.0.1", "-port", std::to_string(busy.port())});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitStdoutContains("listening at http://", testing::kStartLimit))
      << child->Stdout() << child->Stderr();
  ASSERT_TRUE(child->WaitStdoutContains(")\n", 5s));
  const std::string out = child->Stdout();
  const int port = testing::readinessPort(out);
  ASSERT_GT(port, 0) << out;
  EXPECT_NE(port, busy.port());

  EXPECT_NE(out.find("Running initial sync...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r  1/1 sessions (100%) \u00b7 "), std::string::npos) << out;
  EXPECT_NE(out.find("\nSync complete: 1 sessions synced in "), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Watching \d+ directories for changes \()")))
      << out;
  EXPECT_NE(out.find(util::Sprintf("Port %d in use, using %d\n", busy.port(), port)),
            std::string::npos)
      << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex("quorlant v[0-9.]+ listening at http://127\\.0\\.0\\.1:" +
                      std::to_string(port) + " \\(started in [0-9.]+(ms|s)\\)\n")))
      << out;

  // Instance files: the state file replaces the startup lock.
  const std::string stateFile = w.dataDir() + "/server." + std::to_string(port) + ".json";
  EXPECT_TRUE(testing::exists(stateFile));
  EXPECT_TRUE(startupLocks(w.dataDir()).empty());
  EXPECT_EQ(testing::fileMode(w.dataDir()), 0700u);
  EXPECT_EQ(testing::fileMode(w.dataDir() + "/debug.log"), 0600u);

  testing::HttpAnswer version = testing::httpGet(port, "/api/v1/version");
  EXPECT_EQ(version.status, 200);
  for (const char* key : {"\"version\"", "\"commit\"", "\"build_date\""}) {
    EXPECT_NE(version.body.find(key), std::string::npos) << version.body;
  }
  EXPECT_TRUE(waitForSession(port, "first-session", 5s));
  // The built-in skills are in place before the first request.
  EXPECT_NE(testing::httpGet(port, "/api/v1/skills").body.find("\"slug\":\"daily_activity\""),
            std::string::npos);
  EXPECT_TRUE(testing::exists(w.dataDir() + "/quorlant.toml"));
  EXPECT_TRUE(testing::exists(w.dataDir() + "/skills/agent_analysis.md"));
  // The built web UI, with its script bundle, on every other path.
  for (const char* path : {"/", "/sessions/first-session"}) {
    testing::HttpAnswer page = testing::httpGet(port, path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_NE(page.body.find("<script type=\"module\""), std::string::npos) << page.body;
  }

  // A transcript written after the start, in a project folder that did not
  // exist yet, reaches the archive through the watcher.
  World::writeFile(w.claudeProject("-work-other") + "/later-session.jsonl",
                   testing::claudeTranscript("later-session", "add a test"));
  EXPECT_TRUE(waitForSession(port, "later-session", 30s)) << child->Stdout();

  child->Signal(SIGTERM);
  auto status = child->Wait(testing::kExitLimit);
  ASSERT_TRUE(status) << "serve did not stop within the shutdown limit";
  EXPECT_EQ(*status, 0) << child->Stderr();
  EXPECT_FALSE(testing::exists(stateFile));
  EXPECT_TRUE(startupLocks(w.dataDir()).empty());
}

TEST(Serve, UnreadableQuorlantTomlIsLeftForTheUser) {
  World w;
  const std::string broken = "agent = \"claude\"\n[[skills]\nslug = \"mine\"\n";
  World::writeFile(w.dataDir() + "/quorlant.toml", broken);
  auto child = w.Run({"serve", "-host", "127.0.0.1", "-port", std::to_string(testing::freePort())});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitStdoutContains("listening at http://", testing::kStartLimit))
      << child->Stdout() << child->Stderr();
  ASSERT_TRUE(child->WaitStdoutContains(")\n", 5s));
  const int port = testing::readinessPort(child->Stdout());
  ASSERT_GT(port, 0);
  // The built-ins are offered from memory; writes are refused.
  EXPECT_NE(testing::httpGet(port, "/api/v1/skills").body.find("\"slug\":\"agent_analysis\""),
            std::string::npos);
  child->Signal(SIGTERM);
  auto status = child->Wait(testing::kExitLimit);
  ASSERT_TRUE(status);
  EXPECT_TRUE(logContains(w, "warning: loading quorlant.toml: parsing " + w.dataDir() +
                                 "/quorlant.toml: "));
  std::ifstream in(w.dataDir() + "/quorlant.toml", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), broken);
}

TEST(Serve, SignalDuringTheFirstSyncEndsQuietly) {
  World w;
  // Enough transcripts that the first pass is still running when the signal
  // comes (right after its first progress report).
  writeBulk(w, "bulk", 1500, 10);
  auto child = w.Run({"serve", "-port", std::to_string(testing::freePort())});
  ASSERT_TRUE(child->WaitStdoutContains(" sessions (", testing::kStartLimit)) << child->Stderr();
  child->Signal(SIGTERM);
  auto status = child->Wait(testing::kExitLimit);
  ASSERT_TRUE(status) << "serve did not stop within the shutdown limit";
  EXPECT_EQ(*status, 0) << child->Stderr();
  const std::string out = child->Stdout();
  EXPECT_NE(out.find("\nSync complete: "), std::string::npos) << out;
  if (out.find("listening at") == std::string::npos) {
    // Stopped before serving: no state file was ever written.
    if (DIR* d = ::opendir(w.dataDir().c_str())) {
      while (dirent* e = ::readdir(d))
        EXPECT_FALSE(std::regex_match(e->d_name, std::regex(R"(server\.\d+\.json)")));
      ::closedir(d);
    }
  }
  EXPECT_TRUE(startupLocks(w.dataDir()).empty());
}

TEST(Serve, SignalDuringAWatcherPassDoesNotWaitForIt) {
  World w;
  auto child = w.Run({"serve", "-port", std::to_string(testing::freePort())});
  ASSERT_TRUE(child->WaitStdoutContains("listening at http://", testing::kStartLimit))
      << child->Stderr();
  // A large batch of new transcripts, moved in as one project folder: the
  // watcher hands them over in one batch whose pass takes far longer than
  // the shutdown limit unless it is cancelled.
  World staging;
  writeBulk(staging, "batch", 6000, 1);
  std::filesystem::rename(staging.claudeProject("-work-batch0"), w.claudeProject("-work-batch0"));
  const Clock::time_point deadline = Clock::now() + testing::kStartLimit;
  while (!logContains(w, "triggering sync") && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(logContains(w, "triggering sync"));
  child->Signal(SIGTERM);
  auto status = child->Wait(testing::kExitLimit);
  ASSERT_TRUE(status) << "serve waited for the running pass";
  EXPECT_EQ(*status, 0) << child->Stderr();
}

TEST(Serve, RemoteAccessListensOnEveryInterfaceUnlessTheHostIsGiven) {
  World w;
  World::writeFile(w.dataDir() + "/config.toml", "remote_access = true\n");
  const std::string port = std::to_string(testing::freePort());
  struct Case {
    std::vector<std::string> args;
    std::string ready;
  };
  const std::vector<Case> cases = {
      {{"-port", port},
       "backend at http://0.0.0.0:" + port + ", public at http://127.0.0.1:" + port +
           " (started in "},
      // The desktop's command line names the host: it stays on loopback.
      {{"serve", "-host", "127.0.0.1", "-port", port},
       "listening at http://127.0.0.1:" + port + " (started in "},
  };
  for (const Case& c : cases) {
    auto child = w.Run(c.args);
    ASSERT_TRUE(child->WaitStdoutContains(c.ready, testing::kStartLimit))
        << child->Stdout() << child->Stderr();
    child->Signal(SIGTERM);
    auto status = child->Wait(testing::kExitLimit);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    // The notice names where the token is kept, never the token itself.
    std::ifstream in(w.dataDir() + "/config.toml");
    std::string toml((std::istreambuf_iterator<char>(in)), {});
    const size_t at = toml.find("auth_token = \"");
    ASSERT_NE(at, std::string::npos) << toml;
    const std::string token = toml.substr(at + 14, 43);
    EXPECT_NE(child->Stdout().find("auth_token"), std::string::npos);
    EXPECT_EQ(child->Stdout().find(token), std::string::npos);
    EXPECT_EQ(child->Stderr().find(token), std::string::npos);
  }
}

TEST(Serve, ProxySettingsAreJudgedAfterTheRemoteAccessRewrite) {
  World w;
  World::writeFile(w.dataDir() + "/config.toml", "remote_access = true\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      // Remote access moves the backend to every interface, which the proxy
      // must refuse: it would be reachable around the proxy in plain HTTP.
      {{"-proxy", "caddy", "-public-url", "http://127.0.0.1:9000", "-caddy-bin", "/bin/sh"},
       "fatal: invalid serve config: managed caddy requires a loopback backend host, got "
       "\"0.0.0.0\"\n"},
      // An explicit loopback host passes; a program that is no Caddy fails
      // the validation of the generated file, with its reason.
      {{"-host", "127.0.0.1", "-port", std::to_string(testing::freePort()), "-proxy", "caddy",
        "-public-url", "http://127.0.0.1:9000", "-caddy-bin", "/bin/sh"},
       "fatal: managed caddy error: validating managed caddy config: exit status 2: /bin/sh: 0: "
       "cannot open validate"},
  };
  for (const Case& c : cases) {
    auto child = w.Run(c.args);
    auto status = child->Wait(testing::kStartLimit);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(child->Stderr().find(c.err), std::string::npos) << child->Stderr();
    EXPECT_EQ(child->Stdout().find("listening at"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorlant::cmd
