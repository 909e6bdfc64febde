#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "db/db.h"
#include "db/test_util.h"
#include "db/wal_checkpointer.h"
#include "util/log.h"

namespace quorlant::db {
namespace {

using dbtest::MakeMessages;
using dbtest::MakeSession;
using dbtest::MustOpen;
using dbtest::QueryInt;
using dbtest::TempDir;

const char* const kNoFTS5 = "CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5_absent(content);";

// The indexes created by statements (not those behind UNIQUE and PRIMARY KEY).
std::set<std::string> Indexes(DB& d) {
  std::set<std::string> names;
  util::Result<Pool::Lease> lease = d.Reader()->Acquire();
  EXPECT_TRUE(lease.ok());
  if (!lease.ok()) return names;
  util::Result<Stmt> st =
      (*lease)->Prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  EXPECT_TRUE(st.ok());
  while (st.ok() && *st->Step()) names.insert(st->Text(0));
  return names;
}

// The index set of a new archive, the reference for a finished load.
std::set<std::string> FreshIndexes() {
  TempDir dir;
  std::unique_ptr<DB> fresh = MustOpen(dir / "sessions.db");
  return Indexes(*fresh);
}

int64_t Matches(DB& d, const std::string& word) {
  return QueryInt(d, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '" + word + "'");
}

bool LoadRecorded(DB& d) {
  return QueryInt(d, "SELECT COUNT(*) FROM stats WHERE key = 'bulk_load_pending'") == 1;
}

// `sessions` sessions of `per` messages each ("message number <i>"), the
// first message of each with a tool call and a result event, written as the
// sync engine writes them.
void WriteSessions(DB& d, int sessions, int per) {
  std::vector<SessionWrite> writes;
  for (int s = 0; s < sessions; ++s) {
    SessionWrite w;
    w.Row = MakeSession("s" + std::to_string(s));
    w.Messages = MakeMessages(w.Row.ID, per);
    ToolCall tc;
    tc.ToolName = "Bash";
    tc.Category = "Bash";
    tc.ToolUseID = "t" + std::to_string(s);
    tc.ResultEvents.push_back(ToolResultEvent{.Source = "shell", .Status = "ok", .Content = "done"});
    w.Messages[0].ToolCalls.push_back(tc);
    writes.push_back(std::move(w));
  }
  std::vector<bool> excluded;
  ASSERT_TRUE(d.WriteSessions(writes, &excluded).ok());
}

TEST(BulkLoadTest, BeginsOnlyOnAnArchiveWithoutSessions) {
  const std::set<std::string> all = FreshIndexes();
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty" : "with a session");
    TempDir dir;
    std::unique_ptr<DB> d = MustOpen(dir / "sessions.db");
    if (!empty) {
      ASSERT_TRUE(d->UpsertSession(MakeSession("s")).ok());
    }
    util::Result<bool> begun = d->BeginBulkLoad();
    ASSERT_TRUE(begun.ok()) << begun.error().message();
    EXPECT_EQ(*begun, empty);
    EXPECT_EQ(LoadRecorded(*d), empty);
    EXPECT_EQ(d->HasFTS(), !empty);
    // The sync's lookups by file path keep their index through a load.
    EXPECT_EQ(Indexes(*d), empty ? std::set<std::string>{"idx_sessions_file_path"} : all);
  }
}

TEST(BulkLoadTest, FinishBuildsTheIndexesOnceOverEveryRow) {
  struct Case {
    const char* name;
    std::string fts_script;
    bool has_fts;
  };
  const std::vector<Case> cases = {
      {"default", DefaultFTSScript(), true},
      {"an SQLite build without FTS5", kNoFTS5, false},
  };
  const std::set<std::string> all = FreshIndexes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OpenOptions opts;
    opts.fts_script = c.fts_script;
    std::unique_ptr<DB> d = MustOpen(dir / "sessions.db", opts);
    ASSERT_TRUE(*d->BeginBulkLoad());
    ASSERT_NO_FATAL_FAILURE(WriteSessions(*d, 3, 5));

    ASSERT_TRUE(d->FinishBulkLoad().ok());
    EXPECT_FALSE(LoadRecorded(*d));
    EXPECT_EQ(Indexes(*d), all);
    EXPECT_EQ(d->HasFTS(), c.has_fts);
    EXPECT_EQ(QueryInt(*d, "SELECT COUNT(*) FROM messages"), 15);
    EXPECT_EQ(QueryInt(*d, "SELECT COUNT(*) FROM tool_calls"), 3);
    EXPECT_EQ(QueryInt(*d, "SELECT COUNT(*) FROM tool_result_events"), 3);
    if (!c.has_fts) continue;
    EXPECT_EQ(Matches(*d, "number"), 15);
    // Later writes are indexed as they go in.
    ASSERT_TRUE(d->InsertMessages({dbtest::MakeMessage("s0", 5, "a platypus appears")}).ok());
    EXPECT_EQ(Matches(*d, "platypus"), 1);
    // Nothing is recorded any more: finishing again leaves a dropped index dropped.
    ASSERT_TRUE(d->DropFTS().ok());
    ASSERT_TRUE(d->FinishBulkLoad().ok());
    EXPECT_FALSE(d->HasFTS());
  }
}

// A load the process never finished (it died): the next Open builds what
// the load had dropped, however far the load had come.
TEST(BulkLoadTest, OpenFinishesAnInterruptedLoad) {
  struct Case {
    const char* name;
    std::string before_close;  // what the load had done beyond its rows
  };
  const std::vector<Case> cases = {
      {"search index dropped", ""},
      {"search index created but not filled", DefaultFTSScript()},
  };
  const std::set<std::string> all = FreshIndexes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      std::unique_ptr<DB> d = MustOpen(dir / "sessions.db");
      ASSERT_TRUE(*d->BeginBulkLoad());
      ASSERT_NO_FATAL_FAILURE(WriteSessions(*d, 4, 10));
      if (!c.before_close.empty()) dbtest::MustExec(*d, c.before_close);
      ASSERT_TRUE(d->Close().ok());
    }
    {
      util::LogCapture log;
      std::unique_ptr<DB> d = MustOpen(dir / "sessions.db");
      EXPECT_TRUE(log.Contains("bulk load: finishing an interrupted load")) << c.name;
      EXPECT_FALSE(LoadRecorded(*d));
      EXPECT_EQ(Indexes(*d), all);
      EXPECT_TRUE(d->HasFTS());
      EXPECT_EQ(Matches(*d, "number"), 40);
      EXPECT_EQ(Matches(*d, "message"), 40);
    }
    util::LogCapture log;
    std::unique_ptr<DB> d = MustOpen(dir / "sessions.db");
    EXPECT_FALSE(log.Contains("bulk load"));
  }
}

// The writer appends with its own checkpoints off; the thread copies the log
// into the file and starts it over, and the writer never waits on it.
TEST(WalCheckpointerTest, CopiesAndTruncatesTheLogBesideAWriter) {
  TempDir dir;
  const std::string path = dir / "sessions.db";
  std::unique_ptr<DB> d = MustOpen(path);
  ASSERT_TRUE(d->UpsertSession(MakeSession("s")).ok());
  dbtest::MustExec(*d, "CREATE TABLE filler (b BLOB)");
  util::Result<Pool::Lease> writer = Pool::Open(path, PoolOptions{.read_only = false, .max_open = 1})->Acquire();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE((*writer)->Exec("PRAGMA wal_autocheckpoint = 0").ok());

  WalCheckpointer ck(path, std::chrono::milliseconds(5), /*truncate_pages=*/64);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int written = 0;
  while (ck.Truncations() < 2 && std::chrono::steady_clock::now() < deadline) {
    // About 100 pages per transaction.
    ASSERT_TRUE((*writer)
                    ->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                           "INSERT INTO filler SELECT zeroblob(4000) FROM n")
                    .ok());
    ++written;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(ck.Truncations(), 2) << written << " transactions written";
  EXPECT_GT(ck.Runs(), ck.Truncations());
  // Everything written is there, and the log is far shorter than it.
  EXPECT_EQ(QueryInt(*d, "SELECT COUNT(*) FROM filler"), written * 100);
  EXPECT_LT(std::filesystem::file_size(path + "-wal"), static_cast<uintmax_t>(written) * 100 * 4096);
}

}  // namespace
}  // namespace quorlant::db
