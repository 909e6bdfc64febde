// The skipped-file cache and the archive statistics.
#include "db/db.h"
#include "db/internal.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

// Sessions that count: with messages, top-level or continuation, not trashed.
constexpr const char* kVisibleSessions =
    "message_count > 0 AND relationship_type NOT IN ('subagent', 'fork') AND deleted_at IS NULL";

}  // namespace

// Reads with a background context, so the load cannot be cancelled or time out; an empty table
// yields an empty map, and a path seen twice keeps the mtime of the later row.
Result<std::map<std::string, int64_t>> DB::LoadSkippedFiles() {
  return withReader(util::Context::Background(), "loading skipped files",
                    [&](Conn& conn) -> Result<std::map<std::string, int64_t>> {
                      Result<Stmt> st = conn.Prepare("SELECT file_path, file_mtime FROM skipped_files");
                      if (!st.ok()) return Error::Wrap("loading skipped files", st.error());
                      std::map<std::string, int64_t> out;
                      for (;;) {
                        Result<bool> row = st->Step();
                        if (!row.ok()) return row.error();
                        // Step reports false once the rows run out, which ends the loop with
                        // everything read so far.
                        if (!*row) return out;
                        out[st->Text(0)] = st->Int(1);
                      }
                    });
}

// The delete and every insert run inside one InTransaction call, so an empty cache just clears the
// table.
Error DB::ReplaceSkippedFiles(const std::map<std::string, int64_t>& cache) {
  return withWriter("begin", [&](Conn& conn) {
    return InTransaction(conn, "begin", [&]() -> Error {
      if (Error err = conn.Exec("DELETE FROM skipped_files")) {
        return Error::Wrap("clearing skipped files", err);
      }
      Result<Stmt> st = conn.Prepare("INSERT INTO skipped_files (file_path, file_mtime) VALUES (?, ?)");
      if (!st.ok()) return Error::Wrap("prepare", st.error());
      for (const auto& [path, mtime] : cache) {
        // Both parameters are rebound for each entry, so no value from the previous path carries
        // over into the next insert.
        st->BindText(1, path).BindInt(2, mtime);
        if (Error err = st->Exec()) return Wrapf(err, "inserting skipped file %s", path.c_str());
      }
      return Error();
    });
  });
}

Error DB::DeleteSkippedFile(const std::string& path) {
  return withWriter("", [&](Conn& conn) {
    // A path with no stored row deletes nothing; SQLite treats that as success, not an error.
    return conn.Exec("DELETE FROM skipped_files WHERE file_path = ?", {SqlValue(path)});
  });
}

Result<Stats> DB::GetStats(const util::Context& ctx, bool exclude_one_shot,
                           bool exclude_automated) {
  std::string where = kVisibleSessions;
  std::string extra = OneShotAutomatedFilter(exclude_one_shot, exclude_automated, "1", "0");
  // When the one-shot/automated filter adds nothing, the visible-session condition stands alone;
  // otherwise both must hold.
  if (!extra.empty()) where += " AND " + extra;
  // NULLIF turns an empty started_at into NULL so COALESCE falls back to created_at, and COALESCE
  // on SUM gives 0 instead of NULL when no session matches.
  std::string sql =
      "SELECT COUNT(*), COALESCE(SUM(message_count), 0), COUNT(DISTINCT project), "
      "COUNT(DISTINCT machine), MIN(COALESCE(NULLIF(started_at, ''), created_at)) "
      "FROM sessions WHERE " + where;
  return withReader(ctx, "fetching stats", [&](Conn& conn) -> Result<Stats> {
    Result<Stmt> st = conn.Prepare(sql);
    if (!st.ok()) return Error::Wrap("fetching stats", st.error());
    // An aggregate query without GROUP BY always returns exactly one row, so the row flag is not
    // checked.
    Result<bool> row = st->Step();
    if (!row.ok()) return Error::Wrap("fetching stats", row.error());
    Stats s;
    s.SessionCount = static_cast<int>(st->Int(0));
    s.MessageCount = st->Int(1);
    s.ProjectCount = static_cast<int>(st->Int(2));
    s.MachineCount = static_cast<int>(st->Int(3));
    // MIN is NULL when no session matches, so the earliest session comes back empty.
    s.EarliestSession = st->OptText(4);
    return s;
  });
}

Result<int> DB::FileBackedSessionCount(const util::Context& ctx) {
  // Sessions of the 'opencode' agent are left out; the rest must also pass the visible-session
  // condition.
  std::string sql =
      std::string("SELECT COUNT(*) FROM sessions WHERE agent != 'opencode' AND ") + kVisibleSessions;
  return withReader(ctx, "counting file-backed sessions", [&](Conn& conn) -> Result<int> {
    Result<Stmt> st = conn.Prepare(sql);
    if (!st.ok()) return Error::Wrap("counting file-backed sessions", st.error());
    Result<bool> row = st->Step();
    if (!row.ok()) return Error::Wrap("counting file-backed sessions", row.error());
    return static_cast<int>(st->Int(0));
  });
}

}  // namespace quorlant::db
