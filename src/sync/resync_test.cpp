// The full resync: the user's data survives the rebuild, and every failure
// keeps the old archive exactly as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "db/archive_lock.h"
#include "sync/engine.h"
#include "sync/test_env.h"
#include "util/log.h"

namespace quorlant::sync {
namespace {

using testing::Cat;
using testing::ClaudeLines;
using testing::CodexLines;
using testing::Dump;
using testing::json;
using testing::SyncEnv;

const util::Context kBg = util::Context::Background();

// Every row of the archive's tables, for "unchanged" comparisons.
std::string Snapshot(db::DB& d) {
  util::Result<db::Pool::Lease> lease = d.Reader()->Acquire();
  EXPECT_TRUE(lease.ok()) << lease.error().message();
  if (!lease.ok()) return "";
  std::string out;
  for (const char* table : {"sessions", "messages", "tool_calls", "tool_result_events",
                            "pinned_messages", "starred_sessions", "insights",
                            "excluded_sessions", "skipped_files"}) {
    out += std::string("== ") + table + "\n";
    sqlite3_stmt* st = nullptr;
    std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY 1";
    EXPECT_EQ(sqlite3_prepare_v2((*lease)->handle(), sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
        out += "|";
      }
      out += "\n";
    }
    sqlite3_finalize(st);
  }
  return out;
}

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

// An archive with sessions and every kind of user data:
//   s1: starred, renamed, one message pinned;  s2: in the trash;
//   s3: deleted for good (its transcript is still there);
//   s4: its transcript deleted after it was stored (an orphan with tokens);
//   codex:c-1: plain; an insight.
class ResyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClaudeLines c1("s1"), c2("s2"), c3("s3"), c4("s4");
    env_.Write(env_.ClaudeFile("-work-app", "s1.jsonl"), Session(c1, "fix the bug"));
    env_.Write(env_.ClaudeFile("-work-app", "s2.jsonl"), Session(c2, "write docs"));
    env_.Write(env_.ClaudeFile("-work-app", "s3.jsonl"), Session(c3, "secret stuff"));
    orphanPath_ = env_.Write(env_.ClaudeFile("-work-lib", "s4.jsonl"), Session(c4, "old work"));
    CodexLines x;
    env_.Write(env_.CodexFile("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"),
               Cat({x.Meta("c-1"), x.Turn("gpt-5"), x.Message("user", "list"),
                    x.Message("assistant", "two files")}));
    SyncStats st = env_.Sync();
    ASSERT_EQ(st.Failed, 0);
    ASSERT_EQ(st.Synced, 5);

    db::DB& d = *env_.db;
    ASSERT_TRUE(d.RenameSession("s1", std::string("Bug hunt")).ok());
    ASSERT_TRUE(d.StarSession("s1").ok());
    util::Result<std::vector<store::Message>> msgs = d.GetAllMessages(kBg, "s1");
    ASSERT_TRUE(msgs.ok() && msgs->size() >= 2);
    ASSERT_TRUE(d.PinMessage("s1", (*msgs)[1].ID, std::string("look")).ok());
    ASSERT_TRUE(d.SoftDeleteSession("s2").ok());
    ASSERT_TRUE(d.DeleteSession("s3").ok());
    store::Insight in;
    in.Type = "daily";
    in.DateFrom = in.DateTo = "2025-03-01";
    in.Agent = "claude";
    in.Content = "a good day";
    ASSERT_TRUE(d.InsertInsight(in).ok());
    orphanBefore_ = Dump(d, "s4");
    std::filesystem::remove(orphanPath_);
  }

  static std::string Session(ClaudeLines& c, const std::string& prompt) {
    return Cat({c.User(prompt),
                c.ToolRound("toolu_" + prompt.substr(0, 3), "Bash", {{"command", "ls"}}, "a b"),
                c.Assistant(json::array({{{"type", "text"}, {"text", "done: " + prompt}}}),
                            {{"input_tokens", 900}, {"output_tokens", 40}}),
                c.User("thanks")});
  }

  // The archive is whole, serving, and nothing of the resync is left.
  void ExpectOldArchive(const std::string& before) {
    EXPECT_EQ(Snapshot(*env_.db), before);
    const std::string path = env_.db->Path();
    for (const char* suffix : {"-resync", "-resync-wal", "-resync-shm"}) {
      EXPECT_FALSE(Exists(path + suffix)) << suffix;
    }
  }

  SyncEnv env_;
  std::string orphanPath_;
  std::string orphanBefore_;
};

TEST_F(ResyncTest, KeepsTheUsersData) {
  db::DB* const object = env_.db.get();
  const std::string path = object->Path();
  util::Result<std::vector<store::Message>> oldMsgs = object->GetAllMessages(kBg, "s1");
  ASSERT_TRUE(oldMsgs.ok());

  std::vector<Progress> reports;
  SyncStats st = env_.Eng().ResyncAll(kBg, [&](Progress p) { reports.push_back(p); });
  ASSERT_FALSE(st.Aborted) << ::testing::PrintToString(st.Warnings);
  EXPECT_TRUE(st.Warnings.empty());
  EXPECT_EQ(st.OrphanedCopied, 1);
  EXPECT_EQ(st.Failed, 0);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().Phase, PhaseDone);

  // Same object and path, new content.
  EXPECT_EQ(object->Path(), path);
  db::DB& d = *object;
  util::Result<std::optional<store::Session>> s1 = d.GetSessionFull(kBg, "s1");
  ASSERT_TRUE(s1.ok() && *s1);
  EXPECT_EQ((*s1)->DisplayName.value_or(""), "Bug hunt");
  util::Result<std::vector<std::string>> stars = d.ListStarredSessionIDs(kBg);
  ASSERT_TRUE(stars.ok());
  EXPECT_EQ(*stars, std::vector<std::string>{"s1"});
  util::Result<std::vector<store::PinnedMessage>> pins = d.ListPinnedMessages(kBg, "s1");
  ASSERT_TRUE(pins.ok());
  ASSERT_EQ(pins->size(), 1u);
  EXPECT_EQ((*pins)[0].Ordinal, (*oldMsgs)[1].Ordinal);
  util::Result<std::vector<store::Message>> newMsgs = d.GetAllMessages(kBg, "s1");
  ASSERT_TRUE(newMsgs.ok() && newMsgs->size() >= 2);
  EXPECT_EQ((*pins)[0].MessageID, (*newMsgs)[1].ID);
  util::Result<std::optional<store::Session>> s2 = d.GetSessionFull(kBg, "s2");
  ASSERT_TRUE(s2.ok() && *s2);
  EXPECT_TRUE((*s2)->DeletedAt.has_value());  // still in the trash
  EXPECT_EQ(env_.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 's3'"), 0);
  EXPECT_EQ(env_.QueryInt("SELECT COUNT(*) FROM excluded_sessions WHERE id = 's3'"), 1);
  EXPECT_EQ(env_.QueryInt("SELECT COUNT(*) FROM insights WHERE content = 'a good day'"), 1);
  // The orphan keeps everything, token figures and models included.
  EXPECT_EQ(Dump(d, "s4"), orphanBefore_);
  EXPECT_EQ(env_.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 'codex:c-1'"), 1);

  // No leftovers; the archive is one file again, and the skip cache went
  // into it: the excluded s3 transcript is not read again.
  for (const char* suffix : {"-resync", "-resync-wal", "-resync-shm"}) {
    EXPECT_FALSE(Exists(path + suffix)) << suffix;
  }
  EXPECT_EQ(env_.QueryInt("SELECT COUNT(*) FROM skipped_files WHERE file_path LIKE '%s3.jsonl'"), 1);
  SyncStats again = env_.Sync();
  EXPECT_EQ(again.Failed, 0);
  EXPECT_EQ(again.Synced, 0);

  // Writes land in the new file and survive a reopen from disk.
  ASSERT_TRUE(d.StarSession("codex:c-1").ok());
  env_.engine.reset();
  env_.db.reset();
  std::unique_ptr<db::DB> reopened = SyncEnv::Open(path);
  util::Result<std::vector<std::string>> stars2 = reopened->ListStarredSessionIDs(kBg);
  ASSERT_TRUE(stars2.ok());
  EXPECT_EQ(stars2->size(), 2u);
  EXPECT_EQ(Dump(*reopened, "s4"), orphanBefore_);
}

TEST_F(ResyncTest, AnyFailedStepKeepsTheOldArchive) {
  struct Case {
    std::string step;
    std::string warning;  // the warning begins so
  } cases[] = {
      {"open", "resync failed: injected"},
      {"copy-excluded-pre", "excluded sessions copy failed, aborting swap: injected"},
      {"close", "close before swap failed: injected"},
      {"copy-excluded-post", "excluded sessions copy failed, aborting swap: injected"},
      {"purge", "purge of excluded sessions failed, aborting swap: injected"},
      {"copy-insights", "insights copy failed, aborting swap: injected"},
      {"copy-orphans", "orphaned session copy failed, aborting swap: injected"},
      {"copy-metadata", "session metadata copy failed, aborting swap: injected"},
      {"close-new", "closing the new database failed, aborting swap: injected"},
      {"fold-old", "closing the old database failed, aborting swap: injected"},
      {"rename", "resync swap failed: injected"},
  };
  const std::string before = Snapshot(*env_.db);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    env_.Eng().SetResyncFaultForTest([&](std::string_view step, db::DB*) {
      return step == c.step ? util::Error::New("injected") : util::Error();
    });
    SyncStats st = env_.Eng().ResyncAll(kBg);
    EXPECT_TRUE(st.Aborted);
    ASSERT_EQ(st.Warnings.size(), 1u) << ::testing::PrintToString(st.Warnings);
    EXPECT_EQ(st.Warnings[0], c.warning);
    EXPECT_EQ(env_.Eng().LastSyncStats().Warnings, st.Warnings);
    ExpectOldArchive(before);
  }
  // After all that, a resync without faults goes through.
  env_.Eng().SetResyncFaultForTest(nullptr);
  SyncStats st = env_.Eng().ResyncAll(kBg);
  EXPECT_FALSE(st.Aborted) << ::testing::PrintToString(st.Warnings);
  EXPECT_EQ(Dump(*env_.db, "s4"), orphanBefore_);
}

TEST_F(ResyncTest, AFailedWriteInThePassKeepsTheOldArchive) {
  const std::string before = Snapshot(*env_.db);
  // The fresh archive refuses one session of the pass.
  env_.Eng().SetResyncFaultForTest([](std::string_view step, db::DB* fresh) {
    if (step == "copy-excluded-pre") {
      return fresh->Update([](db::Conn& tx) {
        return tx.Exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON sessions WHEN NEW.id = 'codex:c-1' "
            "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
      });
    }
    return util::Error();
  });
  util::LogCapture log;
  SyncStats st = env_.Eng().ResyncAll(kBg);
  EXPECT_TRUE(st.Aborted);
  EXPECT_GE(st.Failed, 1);
  ASSERT_EQ(st.Warnings.size(), 1u);
  EXPECT_EQ(st.Warnings[0].rfind("resync aborted: ", 0), 0u) << st.Warnings[0];
  EXPECT_TRUE(log.Contains("resync: aborting swap,"));
  ExpectOldArchive(before);
}

TEST_F(ResyncTest, UnsafePassesAndRefusalsKeepTheOldArchive) {
  const std::string before = Snapshot(*env_.db);

  // A cancelled context (the client went away).
  util::Context cancelled = util::Context::WithCancel(kBg);
  cancelled.Cancel();
  SyncStats st = env_.Eng().ResyncAll(cancelled);
  EXPECT_TRUE(st.Aborted);
  ExpectOldArchive(before);

  // Every transcript gone while the archive holds sessions.
  std::filesystem::rename(env_.claudeDir, env_.claudeDir + ".away");
  std::filesystem::rename(env_.codexDir, env_.codexDir + ".away");
  st = env_.Eng().ResyncAll(kBg);
  EXPECT_TRUE(st.Aborted);
  EXPECT_EQ(st.Warnings, std::vector<std::string>{"resync aborted: 0 synced, 0 failed"});
  ExpectOldArchive(before);
  std::filesystem::rename(env_.claudeDir + ".away", env_.claudeDir);
  std::filesystem::rename(env_.codexDir + ".away", env_.codexDir);

  // Another process has the archive open: no resync at all.
  int other = ::open(db::ArchiveLockPath(env_.db->Path()).c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH | LOCK_NB), 0);
  st = env_.Eng().ResyncAll(kBg);
  ::close(other);
  EXPECT_TRUE(st.Aborted);
  EXPECT_EQ(st.Warnings,
            std::vector<std::string>{"resync failed: archive is in use by another process"});
  ExpectOldArchive(before);

  // A stale resync file from an interrupted run is replaced, not reused.
  std::ofstream(env_.db->Path() + "-resync") << "junk";
  std::ofstream(env_.db->Path() + "-resync-wal") << "junk";
  st = env_.Eng().ResyncAll(kBg);
  EXPECT_FALSE(st.Aborted) << ::testing::PrintToString(st.Warnings);
}

TEST_F(ResyncTest, AFailedReopenIsRetriedAndOtherwiseNotASuccess) {
  // One failed attempt: retried, the resync succeeds.
  int attempts = 0;
  env_.Eng().SetResyncFaultForTest([&](std::string_view step, db::DB*) {
    if (step != "reopen") return util::Error();
    return ++attempts == 1 ? util::Error::New("busy") : util::Error();
  });
  SyncStats st = env_.Eng().ResyncAll(kBg);
  EXPECT_FALSE(st.Aborted) << ::testing::PrintToString(st.Warnings);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(env_.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 's4'"), 1);

  // Every attempt fails: reported as aborted, never as a success on a
  // closed archive. The new file is in place for the next open.
  env_.Eng().SetResyncFaultForTest([](std::string_view step, db::DB*) {
    return step == "reopen" ? util::Error::New("busy") : util::Error();
  });
  st = env_.Eng().ResyncAll(kBg);
  EXPECT_TRUE(st.Aborted);
  ASSERT_FALSE(st.Warnings.empty());
  EXPECT_EQ(st.Warnings.back(), "reopen after resync failed: busy");
  EXPECT_FALSE(env_.db->GetAllMessages(kBg, "s1").ok());  // closed
  ASSERT_TRUE(env_.db->Reopen().ok());
  EXPECT_EQ(Dump(*env_.db, "s4"), orphanBefore_);
}

}  // namespace
}  // namespace quorlant::sync
