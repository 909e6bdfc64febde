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

// An error's text for the "writes nothing, keeps going" log lines.
inline const char* ErrText(const util::Error& e) { return e.message().c_str(); }

}  // namespace quorlant::db
