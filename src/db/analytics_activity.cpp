// The activity series of the analytics dashboard: sessions, messages and
// tool calls per day, week or month of the sessions' local start days.
#include "db/analytics_scope.h"
#include "db/db.h"

namespace quorlant::db {

using util::Error;
using util::Result;
using namespace analytics;

Result<ActivityResponse> DB::GetAnalyticsActivity(const util::Context& ctx,
                                                  const AnalyticsFilter& f,
                                                  const std::string& granularity) {
  return withReader(ctx, "", [&](Conn& conn) -> Result<ActivityResponse> {
    Result<Scope> scope = Scope::Open(conn, f, kSessionStartS);
    if (!scope.ok()) return scope.error();
    // One row per session with its messages counted by kind (all zero for a
    // session without stored messages). Counting per session rather than per
    // kind of message spares the query a sort of every message.
    const std::string sql =
        std::string("SELECT ") + kSessionStartS +
        ", s.agent, s.id, COUNT(m.role), SUM(m.role = 'user' AND NOT COALESCE(m.is_system, 0)),"
        " SUM(m.role = 'assistant'), SUM(COALESCE(m.has_thinking, 0) != 0)"
        " FROM sessions s LEFT JOIN messages m ON m.session_id = s.id WHERE " +
        scope->where().sql + " GROUP BY s.id";
    store::analytics::ActivityBuilder out(granularity);
    Error err =
        QueryRows(conn, sql, scope->where().args, "querying analytics activity",
                  "iterating activity rows", [&](const Stmt& st) {
                    std::string id = st.Text(2);
                    std::optional<std::string> day = scope->Keep(st.Text(0), id);
                    if (!day) return;
                    out.Add(id, *day, st.Text(1), {st.Int(3), st.Int(4), st.Int(5), st.Int(6)});
                  });
    if (err) return err;
    err = QueryIDBatches(conn, out.ids(),
                         "SELECT session_id, COUNT(*) FROM tool_calls WHERE session_id IN ",
                         " GROUP BY session_id", "querying activity tool_calls",
                         [&](const Stmt& st) { out.AddToolCalls(st.Text(0), st.Int(1)); });
    if (err) return err;
    return out.Finish();
  });
}

}  // namespace quorlant::db
