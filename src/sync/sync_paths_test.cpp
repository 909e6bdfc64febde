// Changed-path sync: which reported paths reach which agent and project, and
// the pass over them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "sync/classify.h"
#include "sync/engine.h"
#include "sync/test_env.h"
#include "sync/watcher.h"
#include "util/log.h"

namespace quorlant::sync {
namespace {

using testing::Cat;
using testing::ClaudeLines;
using testing::CodexLines;
using testing::json;
using testing::SyncEnv;

TEST(IsUnderTest, OnlyStrictlyInsideAfterLexicalCleaning) {
  struct Case {
    std::string dir, path;
    std::optional<std::string> rel;
  } cases[] = {
      {"/a/b", "/a/b/c", "c"},
      {"/a/b/", "/a/b//c/./d", "c/d"},
      {"/a/./b", "/a/b/x/../y", "y"},
      {"/a/b", "/a/b", std::nullopt},           // the directory itself
      {"/a/b", "/a/b/.", std::nullopt},
      {"/a/b", "/a/bc/d", std::nullopt},        // a sibling sharing a prefix
      {"/a/b", "/a/b/../c", std::nullopt},      // cleaned: outside
      {"/a/b", "/a", std::nullopt},
      {"a/b", "/a/b/c", std::nullopt},          // relative against absolute
      {"/a/b", "a/b/c", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isUnder(c.dir, c.path), c.rel) << c.dir << " " << c.path;
  }
}

TEST(ClassifyTest, PathsMapToTheAgentAndProjectDiscoveryGives) {
  SyncEnv env;
  const std::string C = env.claudeDir, X = env.codexDir;
  // A second Claude directory inside the Codex tree: a path that fits both
  // goes to the agent earlier in the table.
  AgentDirs dirs = {{parser::AgentClaude, {"", C, X + "/2024/05"}},
                    {parser::AgentCodex, {X}}};
  struct Case {
    std::string path;
    std::string agent;  // "" = not classified
    std::string project;
  } cases[] = {
      {C + "/-work-app/s1.jsonl", "claude", "-work-app"},
      {C + "//-work-app/./s1.jsonl", "claude", "-work-app"},
      {C + "/-work-app/agent-1.jsonl", "", ""},  // a subagent file outside "subagents"
      {C + "/-work-app/s1/subagents/agent-1.jsonl", "claude", "-work-app"},
      {C + "/-work-app/s1/subagents/notes.jsonl", "", ""},
      {C + "/-work-app/s1/other/agent-1.jsonl", "", ""},
      {C + "/-work-app/s1.json", "", ""},
      {C + "/-work-app", "", ""},  // a directory
      {C, "", ""},                 // the configured directory itself
      {C + "/s1.jsonl", "", ""},   // no project folder
      {C + "/../elsewhere/-p/s1.jsonl", "", ""},
      {"/nonexistent/-p/s1.jsonl", "", ""},
      {"-work-app/s1.jsonl", "", ""},
      {X + "/2024/05/07/rollout-a.jsonl", "claude", "07"},  // also a Claude path: Claude wins
      {X + "/2025/03/01/rollout-a.jsonl", "codex", ""},
      {X + "/2025/03/x/rollout-a.jsonl", "", ""},
      {X + "/2025/03/01/rollout-a.json", "", ""},
      {X + "/2025/03/01/deeper/rollout-a.jsonl", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<parser::DiscoveredFile> f = classifyOnePath(dirs, c.path);
    if (c.agent.empty()) {
      EXPECT_FALSE(f) << c.path << " went to " << f->Agent.str();
      continue;
    }
    ASSERT_TRUE(f) << c.path;
    EXPECT_EQ(f->Agent.str(), c.agent) << c.path;
    EXPECT_EQ(f->Project, c.project) << c.path;
    EXPECT_EQ(f->Path, c.path);  // the reported path, unchanged
  }

  // classifyPaths keeps input order and drops the rest.
  std::vector<parser::DiscoveredFile> files = classifyPaths(
      dirs, {X + "/2025/03/01/b.jsonl", C + "/-p", C + "/-p/a.jsonl"});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Path, X + "/2025/03/01/b.jsonl");
  EXPECT_EQ(files[1].Path, C + "/-p/a.jsonl");
}

std::string ClaudeSession(ClaudeLines& c, const std::string& prompt) {
  return Cat({c.User(prompt), c.Assistant(json::array({{{"type", "text"}, {"text", "done"}}}),
                                          {{"input_tokens", 10}, {"output_tokens", 3}})});
}

TEST(SyncPathsTest, SyncsExactlyTheClassifiedFiles) {
  SyncEnv env;
  ClaudeLines a("s1"), b("s2");
  const std::string p1 = env.Write(env.ClaudeFile("-work-app", "s1.jsonl"), ClaudeSession(a, "first"));
  // Not among the reported paths: stays out of this pass.
  env.Write(env.ClaudeFile("-work-app", "s2.jsonl"), ClaudeSession(b, "second"));
  CodexLines x;
  const std::string p3 = env.Write(
      env.CodexFile("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"),
      Cat({x.Meta("c-1"), x.Message("user", "list"), x.Message("assistant", "two files")}));

  util::LogCapture log;
  env.Eng().SyncPaths({env.claudeDir + "/-work-app", p1, "/nonexistent/x.jsonl", p3});
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions"), 2);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 's2'"), 0);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 'codex:c-1'"), 1);
  SyncStats st = env.Eng().LastSyncStats();
  EXPECT_EQ(st.TotalSessions, 2);
  EXPECT_EQ(st.Synced, 2);
  EXPECT_EQ(st.Failed, 0);
  EXPECT_FALSE(env.Eng().LastSync().IsZero());
  EXPECT_TRUE(log.Contains("sync: 2 file(s) updated"));

  // Appended lines are read incrementally, as in a full pass.
  env.Append(p1, a.User("one more"));
  env.Eng().SyncPaths({p1});
  EXPECT_EQ(env.QueryInt("SELECT message_count FROM sessions WHERE id = 's1'"), 3);
  EXPECT_TRUE(log.Contains("incremental claude s1: 1 new message(s) from offset"));

  // A reported file that is gone by the time it is read fails in the pass.
  const std::string gone = env.ClaudeFile("-work-app", "gone.jsonl");
  env.Eng().SyncPaths({gone});
  EXPECT_EQ(env.Eng().LastSyncStats().Failed, 1);
}

TEST(SyncPathsTest, NothingClassifiedTakesNoLockAndLeavesTheLastSync) {
  SyncEnv env;
  ClaudeLines a("s1");
  env.Write(env.ClaudeFile("-work-app", "s1.jsonl"), ClaudeSession(a, "first"));
  env.Sync();

  // A full pass holds the sync lock while its progress function waits for
  // SyncPaths to return: SyncPaths must not wait for that lock.
  std::promise<void> returned;
  std::shared_future<void> done = returned.get_future().share();
  std::promise<void> inPass;
  bool signalled = false;
  std::thread pass([&] {
    env.Eng().SyncAll(util::Context::Background(), [&](Progress) {
      if (signalled) return;
      signalled = true;
      inPass.set_value();
      done.wait_for(std::chrono::seconds(10));
    });
  });
  inPass.get_future().wait();
  auto call = std::async(std::launch::async, [&] {
    env.Eng().SyncPaths({env.claudeDir, env.claudeDir + "/-work-app", "/elsewhere/a.jsonl"});
  });
  const bool finished = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  returned.set_value();
  pass.join();
  call.wait();
  EXPECT_TRUE(finished) << "SyncPaths waited for the sync lock";
  const util::Time afterPass = env.Eng().LastSync();
  env.Eng().SyncPaths({"/elsewhere/a.jsonl"});
  EXPECT_EQ(env.Eng().LastSync(), afterPass);
}

}  // namespace
}  // namespace quorlant::sync

namespace quorlant::sync {
namespace {

// The watcher hands its batches to SyncPaths, as the server wires them.
TEST(SyncPathsTest, WatchedChangesReachTheArchive) {
  SyncEnv env;
  std::filesystem::create_directories(env.claudeDir + "/-work-app");
  util::Result<std::unique_ptr<Watcher>> w = NewWatcher(
      std::chrono::milliseconds(50),
      [&](const std::vector<std::string>& paths) { env.Eng().SyncPaths(paths); }, {});
  ASSERT_TRUE(w.ok()) << w.error().message();
  (*w)->WatchRecursive(env.claudeDir);
  (*w)->Start();
  auto waitFor = [&](const std::string& sql, int64_t want) {
    for (int i = 0; i < 500 && env.QueryInt(sql) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return env.QueryInt(sql);
  };

  ClaudeLines a("s1");
  const std::string p1 = env.ClaudeFile("-work-app", "s1.jsonl");
  std::ofstream(p1) << ClaudeSession(a, "first");
  EXPECT_EQ(waitFor("SELECT message_count FROM sessions WHERE id = 's1'", 2), 2);
  std::ofstream(p1, std::ios::app) << a.User("more");
  EXPECT_EQ(waitFor("SELECT message_count FROM sessions WHERE id = 's1'", 3), 3);

  // Renamed into the tree, in a project folder made after the watch began.
  ClaudeLines b("s2");
  const std::string outside = env.root() + "/s2.jsonl";
  std::ofstream(outside) << ClaudeSession(b, "second");
  std::filesystem::create_directories(env.claudeDir + "/-work-new");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the new folder is watched
  std::filesystem::rename(outside, env.ClaudeFile("-work-new", "s2.jsonl"));
  EXPECT_EQ(waitFor("SELECT COUNT(*) FROM sessions WHERE id = 's2'", 1), 1);

  // Removed: the archive keeps the session.
  std::filesystem::remove(p1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 's1'"), 1);
  (*w)->Stop();
}

}  // namespace
}  // namespace quorlant::sync
