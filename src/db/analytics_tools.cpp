// Tool usage of the analytics dashboard: calls by category, per agent and
// per week of the sessions' local start days.
#include "db/analytics_scope.h"
#include "db/db.h"

namespace quorlant::db {

using util::Error;
using util::Result;
using namespace analytics;

Result<ToolsAnalyticsResponse> DB::GetAnalyticsTools(const util::Context& ctx,
                                                     const AnalyticsFilter& f) {
  return withReader(ctx, "", [&](Conn& conn) -> Result<ToolsAnalyticsResponse> {
    Result<Scope> scope = Scope::Open(conn, f, kSessionStart);
    if (!scope.ok()) return scope.error();
    const std::string sql = std::string("SELECT id, ") + kSessionStart +
                            ", agent FROM sessions WHERE " + scope->where().sql;
    store::analytics::ToolsBuilder out;
    Error err = QueryRows(conn, sql, scope->where().args, "querying tool sessions",
                          "iterating tool sessions", [&](const Stmt& st) {
                            std::string id = st.Text(0);
                            std::optional<std::string> day = scope->Keep(st.Text(1), id);
                            if (day) out.AddSession(id, *day, st.Text(2));
                          });
    if (err) return err;
    // Calls are counted per session and category in SQL; the counts add up
    // to the same totals as counting call by call.
    err = QueryIDBatches(
        conn, out.ids(),
        "SELECT session_id, category, COUNT(*) FROM tool_calls WHERE session_id IN ",
        " GROUP BY session_id, category", "querying tool_calls",
        [&](const Stmt& st) { out.AddCalls(st.Text(0), st.Text(1), static_cast<int>(st.Int(2))); });
    if (err) return err;
    return out.Finish();
  });
}

}  // namespace quorlant::db
