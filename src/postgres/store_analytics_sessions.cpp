// The analytics of sessions themselves: their shape (length, duration,
// autonomy), the tools they call, and the sessions with the most of
// something.
#include <unordered_set>

#include "postgres/store.h"
#include "postgres/store_analytics_frame.h"
#include "store/analytics_build.h"
#include "store/analytics_calendar.h"

namespace quorlant::postgres {

using util::Error;
using util::Result;
using namespace analytics;

namespace {

// A session's length in seconds, NULL unless both ends are known.
constexpr const char* kDurationSQL = "EXTRACT(EPOCH FROM ended_at - started_at)";

std::optional<double> Minutes(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return *seconds / 60;
}

}  // namespace

Result<store::SessionShapeResponse> Store::GetAnalyticsSessionShape(
    const util::Context& ctx, const store::AnalyticsFilter& f) {
  Result<Frame> frame = Frame::Open(ctx, *pg_, f, kSessionStart);
  if (!frame.ok()) return frame.error();
  const std::string sql = "SELECT " + StartSQL(kSessionStart) + ", " + kDurationSQL +
                          ", message_count, id FROM sessions WHERE " + frame->where();
  store::analytics::ShapeBuilder out;
  std::vector<std::string> ids;
  Error err =
      frame->ForKeptRows(ctx, *pg_, sql, 0, 3, "querying session shape",
                         "scanning session shape row", [&](RowScan& row, const std::string&) {
                           out.AddSession(row.Int(2), Minutes(row.OptReal(1)));
                           ids.emplace_back(row.Text(3));
                         });
  if (err) return err;
  err = QueryIDChunks(ctx, *pg_, ids,
                      "SELECT session_id, COUNT(*) FILTER (WHERE role = 'user' AND NOT is_system),"
                      " COUNT(*) FILTER (WHERE role = 'assistant' AND has_tool_use)"
                      " FROM messages WHERE session_id IN ",
                      " GROUP BY session_id", "querying autonomy", "scanning autonomy row",
                      [&](RowScan& row) { out.AddAutonomy(row.Int(1), row.Int(2)); });
  if (err) return err;
  return out.Finish();
}

Result<store::ToolsAnalyticsResponse> Store::GetAnalyticsTools(const util::Context& ctx,
                                                               const store::AnalyticsFilter& f) {
  Result<Frame> frame = Frame::Open(ctx, *pg_, f, kSessionStart);
  if (!frame.ok()) return frame.error();
  const std::string sql =
      "SELECT id, " + StartSQL(kSessionStart) + ", agent FROM sessions WHERE " + frame->where();
  store::analytics::ToolsBuilder out;
  Error err =
      frame->ForKeptRows(ctx, *pg_, sql, 1, 0, "querying tool sessions", "scanning tool session",
                         [&](RowScan& row, const std::string& day) {
                           out.AddSession(std::string(row.Text(0)), day, std::string(row.Text(2)));
                         });
  if (err) return err;
  // Calls are counted per session and category in SQL; the counts add up to
  // the same totals as counting call by call.
  err = QueryIDChunks(ctx, *pg_, out.ids(),
                      "SELECT session_id, category, COUNT(*) FROM tool_calls WHERE session_id IN ",
                      " GROUP BY session_id, category", "querying tool_calls", "scanning tool_call",
                      [&](RowScan& row) {
                        out.AddCalls(std::string(row.Text(0)), std::string(row.Text(1)),
                                     static_cast<int>(row.Int(2)));
                      });
  if (err) return err;
  return out.Finish();
}

Result<store::TopSessionsResponse> Store::GetAnalyticsTopSessions(const util::Context& ctx,
                                                                  const store::AnalyticsFilter& f,
                                                                  const std::string& metric) {
  // Rows are read a page at a time in ranking order until ten pass the
  // local-day and weekday/hour tests: a single page could hold only rows of
  // the widened window's margins, and the list would come back short.
  constexpr int kPage = 1000;
  store::TopSessionsResponse out;
  out.Metric = store::analytics::TopSessionsMetric(metric);
  std::string extra, order;
  if (out.Metric == "duration") {
    extra = " AND started_at IS NOT NULL AND ended_at IS NOT NULL";
    order = std::string(kDurationSQL) + " DESC, id COLLATE \"C\" ASC";
  } else if (out.Metric == "output_tokens") {
    extra = " AND has_total_output_tokens = TRUE";
    order = "total_output_tokens DESC, id COLLATE \"C\" ASC";
  } else {
    order = "message_count DESC, id COLLATE \"C\" ASC";
  }
  Result<Frame> frame = Frame::Open(ctx, *pg_, f, kSessionStart);
  if (!frame.ok()) return frame.error();
  QueryArgs q = frame->args();
  const std::string sql = "SELECT id, " + StartSQL(kSessionStart) +
                          ", project, first_message, message_count, total_output_tokens, " +
                          kDurationSQL + " FROM sessions WHERE " + frame->where() + extra +
                          " ORDER BY " + order + " LIMIT " + std::to_string(kPage) + " OFFSET " +
                          q.Add("0");
  const size_t offset_arg = q.args().size() - 1;
  // A push between two pages can shift a row into the next page again.
  std::unordered_set<std::string> listed;
  for (int64_t offset = 0;; offset += kPage) {
    Args args = q.args();
    args[offset_arg] = std::to_string(offset);
    Result<Rows> rows = pg_->Query(ctx, sql, args);
    if (!rows.ok()) return Error::Wrap("querying top sessions", rows.error());
    for (int r = 0; r < rows->size(); ++r) {
      RowScan row(*rows, r);
      if (!frame->Keep(row.Text(1), row.Text(0)) || !listed.emplace(row.Text(0)).second) continue;
      store::TopSession t;
      t.ID = row.Text(0);
      t.Project = row.Text(2);
      if (!row.IsNull(3)) t.FirstMessage = std::string(row.Text(3));
      t.MessageCount = static_cast<int>(row.Int(4));
      t.OutputTokens = row.Int(5);
      // A negative duration (end before start) is shown as it is.
      std::optional<double> minutes = Minutes(row.OptReal(6));
      if (Error err = row.Err("scanning top session")) return err;
      t.DurationMin = minutes ? store::analytics::Round(*minutes, 1) : 0;
      out.Sessions.push_back(std::move(t));
      if (out.Sessions.size() == store::analytics::kTopSessions) return out;
    }
    if (rows->size() < kPage) return out;
  }
}

}  // namespace quorlant::postgres
