// Opening the archive: probe of an existing file, drop and rebuild of a stale
// one, schema, column migrations, the is_automated backfill and the data
// version, all under the archive lock held exclusive; or, when another
// process has the archive open, joining it as that process set it up.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "db/db.h"
#include "db/internal.h"
#include "db/schema.h"
#include "db/wal_checkpointer.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

Error ErrnoError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

// mkdir -p with mode 0755 for every directory it creates.
Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return Error();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return ErrnoError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir", dir, errno);
  return Error();
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// COUNT(*) of a column in pragma_table_info; a missing table counts 0.
Result<int64_t> CountColumn(Conn& conn, const char* table, const char* column) {
  Result<Stmt> st = conn.Prepare("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?");
  if (!st.ok()) return st.error();
  st->BindText(1, table).BindText(2, column);
  Result<bool> row = st->Step();
  if (!row.ok()) return row.error();
  return *row ? st->Int(0) : 0;
}

struct Migration {
  const char* table;
  const char* column;
  const char* statement;
};

constexpr Migration kMigrations[] = {
    {"sessions", "display_name", "ALTER TABLE sessions ADD COLUMN display_name TEXT"},
    {"sessions", "deleted_at", "ALTER TABLE sessions ADD COLUMN deleted_at TEXT"},
    {"messages", "is_system",
     "ALTER TABLE messages ADD COLUMN is_system INTEGER NOT NULL DEFAULT 0"},
    {"messages", "model", "ALTER TABLE messages ADD COLUMN model TEXT NOT NULL DEFAULT ''"},
    {"messages", "token_usage",
     "ALTER TABLE messages ADD COLUMN token_usage TEXT NOT NULL DEFAULT ''"},
    {"messages", "context_tokens",
     "ALTER TABLE messages ADD COLUMN context_tokens INTEGER NOT NULL DEFAULT 0"},
    {"messages", "output_tokens",
     "ALTER TABLE messages ADD COLUMN output_tokens INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "total_output_tokens",
     "ALTER TABLE sessions ADD COLUMN total_output_tokens INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "peak_context_tokens",
     "ALTER TABLE sessions ADD COLUMN peak_context_tokens INTEGER NOT NULL DEFAULT 0"},
    {"messages", "has_context_tokens",
     "ALTER TABLE messages ADD COLUMN has_context_tokens INTEGER NOT NULL DEFAULT 0"},
    {"messages", "has_output_tokens",
     "ALTER TABLE messages ADD COLUMN has_output_tokens INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "has_total_output_tokens",
     "ALTER TABLE sessions ADD COLUMN has_total_output_tokens INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "has_peak_context_tokens",
     "ALTER TABLE sessions ADD COLUMN has_peak_context_tokens INTEGER NOT NULL DEFAULT 0"},
    {"sessions", "local_modified_at", "ALTER TABLE sessions ADD COLUMN local_modified_at TEXT"},
    {"sessions", "is_automated",
     "ALTER TABLE sessions ADD COLUMN is_automated INTEGER NOT NULL DEFAULT 0"},
};

constexpr const char* kBackfillMarker = "is_automated_backfill_v1";

// Whether the one-time is_automated backfill has run on this file.
Result<bool> backfillMarkerSet(Conn& conn) {
  Result<int64_t> value = QueryIntArg(conn, "SELECT value FROM stats WHERE key = ?",
                                      kBackfillMarker, 0, "probing automated backfill marker");
  if (!value.ok()) return value.error();
  return *value != 0;
}

// ProbeResult::complete. The marker is written after every migration, so
// with it and today's columns present nothing is left for init and
// migrateColumns to add.
Result<bool> setUpComplete(Conn& conn) {
  auto present = [&](const char* table, const char* column) -> Result<bool> {
    Result<int64_t> n = CountColumn(conn, table, column);
    if (!n.ok()) return Wrapf(n.error(), "probing schema (%s.%s)", table, column);
    return *n != 0;
  };
  for (const Migration& m : kMigrations) {
    Result<bool> has = present(m.table, m.column);
    if (!has.ok() || !*has) return has;
  }
  for (const auto& [table, column] : {std::pair{"tool_calls", "result_content"},
                                      std::pair{"stats", "value"}}) {
    Result<bool> has = present(table, column);
    if (!has.ok() || !*has) return has;
  }
  return backfillMarkerSet(conn);
}

struct ProbeResult {
  bool rebuild = false;
  bool resync = false;
  // The file was set up completely by an earlier open: every column the
  // migrations add is there and the one-time backfill has run.
  bool complete = false;
};

// Columns whose absence marks a file too old to migrate.
constexpr const char* kProbeColumns[][2] = {
    {"sessions", "parent_session_id"}, {"insights", "date_from"},
    {"tool_calls", "tool_use_id"},     {"sessions", "user_message_count"},
    {"sessions", "relationship_type"}, {"tool_calls", "subagent_session_id"},
};

Result<ProbeResult> probeDatabase(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ProbeResult{};
    return Error::Wrap("checking database file", ErrnoError("stat", path, errno));
  }
  std::shared_ptr<Pool> pool = Pool::Open(path, PoolOptions{.read_only = true, .max_open = 1});
  struct Closer {
    Pool* p;
    ~Closer() { p->Close(); }
  } closer{pool.get()};

  // needsSchemaRebuild. Each test borrows the connection anew, so a file
  // that SQLite cannot read fails the first test with its table and column.
  for (const auto& tc : kProbeColumns) {
    Result<int64_t> n = [&]() -> Result<int64_t> {
      Result<Pool::Lease> conn = pool->Acquire();
      if (!conn.ok()) return conn.error();
      return CountColumn(**conn, tc[0], tc[1]);
    }();
    if (!n.ok()) return Wrapf(n.error(), "probing schema (%s.%s)", tc[0], tc[1]);
    if (*n == 0) return ProbeResult{.rebuild = true, .resync = false};
  }

  // needsDataResync.
  Result<int64_t> version = [&]() -> Result<int64_t> {
    Result<Pool::Lease> conn = pool->Acquire();
    if (!conn.ok()) return conn.error();
    Result<Stmt> q = (*conn)->Prepare("PRAGMA user_version");
    if (!q.ok()) return q.error();
    Result<bool> row = q->Step();
    if (!row.ok()) return row.error();
    return *row ? q->Int(0) : 0;
  }();
  if (!version.ok()) return Error::Wrap("probing data version", version.error());

  Result<bool> complete = [&]() -> Result<bool> {
    Result<Pool::Lease> conn = pool->Acquire();
    if (!conn.ok()) return conn.error();
    return setUpComplete(**conn);
  }();
  if (!complete.ok()) return complete.error();
  return ProbeResult{.rebuild = false, .resync = *version < kDataVersion, .complete = *complete};
}

Error dropDatabase(const std::string& path) {
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return Wrapf(Error::New(std::strerror(errno)), "removing %s", p.c_str());
    }
  }
  return Error();
}

// Creates the archive file, readable and writable by its owner only, when
// it does not exist. SQLite gives the -wal and -shm files the main file's
// mode, so the whole archive stays private whatever the umask.
Error createPrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? Error() : ErrnoError("open", path, errno);
  ::close(fd);
  return Error();
}

// How long an open that finds the archive in use by another process but not
// set up keeps coming back for the exclusive hold, and how often.
constexpr auto kSetUpWait = std::chrono::seconds(5);
constexpr auto kSetUpRetry = std::chrono::milliseconds(50);

// The archive lock for opening, and what a shared hold found.
struct OpeningHold {
  std::unique_ptr<ArchiveLock> lock;
  ProbeResult probe;  // under a shared hold: the file as the other process set it up
};

// Takes the lock with ArchiveLock::ForOpening. A shared hold is kept only
// when the archive is set up completely; otherwise (another opener gave up
// half way, or another build left columns missing) only an exclusive hold may
// finish the work, so the hold is let go and taken again until kSetUpWait
// runs out. Error: "archive needs setting up: <ErrArchiveInUse>".
Result<OpeningHold> holdForOpening(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kSetUpWait;
  for (;;) {
    Result<std::unique_ptr<ArchiveLock>> held = ArchiveLock::ForOpening(path);
    if (!held.ok()) return held.error();
    OpeningHold hold{std::move(*held), ProbeResult{}};
    if (hold.lock->exclusive()) return hold;
    Result<ProbeResult> probe = probeDatabase(path);
    if (!probe.ok()) return Error::Wrap("checking schema", probe.error());
    if (probe->complete) {
      hold.probe = *probe;
      return hold;
    }
    hold.lock.reset();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::Wrap("archive needs setting up", ErrArchiveInUse);
    }
    std::this_thread::sleep_for(kSetUpRetry);
  }
}

Result<std::string> RandomSecret() {
  std::string secret(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()),
                 static_cast<int>(secret.size())) != 1) {
    return Error::New("secure random source failed");
  }
  return secret;
}

// Sets is_automated to value for ids, 500 ids per statement.
Error batchUpdateAutomated(Conn& conn, int value, const std::vector<SqlValue>& ids) {
  for (const auto& batch : Batches(ids)) {
    std::vector<SqlValue> args{SqlValue(int64_t{value})};
    args.insert(args.end(), batch.begin(), batch.end());
    std::string sql = "UPDATE sessions SET is_automated = ? WHERE id IN " + Placeholders(batch.size());
    if (Error err = conn.Exec(sql, args)) return Error::Wrap("updating is_automated", err);
  }
  return Error();
}

}  // namespace

DB::DB(std::string path, std::string fts_script, std::shared_ptr<Pool> writer,
       std::shared_ptr<Pool> reader, std::string cursor_secret)
    : path_(std::move(path)),
      fts_script_(std::move(fts_script)),
      writer_(std::move(writer)),
      reader_(std::move(reader)) {
  cursor_key_.Set(cursor_secret);
}

DB::~DB() { Close(); }

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const OpenOptions& opts) {
  if (Error err = MakeDirs(DirOf(path))) return Error::Wrap("creating db directory", err);
  // Held from before the first look at the file, so that no other process
  // deletes, rebuilds or replaces the files while this one sets them up or
  // uses them.
  OpeningHold hold;
  if (opts.archive_lock) {
    Result<OpeningHold> held = holdForOpening(path);
    if (!held.ok()) return held.error();
    hold = std::move(*held);
  }
  // Without the exclusive hold another process has set the archive up and
  // uses it: it is taken as it stands.
  const bool set_up = !hold.lock || hold.lock->exclusive();

  ProbeResult probe = hold.probe;
  if (set_up) {
    Result<ProbeResult> probed = probeDatabase(path);
    if (!probed.ok()) return Error::Wrap("checking schema", probed.error());
    probe = *probed;
    if (probe.rebuild) {
      if (Error err = dropDatabase(path)) return Error::Wrap("rebuilding database", err);
    }
    if (Error err = createPrivateFile(path)) return Error::Wrap("opening writer", err);
  }

  // openAndInit
  std::shared_ptr<Pool> writer = Pool::Open(path, PoolOptions{.read_only = false, .max_open = 1});
  if (Error err = writer->Ping()) return Error::Wrap("opening writer", err);
  std::shared_ptr<Pool> reader = Pool::Open(path, PoolOptions{.read_only = true, .max_open = 4});
  if (Error err = reader->Ping()) {
    writer->Close();
    return Error::Wrap("opening reader", err);
  }
  Result<std::string> secret = RandomSecret();
  if (!secret.ok()) {
    writer->Close();
    reader->Close();
    return Error::Wrap("generating cursor secret", secret.error());
  }
  std::unique_ptr<DB> db(new DB(path, opts.fts_script, std::move(writer), std::move(reader),
                                std::move(*secret)));
  db->archive_lock_ = std::move(hold.lock);
  if (set_up) {
    if (Error err = db->init()) {
      db->Close();
      return Error::Wrap("initializing schema", err);
    }
    if (Error err = db->migrateColumns()) {
      db->Close();
      return Error::Wrap("migrating columns", err);
    }
  }
  if (probe.resync) {
    // The file keeps its old version until a full resync replaces it.
    db->data_stale_ = true;
    util::Logf("data version outdated; full resync required");
  } else if (set_up) {
    if (Error err = db->setDataVersion()) {
      db->Close();
      return Error::Wrap("setting data version", err);
    }
  }
  // Set up: other processes may open the archive beside this one.
  if (db->archive_lock_) db->archive_lock_->Share();
  return db;
}

Error DB::init() {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Pool::Lease> lease = getWriter()->Acquire();
  if (!lease.ok()) return lease.error();
  Conn& conn = **lease;

  if (Error err = conn.Exec(SchemaScript())) return err;

  Result<int64_t> n = CountColumn(conn, "tool_calls", "result_content");
  if (!n.ok()) return Error::Wrap("probing result_content column", n.error());
  if (*n == 0) {
    if (Error err = conn.Exec("ALTER TABLE tool_calls ADD COLUMN result_content TEXT")) {
      return Error::Wrap("adding result_content column", err);
    }
  }

  Result<int64_t> fts_tables = [&]() -> Result<int64_t> {
    Result<Stmt> st = conn.Prepare(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages_fts'");
    if (!st.ok()) return st.error();
    Result<bool> row = st->Step();
    if (!row.ok()) return row.error();
    return st->Int(0);
  }();
  if (!fts_tables.ok()) return Error::Wrap("checking fts table", fts_tables.error());

  // A bulk load that never finished (the process died): the schema script
  // above has created its indexes again, and the full-text index is filled
  // anew whatever state the load left it in.
  Result<bool> unfinished = BulkLoadRecorded(conn);
  if (!unfinished.ok()) return unfinished.error();
  if (*unfinished) util::Logf("bulk load: finishing an interrupted load (indexes, search index)");

  if (Error err = conn.Exec(fts_script_)) {
    // An SQLite build without FTS5: the archive works without search.
    if (!IsMissingFTSModule(err)) return Error::Wrap("initializing FTS", err);
  } else if (*fts_tables == 0 || *unfinished) {
    if (Error err = conn.Exec("INSERT INTO messages_fts(messages_fts) VALUES('rebuild')")) {
      return Error::Wrap("backfilling FTS", err);
    }
  }
  return *unfinished ? ClearBulkLoadRecord(conn) : Error();
}

Error DB::migrateColumns() {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Pool::Lease> lease = getWriter()->Acquire();
  if (!lease.ok()) return lease.error();
  Conn& conn = **lease;

  if (Error err = conn.Exec(kDeletionQueueTable)) {
    return Error::Wrap("creating pg_deletion_queue", err);
  }
  for (const Migration& m : kMigrations) {
    Result<int64_t> n = CountColumn(conn, m.table, m.column);
    if (!n.ok()) return Wrapf(n.error(), "probing %s.%s", m.table, m.column);
    if (*n != 0) continue;
    if (Error err = conn.Exec(m.statement)) return Wrapf(err, "adding %s.%s", m.table, m.column);
    util::Logf("migration: added column %s.%s", m.table, m.column);
  }
  // Over columns that the migrations may just have added.
  if (Error err = conn.Exec(SearchableIndexScript())) {
    return Error::Wrap("creating idx_messages_searchable", err);
  }
  if (Error err = conn.Exec(AnalyticsIndexScript())) {
    return Error::Wrap("creating the analytics indexes", err);
  }
  return backfillIsAutomatedLocked(conn);
}

Error DB::backfillIsAutomatedLocked(Conn& conn) {
  Result<bool> done = backfillMarkerSet(conn);
  if (!done.ok()) return done.error();
  if (*done) return Error();

  std::vector<SqlValue> to_set, to_clear;
  {
    Result<Stmt> st = conn.Prepare(
        "SELECT id, first_message, user_message_count, is_automated FROM sessions "
        "WHERE first_message IS NOT NULL");
    if (!st.ok()) return Error::Wrap("querying automated backfill candidates", st.error());
    for (;;) {
      Result<bool> row = st->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      bool automated = st->Int(2) <= 1 && IsAutomatedSession(st->Text(1));
      bool stored = st->Int(3) != 0;
      if (automated && !stored) to_set.emplace_back(st->Text(0));
      if (!automated && stored) to_clear.emplace_back(st->Text(0));
    }
  }

  if (Error err = batchUpdateAutomated(conn, 1, to_set)) return err;
  if (Error err = batchUpdateAutomated(conn, 0, to_clear)) return err;
  if (!to_set.empty() || !to_clear.empty()) {
    util::Logf("migration: recomputed is_automated (set %zu, cleared %zu)", to_set.size(),
               to_clear.size());
  }
  return conn.Exec(
      "INSERT INTO stats (key, value) VALUES (?, 1) "
      "ON CONFLICT(key) DO UPDATE SET value = 1",
      {SqlValue(std::string(kBackfillMarker))});
}

Error DB::setDataVersion() {
  std::lock_guard<std::mutex> lock(mu_);
  Result<Pool::Lease> lease = getWriter()->Acquire();
  if (!lease.ok()) return lease.error();
  Conn& conn = **lease;
  Result<int64_t> version = [&]() -> Result<int64_t> {
    Result<Stmt> st = conn.Prepare("PRAGMA user_version");
    if (!st.ok()) return st.error();
    Result<bool> row = st->Step();
    if (!row.ok()) return row.error();
    return *row ? st->Int(0) : 0;
  }();
  if (!version.ok()) return Error::Wrap("reading data version", version.error());
  if (*version < kDataVersion) {
    // The version is a constant, never a caller's value.
    std::string sql = util::Sprintf("PRAGMA user_version = %d", kDataVersion);
    if (Error err = conn.Exec(sql)) return Error::Wrap("setting data version", err);
  }
  return Error();
}

}  // namespace quorlant::db
