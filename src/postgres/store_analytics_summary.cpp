// Headline figures and the per-project table of the analytics dashboard,
// from the sessions table alone.
#include "postgres/store.h"
#include "postgres/store_analytics_frame.h"
#include "store/analytics_build.h"

namespace quorlant::postgres {

using util::Error;
using util::Result;
using namespace analytics;

Result<store::AnalyticsSummary> Store::GetAnalyticsSummary(const util::Context& ctx,
                                                           const store::AnalyticsFilter& f) {
  // An error from opening the frame ends the call before any query runs.
  Result<Frame> frame = Frame::Open(ctx, *pg_, f, kSessionStart);
  if (!frame.ok()) return frame.error();
  // The lambda below reads columns by position: 2 is message_count, 3 agent, 4 project, 5
  // total_output_tokens and 6 has_total_output_tokens.
  const std::string sql = "SELECT id, " + StartSQL(kSessionStart) +
                          ", message_count, agent, project, total_output_tokens,"
                          " has_total_output_tokens FROM sessions WHERE " +
                          frame->where();
  store::analytics::SummaryBuilder out;
  Error err =
      frame->ForKeptRows(ctx, *pg_, sql, 1, 0, "querying analytics summary", "scanning summary row",
                         [&](RowScan& row, const std::string& day) {
                           out.Add(day, static_cast<int>(row.Int(2)), std::string(row.Text(3)),
                                   std::string(row.Text(4)), row.Int(5), row.Bool(6));
                         });
  // A query or scan error is returned in place of a partial summary.
  if (err) return err;
  return out.Finish();
}

Result<store::ProjectsAnalyticsResponse> Store::GetAnalyticsProjects(
    const util::Context& ctx, const store::AnalyticsFilter& f) {
  Result<Frame> frame = Frame::Open(ctx, *pg_, f, kSessionStart);
  if (!frame.ok()) return frame.error();
  // ORDER BY hands rows to the builder grouped by project, earliest start first within each group.
  const std::string sql = "SELECT id, project, " + StartSQL(kSessionStart) +
                          ", message_count, agent FROM sessions WHERE " + frame->where() +
                          " ORDER BY project, " + kSessionStart;
  store::analytics::ProjectsBuilder out;
  // Here the start expression is column 2, one later than in the summary query, because project
  // comes before it.
  Error err = frame->ForKeptRows(ctx, *pg_, sql, 2, 0, "querying analytics projects",
                                 "scanning project row", [&](RowScan& row, const std::string& day) {
                                   out.Add(std::string(row.Text(1)), day,
                                           static_cast<int>(row.Int(3)), std::string(row.Text(4)));
                                 });
  if (err) return err;
  return out.Finish();
}

}  // namespace quorlant::postgres
