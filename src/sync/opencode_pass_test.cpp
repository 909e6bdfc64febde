// OpenCode sessions read from OpenCode's own database: the step of a full
// pass, a changed-path pass whose batch names the database, the watcher on
// OpenCode's data folder, and one session by id.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "parser/opencode_testing.h"
#include "sync/engine.h"
#include "sync/test_env.h"
#include "util/log.h"

namespace quorlant::sync {
namespace {

using parser::testing::OpenCodeTestDB;
using testing::Cat;
using testing::ClaudeLines;
using testing::json;
using testing::SyncEnv;


OpenCodeTestDB::FailFunc failTest() {
  return [](const std::string& what) { ADD_FAILURE() << what; };
}

bool hasLine(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The agents' folders and an archive, plus an OpenCode data folder whose
// database is written by a connection that stays open, as OpenCode's does.
struct OpenCodeEnv {
  SyncEnv env;
  const std::string dir = env.root() + "/opencode";
  const std::string dbPath = dir + "/opencode.db";
  std::unique_ptr<OpenCodeTestDB> oc;
  std::unique_ptr<Engine> engine;

  OpenCodeEnv() {
    std::filesystem::create_directories(dir);
    oc = std::make_unique<OpenCodeTestDB>(dbPath, OpenCodeTestDB::Journal::kWAL, failTest());
    oc->Project("prj_1", "/nonexistent/work/oc-app");
  }

  // An engine over the archive with the OpenCode folders `dirs` (this
  // environment's folder when none are given).
  Engine& Eng(std::vector<std::string> dirs = {}) {
    if (!engine) {
      AgentDirs all = env.Dirs();
      all[parser::AgentOpenCode] = dirs.empty() ? std::vector<std::string>{dir} : dirs;
      engine = NewEngine(env.db.get(), all, "local", {});
    }
    return *engine;
  }
  SyncStats Sync() { return Eng().SyncAll(util::Context::Background()); }

  // A session with a user prompt and an assistant answer.
  void Chat(const std::string& id, const std::string& title, int64_t at) {
    oc->Session(id, "prj_1", title, at, at + 10);
    oc->User(id + "_u", id, at + 1);
    oc->Text(id + "_u1", id + "_u", id, "prompt of " + id, at + 2);
    oc->Assistant(id + "_a", id, at + 3);
    oc->Text(id + "_a1", id + "_a", id, "answer of " + id, at + 4);
  }
  // One more user message, and the session's update time moved on, as
  // OpenCode does.
  void Add(const std::string& id, const std::string& msgID, const std::string& text, int64_t at) {
    oc->User(msgID, id, at);
    oc->Text(msgID + "_p", msgID, id, text, at + 1);
    oc->Touch(id, at + 2);
  }

  int64_t Count(const std::string& sql) { return env.QueryInt(sql); }
  int64_t Messages(const std::string& id) {
    return Count("SELECT message_count FROM sessions WHERE id = '" + id + "'");
  }
};

TEST(OpenCodePassTest, StoresOpenCodeSessionsBesideClaudeOnesAndRereadsOnlyChangedOnes) {
  OpenCodeEnv e;
  ClaudeLines c("s1");
  e.env.Write(e.env.ClaudeFile("-work-app", "s1.jsonl"),
              Cat({c.User("hi"), c.Assistant(json::array({{{"type", "text"}, {"text", "ok"}}}))}));
  e.Chat("ses_1", "Port the parser", 1700000000000);
  e.Chat("ses_2", "New session - 2025-06-01T10:20:30.123Z", 1700000100000);
  e.oc->Session("ses_empty", "prj_1", "nothing yet", 1700000200000, 1700000200000);
  e.Chat("ses_bad", "damaged", 1700000300000);
  e.oc->MessageRow("ses_bad_x", "ses_bad", "{not json", 1700000300005);

  util::LogCapture log;
  SyncStats s = e.Sync();
  EXPECT_EQ(s.TotalSessions, 4);  // one file and three OpenCode sessions
  EXPECT_EQ(s.Synced, 4);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_EQ(s.fileWarnings,
            std::vector<std::string>{"skipped 1 row in " + e.dbPath + "#ses_bad: data not readable"});
  EXPECT_TRUE(hasLine(log.Lines(), "opencode sync: "));
  EXPECT_FALSE(hasLine(log.Lines(), "sync opencode"));

  EXPECT_EQ(e.Count("SELECT COUNT(*) FROM sessions WHERE agent = 'opencode'"), 3);
  EXPECT_EQ(e.Count("SELECT COUNT(*) FROM sessions WHERE id = 's1'"), 1);
  util::Result<std::optional<store::Session>> got =
      e.env.db->GetSessionFull(util::Context::Background(), "opencode:ses_1");
  ASSERT_TRUE(got.ok() && *got);
  const store::Session& one = **got;
  EXPECT_EQ(one.Project, "oc_app");
  EXPECT_EQ(one.Agent, "opencode");
  EXPECT_EQ(one.MessageCount, 2);
  EXPECT_EQ(one.FirstMessage.value_or(""), "Port the parser");
  EXPECT_EQ(one.FileMtime.value_or(0), 1700000000010'000'000);
  EXPECT_EQ(e.Count("SELECT COUNT(*) FROM sessions WHERE id = 'opencode:ses_1' AND file_path = '" + e.dbPath +
                    "#ses_1'"),
            1);
  util::Result<std::optional<store::Session>> two =
      e.env.db->GetSessionFull(util::Context::Background(), "opencode:ses_2");
  ASSERT_TRUE(two.ok() && *two);
  EXPECT_EQ((*two)->FirstMessage.value_or(""), "prompt of ses_2");
  // The session without messages is remembered as holding nothing.
  EXPECT_EQ(e.Count("SELECT COUNT(*) FROM skipped_files WHERE file_path = '" + e.dbPath + "#ses_empty'"), 1);

  // Unchanged: no OpenCode session is read again.
  s = e.Sync();
  EXPECT_EQ(s.TotalSessions, 1);
  EXPECT_EQ(s.Synced, 0);

  // A new message moves the session's update time: that session alone is read.
  e.Add("ses_2", "ses_2_more", "one more thing", 1700000100500);
  s = e.Sync();
  EXPECT_EQ(s.TotalSessions, 2);
  EXPECT_EQ(s.Synced, 1);
  EXPECT_EQ(e.Messages("opencode:ses_2"), 3);
  EXPECT_EQ(e.Messages("opencode:ses_1"), 2);
}

TEST(OpenCodePassTest, ADatabaseThatCannotBeReadIsPassedOverAndReadByTheNextPass) {
  OpenCodeEnv e;
  e.Chat("ses_1", "t", 1700000000000);
  e.oc.reset();  // OpenCode quits; its write-ahead log goes with it
  ClaudeLines c("s1");
  e.env.Write(e.env.ClaudeFile("-work-app", "s1.jsonl"), c.User("hi"));
  // The log cannot be made again: in its place is a folder.
  ASSERT_FALSE(std::filesystem::exists(e.dbPath + "-wal"));
  std::filesystem::create_directory(e.dbPath + "-wal");

  util::LogCapture log;
  SyncStats s = e.Sync();
  EXPECT_EQ(s.Synced, 1);  // the other agents are synced
  EXPECT_EQ(s.Failed, 0);
  EXPECT_FALSE(s.Aborted);
  EXPECT_TRUE(hasLine(log.Lines(), "sync opencode: listing opencode sessions: unable to open database file"));
  EXPECT_EQ(e.Count("SELECT COUNT(*) FROM sessions WHERE agent = 'opencode'"), 0);

  std::filesystem::remove(e.dbPath + "-wal");
  s = e.Sync();
  EXPECT_EQ(s.Synced, 1);
  EXPECT_EQ(e.Messages("opencode:ses_1"), 2);
}

TEST(OpenCodePassTest, AnExcludedSessionCountsNowhereAndIsNotReadAgainWhileUnchanged) {
  OpenCodeEnv e;
  e.Chat("ses_1", "t", 1700000000000);
  ASSERT_EQ(e.Sync().Synced, 1);
  ASSERT_TRUE(e.env.db->DeleteSession("opencode:ses_1").ok());

  e.Add("ses_1", "m_more", "after the deletion", 1700000000500);
  SyncStats s = e.Sync();
  EXPECT_EQ(s.TotalSessions, 1);
  EXPECT_EQ(s.Synced, 0);
  EXPECT_EQ(s.Failed, 0);
  EXPECT_EQ(e.Count("SELECT COUNT(*) FROM sessions"), 0);
  s = e.Sync();
  EXPECT_EQ(s.TotalSessions, 0);
}

// OpenCode's folder is not watched; a changed-paths pass that names its
// database anyway leaves it to the full sync.
TEST(OpenCodePassTest, AChangedPathPassLeavesTheDatabaseToTheFullSync) {
  OpenCodeEnv e;
  e.Chat("ses_1", "t", 1700000000000);
  e.Eng().SyncPaths({e.dbPath, e.dbPath + "-wal"});
  EXPECT_TRUE(e.Eng().LastSync().IsZero());
  EXPECT_EQ(e.Count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(e.Sync().Synced, 1);
}

TEST(OpenCodePassTest, OneSessionByID) {
  OpenCodeEnv e;
  e.Chat("ses_1", "t", 1700000000000);
  e.oc->Session("ses_empty", "prj_1", "nothing yet", 1, 2);
  const std::string missing = e.env.root() + "/no-opencode";

  struct Case {
    std::vector<std::string> dirs;
    std::string id;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {{"", missing, e.dir}, "opencode:ses_1", ""},
      {{missing, e.dir},
       "opencode:ses_9",
       "opencode session opencode:ses_9: loading opencode session ses_9: no such session"},
      {{e.dir}, "opencode:ses_empty", "opencode session opencode:ses_empty not found"},
      {{missing, e.dir},
       "opencode:ses_empty",
       "opencode session opencode:ses_empty: opencode db not found: " + missing + "/opencode.db"},
      {{""}, "opencode:ses_1", "opencode dir not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " in " + ::testing::PrintToString(c.dirs));
    e.engine.reset();
    EXPECT_EQ(e.Eng(c.dirs).SyncSingleSession(c.id).message(), c.error);
  }
  EXPECT_EQ(e.Messages("opencode:ses_1"), 2);
  EXPECT_TRUE(e.Eng().LastSync().IsZero());

  e.engine.reset();
  // A new message is read at once; a session deleted for good stays out.
  e.Add("ses_1", "m_more", "more", 1700000000500);
  ASSERT_TRUE(e.Eng().SyncSingleSession("opencode:ses_1").ok());
  EXPECT_EQ(e.Messages("opencode:ses_1"), 3);
  ASSERT_TRUE(e.env.db->DeleteSession("opencode:ses_1").ok());
  EXPECT_TRUE(e.Eng().SyncSingleSession("opencode:ses_1").ok());
  EXPECT_EQ(e.Count("SELECT COUNT(*) FROM sessions WHERE id = 'opencode:ses_1'"), 0);
}

}  // namespace
}  // namespace quorlant::sync
