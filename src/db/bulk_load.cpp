// Filling an empty archive in bulk: the full-text index and the deferred
// secondary indexes are dropped before the rows go in and built once after
// them, instead of being updated row by row.
//
// The load is recorded in the file (a stats row) in the same transaction
// that drops them, and the record is cleared in the transaction that fills
// the full-text index. A file that still carries the record was left in the
// middle of a load; Open builds what is missing (init).
#include "db/db.h"
#include "db/internal.h"
#include "db/schema.h"
#include "db/wal_checkpointer.h"
#include "util/log.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

constexpr const char* kBulkLoadKey = "bulk_load_pending";

}  // namespace

bool IsMissingFTSModule(const Error& err) {
  return err.message().find("no such module") != std::string::npos;
}

Result<bool> BulkLoadRecorded(Conn& conn) {
  Result<int64_t> value = QueryIntArg(conn, "SELECT value FROM stats WHERE key = ?", kBulkLoadKey,
                                      0, "reading bulk load record");
  if (!value.ok()) return value.error();
  return *value != 0;
}

Error ClearBulkLoadRecord(Conn& conn) {
  if (Error err = conn.Exec("DELETE FROM stats WHERE key = ?", {SqlValue(std::string(kBulkLoadKey))})) {
    return Error::Wrap("clearing bulk load record", err);
  }
  return Error();
}

Result<bool> DB::BeginBulkLoad() {
  return withWriter("beginning bulk load", [&](Conn& conn) -> Result<bool> {
    bool begun = false;
    Error err = InTransaction(conn, "beginning bulk load", [&]() -> Error {
      Result<bool> empty = [&]() -> Result<bool> {
        Result<Stmt> st = conn.Prepare("SELECT NOT EXISTS (SELECT 1 FROM sessions)");
        if (!st.ok()) return st.error();
        Result<bool> row = st->Step();
        if (!row.ok()) return row.error();
        return st->Int(0) != 0;
      }();  // the statement is gone before the drops, which a running one would block
      if (!empty.ok()) return Error::Wrap("checking for sessions", empty.error());
      if (!*empty) return Error();
      if (Error e = conn.Exec("INSERT INTO stats (key, value) VALUES (?, 1) "
                              "ON CONFLICT(key) DO UPDATE SET value = 1",
                              {SqlValue(std::string(kBulkLoadKey))})) {
        return Error::Wrap("recording bulk load", e);
      }
      if (Error e = DropFTSObjects(conn)) return e;
      for (const std::string& name : DeferredIndexNames()) {
        if (Error e = conn.Exec("DROP INDEX IF EXISTS " + name)) {
          return Wrapf(e, "dropping %s", name.c_str());
        }
      }
      begun = true;
      return Error();
    });
    if (err) return err;
    if (begun) {
      // The writes no longer copy the log into the file at their commits
      // (synchronously, with two syncs each); a thread of its own does.
      if (Error e = conn.Exec("PRAGMA wal_autocheckpoint = 0")) {
        util::Logf("bulk load: %s; checkpoints stay with the writes", e.message().c_str());
      } else {
        checkpointer_ = std::make_unique<WalCheckpointer>(path_);
      }
    }
    return begun;
  });
}

Error DB::FinishBulkLoad() {
  return withWriter("finishing bulk load", [&](Conn& conn) -> Error {
    Error err = [&]() -> Error {
      Result<bool> recorded = BulkLoadRecorded(conn);
      if (!recorded.ok()) return recorded.error();
      if (!*recorded) return Error();
      if (Error e = InTransaction(conn, "finishing bulk load",
                                  [&] { return conn.Exec(SecondaryIndexScript()); })) {
        return Error::Wrap("creating indexes", e);
      }
      return InTransaction(conn, "finishing bulk load", [&]() -> Error {
        Error e = conn.Exec(fts_script_);
        if (e && !IsMissingFTSModule(e)) return Error::Wrap("recreate fts", e);
        if (!e) {
          if (Error r = conn.Exec("INSERT INTO messages_fts(messages_fts) VALUES('rebuild')")) {
            return Error::Wrap("rebuild fts index", r);
          }
        }
        return ClearBulkLoadRecord(conn);
      });
    }();
    // The writes copy the log again, starting with what the thread left.
    if (checkpointer_) {
      checkpointer_.reset();
      (void)conn.Exec("PRAGMA wal_autocheckpoint = 1000");
      (void)conn.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    return err;
  });
}

}  // namespace quorlant::db
