// Helpers shared by the files of package db (not part of its API).
#pragma once

#include <string>
#include <vector>

#include "db/db.h"
#include "db/sqlite.h"
#include "store/session_filter.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::db {

// "context: cause" with a printf-formatted context.
util::Error Wrapf(const util::Error& cause, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The first column of the first row `sql` gives with `arg` bound to its one
// parameter, `none` when it gives no row; a failure is wrapped in `context`.
// For fixed lookups (the statement is cached with the connection).
util::Result<int64_t> QueryIntArg(Conn& conn, std::string_view sql, const std::string& arg,
                                  int64_t none, const char* context);

// The three fixed column lists of sessions.
enum class SessionColumns {
  kList,   // 19 columns; file fields and local_modified_at stay absent
  kFull,   // 24 columns: list + file_path, file_size, file_mtime, file_hash, local_modified_at
  kPrune,  // 21 columns: list + file_path, file_size
};
const char* SessionColumnList(SessionColumns cols);

// Activity time of a session: end, else start, else creation time.
inline constexpr const char* kActivityTimeSQL = store::kSQLiteDialect.activity_time;

// Reads the current row (selected with SessionColumnList(cols)).
void scanSessionRow(const Stmt& st, Session* s, SessionColumns cols);
// Reads every remaining row; a failed step ends the list with its error.
util::Result<std::vector<Session>> scanSessionRows(Stmt& st, SessionColumns cols);

// Drops the full-text triggers and table (DB::DropFTS on a held connection).
util::Error DropFTSObjects(Conn& conn);
// The failure of the full-text script on an SQLite build without FTS5.
bool IsMissingFTSModule(const util::Error& err);

// The record of a bulk load in progress (bulk_load.cpp): set while one runs
// or was left unfinished.
util::Result<bool> BulkLoadRecorded(Conn& conn);
util::Error ClearBulkLoadRecord(Conn& conn);

// An error's text for the "writes nothing, keeps going" log lines.
inline const char* ErrText(const util::Error& e) { return e.message().c_str(); }

}  // namespace quorlant::db
