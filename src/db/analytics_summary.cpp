// Headline numbers and the per-project table of the analytics dashboard.
#include "db/analytics_scope.h"
#include "db/db.h"

namespace quorlant::db {

using util::Error;
using util::Result;
using namespace analytics;

// The SQL picks sessions whose start falls within the range widened by UTCRange. For each row,
// Keep decides the local day of its start and applies any weekday/hour filter. Only the rows it
// keeps reach SummaryBuilder, whose Finish computes the totals, averages and percentiles.
Result<AnalyticsSummary> DB::GetAnalyticsSummary(const util::Context& ctx,
                                                 const AnalyticsFilter& f) {
  return withReader(ctx, "", [&](Conn& conn) -> Result<AnalyticsSummary> {
    // A failure to open the scope is returned before any query runs.
    Result<Scope> scope = Scope::Open(conn, f, kSessionStart);
    if (!scope.ok()) return scope.error();
    // Columns are id, start, message count, agent, project, tokens, and the has-tokens flag. The
    // callback reads them by these positions. Rows arrive in ascending message count.
    const std::string sql =
        std::string("SELECT id, ") + kSessionStart +
        ", message_count, agent, project, total_output_tokens, has_total_output_tokens"
        " FROM sessions WHERE " +
        scope->where().sql + " ORDER BY message_count ASC";
    store::analytics::SummaryBuilder out;
    Error err = QueryRows(conn, sql, scope->where().args, "querying analytics summary",
                          "iterating summary rows", [&](const Stmt& st) {
                            // Keep gets the start text and the id. An empty result drops the row:
                            // either its local day is outside From..To or it fails the time
                            // filter.
                            std::optional<std::string> day = scope->Keep(st.Text(1), st.Text(0));
                            if (!day) return;
                            // The token count is passed with its flag; in the tests, tokens whose
                            // flag is unset never reach the totals.
                            out.Add(*day, static_cast<int>(st.Int(2)), st.Text(3), st.Text(4),
                                    st.Int(5), st.Bool(6));
                          });
    if (err) return err;
    return out.Finish();
  });
}

// This is the same scope and keep path as the summary, but rows are grouped per project and fed to
// ProjectsBuilder.
Result<ProjectsAnalyticsResponse> DB::GetAnalyticsProjects(const util::Context& ctx,
                                                           const AnalyticsFilter& f) {
  return withReader(ctx, "", [&](Conn& conn) -> Result<ProjectsAnalyticsResponse> {
    Result<Scope> scope = Scope::Open(conn, f, kSessionStart);
    if (!scope.ok()) return scope.error();
    // Ordering by project and then start hands each project's rows to the builder together and in
    // time order.
    const std::string sql = std::string("SELECT id, project, ") + kSessionStart +
                            ", message_count, agent FROM sessions WHERE " + scope->where().sql +
                            " ORDER BY project, " + kSessionStart;
    store::analytics::ProjectsBuilder out;
    Error err = QueryRows(conn, sql, scope->where().args, "querying analytics projects",
                          "iterating project rows", [&](const Stmt& st) {
                            // Here the start is column 2 and the id is column 0, because project
                            // sits in between.
                            std::optional<std::string> day = scope->Keep(st.Text(2), st.Text(0));
                            if (!day) return;
                            out.Add(st.Text(1), *day, static_cast<int>(st.Int(3)), st.Text(4));
                          });
    if (err) return err;
    return out.Finish();
  });
}

}  // namespace quorlant::db
