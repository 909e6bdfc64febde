// Carry-over from the old archive into a freshly rebuilt one: what the
// transcripts cannot reproduce (sessions deleted for good, insights,
// sessions whose source files are gone, and the user's own marks).
//
// Each operation runs on the fresh archive's write connection under its
// write lock, with the old file attached to that one connection as old_db;
// the old file is only read.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "db/db.h"
#include "db/internal.h"
#include "util/log.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

using Clock = std::chrono::steady_clock;

// Runs work(conn) with the old file attached as old_db; detaches on the way
// out (work has ended its transaction and dropped its temporary table).
template <typename R, typename F>
R withOldDB(Pool& writer, const std::string& oldPath, F&& work) {
  Result<Pool::Lease> lease = writer.Acquire();
  if (!lease.ok()) return Error::Wrap("acquiring connection", lease.error());
  Conn& conn = **lease;
  // ATTACH would create a missing file; the old archive must exist.
  struct stat st;
  if (::stat(oldPath.c_str(), &st) != 0) {
    return Error::Wrap("attaching source db", Error::New(oldPath + ": " + std::strerror(errno)));
  }
  if (Error err = conn.Exec("ATTACH DATABASE ? AS old_db", {SqlValue(oldPath)})) {
    return Error::Wrap("attaching source db", err);
  }
  R r = work(conn);
  (void)conn.Exec("DETACH DATABASE old_db");
  return r;
}

// True only when the query reads the value 1.
bool oldDBHasTable(Conn& conn, const std::string& table) {
  Result<Stmt> st = conn.Prepare(
      "SELECT 1 FROM old_db.sqlite_master WHERE type='table' AND name=?");
  if (!st.ok()) return false;
  st->BindText(1, table);
  Result<bool> row = st->Step();
  return row.ok() && *row && st->Int(0) == 1;
}

// The columns of schema.table in declaration order; empty on any failure.
// Only the fixed table names of this file are passed.
std::vector<std::string> tableColumns(Conn& conn, const char* schema, const char* table) {
  std::vector<std::string> cols;
  Result<Stmt> st =
      conn.Prepare(std::string("PRAGMA ") + schema + ".table_info(" + table + ")");
  if (!st.ok()) return {};
  for (;;) {
    Result<bool> row = st->Step();
    if (!row.ok()) return {};
    if (!*row) break;
    cols.push_back(st->Text(1));
  }
  return cols;
}

bool oldDBHasColumn(Conn& conn, const char* table, const std::string& column) {
  std::vector<std::string> cols = tableColumns(conn, "old_db", table);
  return std::find(cols.begin(), cols.end(), column) != cols.end();
}

// The columns of the fresh table that the old table has too, in the fresh
// table's order, less `skip`. Everything the old file knows of a row is
// carried over, whichever version of the schema wrote it.
std::vector<std::string> sharedColumns(Conn& conn, const char* table,
                                       const std::set<std::string>& skip) {
  std::vector<std::string> oldCols = tableColumns(conn, "old_db", table);
  std::set<std::string> old(oldCols.begin(), oldCols.end());
  std::vector<std::string> out;
  for (const std::string& c : tableColumns(conn, "main", table)) {
    if (old.count(c) && !skip.count(c)) out.push_back(c);
  }
  return out;
}

std::string joinCols(const std::vector<std::string>& cols, const std::string& prefix = "") {
  std::string out;
  for (const std::string& c : cols) {
    if (!out.empty()) out += ", ";
    out += prefix + c;
  }
  return out;
}

// The session columns of the orphan copy. is_automated is not among them:
// it is recomputed from the copied row by this build's rules.
std::vector<std::string> orphanSessionCols(Conn& conn) {
  return sharedColumns(conn, "sessions", {"is_automated"});
}

// A duration rounded to the millisecond: "137ms", "1.204s".
std::string elapsedText(Clock::duration d) {
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     d + std::chrono::microseconds(500))
                     .count();
  char buf[32];
  if (ms < 1000) {
    std::snprintf(buf, sizeof buf, "%lldms", ms);
  } else {
    std::snprintf(buf, sizeof buf, "%lld.%03llds", ms / 1000, ms % 1000);
  }
  return buf;
}

constexpr const char* kOrphanIDs = "(SELECT id FROM temp._orphaned_ids)";

// Sets is_automated on the copied orphans that this build counts as
// automated (the table default 0 stands for the rest).
Error recomputeAutomated(Conn& conn) {
  std::vector<SqlValue> automated;
  {
    Result<Stmt> st = conn.Prepare(
        std::string("SELECT id, first_message, user_message_count FROM main.sessions "
                    "WHERE first_message IS NOT NULL AND id IN ") + kOrphanIDs);
    if (!st.ok()) return st.error();
    for (;;) {
      Result<bool> row = st->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      if (st->Int(2) <= 1 && IsAutomatedSession(st->Text(1))) automated.emplace_back(st->Text(0));
    }
  }
  for (const std::vector<SqlValue>& batch : Batches(automated)) {
    if (Error err = conn.Exec(
            "UPDATE main.sessions SET is_automated = 1 WHERE id IN " + Placeholders(batch.size()),
            batch)) {
      return err;
    }
  }
  return Error();
}

Error copyOrphanRows(Conn& conn) {
  std::vector<std::string> sessionCols = orphanSessionCols(conn);
  if (Error err = conn.Exec("INSERT OR IGNORE INTO main.sessions (" + joinCols(sessionCols) +
                            ") SELECT " + joinCols(sessionCols) +
                            " FROM old_db.sessions WHERE id IN " + kOrphanIDs)) {
    return Error::Wrap("copying orphaned sessions", err);
  }
  if (Error err = recomputeAutomated(conn)) {
    return Error::Wrap("recomputing is_automated of orphaned sessions", err);
  }

  // Messages get new row ids.
  std::vector<std::string> msgCols = sharedColumns(conn, "messages", {"id"});
  if (Error err = conn.Exec("INSERT INTO main.messages (" + joinCols(msgCols) + ") SELECT " +
                            joinCols(msgCols) + " FROM old_db.messages WHERE session_id IN " +
                            kOrphanIDs)) {
    return Error::Wrap("copying orphaned messages", err);
  }

  // A tool call follows its message to the message's new id, found by
  // session and ordinal.
  std::vector<std::string> callCols = sharedColumns(conn, "tool_calls", {"id", "message_id"});
  if (Error err = conn.Exec(
          "INSERT INTO main.tool_calls (message_id, " + joinCols(callCols) + ") SELECT nm.id, " +
          joinCols(callCols, "tc.") +
          " FROM old_db.tool_calls tc"
          " JOIN old_db.messages om ON om.id = tc.message_id"
          " JOIN main.messages nm ON nm.session_id = om.session_id AND nm.ordinal = om.ordinal"
          " WHERE tc.session_id IN " + kOrphanIDs)) {
    return Error::Wrap("copying orphaned tool_calls", err);
  }

  // Result events name their message by session and ordinal: no id changes.
  if (oldDBHasTable(conn, "tool_result_events")) {
    std::vector<std::string> evCols = sharedColumns(conn, "tool_result_events", {"id"});
    if (Error err = conn.Exec("INSERT INTO main.tool_result_events (" + joinCols(evCols) +
                              ") SELECT " + joinCols(evCols) +
                              " FROM old_db.tool_result_events WHERE session_id IN " +
                              kOrphanIDs)) {
      return Error::Wrap("copying orphaned tool_result_events", err);
    }
  }
  return Error();
}

}  // namespace

Error DB::CopyExcludedSessionsFrom(const std::string& old_path) {
  std::lock_guard<std::mutex> lock(mu_);
  return withOldDB<Error>(*getWriter(), old_path, [&](Conn& conn) -> Error {
    Result<Stmt> st = conn.Prepare(
        "SELECT 1 FROM old_db.sqlite_master WHERE type='table' AND name='excluded_sessions'");
    if (!st.ok()) return Error::Wrap("probing excluded_sessions table", st.error());
    Result<bool> row = st->Step();
    if (!row.ok()) return Error::Wrap("probing excluded_sessions table", row.error());
    if (!*row || st->Int(0) != 1) return Error();
    st = Stmt();  // finalized before the next statement and the detach
    if (Error err = conn.Exec(
            "INSERT OR IGNORE INTO main.excluded_sessions (id, created_at) "
            "SELECT id, created_at FROM old_db.excluded_sessions")) {
      return Error::Wrap("copying excluded sessions", err);
    }
    return Error();
  });
}

Error DB::CopyInsightsFrom(const std::string& old_path) {
  std::lock_guard<std::mutex> lock(mu_);
  return withOldDB<Error>(*getWriter(), old_path, [&](Conn& conn) -> Error {
    if (Error err = conn.Exec(
            "INSERT OR IGNORE INTO main.insights "
            "(type, date_from, date_to, project, agent, model, prompt, content, created_at) "
            "SELECT type, date_from, date_to, project, agent, model, prompt, content, created_at "
            "FROM old_db.insights ORDER BY id")) {
      return Error::Wrap("copying insights", err);
    }
    return Error();
  });
}

Result<int> DB::CopyOrphanedDataFrom(const std::string& old_path) {
  std::lock_guard<std::mutex> lock(mu_);
  return withOldDB<Result<int>>(*getWriter(), old_path, [&](Conn& conn) -> Result<int> {
    Result<int> out = [&]() -> Result<int> {
      if (Error err = conn.Exec(
              "CREATE TEMP TABLE _orphaned_ids (id TEXT PRIMARY KEY);"
              "INSERT INTO temp._orphaned_ids SELECT id FROM old_db.sessions "
              "WHERE id NOT IN (SELECT id FROM main.sessions) "
              "AND id NOT IN (SELECT id FROM main.excluded_sessions)")) {
        return Error::Wrap("identifying orphaned sessions", err);
      }
      int64_t count = 0;
      {
        Result<Stmt> st = conn.Prepare("SELECT count(*) FROM temp._orphaned_ids");
        if (!st.ok()) return Error::Wrap("counting orphaned sessions", st.error());
        Result<bool> row = st->Step();
        if (!row.ok()) return Error::Wrap("counting orphaned sessions", row.error());
        count = st->Int(0);
      }
      if (count == 0) return 0;

      Clock::time_point start = Clock::now();
      // All or nothing: a failure rolls every copied row back.
      if (Error err = conn.Exec("BEGIN IMMEDIATE")) return Error::Wrap("begin orphan tx", err);
      if (Error err = copyOrphanRows(conn)) {
        (void)conn.Exec("ROLLBACK");
        return err;
      }
      if (Error err = conn.Exec("COMMIT")) {
        (void)conn.Exec("ROLLBACK");
        return Error::Wrap("committing orphaned data", err);
      }
      util::Logf("resync: copied %lld orphaned sessions in %s", static_cast<long long>(count),
                 elapsedText(Clock::now() - start).c_str());
      return static_cast<int>(count);
    }();
    (void)conn.Exec("DROP TABLE IF EXISTS temp._orphaned_ids");
    return out;
  });
}

Error DB::CopySessionMetadataFrom(const std::string& old_path) {
  std::lock_guard<std::mutex> lock(mu_);
  return withOldDB<Error>(*getWriter(), old_path, [&](Conn& conn) -> Error {
    return InTransaction(conn, "begin metadata tx", [&]() -> Error {
      const bool hasName = oldDBHasColumn(conn, "sessions", "display_name");
      const bool hasTrash = oldDBHasColumn(conn, "sessions", "deleted_at");
      // A name the user gave is kept; an old row without one never clears a
      // name of the fresh row. Trash marks follow the old row either way.
      const char* kName = "display_name = COALESCE(old_s.display_name, main.sessions.display_name)";
      const char* kTrash = "deleted_at = old_s.deleted_at";
      std::string set;
      const char* context = nullptr;
      if (hasName && hasTrash) {
        set = std::string(kName) + ", " + kTrash;
        context = "copying session metadata";
      } else if (hasName) {
        set = kName;
        context = "copying display_name";
      } else if (hasTrash) {
        set = kTrash;
        context = "copying deleted_at";
      }
      if (context != nullptr) {
        if (Error err = conn.Exec("UPDATE main.sessions SET " + set +
                                  " FROM old_db.sessions old_s"
                                  " WHERE main.sessions.id = old_s.id")) {
          return Error::Wrap(context, err);
        }
      }
      if (oldDBHasTable(conn, "starred_sessions")) {
        if (Error err = conn.Exec(
                "INSERT OR IGNORE INTO main.starred_sessions (session_id, created_at) "
                "SELECT session_id, created_at FROM old_db.starred_sessions "
                "WHERE session_id IN (SELECT id FROM main.sessions)")) {
          return Error::Wrap("copying starred sessions", err);
        }
      }
      if (oldDBHasTable(conn, "pinned_messages")) {
        // A pin follows its message by session and ordinal; a pin whose
        // message the fresh parse no longer has is dropped.
        if (Error err = conn.Exec(
                "INSERT OR IGNORE INTO main.pinned_messages "
                "(session_id, message_id, ordinal, note, created_at) "
                "SELECT p.session_id, nm.id, p.ordinal, p.note, p.created_at "
                "FROM old_db.pinned_messages p"
                " JOIN old_db.messages om ON om.id = p.message_id"
                " JOIN main.messages nm ON nm.session_id = om.session_id"
                " AND nm.ordinal = om.ordinal")) {
          return Error::Wrap("copying pinned messages", err);
        }
      }
      return Error();
    });
  });
}

}  // namespace quorlant::db
