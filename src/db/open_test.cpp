/*
 * Checks DB::Open against the starting states it may meet: no file, a current file, an old schema
 * that can be migrated, one too old that must be rebuilt, bytes that are not a database, a
 * directory that cannot be made, and variants of the full-text script. Each test first writes its
 * file through raw SQLite calls, raw bytes or an earlier MustOpen whose DB is gone before the open
 * under test. It then reads the result back with plain queries: NeedsResync, user_version, whether
 * the row "keep-me" survived, the exact log lines, and column, index and marker counts.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "db/db.h"
#include "db/test_util.h"
#include "util/log.h"

namespace quorlant::db {
namespace {

using dbtest::MustOpen;
using dbtest::QueryInt;
using dbtest::TempDir;

// Writes a database file with raw SQL, bypassing Open.
void WriteRaw(const std::string& path, const std::string& sql) {
  // sqlite3_open creates the file when it is missing, so a bare path is enough to start a raw
  // database.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before sqlite3_free and the connection is closed before the assert, so
  // the assert's early return cannot leave this handle open on the file that Open will probe next.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// Writes exactly these bytes. An empty string gives a zero-length file, which the empty-file and
// stray -wal/-shm cases use.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Any stat failure counts as absent, not only ENOENT.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An archive from before the columns that migrations add: it has the six
// probe columns, so it is migrated in place rather than rebuilt.
const char* const kOldSchema = R"sql(
CREATE TABLE sessions (
  id TEXT PRIMARY KEY, project TEXT NOT NULL, machine TEXT NOT NULL DEFAULT 'local',
  agent TEXT NOT NULL DEFAULT 'claude', first_message TEXT, started_at TEXT, ended_at TEXT,
  message_count INTEGER NOT NULL DEFAULT 0, user_message_count INTEGER NOT NULL DEFAULT 0,
  file_path TEXT, file_size INTEGER, file_mtime INTEGER, file_hash TEXT,
  parent_session_id TEXT, relationship_type TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')));
CREATE TABLE messages (
  id INTEGER PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, timestamp TEXT,
  has_thinking INTEGER NOT NULL DEFAULT 0, has_tool_use INTEGER NOT NULL DEFAULT 0,
  content_length INTEGER NOT NULL DEFAULT 0, UNIQUE(session_id, ordinal));
CREATE TABLE tool_calls (
  id INTEGER PRIMARY KEY, message_id INTEGER NOT NULL, session_id TEXT NOT NULL,
  tool_name TEXT NOT NULL, category TEXT NOT NULL, tool_use_id TEXT, input_json TEXT,
  skill_name TEXT, result_content_length INTEGER, subagent_session_id TEXT);
CREATE TABLE insights (
  id INTEGER PRIMARY KEY, type TEXT NOT NULL, date_from TEXT NOT NULL, date_to TEXT NOT NULL,
  project TEXT, agent TEXT NOT NULL, model TEXT, prompt TEXT, content TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT '');
INSERT INTO sessions (id, project, first_message, message_count, user_message_count)
  VALUES ('keep-me', 'p', 'You are a code reviewer. Look at this diff.', 1, 1);
INSERT INTO messages (session_id, ordinal, role, content)
  VALUES ('keep-me', 0, 'user', 'You are a code reviewer. Look at this diff.');
)sql";

// The same, but without the probe column sessions.relationship_type.
std::string OldSchemaWithout(const std::string& column_def) {
  // Erases only the first match. If column_def is not found, the EXPECT reports it and the schema
  // comes back whole, so the case's own rebuild checks fail as well.
  std::string s = kOldSchema;
  size_t at = s.find(column_def);
  EXPECT_NE(at, std::string::npos) << column_def;
  if (at != std::string::npos) s.erase(at, column_def.size());
  return s;
}

// The inner scope destroys the DB, and ~DB closes it, before WriteRaw changes user_version. The
// result is a fully set-up archive holding "keep-me" whose version alone differs: 6 reads as stale
// and 9 as newer than what Open writes.
void WriteCurrent(const std::string& path, int version) {
  {
    std::unique_ptr<DB> db = MustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->UpsertSession(dbtest::MakeSession("keep-me")).ok());
  }
  WriteRaw(path, "PRAGMA user_version = " + std::to_string(version));
}

// One line per kMigrations entry, in table order. Log lines are compared with EXPECT_EQ, so their
// order matters as well as their presence.
const std::vector<std::string> kAllMigrationLines = {
    "migration: added column sessions.display_name",
    "migration: added column sessions.deleted_at",
    "migration: added column messages.is_system",
    "migration: added column messages.model",
    "migration: added column messages.token_usage",
    "migration: added column messages.context_tokens",
    "migration: added column messages.output_tokens",
    "migration: added column sessions.total_output_tokens",
    "migration: added column sessions.peak_context_tokens",
    "migration: added column messages.has_context_tokens",
    "migration: added column messages.has_output_tokens",
    "migration: added column sessions.has_total_output_tokens",
    "migration: added column sessions.has_peak_context_tokens",
    "migration: added column sessions.local_modified_at",
    "migration: added column sessions.is_automated",
};

// a is taken by value, so the caller's vector is never changed.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// version is read after Open. Cases expect 7 for new and rebuilt files, keep 9 untouched, and keep
// 6 because a stale file holds its version until a resync.
struct FileCase {
  const char* name;
  std::function<void(const std::string& path)> setup;  // null: no file at all
  bool kept;          // the session "keep-me" written before survives (else rebuilt)
  bool stale;         // NeedsResync
  int version;        // user_version afterwards
  std::vector<std::string> log;
};

// Rebuilt cases expect no log at all: the new file gets every column from the schema script and
// has no sessions, so no migration or backfill line is written.
TEST(OpenTest, FileStates) {
  const std::vector<FileCase> cases = {
      {"no file, no directory", nullptr, false, false, 7, {}},
      {"current file", [](const std::string& p) { WriteCurrent(p, 7); }, true, false, 7, {}},
      {"newer data version is left alone", [](const std::string& p) { WriteCurrent(p, 9); },
       true, false, 9, {}},
      {"current schema, older data version", [](const std::string& p) { WriteCurrent(p, 6); },
       true, true, 6, {"data version outdated; full resync required"}},
      {"old schema at version 6 is migrated and reported stale",
       [](const std::string& p) { WriteRaw(p, std::string(kOldSchema) + "PRAGMA user_version = 6;"); },
       true, true, 6,
       Concat(kAllMigrationLines, {"migration: recomputed is_automated (set 1, cleared 0)",
                                   "data version outdated; full resync required"})},
      {"old schema at version 7 is migrated, not stale",
       [](const std::string& p) { WriteRaw(p, std::string(kOldSchema) + "PRAGMA user_version = 7;"); },
       true, false, 7,
       Concat(kAllMigrationLines, {"migration: recomputed is_automated (set 1, cleared 0)"})},
      {"missing sessions.relationship_type is rebuilt",
       [](const std::string& p) {
         // relationship_type is a probe column, so probeDatabase reports rebuild: the file is
         // dropped, "keep-me" is lost and nothing is reported stale.
         WriteRaw(p, OldSchemaWithout(", relationship_type TEXT NOT NULL DEFAULT ''") +
                         "PRAGMA user_version = 6;");
       },
       false, false, 7, {}},
      {"missing tool_calls.subagent_session_id is rebuilt with its wal and shm",
       [](const std::string& p) {
         // No user_version is written here. The empty -wal and -shm files must be removed by
         // dropDatabase together with the main file.
         WriteRaw(p, OldSchemaWithout(", subagent_session_id TEXT"));
         WriteBytes(p + "-wal", "");
         WriteBytes(p + "-shm", "");
       },
       false, false, 7, {}},
      {"missing insights table is rebuilt",
       [](const std::string& p) {
         std::string s = kOldSchema;
         // Cuts from the insights table up to the first INSERT. CountColumn counts 0 for a missing
         // table, so insights.date_from triggers the rebuild.
         s.erase(s.find("CREATE TABLE insights"), s.find("INSERT INTO sessions") - s.find("CREATE TABLE insights"));
         WriteRaw(p, s);
       },
       false, false, 7, {}},
      {"empty file is rebuilt", [](const std::string& p) { WriteBytes(p, ""); }, false, false, 7, {}},
  };
  // Each case gets its own TempDir. The path sits two directories deep, so the no-file case tests
  // MakeDirs creating both levels; other cases make them before setup writes.
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = (dir / "a/b/sessions.db");
    if (c.setup) {
      ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((dir / "a/b").c_str(), 0755), 0);
      c.setup(path);
    }
    // Capture starts after setup, so log lines from WriteCurrent's own open are not compared.
    util::LogCapture log;
    std::unique_ptr<DB> db = MustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->NeedsResync(), c.stale);
    EXPECT_EQ(QueryInt(*db, "PRAGMA user_version"), c.version);
    EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM sessions WHERE id = 'keep-me'"), c.kept ? 1 : 0);
    EXPECT_EQ(log.Lines(), c.log);
    // Whatever the starting point, the full schema is there afterwards.
    EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM pragma_table_info('sessions')"), 24);
    EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM pragma_table_info('messages')"), 16);
    EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM pragma_table_info('tool_calls')"), 11);
    EXPECT_EQ(QueryInt(*db, "SELECT value FROM stats WHERE key = 'is_automated_backfill_v1'"), 1);
    EXPECT_TRUE(db->HasFTS());
    EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                            "name LIKE 'idx_%'"),
              27);
  }
}

// The old file had no messages_fts table, so init ran the 'rebuild' insert and the existing
// message became searchable. result_content is added by init, not by kMigrations.
TEST(OpenTest, MigratedFileKeepsItsDataSearchableAndClassified) {
  TempDir dir;
  std::string path = (dir / "sessions.db");
  WriteRaw(path, std::string(kOldSchema) + "PRAGMA user_version = 6;");
  std::unique_ptr<DB> db = MustOpen(path);
  ASSERT_TRUE(db);
  // The full-text index was created and filled from the existing message.
  EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'reviewer'"), 1);
  // One user message and a reviewer prompt: automated.
  EXPECT_EQ(QueryInt(*db, "SELECT is_automated FROM sessions WHERE id = 'keep-me'"), 1);
  EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM pragma_table_info('tool_calls') "
                          "WHERE name = 'result_content'"),
            1);
}

// The first open migrates the file and writes the backfill marker. On the second open, init and
// migrateColumns still run but find every column and the marker present. Only the stale-version
// line is logged, and the schema text must match byte for byte.
TEST(OpenTest, SecondOpenAddsNothing) {
  TempDir dir;
  std::string path = (dir / "sessions.db");
  WriteRaw(path, std::string(kOldSchema) + "PRAGMA user_version = 6;");
  std::string schema_before;
  {
    std::unique_ptr<DB> db = MustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Close().ok());
  }
  auto schema_text = [&]() {
    sqlite3* raw = nullptr;
    // Read through a separate read-only connection after Close, so the text is what is stored on
    // disk. Ordering by name keeps the concatenation comparable between the two reads.
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)",
                       -1, &st, nullptr);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return out;
  };
  schema_before = schema_text();
  ASSERT_FALSE(schema_before.empty());

  util::LogCapture log;
  std::unique_ptr<DB> db = MustOpen(path);
  ASSERT_TRUE(db);
  // Still stale (the version stays until a resync), but no migration and no
  // second backfill.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"data version outdated; full resync required"});
  ASSERT_TRUE(db->Close().ok());
  EXPECT_EQ(schema_text(), schema_before);
}

// Deleting the marker makes the next open run the backfill. set-me has one user message and a
// reviewer prompt, so it is set. clear-me has two user messages, which fails the
// user_message_count <= 1 rule, so it is cleared. keep-null is skipped by the first_message IS NOT
// NULL filter. agrees already matches, so it counts toward neither.
TEST(OpenTest, BackfillRunsOnceAndSetsAndClears) {
  TempDir dir;
  std::string path = (dir / "sessions.db");
  {
    std::unique_ptr<DB> db = MustOpen(path);
    ASSERT_TRUE(db);
    // Stored flags that disagree with the rule, and no marker: as left by a
    // build before the flag was computed.
    dbtest::MustExec(*db, R"sql(
      INSERT INTO sessions (id, project, first_message, user_message_count, is_automated) VALUES
        ('set-me', 'p', 'You are a code reviewer. Review.', 1, 0),
        ('clear-me', 'p', 'You are a code reviewer. Review.', 2, 1),
        ('keep-null', 'p', NULL, 0, 1),
        ('agrees', 'p', 'hello', 1, 0);
      DELETE FROM stats WHERE key = 'is_automated_backfill_v1';)sql");
  }
  {
    // Hence "set 1, cleared 1": keep-null and agrees add nothing to either list.
    util::LogCapture log;
    std::unique_ptr<DB> db = MustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"migration: recomputed is_automated (set 1, cleared 1)"});
    EXPECT_EQ(QueryInt(*db, "SELECT is_automated FROM sessions WHERE id = 'set-me'"), 1);
    EXPECT_EQ(QueryInt(*db, "SELECT is_automated FROM sessions WHERE id = 'clear-me'"), 0);
    // Rows without a first message are not candidates.
    EXPECT_EQ(QueryInt(*db, "SELECT is_automated FROM sessions WHERE id = 'keep-null'"), 1);
    // Put a wrong flag back: the marker keeps the backfill from running again.
    dbtest::MustExec(*db, "UPDATE sessions SET is_automated = 0 WHERE id = 'set-me'");
  }
  // The marker is now set, so backfillIsAutomatedLocked returns before reading sessions. The flag
  // put back wrong stays 0 and nothing is logged.
  util::LogCapture log;
  std::unique_ptr<DB> db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(QueryInt(*db, "SELECT is_automated FROM sessions WHERE id = 'set-me'"), 0);
}

TEST(OpenTest, BackfillUpdatesMoreThanOneBatch) {
  TempDir dir;
  std::string path = (dir / "sessions.db");
  {
    std::unique_ptr<DB> db = MustOpen(path);
    ASSERT_TRUE(db);
    // 1201 ids at 500 per statement make three UPDATEs of 500, 500 and 201, so an off-by-one at a
    // batch edge would change the count of 1201.
    dbtest::MustExec(*db, R"sql(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1201)
      INSERT INTO sessions (id, project, first_message, user_message_count, is_automated)
        SELECT 's' || i, 'p', '# Fix Request ' || i, 1, 0 FROM n;
      DELETE FROM stats WHERE key = 'is_automated_backfill_v1';)sql");
  }
  util::LogCapture log;
  std::unique_ptr<DB> db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM sessions WHERE is_automated = 1"), 1201);
  EXPECT_TRUE(log.Contains("migration: recomputed is_automated (set 1201, cleared 0)"));
}

// The messages are the wrap chain of each failing step. For 4096 'x' bytes, the first probe column
// is sessions.parent_session_id, wrapped by "probing schema (...)" and then "checking schema".
TEST(OpenTest, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> setup;  // returns the path to open
    std::string want;                                 // exact error text
  };
  const std::vector<Case> cases = {
      {"not a database",
       [](const TempDir& d) {
         std::string p = (d / "sessions.db");
         WriteBytes(p, std::string(4096, 'x'));
         return p;
       },
       "checking schema: probing schema (sessions.parent_session_id): file is not a database"},
      {"directory cannot be made",
       [](const TempDir& d) {
         // plain-file is a regular file. MakeDirs fails stat on plain-file/sub, recurses to
         // plain-file, finds it is not a directory and returns the ENOTDIR mkdir error, which Open
         // wraps as "creating db directory".
         WriteBytes((d / "plain-file"), "x");
         return (d / "plain-file/sub/sessions.db");
       },
       ""},  // text depends on the system; checked by prefix below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = c.setup(dir);
    util::Result<std::unique_ptr<DB>> db = DB::Open(path);
    ASSERT_FALSE(db.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(db.error().message(), c.want);
    } else {
      EXPECT_EQ(db.error().message().rfind("creating db directory: mkdir ", 0), 0u)
          << db.error().message();
    }
  }
}

// A missing module is accepted by IsMissingFTSModule, so Open succeeds without messages_fts. A
// syntax error is any other failure and stops Open under the "initializing FTS" wrap.
TEST(OpenTest, FullTextScriptVariants) {
  struct Case {
    const char* name;
    std::string script;
    bool ok;
    bool has_fts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"default", DefaultFTSScript(), true, true, ""},
      {"module missing: the archive works without search",
       "CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5_absent(content);", true, false,
       ""},
      {"any other failure stops Open", "CREATE VIRTUAL TABLE messages_fts USING;", false, false,
       "initializing schema: initializing FTS: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OpenOptions opts;
    opts.fts_script = c.script;
    util::Result<std::unique_ptr<DB>> db = DB::Open((dir / "sessions.db"), opts);
    ASSERT_EQ(db.ok(), c.ok) << (db.ok() ? "" : db.error().message());
    if (!c.ok) {
      EXPECT_EQ(db.error().message().rfind(c.error, 0), 0u) << db.error().message();
      continue;
    }
    DB& d = **db;
    EXPECT_EQ(d.HasFTS(), c.has_fts);
    EXPECT_EQ(QueryInt(d, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages_fts'"),
              c.has_fts ? 1 : 0);
    // Messages are stored either way.
    ASSERT_TRUE(d.UpsertSession(dbtest::MakeSession("s")).ok());
    ASSERT_TRUE(d.InsertMessages(dbtest::MakeMessages("s", 3)).ok());
    EXPECT_EQ(*d.MessageCount("s"), 3);
    // Without the module, a later rebuild attempt reports the same missing module instead of
    // failing silently.
    if (!c.has_fts) {
      util::Error err = d.RebuildFTS();
      EXPECT_EQ(err.message(), "recreate fts: no such module: fts5_absent");
    }
  }
}

TEST(OpenTest, NewFileIsWalWithDirectoryMode0755) {
  TempDir dir;
  // umask 022 leaves 0755 directories unchanged, while the files are still expected at 0600 from
  // createPrivateFile. SQLite gives the -wal and -shm files the main file's mode.
  mode_t old = ::umask(022);
  std::unique_ptr<DB> db = MustOpen((dir / "x/y/sessions.db"));
  ::umask(old);
  ASSERT_TRUE(db);
  struct stat st;
  ASSERT_EQ(::stat((dir / "x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Checked while the DB is still open, since the -wal file's presence is what shows the archive
  // runs in WAL mode.
  EXPECT_TRUE(Exists((dir / "x/y/sessions.db-wal")));
  // The files themselves are private whatever the umask.
  for (const char* name : {"sessions.db", "sessions.db-wal", "sessions.db-shm"}) {
    ASSERT_EQ(::stat((dir / std::string("x/y/") + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(db->Path(), (dir / "x/y/sessions.db"));
  EXPECT_FALSE(db->ReadOnly());
}

}  // namespace
}  // namespace quorlant::db
