// The SQL condition of a session-list filter, written for the dialect of the
// store that runs it, so both stores list exactly the same sessions.
//
// Pure functions and constants; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "store/session.h"

namespace quorlant::store {

// Where the SQL of the session filter differs between databases.
struct SqlDialect {
  // "?" for every value, or "$1", "$2", ... numbered in binding order.
  bool numbered_placeholders;
  // A session's start day, compared with a "YYYY-MM-DD" value.
  const char* start_day;
  // A session's activity time: end, else start, else creation time.
  const char* activity_time;
  // Written after the placeholder of a day and of a timestamp ("" where the
  // database compares the text as it is).
  const char* day_cast;
  const char* timestamp_cast;
  // The literals compared with the boolean is_automated column.
  const char* true_literal;
  const char* false_literal;
};

// Times are ISO-8601 text, where "" stands for none.
inline constexpr SqlDialect kSQLiteDialect = {
    .numbered_placeholders = false,
    .start_day = "date(COALESCE(NULLIF(started_at, ''), created_at))",
    .activity_time = "COALESCE(NULLIF(ended_at, ''), NULLIF(started_at, ''), created_at)",
    .day_cast = "",
    .timestamp_cast = "",
    .true_literal = "1",
    .false_literal = "0",
};

// Times are timestamptz columns, NULL for none, read in UTC.
inline constexpr SqlDialect kPostgresDialect = {
    .numbered_placeholders = true,
    .start_day = "DATE(COALESCE(started_at, created_at) AT TIME ZONE 'UTC')",
    .activity_time = "COALESCE(ended_at, started_at, created_at)",
    .day_cast = "::date",
    .timestamp_cast = "::timestamptz",
    .true_literal = "TRUE",
    .false_literal = "FALSE",
};

// A value bound to a placeholder.
using SqlArg = std::variant<std::string, int64_t>;

struct SqlCondition {
  std::string where;
  std::vector<SqlArg> args;  // in binding order
};

// The WHERE condition (without keyset or order) of the sessions that f
// lists, and the values of its placeholders. Listed sessions have messages
// and are not in the trash; subagents and forks are left out unless
// f.IncludeChildren, which also lists every child of a matching parent. A
// condition used twice binds its values twice with "?", once when numbered.
SqlCondition BuildSessionFilter(const SessionFilter& f, const SqlDialect& d);

}  // namespace quorlant::store
