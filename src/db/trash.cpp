// Trash, restore, rename and permanent deletion. A permanent deletion also
// records the id on the exclusion list, so the next sync does not bring the
// session back from its file, and on the PostgreSQL deletion queue.
#include <functional>

#include "db/db.h"
#include "db/internal.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

// SQLite expression for the current UTC time with milliseconds; both columns set in one statement
// get the same value, which the tests compare.
constexpr const char* kNowSQL = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

// Runs work between BEGIN IMMEDIATE and COMMIT, rolling back when work
// fails. Failures to begin and to commit get their own contexts (a null
// commit context returns the commit's error unwrapped).
Error InTx(Conn& conn, const char* begin_ctx, const char* commit_ctx,
           const std::function<Error()>& work) {
  // BEGIN IMMEDIATE takes the write lock at the start, so the work does not fail halfway through
  // for want of it.
  if (Error err = conn.Exec("BEGIN IMMEDIATE")) return Error::Wrap(begin_ctx, err);
  if (Error err = work()) {
    // The rollback's own error is ignored; the work's error is returned unwrapped, without the
    // commit context.
    conn.Exec("ROLLBACK");
    return err;
  }
  if (Error err = conn.Exec("COMMIT")) {
    conn.Exec("ROLLBACK");  // a failed COMMIT can leave the transaction open
    return commit_ctx ? Error::Wrap(commit_ctx, err) : err;
  }
  return Error();
}

// Puts one deleted id on the exclusion list and the deletion queue.
Error ExcludeAndQueue(Conn& conn, const std::string& id) {
  // INSERT OR IGNORE lets a conflict with an entry already there pass instead of failing the whole
  // deletion.
  if (Error err = conn.Exec("INSERT OR IGNORE INTO excluded_sessions (id) VALUES (?)", {SqlValue(id)})) {
    return Wrapf(err, "excluding session %s", id.c_str());
  }
  if (Error err = conn.Exec("INSERT OR IGNORE INTO pg_deletion_queue (session_id) VALUES (?)",
                            {SqlValue(id)})) {
    return Wrapf(err, "queuing pg deletion %s", id.c_str());
  }
  return Error();
}

}  // namespace

// Only rows not yet trashed match, so trashing twice keeps the first deleted_at; an unknown id
// updates nothing and still succeeds.
Error DB::SoftDeleteSession(const std::string& id) {
  return withWriter("", [&](Conn& conn) {
    return conn.Exec(std::string("UPDATE sessions SET deleted_at = ") + kNowSQL +
                         ", local_modified_at = " + kNowSQL +
                         " WHERE id = ? AND deleted_at IS NULL",
                     {SqlValue(id)});
  });
}

// Returns the rows changed: 1 when a trashed session was restored, 0 when the id is unknown or not
// trashed.
Result<int64_t> DB::RestoreSession(const std::string& id) {
  return withWriter("", [&](Conn& conn) -> Result<int64_t> {
    Error err = conn.Exec(std::string("UPDATE sessions SET deleted_at = NULL, local_modified_at = ") +
                              kNowSQL + " WHERE id = ? AND deleted_at IS NOT NULL",
                          {SqlValue(id)});
    if (err) return err;
    return conn.Changes();
  });
}

Error DB::RenameSession(const std::string& id, const std::optional<std::string>& display_name) {
  // An absent name binds NULL, which clears the display name; trashed sessions are not matched, so
  // they are never renamed.
  SqlValue name = display_name ? SqlValue(*display_name) : SqlValue(nullptr);
  return withWriter("", [&](Conn& conn) {
    return conn.Exec(std::string("UPDATE sessions SET display_name = ?, local_modified_at = ") +
                         kNowSQL + " WHERE id = ? AND deleted_at IS NULL",
                     {name, SqlValue(id)});
  });
}

// Returns at most 500 trashed sessions, most recently trashed first.
Result<std::vector<Session>> DB::ListTrashedSessions(const util::Context& ctx) {
  const std::string sql = std::string("SELECT ") + SessionColumnList(SessionColumns::kList) +
                          " FROM sessions WHERE deleted_at IS NOT NULL "
                          "ORDER BY deleted_at DESC LIMIT 500";
  return withReader(ctx, "querying trashed sessions",
                    [&](Conn& conn) -> Result<std::vector<Session>> {
                      Result<Stmt> st = conn.Prepare(sql);
                      if (!st.ok()) return Error::Wrap("querying trashed sessions", st.error());
                      Result<std::vector<Session>> rows =
                          scanSessionRows(*st, SessionColumns::kList);
                      if (!rows.ok()) return Error::Wrap("querying trashed sessions", rows.error());
                      return rows;
                    });
}

Error DB::DeleteSession(const std::string& id) {
  return withWriter("begin delete tx", [&](Conn& conn) {
    // A null commit context makes a failed COMMIT return its error unwrapped.
    return InTx(conn, "begin delete tx", nullptr, [&]() -> Error {
      // The delete runs first so Changes() tells whether a row existed; the tests show its
      // messages, pins and stars go with it.
      if (Error err = conn.Exec("DELETE FROM sessions WHERE id = ?", {SqlValue(id)})) {
        return Wrapf(err, "deleting session %s", id.c_str());
      }
      // An id without a row is neither excluded nor queued.
      if (conn.Changes() == 0) return Error();
      return ExcludeAndQueue(conn, id);
    });
  });
}

Result<int64_t> DB::DeleteSessionIfTrashed(const std::string& id) {
  return withWriter("begin delete-if-trashed tx", [&](Conn& conn) -> Result<int64_t> {
    int64_t deleted = 0;
    Error err = InTx(conn, "begin delete-if-trashed tx", "commit delete-if-trashed", [&]() -> Error {
      if (Error e = conn.Exec("DELETE FROM sessions WHERE id = ? AND deleted_at IS NOT NULL",
                              {SqlValue(id)})) {
        return Wrapf(e, "deleting trashed session %s", id.c_str());
      }
      deleted = conn.Changes();
      // When nothing matched (unknown id or a session that is not in the trash), the result is 0
      // and nothing is excluded or queued.
      if (deleted == 0) return Error();  // the empty transaction commits nothing
      return ExcludeAndQueue(conn, id);
    });
    if (err) return err;
    return deleted;
  });
}

Result<int> DB::EmptyTrash() {
  return withWriter("begin empty-trash tx", [&](Conn& conn) -> Result<int> {
    int64_t deleted = 0;
    Error err = InTx(conn, "begin empty-trash tx", "commit empty-trash", [&]() -> Error {
      // The exclusion and queue inserts must run before the DELETE, because both select from the
      // trashed rows the DELETE removes.
      if (Error e = conn.Exec(
              "INSERT OR IGNORE INTO excluded_sessions (id) "
              "SELECT id FROM sessions WHERE deleted_at IS NOT NULL")) {
        return Error::Wrap("excluding trashed sessions", e);
      }
      if (Error e = conn.Exec(
              "INSERT OR IGNORE INTO pg_deletion_queue (session_id) "
              "SELECT id FROM sessions WHERE deleted_at IS NOT NULL")) {
        return Error::Wrap("queuing pg deletions", e);
      }
      if (Error e = conn.Exec("DELETE FROM sessions WHERE deleted_at IS NOT NULL")) {
        return Error::Wrap("emptying trash", e);
      }
      // Changes() counts only the last statement, so this is the number of sessions deleted.
      deleted = conn.Changes();
      return Error();
    });
    if (err) return err;
    return static_cast<int>(deleted);
  });
}

Result<int> DB::DeleteSessions(const std::vector<std::string>& ids) {
  // An empty list returns 0 without opening a transaction.
  if (ids.empty()) return 0;
  std::vector<SqlValue> values(ids.begin(), ids.end());
  return withWriter("beginning transaction", [&](Conn& conn) -> Result<int> {
    int64_t total = 0;
    Error err = InTx(conn, "beginning transaction", "committing transaction", [&]() -> Error {
      // All batches run inside one transaction, so a failure in a later batch rolls back the
      // deletions and exclusions of the earlier ones.
      for (const auto& batch : Batches(values)) {
        const std::string in = Placeholders(batch.size());
        // Only ids with a row are excluded and queued.
        if (Error e = conn.Exec(
                "INSERT OR IGNORE INTO excluded_sessions (id) SELECT id FROM sessions WHERE id IN " + in,
                batch)) {
          return Error::Wrap("excluding batch", e);
        }
        if (Error e = conn.Exec(
                "INSERT OR IGNORE INTO pg_deletion_queue (session_id) "
                "SELECT id FROM sessions WHERE id IN " + in,
                batch)) {
          return Error::Wrap("queuing pg deletions", e);
        }
        if (Error e = conn.Exec("DELETE FROM sessions WHERE id IN " + in, batch)) {
          return Error::Wrap("deleting batch", e);
        }
        // Each batch's deleted rows are added up, so the result counts only existing sessions.
        total += conn.Changes();
      }
      return Error();
    });
    if (err) return err;
    return static_cast<int>(total);
  });
}

}  // namespace quorlant::db
