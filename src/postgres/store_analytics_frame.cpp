/*
 * Builds the shared analytics frame: QueryArgs numbers the placeholders, and BuildWhere turns the
 * filter into one condition over sessions. Frame::Open stores that condition with the filter's day
 * range and zone. When the filter has a weekday/hour part, Open first collects matching session
 * ids through FilteredSessionIDs, which streams every message timestamp through StreamRows.
 * Frame::Keep then tests each row's local start day and id. RowScan reads text columns as numbers
 * and keeps the first failure, so callers check Err once per row.
 */
#include "postgres/store_analytics_frame.h"

#include <cstdlib>

#include "postgres/store_rows.h"
#include "postgres/timestamps.h"
#include "store/analytics_calendar.h"
#include "store/automated.h"

namespace quorlant::postgres::analytics {

using store::AnalyticsFilter;
using util::Error;
using util::Result;
namespace calendar = store::analytics;

std::string QueryArgs::Add(std::string value) {
  args_.emplace_back(std::move(value));
  // The placeholder number is the count after the push, so with two values already held the next
  // Add yields "$3".
  return "$" + std::to_string(args_.size());
}

// With one value already held, AddAll over two ids yields "($2,$3)".
std::string QueryArgs::AddAll(const std::string* ids, size_t n) {
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += Add(ids[i]);
  }
  return out + ")";
}

std::string BuildWhere(std::string_view start_expr, QueryArgs& q, const AnalyticsFilter& f) {
  std::string w;
  auto add = [&w](std::string_view cond) {
    if (!w.empty()) w += " AND ";
    w += cond;
  };
  add("message_count > 0");
  add("relationship_type NOT IN ('subagent', 'fork')");
  add("deleted_at IS NULL");
  // This UTC window is only a coarse bound; Frame::Keep applies the exact local-day test to each
  // row afterwards.
  auto [lo, hi] = calendar::UTCRange(f);
  add(std::string(start_expr) + " >= " + q.Add(lo) + "::timestamptz");
  add(std::string(start_expr) + " <= " + q.Add(hi) + "::timestamptz");
  if (!f.Machine.empty()) add("machine = " + q.Add(f.Machine));
  if (!f.Project.empty()) add("project = " + q.Add(f.Project));
  std::vector<std::string> agents = calendar::AgentKeys(f);
  // One agent binds a plain equality, several bind an IN list, and none adds no condition.
  if (agents.size() == 1) {
    add("agent = " + q.Add(agents[0]));
  } else if (agents.size() > 1) {
    add("agent IN " + q.AddAll(agents.data(), agents.size()));
  }
  if (f.MinUserMessages > 0) {
    // The count travels as decimal text like every other parameter, and the server reads it in
    // comparison with the column.
    add("user_message_count >= " + q.Add(std::to_string(f.MinUserMessages)));
  }
  std::string hidden =
      store::OneShotAutomatedFilter(f.ExcludeOneShot, f.ExcludeAutomated, "TRUE", "FALSE");
  if (!hidden.empty()) add(hidden);
  if (!f.ActiveSince.empty()) {
    // Activity is the session's end, else its start, else its creation time.
    add("COALESCE(ended_at, started_at, created_at) >= " + q.Add(f.ActiveSince) + "::timestamptz");
  }
  return w;
}

std::string StartSQL(std::string_view start_expr) { return PGTimestampSQL(start_expr); }

std::string MicrosSQL(std::string_view expr) {
  return "(EXTRACT(EPOCH FROM " + std::string(expr) + ") * 1000000)::bigint";
}

Error StreamRows(const util::Context& ctx, Pool& pool, const std::string& sql, const Args& args,
                 std::string_view query_context, const std::function<Error(const Rows&)>& rows) {
  // Reading stops at the first short batch, so 10000 rows take three fetches of 5000, 5000 and 0.
  constexpr int kBatch = 5000;
  const std::string fetch = "FETCH " + std::to_string(kBatch) + " FROM analytics_rows";
  // A connection handed back inside the transaction (on any error) is
  // closed by the pool rather than reused.
  Result<Conn> conn = pool.Acquire(ctx);
  if (!conn.ok()) return Error::Wrap(query_context, conn.error());
  // The cursor is declared without HOLD, so it exists only inside this transaction and is closed
  // by the COMMIT.
  Error err = conn->Exec(ctx, "BEGIN READ ONLY");
  if (!err) err = conn->Exec(ctx, "DECLARE analytics_rows NO SCROLL CURSOR FOR " + sql, args);
  if (err) return Error::Wrap(query_context, err);
  for (;;) {
    Result<Rows> batch = conn->Query(ctx, fetch);
    if (!batch.ok()) return Error::Wrap(query_context, batch.error());
    // The callback's error goes back unwrapped, with the transaction still open on the connection.
    if (Error e = rows(*batch)) return e;
    if (batch->size() < kBatch) break;
  }
  err = conn->Exec(ctx, "COMMIT");
  if (err) return Error::Wrap(query_context, err);
  return Error();
}

Result<std::unordered_set<std::string>> FilteredSessionIDs(const util::Context& ctx, Pool& pool,
                                                           const AnalyticsFilter& f) {
  timeutil::ZoneClock clock(calendar::Location(f));
  QueryArgs q;
  const std::string where = BuildWhere(kSessionStartS, q, f);
  const std::string sql = "SELECT s.id, " + MicrosSQL("m.timestamp") +
                          " FROM sessions s JOIN messages m ON m.session_id = s.id WHERE " + where +
                          " AND m.timestamp IS NOT NULL";
  std::unordered_set<std::string> ids;
  // A session's rows mostly come together: its id is looked up once per run.
  std::string id;
  bool found = false;
  Error err =
      StreamRows(ctx, pool, sql, q.args(), "querying filtered session IDs", [&](const Rows& rows) {
        for (int r = 0; r < rows.size(); ++r) {
          RowScan row(rows, r);
          if (row.Text(0) != id) {
            id.assign(row.Text(0));
            found = ids.count(id) != 0;
          }
          // Once a session has matched, its remaining rows are skipped; a session whose rows come
          // back in separate runs is caught by the set lookup when its id reappears.
          if (found) continue;
          std::optional<util::Time> t = row.OptMicros(1);
          if (Error e = row.Err("scanning filtered session ID")) return e;
          // A row whose instant fails the weekday/hour test leaves found false, so the session's
          // next row is still tried.
          if (t && calendar::MatchesTimeFilter(f, clock.At(*t))) {
            ids.insert(id);
            found = true;
          }
        }
        return Error();
      });
  if (err) return err;
  return ids;
}

int64_t RowScan::Int(int col) {
  // After a failure, each later read returns 0 without looking at its column, so bad_ keeps the
  // first failure.
  if (!bad_.empty()) return 0;
  int64_t v = 0;
  if (!RowInt(rows_, row_, col, &v)) {
    bad_ = "column " + std::to_string(col) + ": not an integer: \"" +
           std::string(rows_.Text(row_, col)) + "\"";
    return 0;
  }
  return v;
}

bool RowScan::Bool(int col) {
  if (!bad_.empty()) return false;
  std::string_view t = rows_.Text(row_, col);
  // Only the text forms "t" and "f" are accepted; anything else records a failure.
  if (t != "t" && t != "f") {
    bad_ = "column " + std::to_string(col) + ": not a boolean: \"" + std::string(t) + "\"";
    return false;
  }
  return t == "t";
}

std::optional<double> RowScan::OptReal(int col) {
  if (!bad_.empty() || rows_.IsNull(row_, col)) return std::nullopt;
  const std::string t(rows_.Text(row_, col));
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // Empty text, or text with characters after the number such as "1.5x", is a failure.
  if (t.empty() || end != t.c_str() + t.size()) {
    bad_ = "column " + std::to_string(col) + ": not a number: \"" + t + "\"";
    return std::nullopt;
  }
  return v;
}

std::optional<util::Time> RowScan::OptMicros(int col) {
  if (!bad_.empty() || rows_.IsNull(row_, col)) return std::nullopt;
  const int64_t us = Int(col);
  if (!bad_.empty()) return std::nullopt;
  // Microseconds become nanoseconds: 1500000 us is 1500000000 ns, 1.5 s after the epoch.
  return util::Time::FromUnixNanos(us * 1000);
}

Error RowScan::Err(std::string_view context) const {
  if (bad_.empty()) return Error();
  return Error::Wrap(context, Error::New(bad_));
}

Result<Frame> Frame::Open(const util::Context& ctx, Pool& pool, const AnalyticsFilter& f,
                          std::string_view start_expr, bool time_filter) {
  Frame fr;
  fr.from_ = f.From;
  fr.to_ = f.To;
  fr.zone_ = calendar::Location(f);
  fr.where_ = BuildWhere(start_expr, fr.args_, f);
  // ids_ stays empty-optional without a time filter, so Keep skips the id test. An empty set
  // instead rejects every row.
  if (time_filter && calendar::HasTimeFilter(f)) {
    Result<std::unordered_set<std::string>> ids = FilteredSessionIDs(ctx, pool, f);
    if (!ids.ok()) return ids.error();
    fr.ids_ = std::move(*ids);
  }
  return fr;
}

std::optional<std::string> Frame::Keep(std::string_view start, std::string_view id) const {
  std::string day = calendar::LocalDate(start, zone_);
  // The day is compared with From and To as text, so all three must share one fixed-width date
  // form for the range test to hold.
  if (day < from_ || day > to_) return std::nullopt;
  if (ids_ && ids_->count(std::string(id)) == 0) return std::nullopt;
  return day;
}

}  // namespace quorlant::postgres::analytics
