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
#include "store/analytics_build.h"
#include "store/analytics_calendar.h"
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

// The calendar, rounding and percentiles that both stores' analytics share.
using store::analytics::BucketDate;
using store::analytics::FormatDay;
using store::analytics::HasTimeFilter;
using store::analytics::LocalDate;
using store::analytics::LocalTimeOf;
using store::analytics::Location;
using store::analytics::MatchesTimeFilter;
using store::analytics::Median;
using store::analytics::ParseDay;
using store::analytics::ParseTimestamp;
using store::analytics::Percentile;
using store::analytics::Round;
using store::analytics::SelectPercentile;
using store::analytics::UTCRange;

struct Where {
  std::string sql;  // no leading WHERE
  std::vector<SqlValue> args;
};
// The condition that puts a session in scope, with start_expr naming its
// start. Column names are unqualified (they name columns of sessions only).
Where BuildWhere(const AnalyticsFilter& f, std::string_view start_expr);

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
