// Reads not built yet. Each helper moves its methods out of this file into
// its own store_*.cpp as it builds them; the file goes when it is empty.
#include "postgres/store.h"

namespace quorlant::postgres {

// The one error that every Result-returning read below answers with, whatever its arguments, so
// callers see the message "not built yet".
static const util::Error kNotBuilt = util::Error::Sentinel("not built yet");

// Any cursor text, including an empty one, fails with kNotBuilt.
util::Result<store::SessionCursor> Store::DecodeCursor(std::string_view) { return kNotBuilt; }
// This returns a plain string with no error path, so it answers an empty string for any ID,
// timestamp and count instead of kNotBuilt.
std::string Store::EncodeCursor(const std::string&, const std::string&, int) { return ""; }
// Fails with kNotBuilt for every filter, so callers get no page at all rather than an empty one.
util::Result<store::SessionPage> Store::ListSessions(const util::Context&,
                                                     const store::SessionFilter&) {
  return kNotBuilt;
}
// The error arrives in place of an empty optional, so a caller cannot mistake it for a session
// that does not exist.
util::Result<std::optional<store::Session>> Store::GetSession(const util::Context&,
                                                              const std::string&) {
  return kNotBuilt;
}
util::Result<std::optional<store::Session>> Store::GetSessionFull(const util::Context&,
                                                                  const std::string&) {
  return kNotBuilt;
}
// Fails with kNotBuilt for any parent ID, never with an empty list.
util::Result<std::vector<store::Session>> Store::GetChildSessions(const util::Context&,
                                                                  const std::string&) {
  return kNotBuilt;
}
// The return type carries no error, so every ID answers nullopt, the same as a session with no
// version.
std::optional<store::SessionVersion> Store::GetSessionVersion(const std::string&) {
  return std::nullopt;
}
// Both flags are ignored: the call fails with kNotBuilt whatever they are, and so do the agent,
// machine and stats reads below.
util::Result<std::vector<store::ProjectInfo>> Store::GetProjects(const util::Context&, bool, bool) {
  return kNotBuilt;
}
util::Result<std::vector<store::AgentInfo>> Store::GetAgents(const util::Context&, bool, bool) {
  return kNotBuilt;
}
util::Result<std::vector<std::string>> Store::GetMachines(const util::Context&, bool, bool) {
  return kNotBuilt;
}
util::Result<store::Stats> Store::GetStats(const util::Context&, bool, bool) { return kNotBuilt; }
util::Result<store::SessionActivityResponse> Store::GetSessionActivity(const util::Context&,
                                                                       const std::string&) {
  return kNotBuilt;
}
// The ID, both numbers and the flag are ignored; no messages are read.
util::Result<std::vector<store::Message>> Store::GetMessages(const util::Context&,
                                                             const std::string&, int, int, bool) {
  return kNotBuilt;
}
util::Result<std::vector<store::Message>> Store::GetAllMessages(const util::Context&,
                                                                const std::string&) {
  return kNotBuilt;
}
util::Result<store::SearchPage> Store::Search(const util::Context&, const store::SearchFilter&) {
  return kNotBuilt;
}
util::Result<std::vector<int>> Store::SearchSession(const util::Context&, const std::string&,
                                                    const std::string&) {
  return kNotBuilt;
}
// Each analytics read from here down fails with kNotBuilt for any filter, and any extra string
// argument is ignored.
util::Result<store::AnalyticsSummary> Store::GetAnalyticsSummary(const util::Context&,
                                                                 const store::AnalyticsFilter&) {
  return kNotBuilt;
}
util::Result<store::ProjectsAnalyticsResponse> Store::GetAnalyticsProjects(
    const util::Context&, const store::AnalyticsFilter&) {
  return kNotBuilt;
}
util::Result<store::ActivityResponse> Store::GetAnalyticsActivity(const util::Context&,
                                                                  const store::AnalyticsFilter&,
                                                                  const std::string&) {
  return kNotBuilt;
}
util::Result<store::HeatmapResponse> Store::GetAnalyticsHeatmap(const util::Context&,
                                                                const store::AnalyticsFilter&,
                                                                const std::string&) {
  return kNotBuilt;
}
util::Result<store::HourOfWeekResponse> Store::GetAnalyticsHourOfWeek(
    const util::Context&, const store::AnalyticsFilter&) {
  return kNotBuilt;
}
util::Result<store::SessionShapeResponse> Store::GetAnalyticsSessionShape(
    const util::Context&, const store::AnalyticsFilter&) {
  return kNotBuilt;
}
util::Result<store::ToolsAnalyticsResponse> Store::GetAnalyticsTools(
    const util::Context&, const store::AnalyticsFilter&) {
  return kNotBuilt;
}
util::Result<store::VelocityResponse> Store::GetAnalyticsVelocity(const util::Context&,
                                                                  const store::AnalyticsFilter&) {
  return kNotBuilt;
}
util::Result<store::TopSessionsResponse> Store::GetAnalyticsTopSessions(
    const util::Context&, const store::AnalyticsFilter&, const std::string&) {
  return kNotBuilt;
}

}  // namespace quorlant::postgres
