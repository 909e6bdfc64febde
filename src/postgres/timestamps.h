// Timestamps between the archive's text and PostgreSQL, and the millisecond
// form ("2024-05-01T09:30:00.120Z") in which the push engine keeps its
// watermark: texts of that form sort in time order.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "postgres/sync_state.h"
#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

namespace quorlant::postgres {

// Reads archive text: RFC 3339 (Z or a numeric offset), or SQLite's
// "YYYY-MM-DD HH:MM:SS" read as UTC. False (and the zero time) for "" or
// anything else; never fails.
bool ParseSQLiteTimestamp(const std::string& text, util::Time* out);

// UTC with as many fraction digits as needed (none for a whole second).
std::string FormatISO8601(const util::Time& t);

// A select expression that reads a TIMESTAMPTZ expression as RFC 3339 text
// in UTC with microseconds, the same whatever the server's DateStyle; NULL
// stays NULL. `expr` is spliced in as given: pass column names, never input.
std::string PGTimestampSQL(std::string_view expr);
// The text of a PGTimestampSQL column in the full form of FormatISO8601;
// "" (NULL) or unreadable text gives "".
std::string ReadPGTimestamp(std::string_view text);

// RFC 3339 text in the millisecond form, extra digits cut off, not rounded.
// "" stays "". Other forms fail.
util::Result<std::string> NormalizeLocalSyncTimestamp(const std::string& text);

// The millisecond before an RFC 3339 text, in the millisecond form. "" stays "".
util::Result<std::string> PreviousLocalSyncTimestamp(const std::string& text);

// Rewrites a stored watermark in the millisecond form; writes nothing when
// it is empty or already in that form.
util::Error NormalizeLocalSyncStateTimestamps(SyncStateStore& store);

}  // namespace quorlant::postgres
