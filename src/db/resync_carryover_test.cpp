/*
 * Tests the resync carry-over, in which a fresh archive is built from the transcripts beside the
 * old one and then takes from the old file whatever the transcripts cannot supply again. The
 * fixture fills both archives, and each test calls the DB copy methods with the old file's path.
 * The order of calls is excluded sessions, insights, orphaned sessions with their messages and
 * tool data, and then session metadata. Results are compared column by column through Rows, which
 * leaves out ids that the copy may reassign. Further tests inject failing triggers to prove each
 * copy rolls back as a whole, and feed in an old-schema file, a missing file and an unrelated
 * file.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/test_util.h"
#include "util/log.h"

namespace quorlant::db {
namespace {

using dbtest::MustExec;
using dbtest::MustOpen;
using dbtest::QueryInt;
using dbtest::TempDir;

// Every column of the rows a query selects, as text ("|" between columns,
// one line per row), with the columns named in `skip` left out.
std::string Rows(DB& db, const std::string& sql, const std::vector<std::string>& skip = {}) {
  // The read goes through a reader lease. When no lease is available, the failure is recorded and
  // "" is returned, so any equality check built on it fails instead of matching.
  util::Result<Pool::Lease> lease = db.Reader()->Acquire();
  EXPECT_TRUE(lease.ok());
  if (!lease.ok()) return "";
  sqlite3_stmt* st = nullptr;
  // This uses the raw SQLite handle because the output needs each column's name and count. If
  // prepare fails, SQLite leaves st null, the loop below is skipped and the result is "".
  EXPECT_EQ(sqlite3_prepare_v2((*lease)->handle(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  std::string out;
  // Each row becomes "name=value|" for every kept column, followed by a newline. For example, the
  // pin row for 'gone' reads "session_id=gone|ordinal=1|note=NULL|msg_ordinal=1|\n".
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      std::string name = sqlite3_column_name(st, i);
      // Skipping matches the result column name, so an aliased column has to be skipped by its
      // alias.
      if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
      const unsigned char* t = sqlite3_column_text(st, i);
      // A SQL NULL prints as the word NULL, so a NULL and an empty string give different text.
      out += name + "=" + (t ? reinterpret_cast<const char*>(t) : "NULL") + "|";
    }
    out += "\n";
  }
  // Finalizing a null statement is a no-op in SQLite, so this also runs safely after a failed
  // prepare.
  sqlite3_finalize(st);
  return out;
}

std::string Text(DB& db, const std::string& sql) {
  util::Result<Pool::Lease> lease = db.Reader()->Acquire();
  EXPECT_TRUE(lease.ok());
  if (!lease.ok()) return "";
  util::Result<Stmt> st = (*lease)->Prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  if (!st.ok()) return "";
  util::Result<bool> row = st->Step();
  return row.ok() && *row ? st->Text(0) : "<none>";
}

// An old archive and a fresh one as a resync leaves them before the
// carry-over: the fresh one holds what the transcripts gave again.
class CarryOverTest : public ::testing::Test {
 protected:
  // Both archives live in the same temporary directory. Only the old path is kept, because every
  // copy method takes its source as a file path.
  void SetUp() override {
    oldPath_ = (dir_ / "sessions.db");
    // The inserts below write straight into the full set of tables, so both opened files must
    // already carry the current schema.
    old_ = MustOpen(oldPath_);
    fresh_ = MustOpen((dir_ / "sessions.db-resync"));
    ASSERT_TRUE(old_ && fresh_);

    // "live": its transcript still exists, so the fresh archive has it too.
    // "renamed": named by the user. "gone": its transcript is gone, so only
    // the old archive has it (every column filled). "robot": gone too, an
    // automated review whose stored flag an older build left at 0.
    // "dropped": deleted for good.
    MustExec(*old_, R"sql(
      INSERT INTO sessions (id, project, machine, agent, first_message, display_name,
        started_at, ended_at, message_count, user_message_count, file_path, file_size,
        file_mtime, file_hash, local_modified_at, parent_session_id, relationship_type,
        total_output_tokens, peak_context_tokens, has_total_output_tokens,
        has_peak_context_tokens, is_automated, deleted_at, created_at) VALUES
      ('live', 'p', 'local', 'claude', 'hi', NULL, '2024-01-01T00:00:00Z', NULL, 3, 1,
        '/t/live.jsonl', 10, 11, 'h', NULL, NULL, '', 0, 0, 0, 0, 0, '2024-02-02T00:00:00Z',
        '2024-01-01T00:00:00Z'),
      ('renamed', 'p', 'local', 'claude', 'hi', 'My name', NULL, NULL, 1, 1,
        NULL, NULL, NULL, NULL, NULL, NULL, '', 0, 0, 0, 0, 0, NULL, '2024-01-01T00:00:00Z'),
      ('gone', 'p2', 'laptop', 'codex', 'first words', 'Gone name', '2024-01-03T00:00:00Z',
        '2024-01-03T01:00:00Z', 2, 1, '/t/gone.jsonl', 99, 1234567890123, 'abc',
        '2024-01-04T00:00:00Z', 'live', 'subagent', 777, 4096, 1, 1, 0, NULL,
        '2024-01-03T00:00:00Z'),
      ('robot', 'p', 'local', 'claude', 'You are a code reviewer. Review this.', NULL, NULL,
        NULL, 1, 1, NULL, NULL, NULL, NULL, NULL, NULL, '', 0, 0, 0, 0, 0, NULL,
        '2024-01-01T00:00:00Z'),
      ('dropped', 'p', 'local', 'claude', 'x', NULL, NULL, NULL, 0, 0, NULL, NULL, NULL, NULL,
        NULL, NULL, '', 0, 0, 0, 0, 0, NULL, '2024-01-01T00:00:00Z');
      INSERT INTO messages (id, session_id, ordinal, role, content, timestamp, has_thinking,
        has_tool_use, content_length, is_system, model, token_usage, context_tokens,
        output_tokens, has_context_tokens, has_output_tokens) VALUES
      (500, 'live', 0, 'user', 'q', NULL, 0, 0, 1, 0, '', '', 0, 0, 0, 0),
      (501, 'live', 1, 'assistant', 'a', NULL, 0, 0, 1, 0, '', '', 0, 0, 0, 0),
      (502, 'live', 9, 'assistant', 'old only', NULL, 0, 0, 8, 0, '', '', 0, 0, 0, 0),
      (600, 'gone', 0, 'user', 'please', '2024-01-03T00:00:01Z', 0, 0, 6, 1, '', '', 0, 0, 0, 0),
      (601, 'gone', 1, 'assistant', 'done', '2024-01-03T00:00:02Z', 1, 1, 4, 0, 'gpt-x',
        '{"in":5}', 4096, 777, 1, 1),
      (700, 'robot', 0, 'user', 'You are a code reviewer. Review this.', NULL, 0, 0, 5, 0,
        '', '', 0, 0, 0, 0);
      INSERT INTO tool_calls (message_id, session_id, tool_name, category, tool_use_id,
        input_json, skill_name, result_content_length, result_content, subagent_session_id)
        VALUES (601, 'gone', 'shell', 'Bash', 'c1', '{"cmd":"ls"}', NULL, 3, 'out', 'sub-1');
      INSERT INTO tool_result_events (session_id, tool_call_message_ordinal, call_index,
        tool_use_id, agent_id, subagent_session_id, source, status, content, content_length,
        timestamp, event_index)
        VALUES ('gone', 1, 0, 'c1', 'a1', 'sub-1', 'src', 'ok', 'ev', 2, NULL, 0);
      INSERT INTO excluded_sessions (id, created_at) VALUES ('dropped', '2024-05-05T00:00:00Z');
      INSERT INTO starred_sessions (session_id, created_at) VALUES
        ('live', '2024-06-01T00:00:00Z'), ('dropped', '2024-06-01T00:00:00Z');
      INSERT INTO pinned_messages (session_id, message_id, ordinal, note, created_at) VALUES
        ('live', 501, 1, 'keep me', '2024-06-02T00:00:00Z'),
        ('live', 502, 9, 'lost', '2024-06-02T00:00:00Z'),
        ('gone', 601, 1, NULL, '2024-06-03T00:00:00Z');
      INSERT INTO insights (id, type, date_from, date_to, project, agent, model, prompt,
        content, created_at) VALUES
        (40, 'daily', '2024-01-01', '2024-01-01', NULL, 'claude', 'm', 'p', 'text one',
          '2024-03-01T00:00:00Z'),
        (41, 'daily', '2024-01-02', '2024-01-02', 'p', 'claude', NULL, NULL, 'text two',
          '2024-03-02T00:00:00Z');
    )sql");

    // The fresh parse: "live" with new message ids and ordinals 0 and 1,
    // "renamed", and "titled", which the fresh parse named itself.
    MustExec(*fresh_, R"sql(
      INSERT INTO sessions (id, project, display_name, message_count, user_message_count) VALUES
        ('live', 'p', NULL, 2, 1), ('renamed', 'p', NULL, 1, 1),
        ('titled', 'p', 'Fresh title', 1, 1);
      INSERT INTO messages (id, session_id, ordinal, role, content) VALUES
        (1, 'live', 0, 'user', 'q'), (2, 'live', 1, 'assistant', 'a');
    )sql");
    // 'titled' also goes into the old archive, with no name, so it is not an orphan. The metadata
    // copy then meets an old row without a name, and it must leave the fresh title in place.
    MustExec(*old_, "INSERT INTO sessions (id, project, display_name) VALUES ('titled', 'p', NULL)");
  }

  // Declared first so it is destroyed last, after both databases have been closed.
  TempDir dir_;
  std::string oldPath_;
  // old_ is read only to build expectations. Every copy writes into fresh_.
  std::unique_ptr<DB> old_, fresh_;
};

// The four copies run in the order a resync uses. Excluded ids arrive before the orphan copy,
// which is why 'dropped' is not counted or copied.
TEST_F(CarryOverTest, CarriesEverythingTheTranscriptsCannotGiveBack) {
  // Captures log output for the summary line checked at the end.
  util::LogCapture log;
  ASSERT_TRUE(fresh_->CopyExcludedSessionsFrom(oldPath_).ok());
  ASSERT_TRUE(fresh_->CopyInsightsFrom(oldPath_).ok());
  util::Result<int> orphans = fresh_->CopyOrphanedDataFrom(oldPath_);
  ASSERT_TRUE(orphans.ok()) << orphans.error().message();
  EXPECT_EQ(*orphans, 2);  // gone, robot; not dropped (excluded), not live
  ASSERT_TRUE(fresh_->CopySessionMetadataFrom(oldPath_).ok());

  // The exclusion itself is carried over, while the excluded session's row is not.
  EXPECT_EQ(QueryInt(*fresh_, "SELECT COUNT(*) FROM excluded_sessions WHERE id = 'dropped'"), 1);
  EXPECT_EQ(QueryInt(*fresh_, "SELECT COUNT(*) FROM sessions WHERE id = 'dropped'"), 0);

  // Orphans keep every column of the old row; only is_automated is
  // recomputed.
  const std::string cols = "SELECT * FROM sessions WHERE id IN ('gone', 'robot') ORDER BY id";
  // Every other column of both orphans, including nullable ones, must match byte for byte as text.
  EXPECT_EQ(Rows(*fresh_, cols, {"is_automated"}), Rows(*old_, cols, {"is_automated"}));
  // 'robot' was stored with 0, yet it ends up as 1, while 'gone' stays 0. This shows the flag is
  // worked out again during the copy rather than taken from the old row.
  EXPECT_EQ(QueryInt(*fresh_, "SELECT is_automated FROM sessions WHERE id = 'robot'"), 1);
  EXPECT_EQ(QueryInt(*fresh_, "SELECT is_automated FROM sessions WHERE id = 'gone'"), 0);
  const std::string msgs =
      "SELECT * FROM messages WHERE session_id IN ('gone', 'robot') ORDER BY session_id, ordinal";
  // Message ids are skipped because the copy is free to assign new ones. Order and content are
  // matched by session and ordinal.
  EXPECT_EQ(Rows(*fresh_, msgs, {"id"}), Rows(*old_, msgs, {"id"}));
  const std::string calls = "SELECT * FROM tool_calls WHERE session_id = 'gone'";
  // id and message_id are left out here. The next check proves message_id now points at the copied
  // message with ordinal 1, not at the old id 601.
  EXPECT_EQ(Rows(*fresh_, calls, {"id", "message_id"}), Rows(*old_, calls, {"id", "message_id"}));
  EXPECT_EQ(QueryInt(*fresh_,
                     "SELECT COUNT(*) FROM tool_calls c JOIN messages m ON m.id = c.message_id "
                     "WHERE m.session_id = 'gone' AND m.ordinal = 1"),
            1);
  // The events refer to their call by session and message ordinal, not by id, so only their own id
  // may differ.
  const std::string events = "SELECT * FROM tool_result_events WHERE session_id = 'gone'";
  EXPECT_EQ(Rows(*fresh_, events, {"id"}), Rows(*old_, events, {"id"}));
  // The copied messages are searchable.
  EXPECT_EQ(QueryInt(*fresh_, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'please'"), 1);

  // Names: the user's name is kept; an old row without one leaves the fresh
  // title alone.
  EXPECT_EQ(Text(*fresh_, "SELECT display_name FROM sessions WHERE id = 'renamed'"), "My name");
  // 'titled' has a NULL name in the old archive, which leaves the name produced by the fresh parse
  // in place.
  EXPECT_EQ(Text(*fresh_, "SELECT display_name FROM sessions WHERE id = 'titled'"), "Fresh title");
  // The old trash time of 'live' is carried onto the fresh row, even though the transcript still
  // exists.
  EXPECT_EQ(Text(*fresh_, "SELECT deleted_at FROM sessions WHERE id = 'live'"), "2024-02-02T00:00:00Z");

  // Stars of sessions the fresh archive has; pins follow their message by
  // ordinal, and a pin whose message is gone is dropped.
  EXPECT_EQ(Rows(*fresh_, "SELECT session_id, created_at FROM starred_sessions"),
            "session_id=live|created_at=2024-06-01T00:00:00Z|\n");
  // The pin on old message 501 (ordinal 1) now sits on fresh message 2, found by matching ordinal.
  // The pin on ordinal 9 has no fresh message and is gone. The pin on 'gone' follows its copied
  // orphan message.
  EXPECT_EQ(Rows(*fresh_,
                 "SELECT p.session_id, p.ordinal, p.note, m.ordinal AS msg_ordinal FROM "
                 "pinned_messages p JOIN messages m ON m.id = p.message_id "
                 "ORDER BY p.session_id"),
            "session_id=gone|ordinal=1|note=NULL|msg_ordinal=1|\n"
            "session_id=live|ordinal=1|note=keep me|msg_ordinal=1|\n");

  // Insights: same texts and times, new ids.
  EXPECT_EQ(Rows(*fresh_, "SELECT * FROM insights ORDER BY created_at", {"id"}),
            Rows(*old_, "SELECT * FROM insights ORDER BY created_at", {"id"}));
  // Old ids 40 and 41 are not reused, so insights get fresh ids.
  EXPECT_EQ(QueryInt(*fresh_, "SELECT COUNT(*) FROM insights WHERE id IN (40, 41)"), 0);

  // The summary line is only expected when something was copied. The later test shows a zero count
  // logs nothing.
  EXPECT_TRUE(log.Contains("resync: copied 2 orphaned sessions in "));
}

// The trigger makes the tool_calls stage fail after sessions and messages have been inserted.
// Checking that those earlier rows are also absent proves the whole copy shares one transaction.
TEST_F(CarryOverTest, OrphanCopyIsAllOrNothing) {
  MustExec(*fresh_,
           "CREATE TRIGGER fail_calls BEFORE INSERT ON tool_calls "
           "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // Copying exclusions first keeps 'dropped' out of the count of 2 that the retry below expects.
  ASSERT_TRUE(fresh_->CopyExcludedSessionsFrom(oldPath_).ok());
  util::Result<int> orphans = fresh_->CopyOrphanedDataFrom(oldPath_);
  ASSERT_FALSE(orphans.ok());
  // The error carries the stage name, then the SQLite message raised by the trigger.
  EXPECT_EQ(orphans.error().message(), "copying orphaned tool_calls: injected");
  EXPECT_EQ(QueryInt(*fresh_, "SELECT COUNT(*) FROM sessions WHERE id IN ('gone', 'robot')"), 0);
  EXPECT_EQ(QueryInt(*fresh_, "SELECT COUNT(*) FROM messages WHERE session_id = 'gone'"), 0);
  // The connection is clean again: the next call works once the cause is gone.
  MustExec(*fresh_, "DROP TRIGGER fail_calls");
  // The retry succeeds with the same source. This rules out a transaction or attachment left open
  // by the failed call.
  orphans = fresh_->CopyOrphanedDataFrom(oldPath_);
  ASSERT_TRUE(orphans.ok()) << orphans.error().message();
  EXPECT_EQ(*orphans, 2);
  // Nothing left to copy: 0, and nothing logged.
  util::LogCapture log;
  // A third run finds every orphan already present, so it copies 0 and writes no log line.
  orphans = fresh_->CopyOrphanedDataFrom(oldPath_);
  ASSERT_TRUE(orphans.ok());
  EXPECT_EQ(*orphans, 0);
  EXPECT_TRUE(log.Lines().empty());
}

// The trigger fails the pinned-messages stage of the metadata copy. Stars and names written
// earlier in that call must be rolled back with it.
TEST_F(CarryOverTest, MetadataCopyIsOneTransaction) {
  MustExec(*fresh_,
           "CREATE TRIGGER fail_pins BEFORE INSERT ON pinned_messages "
           "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // This method reports through util::Error alone, with no count.
  util::Error err = fresh_->CopySessionMetadataFrom(oldPath_);
  EXPECT_EQ(err.message(), "copying pinned messages: injected");
  EXPECT_EQ(QueryInt(*fresh_, "SELECT COUNT(*) FROM starred_sessions"), 0);
  // 'renamed' keeps the NULL name from the fresh parse, which Text reads as "", because the rename
  // was undone.
  EXPECT_EQ(Text(*fresh_, "SELECT display_name FROM sessions WHERE id = 'renamed'"), "");
}

// The old file is written through a bare pool, so it gets only the tables created here, not the
// current schema. The copies must then work from the columns that actually exist.
TEST(CarryOver, OldFileOfAnOlderSchema) {
  TempDir dir;
  const std::string oldPath = (dir / "old.db");
  {
    // An early archive: no names, trash, stars, pins, result events,
    // is_system or result_content.
    std::shared_ptr<Pool> pool = Pool::Open(oldPath, PoolOptions{});
    // The lease and the pool are released at the end of this block, before the fresh archive
    // attaches the file.
    util::Result<Pool::Lease> c = pool->Acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Exec(R"sql(
      CREATE TABLE sessions (id TEXT PRIMARY KEY, project TEXT NOT NULL, machine TEXT,
        agent TEXT, first_message TEXT, started_at TEXT, ended_at TEXT,
        message_count INTEGER, user_message_count INTEGER, file_path TEXT, file_size INTEGER,
        file_mtime INTEGER, file_hash TEXT, parent_session_id TEXT,
        relationship_type TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT '');
      CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, ordinal INTEGER,
        role TEXT, content TEXT, timestamp TEXT, has_thinking INTEGER, has_tool_use INTEGER,
        content_length INTEGER);
      CREATE TABLE tool_calls (id INTEGER PRIMARY KEY, message_id INTEGER, session_id TEXT,
        tool_name TEXT, category TEXT, tool_use_id TEXT, input_json TEXT, skill_name TEXT,
        result_content_length INTEGER, subagent_session_id TEXT);
      CREATE TABLE insights (id INTEGER PRIMARY KEY, type TEXT, date_from TEXT, date_to TEXT,
        project TEXT, agent TEXT, model TEXT, prompt TEXT, content TEXT, created_at TEXT);
      INSERT INTO sessions (id, project, machine, agent, message_count, user_message_count)
        VALUES ('ancient', 'p', 'local', 'claude', 1, 1);
      INSERT INTO messages VALUES (7, 'ancient', 0, 'user', 'hello there', NULL, 0, 1, 11);
      INSERT INTO tool_calls VALUES (1, 7, 'ancient', 'Read', 'Read', 't', '{}', NULL, 4, NULL);
    )sql").ok());
  }
  std::unique_ptr<DB> fresh = MustOpen((dir / "fresh.db"));
  ASSERT_TRUE(fresh);
  // The old file has no excluded_sessions table, and the copy treats that as nothing to copy
  // rather than as an error.
  EXPECT_TRUE(fresh->CopyExcludedSessionsFrom(oldPath).ok());  // no table: nothing to copy
  EXPECT_TRUE(fresh->CopyInsightsFrom(oldPath).ok());
  util::Result<int> orphans = fresh->CopyOrphanedDataFrom(oldPath);
  ASSERT_TRUE(orphans.ok()) << orphans.error().message();
  // 'ancient' is absent from the fresh archive, so it counts as the single orphan.
  EXPECT_EQ(*orphans, 1);
  // The old file has no stars, pins or names, and the metadata copy still succeeds.
  EXPECT_TRUE(fresh->CopySessionMetadataFrom(oldPath).ok());
  // is_system is missing from the old messages table, so the copied row takes the column default
  // of 0.
  EXPECT_EQ(QueryInt(*fresh, "SELECT is_system FROM messages WHERE session_id = 'ancient'"), 0);
  // The value 4 is the ninth column of the old tool_calls row. It shows the copy matches columns
  // by name, not by position.
  EXPECT_EQ(QueryInt(*fresh, "SELECT result_content_length FROM tool_calls"), 4);
}

TEST(CarryOver, MissingOrForeignOldFile) {
  TempDir dir;
  std::unique_ptr<DB> fresh = MustOpen((dir / "fresh.db"));
  ASSERT_TRUE(fresh);
  const std::string missing = (dir / "missing.db");
  // The missing file makes attaching fail, and the message starts with "attaching source db: ".
  util::Error err = fresh->CopyInsightsFrom(missing);
  // rfind with position 0 only matches at the start, so this is a prefix test.
  EXPECT_EQ(err.message().rfind("attaching source db: ", 0), 0u) << err.message();
  struct stat st;
  // Attaching must not leave an empty database behind at the missing path.
  EXPECT_NE(::stat(missing.c_str(), &st), 0);  // not created by the attempt

  // A database without an insights table fails the insight copy.
  const std::string other = (dir / "other.db");
  // The pool stays alive for the rest of the test, while the lease used to create the table is
  // released at the end of the inner block.
  std::shared_ptr<Pool> pool = Pool::Open(other, PoolOptions{});
  {
    util::Result<Pool::Lease> c = pool->Acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Exec("CREATE TABLE unrelated (x)").ok());
  }
  // The error names the table under the attachment's schema name old_db, which is where the copy
  // reads from.
  err = fresh->CopyInsightsFrom(other);
  EXPECT_EQ(err.message(), "copying insights: no such table: old_db.insights");
  // The attachment did not outlive the call.
  EXPECT_TRUE(fresh->CopyExcludedSessionsFrom(other).ok());
}

}  // namespace
}  // namespace quorlant::db
