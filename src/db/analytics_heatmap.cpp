// The calendar views of the analytics dashboard: one value per local day
// with its intensity level, and messages by weekday and hour.
#include "db/analytics_scope.h"
#include "db/db.h"

namespace quorlant::db {

using util::Error;
using util::Result;
using namespace analytics;

Result<HeatmapResponse> DB::GetAnalyticsHeatmap(const util::Context& ctx, const AnalyticsFilter& f,
                                                const std::string& metric) {
  return withReader(ctx, "", [&](Conn& conn) -> Result<HeatmapResponse> {
    Result<Scope> scope = Scope::Open(conn, f, kSessionStart);
    if (!scope.ok()) return scope.error();
    const std::string sql =
        std::string("SELECT id, ") + kSessionStart +
        ", message_count, total_output_tokens, has_total_output_tokens FROM sessions WHERE " +
        scope->where().sql;
    store::analytics::HeatmapBuilder out;
    Error err = QueryRows(conn, sql, scope->where().args, "querying analytics heatmap",
                          "iterating heatmap rows", [&](const Stmt& st) {
                            std::optional<std::string> day = scope->Keep(st.Text(1), st.Text(0));
                            if (day) out.Add(*day, st.Int(2), st.Int(3), st.Bool(4));
                          });
    if (err) return err;
    return out.Finish(metric, f.From, f.To);
  });
}

Result<HourOfWeekResponse> DB::GetAnalyticsHourOfWeek(const util::Context& ctx,
                                                      const AnalyticsFilter& f) {
  return withReader(ctx, "", [&](Conn& conn) -> Result<HourOfWeekResponse> {
    // The grid is itself by weekday and hour: the filter's weekday and hour
    // do not narrow it.
    Result<Scope> scope = Scope::Open(conn, f, kSessionStartS, /*time_filter=*/false);
    if (!scope.ok()) return scope.error();
    const std::string sql = std::string("SELECT s.id, ") + kSessionStartS +
                            ", m.timestamp FROM sessions s JOIN messages m ON m.session_id = s.id"
                            " WHERE " +
                            scope->where().sql + " AND m.timestamp != ''";
    store::analytics::HourOfWeekGrid grid;
    timeutil::ZoneClock clock(scope->zone());
    // Rows of one session mostly come together; its start day is judged once
    // per run.
    std::string last_id;
    bool last_kept = false;
    Error err = QueryRows(conn, sql, scope->where().args, "querying hour-of-week",
                          "iterating hour-of-week rows", [&](const Stmt& st) {
                            std::string_view id = st.TextView(0);
                            if (id != last_id) {
                              last_id.assign(id);
                              last_kept = scope->Keep(st.TextView(1), last_id).has_value();
                            }
                            if (!last_kept) return;
                            std::optional<timeutil::LocalTime> lt =
                                LocalTimeOf(st.TextView(2), clock);
                            if (lt) grid.Add(*lt);
                          });
    if (err) return err;
    return grid.Finish();
  });
}

}  // namespace quorlant::db
