// How the read-only store reads its rows: values arrive as text (libpq's
// text format), timestamps through PGTimestampSQL. Package-private helpers
// shared by the store_*.cpp files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postgres/pool.h"
#include "store/session.h"
#include "store/session_filter.h"
#include "util/result.h"

namespace quorlant::postgres {

// The values of a store::SqlCondition as statement parameters.
Args ToArgs(const std::vector<store::SqlArg>& values);

// A decimal integer column; false for NULL or text that is not one.
bool RowInt(const Rows& rows, int row, int col, int64_t* out);
// A boolean column ("t" is true).
bool RowBool(const Rows& rows, int row, int col);
// A nullable text column.
std::optional<std::string> RowText(const Rows& rows, int row, int col);
// A column selected with PGTimestampSQL, in FormatISO8601's form; nullopt
// for NULL.
std::optional<std::string> RowTime(const Rows& rows, int row, int col);

// The select list every session read uses, in the order ScanSessions reads.
const std::string& SessionColumnsSQL();

// Every row of a query of SessionColumnsSQL(). The first row that cannot be
// read fails the whole read with "scanning session: ...". File fields stay
// null: the mirror keeps no source-file data.
util::Result<std::vector<store::Session>> ScanSessions(const Rows& rows);

}  // namespace quorlant::postgres
