/*
 * Unit tests for the analytics scope helpers: the widened UTC bounds of a day range, the SQL WHERE
 * fragment and its bound arguments, bucketing of days into weeks and months, local dates and
 * weekday/hour filters, rounding, and percentile indexing. Each test is a table of cases run in
 * one loop, and the failing case's input is streamed into the failure message so a broken row can
 * be found.
 */
#include "db/analytics_scope.h"

#include <gtest/gtest.h>

// Filters are built with designated initializers naming only the fields
// that matter; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorlant::db::analytics {
namespace {

// The bounds move 14 hours outward: "2025-03-01" gives midnight minus 14 h, 2025-02-28T10:00:00Z,
// and "2025-03-31" gives 23:59:59 plus 14 h, 2025-04-01T13:59:59Z. That covers a UTC+14 zone such
// as Kiritimati on one side and the same span on the other. An empty From is not rejected: the
// time suffix is appended to nothing, giving "T00:00:00Z".
TEST(AnalyticsScope, UTCRangeWidensByFourteenHours) {
  struct Case {
    const char *from, *to, *lo, *hi;
  } cases[] = {
      {"2025-03-01", "2025-03-31", "2025-02-28T10:00:00Z", "2025-04-01T13:59:59Z"},
      {"2024-12-31", "2024-12-31", "2024-12-30T10:00:00Z", "2025-01-01T13:59:59Z"},
      // A day that does not parse leaves both bounds unwidened.
      {"2025-02-30", "2025-03-31", "2025-02-30T00:00:00Z", "2025-03-31T23:59:59Z"},
      {"", "2025-03-31", "T00:00:00Z", "2025-03-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    AnalyticsFilter f;
    f.From = c.from;
    f.To = c.to;
    // UTCRange returns the two bounds as a pair, so both are checked against the same case.
    auto [lo, hi] = UTCRange(f);
    EXPECT_EQ(lo, c.lo) << c.from;
    EXPECT_EQ(hi, c.hi) << c.to;
  }
}

// BuildWhere always emits the fixed exclusions and the two bounds on the given column. Each set
// filter then adds one clause in a fixed order: machine, project, agent, minimum user messages,
// active since. Arguments follow that same order, so the two range values always come first.
TEST(AnalyticsScope, BuildWhereTable) {
  const std::string base =
      "message_count > 0 AND relationship_type NOT IN ('subagent', 'fork') AND deleted_at IS NULL"
      " AND X >= ? AND X <= ?";
  // These are the bounds UTCRange yields for From = To = "2025-03-01", which the loop below sets
  // on every case.
  const std::vector<SqlValue> range = {std::string("2025-02-28T10:00:00Z"),
                                       std::string("2025-03-02T13:59:59Z")};
  // The extra arguments go after the range, matching the placeholders that the filters append
  // after the two bounds.
  auto with = [&](std::vector<SqlValue> extra) {
    std::vector<SqlValue> v = range;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  struct Case {
    const char* name;
    AnalyticsFilter f;
    std::string sql;
    std::vector<SqlValue> args;
  } cases[] = {
      {"range only", {}, base, range},
      {"machine and project",
       {.Machine = "m1", .Project = "p1"},
       base + " AND machine = ? AND project = ?",
       with({std::string("m1"), std::string("p1")})},
      {"one agent", {.Agent = "claude"}, base + " AND agent = ?", with({std::string("claude")})},
      {"two agents",
       {.Agent = "claude,codex"},
       base + " AND agent IN (?,?)",
       with({std::string("claude"), std::string("codex")})},
      // Keys are not trimmed and empty keys are kept.
      {"blank after comma",
       {.Agent = "claude, codex,"},
       base + " AND agent IN (?,?,?)",
       with({std::string("claude"), std::string(" codex"), std::string("")})},
      {"min user messages",
       {.MinUserMessages = 3},
       base + " AND user_message_count >= ?",
       with({int64_t{3}})},
      {"active since",
       {.ActiveSince = "2025-03-01T05:00:00+02:00"},
       base + " AND COALESCE(NULLIF(ended_at, ''), NULLIF(started_at, ''), created_at) >= ?",
       with({std::string("2025-03-01T05:00:00+02:00")})},
  };
  // The loop takes each case by reference so it can overwrite its range; that keeps every case on
  // the same base SQL and the same range arguments.
  for (Case& c : cases) {
    c.f.From = "2025-03-01";
    c.f.To = "2025-03-01";
    Where w = BuildWhere(c.f, "X");
    EXPECT_EQ(w.sql, c.sql) << c.name;
    EXPECT_EQ(w.args, c.args) << c.name;
  }
  // The one-shot and automated fragment comes from the shared rule.
  AnalyticsFilter hide{
      .From = "2025-03-01", .To = "2025-03-01", .ExcludeOneShot = true, .ExcludeAutomated = true};
  // Only the column names are checked, so the exact wording of the shared rule may change. The
  // arguments still equal the range alone, which shows the rule binds no values of its own.
  Where w = BuildWhere(hide, "X");
  EXPECT_NE(w.sql.find("user_message_count"), std::string::npos) << w.sql;
  EXPECT_NE(w.sql.find("is_automated"), std::string::npos) << w.sql;
  EXPECT_EQ(w.args, range);
}

// BucketDate maps a week to the Monday on or before the day, and a month to its first day, for
// example 2025-03-09 (a Sunday) minus six days is 2025-03-03. "day" or an empty granularity leaves
// the day as it is, and so does text that is not a valid zero-padded date, such as "2025-3-9" or
// "2025-02-30".
TEST(AnalyticsScope, BucketDateTable) {
  struct Case {
    const char *day, *granularity, *want;
  } cases[] = {
      {"2025-03-09", "week", "2025-03-03"},  // Sunday goes back six days
      {"2025-03-10", "week", "2025-03-10"},  // Monday stays
      {"2025-03-01", "week", "2025-02-24"},  // across a month
      {"2025-01-01", "week", "2024-12-30"},  // across a year
      {"2025-03-09", "month", "2025-03-01"}, {"2025-03-10", "month", "2025-03-01"},
      {"2025-03-09", "day", "2025-03-09"},   {"2025-03-09", "", "2025-03-09"},
      {"2025-3-9", "week", "2025-3-9"},  // not a day: unchanged
      {"2025-02-30", "month", "2025-02-30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BucketDate(c.day, c.granularity), c.want) << c.day << " " << c.granularity;
  }
}

// LocalDate converts an instant into the zone's calendar date. At +14, 09:59:59Z is 23:59:59 on
// the same day, and 10:00:00Z is midnight of the next. An offset written in the text counts too:
// 23:30-02:00 is 01:30Z on 2025-03-02.
TEST(AnalyticsScope, LocalDateAndTime) {
  // Pacific/Kiritimati is at UTC+14, the largest offset, which is why it is the edge the 14-hour
  // widening must cover.
  const timeutil::Zone plus14 = timeutil::Zone::LoadOrUTC("Pacific/Kiritimati");
  struct Case {
    const char* text;
    const timeutil::Zone zone;
    const char* date;
  } cases[] = {
      {"2025-03-01T09:59:59Z", plus14, "2025-03-01"},
      {"2025-03-01T10:00:00Z", plus14, "2025-03-02"},
      {"2025-03-01T10:00:00.123456789Z", timeutil::Zone(), "2025-03-01"},
      {"2025-03-01T23:30:00-02:00", timeutil::Zone(), "2025-03-02"},
      // Not a timestamp: its first ten characters, or nothing.
      {"2025-03-01 10:00:00", plus14, "2025-03-01"},
      {"yesterday", plus14, ""},
      {"", plus14, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalDate(c.text, c.zone), c.date) << c.text;

  // A space-separated text gives no local time, even though LocalDate above still reduced it to a
  // date. 2025-03-02T10:30Z at +14 is 00:30 on Monday 2025-03-03.
  EXPECT_FALSE(LocalTimeOf("2025-03-01 10:00:00", plus14).has_value());
  std::optional<timeutil::LocalTime> lt = LocalTimeOf("2025-03-02T10:30:00Z", plus14);
  ASSERT_TRUE(lt.has_value());
  EXPECT_EQ(lt->WeekdayFromMonday(), 0);  // Monday 00:30 local
  EXPECT_EQ(lt->hour, 0);

  // A default filter has no weekday and no hour, and it matches any time. Once both are set, both
  // must match: Monday with hour 1 fails, Monday with hour 0 passes, and Sunday (6) fails.
  AnalyticsFilter f;
  EXPECT_FALSE(HasTimeFilter(f));
  EXPECT_TRUE(MatchesTimeFilter(f, *lt));
  f.DayOfWeek = 0;  // 0 is Monday, not "no filter"
  EXPECT_TRUE(HasTimeFilter(f));
  EXPECT_TRUE(MatchesTimeFilter(f, *lt));
  f.Hour = 1;
  EXPECT_FALSE(MatchesTimeFilter(f, *lt));
  f.Hour = 0;
  EXPECT_TRUE(MatchesTimeFilter(f, *lt));
  f.DayOfWeek = 6;
  EXPECT_FALSE(MatchesTimeFilter(f, *lt));
}

// Halves round away from zero on both signs: 2.5 goes to 3 and -2.5 goes to -3. 0.0005 and 90/60
// check values near a rounding edge. EXPECT_DOUBLE_EQ allows a few ULPs, so 0.3 and 0.667 need not
// be exact.
TEST(AnalyticsScope, RoundsHalfAwayFromZero) {
  struct Case {
    double in;
    int decimals;
    double want;
  } cases[] = {
      {2.5, 0, 3},        {-2.5, 0, -3},       {0.25, 1, 0.3},      {-0.25, 1, -0.3},
      {0.24, 1, 0.2},     {1.0 / 3, 1, 0.3},   {2.0 / 3, 3, 0.667}, {6.5, 1, 6.5},
      {0.0005, 3, 0.001}, {90.0 / 60, 1, 1.5},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(Round(c.in, c.decimals), c.want) << c.in;
}

// Percentile takes an already sorted list and returns the element at index trunc(p × n), capped at
// the last element; an empty list gives 0. Nothing is interpolated: for {2, 3, 10, 11} at 0.9 the
// index is trunc(3.6) = 3, giving 11, and for two values at 0.5 the index is 1, giving the upper
// one.
TEST(AnalyticsScope, PercentilesOnSmallLists) {
  struct Case {
    std::vector<double> sorted;
    double p, want;
  } cases[] = {
      {{}, 0.5, 0},
      {{7}, 0.5, 7},
      {{7}, 0.9, 7},
      {{10, 20}, 0.5, 20},                         // index 1
      {{10, 20, 30, 40}, 0.5, 30},                 // index 2
      {{10, 20, 30, 40}, 0.9, 40},                 // index 3
      {{2, 3, 10, 11}, 0.9, 11},                   // trunc(3.6) = 3
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.9, 10},  // index 9
      {{1, 2, 3}, 1.0, 3},                         // index 3 runs past the end: the last
  };
  for (const Case& c : cases) EXPECT_EQ(Percentile(c.sorted, c.p), c.want);
}

}  // namespace
}  // namespace quorlant::db::analytics
