// Store operations whose queries are not built yet. Each fails with
// "<operation> not implemented" rather than answering an empty or made-up
// result, so no caller can mistake the gap for data. Replace an entry here
// with the real query when it lands.
#include "db/db.h"

namespace quorlant::db {

namespace {

util::Error NotImplemented(const char* op) { return util::Error::New(std::string(op) + " not implemented"); }

}  // namespace

util::Result<ActivityResponse> DB::GetAnalyticsActivity(const util::Context&, const AnalyticsFilter&, const std::string&) { return NotImplemented("GetAnalyticsActivity"); }

util::Result<HeatmapResponse> DB::GetAnalyticsHeatmap(const util::Context&, const AnalyticsFilter&, const std::string&) { return NotImplemented("GetAnalyticsHeatmap"); }

util::Result<HourOfWeekResponse> DB::GetAnalyticsHourOfWeek(const util::Context&, const AnalyticsFilter&) { return NotImplemented("GetAnalyticsHourOfWeek"); }

util::Result<ProjectsAnalyticsResponse> DB::GetAnalyticsProjects(const util::Context&, const AnalyticsFilter&) { return NotImplemented("GetAnalyticsProjects"); }

util::Result<SessionShapeResponse> DB::GetAnalyticsSessionShape(const util::Context&, const AnalyticsFilter&) { return NotImplemented("GetAnalyticsSessionShape"); }

util::Result<AnalyticsSummary> DB::GetAnalyticsSummary(const util::Context&, const AnalyticsFilter&) { return NotImplemented("GetAnalyticsSummary"); }

util::Result<ToolsAnalyticsResponse> DB::GetAnalyticsTools(const util::Context&, const AnalyticsFilter&) { return NotImplemented("GetAnalyticsTools"); }

util::Result<TopSessionsResponse> DB::GetAnalyticsTopSessions(const util::Context&, const AnalyticsFilter&, const std::string&) { return NotImplemented("GetAnalyticsTopSessions"); }

util::Result<VelocityResponse> DB::GetAnalyticsVelocity(const util::Context&, const AnalyticsFilter&) { return NotImplemented("GetAnalyticsVelocity"); }


}  // namespace quorlant::db
