// What every analytics query of the archive shares: which sessions are in
// scope (the filter as one SQL condition), the calendar of the filter's time
// zone, the weekday and hour filter, the week and month buckets, and session
// ids read in batches. Internal to package db.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "store/analytics.h"
#include "timeutil/zone.h"
#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

namespace quorlant::db::analytics {

using store::ActivityEntry;
using store::AgentSummary;
using store::AnalyticsFilter;
using store::DistributionBucket;
using store::HeatmapEntry;
using store::HeatmapLevels;
using store::HourOfWeekCell;
using store::Percentiles;
using store::ProjectAnalytics;
using store::ToolAgentBreakdown;
using store::ToolCategoryCount;
using store::ToolTrendEntry;
using store::TopSession;
using store::VelocityBreakdown;
using store::VelocityOverview;

// The moment a session started, for queries over sessions alone and for
// queries that join sessions as s with messages as m.
inline constexpr const char* kSessionStart = "COALESCE(NULLIF(started_at, ''), created_at)";
inline constexpr const char* kSessionStartS = "COALESCE(NULLIF(s.started_at, ''), s.created_at)";

// The zone named by f.Timezone; UTC when it is empty or names no zone.
timeutil::Zone Location(const AnalyticsFilter& f);

// Bounds of the session start as UTC text: From's midnight and To's last
// second, widened by 14 hours each way so that every zone's days fit; the
// exact cut by local day follows per row. Unwidened when a day does not parse.
std::pair<std::string, std::string> UTCRange(const AnalyticsFilter& f);

struct Where {
  std::string sql;  // no leading WHERE
  std::vector<SqlValue> args;
};
// The condition that puts a session in scope, with start_expr naming its
// start. Column names are unqualified (they name columns of sessions only).
Where BuildWhere(const AnalyticsFilter& f, std::string_view start_expr);

bool HasTimeFilter(const AnalyticsFilter& f);
// Whether a local time falls on the filter's weekday and in its hour.
bool MatchesTimeFilter(const AnalyticsFilter& f, const timeutil::LocalTime& t);

// An archive timestamp: RFC 3339 with an optional fraction. nullopt when it
// does not parse.
std::optional<util::Time> ParseTimestamp(std::string_view text);
// The timestamp as the zone's wall clock shows it; nullopt when it does not parse.
std::optional<timeutil::LocalTime> LocalTimeOf(std::string_view text, const timeutil::Zone& zone);
// The same for a run of timestamps.
std::optional<timeutil::LocalTime> LocalTimeOf(std::string_view text, timeutil::ZoneClock& clock);
// The zone's calendar day of the timestamp; when it does not parse, its
// first ten characters ("" when shorter).
std::string LocalDate(std::string_view text, const timeutil::Zone& zone);

// The first day of the day's bucket: the Monday on or before it for
// "week", the first of its month for "month", else the day itself. A text
// that is not a YYYY-MM-DD day comes back unchanged.
std::string BucketDate(const std::string& day, std::string_view granularity);

// A YYYY-MM-DD day as its UTC midnight; nullopt when it is not one.
std::optional<util::Time> ParseDay(std::string_view day);
// YYYY-MM-DD of an instant in UTC.
std::string FormatDay(const util::Time& t);

// The ids of the sessions in scope with at least one timestamped message on
// the filter's weekday and in its hour (in the filter's zone). The date range
// applies to the session start, not to the messages.
util::Result<std::unordered_set<std::string>> FilteredSessionIDs(Conn& conn,
                                                                 const AnalyticsFilter& f);

// Runs sql with args and hands every row to row(st). A statement that cannot
// start fails with query_context, a row that cannot be read with
// iterate_context (either wrapping the cause).
template <typename RowFn>
util::Error QueryRows(Conn& conn, const std::string& sql, const std::vector<SqlValue>& args,
                      const char* query_context, const char* iterate_context, RowFn&& row);

// Runs `before (?,...,?) after` once per batch of at most 500 ids, in order,
// handing every row to row(st). A batch that cannot start fails with
// query_context wrapping the cause; an error that ends a batch's rows is
// returned as it is.
template <typename RowFn>
util::Error QueryIDBatches(Conn& conn, const std::vector<std::string>& ids, std::string_view before,
                           std::string_view after, const char* query_context, RowFn&& row);

// The frame around an analytics SELECT: the scope's condition, and the
// per-row test of the local start day and of the weekday and hour filter.
class Scope {
 public:
  // Reads the sessions that pass the weekday and hour filter first when the
  // filter has one and time_filter is true; that read's error is returned
  // as it is.
  static util::Result<Scope> Open(Conn& conn, const AnalyticsFilter& f, std::string_view start_expr,
                                  bool time_filter = true);

  const timeutil::Zone& zone() const { return zone_; }
  const Where& where() const { return where_; }

  // The session's local start day when the row is kept: the day lies from
  // From to To and the session passed the weekday and hour filter.
  std::optional<std::string> Keep(std::string_view start, std::string_view id) const;

 private:
  std::string from_, to_;
  timeutil::Zone zone_;
  Where where_;
  std::optional<std::unordered_set<std::string>> ids_;
};

// Rounds half away from zero to the given number of decimals.
double Round(double v, int decimals);

// The element of a sorted list at trunc(p * n), the last one when that
// index runs past the end; zero for an empty list.
template <typename T>
T Percentile(const std::vector<T>& sorted, double p) {
  if (sorted.empty()) return T{};
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size()));
  return sorted[std::min(i, sorted.size() - 1)];
}

// Percentile's answer without sorting the whole list: reorders v.
template <typename T>
T SelectPercentile(std::vector<T>& v, double p) {
  if (v.empty()) return T{};
  size_t i = std::min(static_cast<size_t>(p * static_cast<double>(v.size())), v.size() - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// --- implementation of the templates ---

template <typename RowFn>
util::Error QueryRows(Conn& conn, const std::string& sql, const std::vector<SqlValue>& args,
                      const char* query_context, const char* iterate_context, RowFn&& row) {
  util::Result<Stmt> st = conn.Prepare(sql);
  if (!st.ok()) return util::Error::Wrap(query_context, st.error());
  st->BindAll(args);
  for (;;) {
    util::Result<bool> more = st->Step();
    if (!more.ok()) return util::Error::Wrap(iterate_context, more.error());
    if (!*more) return util::Error();
    row(*st);
  }
}

template <typename RowFn>
util::Error QueryIDBatches(Conn& conn, const std::vector<std::string>& ids, std::string_view before,
                           std::string_view after, const char* query_context, RowFn&& row) {
  constexpr size_t kBatch = 500;
  for (size_t at = 0; at < ids.size(); at += kBatch) {
    const size_t n = std::min(kBatch, ids.size() - at);
    std::string sql;
    sql.reserve(before.size() + after.size() + 2 * n + 2);
    sql.append(before).append(Placeholders(n)).append(after);
    util::Result<Stmt> st = conn.Prepare(sql);
    if (!st.ok()) return util::Error::Wrap(query_context, st.error());
    for (size_t i = 0; i < n; ++i) st->BindText(static_cast<int>(i + 1), ids[at + i]);
    for (;;) {
      util::Result<bool> more = st->Step();
      if (!more.ok()) return more.error();
      if (!*more) break;
      row(*st);
    }
  }
  return util::Error();
}

}  // namespace quorlant::db::analytics
