// The frame that every analytics answer of the PostgreSQL store shares: the
// filter as one WHERE clause over sessions (start window widened by 14 hours
// each way, so no zone's days are cut), the per-row test of the local start
// day and of the weekday/hour filter, numbered parameter lists, id lists in
// chunks of 500, and reading numbers from text columns. Package-private.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "postgres/pool.h"
#include "store/analytics.h"
#include "timeutil/zone.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

namespace quorlant::postgres::analytics {

// The moment a session started, for statements over sessions alone and for
// statements that join sessions as s with messages as m.
inline constexpr const char* kSessionStart = "COALESCE(started_at, created_at)";
inline constexpr const char* kSessionStartS = "COALESCE(s.started_at, s.created_at)";

// Ids bound into one IN list at most.
inline constexpr size_t kIDChunk = 500;

// The values of one statement; each Add names its own placeholder, so the
// first value of every statement is $1.
class QueryArgs {
 public:
  std::string Add(std::string value);
  // "(" then one placeholder per id joined by "," then ")".
  std::string AddAll(const std::string* ids, size_t n);
  const Args& args() const { return args_; }

 private:
  Args args_;
};

// The condition that puts a session in scope (no leading WHERE), with
// start_expr naming its start; its values go to q. Unqualified columns:
// they name columns of sessions only, so joined statements use it too.
std::string BuildWhere(std::string_view start_expr, QueryArgs& q, const store::AnalyticsFilter& f);

// The sessions in scope with at least one timestamped message on the
// filter's weekday and in its hour, in the filter's zone.
util::Result<std::unordered_set<std::string>> FilteredSessionIDs(const util::Context& ctx,
                                                                 Pool& pool,
                                                                 const store::AnalyticsFilter& f);

// Reads the numbers of a row; the first column that holds no number is
// remembered and every later read of the row gives 0.
class RowScan {
 public:
  RowScan(const Rows& rows, int row) : rows_(rows), row_(row) {}
  int64_t Int(int col);
  bool Bool(int col);
  // A nullable number with a fraction (EXTRACT's numeric).
  std::optional<double> OptReal(int col);
  // A nullable instant selected with MicrosSQL.
  std::optional<util::Time> OptMicros(int col);
  std::string_view Text(int col) const { return rows_.Text(row_, col); }
  bool IsNull(int col) const { return rows_.IsNull(row_, col); }
  // The failure, wrapped in context; ok when every read succeeded.
  util::Error Err(std::string_view context) const;

 private:
  const Rows& rows_;
  int row_;
  std::string bad_;  // what the first failed read found
};

// The frame of one answer: its WHERE clause and values, and the per-row test.
class Frame {
 public:
  // Reads the sessions that pass the weekday/hour filter first when the
  // filter has one and time_filter is true; that read's error comes back
  // unchanged.
  static util::Result<Frame> Open(const util::Context& ctx, Pool& pool,
                                  const store::AnalyticsFilter& f, std::string_view start_expr,
                                  bool time_filter = true);

  const timeutil::Zone& zone() const { return zone_; }
  const std::string& where() const { return where_; }
  QueryArgs& args() { return args_; }

  // The session's local start day when the row is kept: the day lies from
  // From to To and the session passed the weekday and hour filter. `start`
  // is the start as selected by StartSQL ("" for NULL).
  std::optional<std::string> Keep(std::string_view start, std::string_view id) const;

  // Runs sql with the frame's values and hands every kept row to
  // row(RowScan&, day), the start read from column start_col and the id
  // from id_col. A statement that cannot run fails with query_context, a
  // row whose numbers cannot be read with scan_context, each wrapping the
  // cause.
  template <typename RowFn>
  util::Error ForKeptRows(const util::Context& ctx, Pool& pool, const std::string& sql,
                          int start_col, int id_col, std::string_view query_context,
                          std::string_view scan_context, RowFn&& row) const;

 private:
  std::string from_, to_;
  timeutil::Zone zone_;
  QueryArgs args_;
  std::string where_;
  std::optional<std::unordered_set<std::string>> ids_;
};

template <typename RowFn>
util::Error Frame::ForKeptRows(const util::Context& ctx, Pool& pool, const std::string& sql,
                               int start_col, int id_col, std::string_view query_context,
                               std::string_view scan_context, RowFn&& row) const {
  util::Result<Rows> rows = pool.Query(ctx, sql, args_.args());
  if (!rows.ok()) return util::Error::Wrap(query_context, rows.error());
  for (int r = 0; r < rows->size(); ++r) {
    RowScan scan(*rows, r);
    std::optional<std::string> day = Keep(scan.Text(start_col), scan.Text(id_col));
    if (!day) continue;
    row(scan, *day);
    if (util::Error err = scan.Err(scan_context)) return err;
  }
  return util::Error();
}

// A select-list item that reads a start expression as RFC 3339 UTC text.
std::string StartSQL(std::string_view start_expr);
// A select-list item that reads a timestamp as Unix microseconds (NULL
// stays NULL): far cheaper than text for statements with a row per message.
std::string MicrosSQL(std::string_view expr);

// Runs a statement whose rows may be many (one per message in range)
// through a cursor in a read-only transaction, handing them to rows() a
// batch at a time, so that they are never all held at once. A statement
// that cannot run fails with query_context wrapping the cause; the
// callback's error is returned as it is and ends the reading.
util::Error StreamRows(const util::Context& ctx, Pool& pool, const std::string& sql,
                       const Args& args, std::string_view query_context,
                       const std::function<util::Error(const Rows&)>& rows);

// Runs `before (ids) after` once per chunk of at most 500 ids, in order,
// each with its own parameter list, handing every row to row(RowScan&). A
// chunk that cannot run fails with query_context, a row whose numbers
// cannot be read with scan_context, each wrapping the cause.
template <typename RowFn>
util::Error QueryIDChunks(const util::Context& ctx, Pool& pool, const std::vector<std::string>& ids,
                          std::string_view before, std::string_view after,
                          std::string_view query_context, std::string_view scan_context,
                          RowFn&& row) {
  for (size_t at = 0; at < ids.size(); at += kIDChunk) {
    QueryArgs q;
    std::string sql(before);
    sql += q.AddAll(ids.data() + at, std::min(kIDChunk, ids.size() - at));
    sql += after;
    util::Result<Rows> rows = pool.Query(ctx, sql, q.args());
    if (!rows.ok()) return util::Error::Wrap(query_context, rows.error());
    for (int r = 0; r < rows->size(); ++r) {
      RowScan scan(*rows, r);
      row(scan);
      if (util::Error err = scan.Err(scan_context)) return err;
    }
  }
  return util::Error();
}

}  // namespace quorlant::postgres::analytics
