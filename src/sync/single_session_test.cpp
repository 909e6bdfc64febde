// One session by id: finding its file and syncing it at once.
#include <gtest/gtest.h>

#include <filesystem>

#include "sync/engine.h"
#include "sync/test_env.h"
#include "util/log.h"

namespace quorlant::sync {
namespace {

using testing::Cat;
using testing::ClaudeLines;
using testing::CodexLines;
using testing::json;
using testing::SyncEnv;

const std::string kUUID = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

std::string Session(ClaudeLines& c, const std::string& prompt) {
  return Cat({c.User(prompt), c.Assistant(json::array({{{"type", "text"}, {"text", "ok"}}}))});
}

TEST(SingleSessionTest, FindsTheFileByStoredPathOrLookup) {
  SyncEnv env;
  ClaudeLines c("s1");
  const std::string path = env.Write(env.ClaudeFile("-work-app", "s1.jsonl"), Session(c, "hi"));
  CodexLines x;
  const std::string rollout =
      env.Write(env.CodexFile(kUUID), Cat({x.Meta(kUUID), x.Message("user", "hello")}));
  EXPECT_EQ(env.Eng().FindSourceFile("s1"), path);  // not stored yet: found by lookup
  env.Sync();
  EXPECT_EQ(env.Eng().FindSourceFile("s1"), path);
  EXPECT_EQ(env.Eng().FindSourceFile("codex:" + kUUID), rollout);

  // The stored path is gone: looked up again in the configured directories.
  const std::string moved = env.ClaudeFile("-work-other", "s1.jsonl");
  std::filesystem::create_directories(std::filesystem::path(moved).parent_path());
  std::filesystem::rename(path, moved);
  EXPECT_EQ(env.Eng().FindSourceFile("s1"), moved);

  EXPECT_EQ(env.Eng().FindSourceFile("missing"), "");
  EXPECT_EQ(env.Eng().FindSourceFile("nope:abc"), "");      // no agent has that prefix
  EXPECT_EQ(env.Eng().FindSourceFile("opencode:abc"), "");  // not file-based
}

TEST(SingleSessionTest, SyncsOneSessionByID) {
  SyncEnv env;
  ClaudeLines c("s1");
  const std::string path = env.Write(env.ClaudeFile("-work-app", "s1.jsonl"), Session(c, "hi"));
  ASSERT_TRUE(env.Eng().SyncSingleSession("s1").ok());
  EXPECT_EQ(env.QueryInt("SELECT message_count FROM sessions WHERE id = 's1'"), 2);
  // The id alone decides: nothing else was synced, and no full-sync state moved.
  EXPECT_TRUE(env.Eng().LastSync().IsZero());

  // Appended lines: written at once.
  env.Append(path, c.User("more"));
  ASSERT_TRUE(env.Eng().SyncSingleSession("s1").ok());
  EXPECT_EQ(env.QueryInt("SELECT message_count FROM sessions WHERE id = 's1'"), 3);

  // Unchanged: nothing is written.
  env.Exec(
      "CREATE TABLE writes (n INTEGER); INSERT INTO writes VALUES (0);"
      "CREATE TRIGGER w1 AFTER UPDATE ON sessions BEGIN UPDATE writes SET n = n + 1; END;"
      "CREATE TRIGGER w2 AFTER INSERT ON messages BEGIN UPDATE writes SET n = n + 1; END;");
  ASSERT_TRUE(env.Eng().SyncSingleSession("s1").ok());
  EXPECT_EQ(env.QueryInt("SELECT n FROM writes"), 0);

  // Deleted for good: ok, and it stays out.
  ASSERT_TRUE(env.db->DeleteSession("s1").ok());
  env.Append(path, c.User("even more"));
  EXPECT_TRUE(env.Eng().SyncSingleSession("s1").ok());
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 's1'"), 0);
}

TEST(SingleSessionTest, ErrorsAndSpecialAgents) {
  SyncEnv env;
  struct Case {
    std::string id, error;
  } cases[] = {
      {"nope:abc", "unknown agent for session nope:abc"},
      {"missing", "source file not found for missing"},
      {"codex:" + kUUID, "source file not found for codex:" + kUUID},
      {"opencode:ses_1", "opencode dir not configured"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(env.Eng().SyncSingleSession(c.id).message(), c.error) << c.id;
  }

  // A non-interactive Codex session: full passes leave it out, asking for
  // it by id stores it.
  CodexLines x;
  const std::string rollout =
      env.Write(env.CodexFile(kUUID),
                Cat({x.Meta(kUUID, "codex_exec"), x.Message("user", "run the checks"),
                     x.Message("assistant", "all green")}));
  env.Sync();
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions"), 0);
  // Remembered as holding nothing; asking by id examines it again all the same.
  const std::string skipped = "SELECT COUNT(*) FROM skipped_files WHERE file_path = '" + rollout + "'";
  EXPECT_EQ(env.QueryInt(skipped), 1);
  ASSERT_TRUE(env.Eng().SyncSingleSession("codex:" + kUUID).ok());
  EXPECT_EQ(env.QueryInt("SELECT message_count FROM sessions WHERE id = 'codex:" + kUUID + "'"), 2);
  EXPECT_GT(env.QueryInt("SELECT length(file_hash) FROM sessions WHERE id = 'codex:" + kUUID + "'"), 0);
  EXPECT_EQ(env.QueryInt(skipped), 0);

}

}  // namespace
}  // namespace quorlant::sync
