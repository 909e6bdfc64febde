// The analytics that place work on the calendar and the clock: the
// activity series, the daily heatmap and messages by weekday and hour.
#include "postgres/store.h"
#include "postgres/store_analytics_frame.h"
#include "postgres/timestamps.h"
#include "store/analytics_build.h"
#include "store/analytics_calendar.h"

namespace quorlant::postgres {

using util::Error;
using util::Result;
using namespace analytics;

Result<store::ActivityResponse> Store::GetAnalyticsActivity(const util::Context& ctx,
                                                            const store::AnalyticsFilter& f,
                                                            const std::string& granularity) {
  Result<Frame> frame = Frame::Open(ctx, *pg_, f, kSessionStartS);
  if (!frame.ok()) return frame.error();
  // One row per session with its messages counted by kind (all zero for a
  // session without message rows); s.id is the key, so the session's other
  // columns follow it through the grouping.
  const std::string sql =
      "SELECT " + StartSQL(kSessionStartS) +
      ", s.agent, s.id, COUNT(m.role),"
      " COUNT(*) FILTER (WHERE m.role = 'user' AND NOT m.is_system),"
      " COUNT(*) FILTER (WHERE m.role = 'assistant'), COUNT(*) FILTER (WHERE m.has_thinking)"
      " FROM sessions s LEFT JOIN messages m ON m.session_id = s.id WHERE " +
      frame->where() + " GROUP BY s.id";
  store::analytics::ActivityBuilder out(granularity);
  Error err =
      frame->ForKeptRows(ctx, *pg_, sql, 0, 2, "querying analytics activity",
                         "scanning activity row", [&](RowScan& row, const std::string& day) {
                           out.Add(std::string(row.Text(2)), day, std::string(row.Text(1)),
                                   {row.Int(3), row.Int(4), row.Int(5), row.Int(6)});
                         });
  if (err) return err;
  err = QueryIDChunks(
      ctx, *pg_, out.ids(), "SELECT session_id, COUNT(*) FROM tool_calls WHERE session_id IN ",
      " GROUP BY session_id", "querying activity tool_calls", "scanning activity tool_call",
      [&](RowScan& row) { out.AddToolCalls(std::string(row.Text(0)), row.Int(1)); });
  if (err) return err;
  return out.Finish();
}

Result<store::HeatmapResponse> Store::GetAnalyticsHeatmap(const util::Context& ctx,
                                                          const store::AnalyticsFilter& f,
                                                          const std::string& metric) {
  Result<Frame> frame = Frame::Open(ctx, *pg_, f, kSessionStart);
  if (!frame.ok()) return frame.error();
  const std::string sql = "SELECT id, " + StartSQL(kSessionStart) +
                          ", message_count, total_output_tokens, has_total_output_tokens"
                          " FROM sessions WHERE " +
                          frame->where();
  store::analytics::HeatmapBuilder out;
  Error err = frame->ForKeptRows(ctx, *pg_, sql, 1, 0, "querying analytics heatmap",
                                 "scanning heatmap row", [&](RowScan& row, const std::string& day) {
                                   out.Add(day, row.Int(2), row.Int(3), row.Bool(4));
                                 });
  if (err) return err;
  return out.Finish(metric, f.From, f.To);
}

Result<store::HourOfWeekResponse> Store::GetAnalyticsHourOfWeek(const util::Context& ctx,
                                                                const store::AnalyticsFilter& f) {
  // The grid is itself by weekday and hour: the filter's weekday and hour do
  // not narrow it.
  Result<Frame> frame = Frame::Open(ctx, *pg_, f, kSessionStart, /*time_filter=*/false);
  if (!frame.ok()) return frame.error();
  // The sessions first, judged by their start day once each; then their
  // messages' times, as numbers, a chunk of sessions at a time.
  const std::string sql =
      "SELECT id, " + StartSQL(kSessionStart) + " FROM sessions WHERE " + frame->where();
  std::vector<std::string> ids;
  Error err =
      frame->ForKeptRows(ctx, *pg_, sql, 1, 0, "querying hour-of-week", "scanning hour-of-week row",
                         [&](RowScan& row, const std::string&) { ids.emplace_back(row.Text(0)); });
  if (err) return err;
  store::analytics::HourOfWeekGrid grid;
  timeutil::ZoneClock clock(frame->zone());
  for (size_t at = 0; at < ids.size(); at += kIDChunk) {
    QueryArgs q;
    const std::string sql_msgs = "SELECT " + MicrosSQL("timestamp") +
                                 " FROM messages WHERE session_id IN " +
                                 q.AddAll(ids.data() + at, std::min(kIDChunk, ids.size() - at)) +
                                 " AND timestamp IS NOT NULL";
    err = StreamRows(ctx, *pg_, sql_msgs, q.args(), "querying hour-of-week", [&](const Rows& rows) {
      for (int r = 0; r < rows.size(); ++r) {
        RowScan row(rows, r);
        std::optional<util::Time> t = row.OptMicros(0);
        if (Error e = row.Err("scanning hour-of-week row")) return e;
        if (t) grid.Add(clock.At(*t));
      }
      return Error();
    });
    if (err) return err;
  }
  return grid.Finish();
}

}  // namespace quorlant::postgres
