// The analytics filter and the analytics responses of the Store.
//
// Plain values, safe to copy between threads. Their JSON (the HTTP API's
// keys) is in store/json.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorlant::store {

struct AnalyticsFilter {
  std::string From;  // YYYY-MM-DD, inclusive, in Timezone
  std::string To;    // YYYY-MM-DD, inclusive
  std::string Machine;
  std::string Project;
  std::string Agent;     // one key or several joined by commas
  std::string Timezone;  // IANA name; "" means UTC
  // Matches the weekday numbering of the hour-of-week grid, where Monday is 0.
  std::optional<int> DayOfWeek;  // 0 Monday .. 6 Sunday
  std::optional<int> Hour;       // 0 .. 23
  int MinUserMessages = 0;
  bool ExcludeOneShot = false;
  bool ExcludeAutomated = false;
  std::string ActiveSince;  // RFC 3339, "" for none
};

// One agent's share of the summary: sessions and messages added under that agent key.
struct AgentSummary {
  int Sessions = 0;
  int Messages = 0;
};

struct AnalyticsSummary {
  int TotalSessions = 0;
  int TotalMessages = 0;
  // Sums only the sessions that report tokens; TokenReportingSessions counts those sessions.
  int64_t TotalOutputTokens = 0;
  int TokenReportingSessions = 0;
  int ActiveProjects = 0;
  // Distinct days with at least one session.
  int ActiveDays = 0;
  // Messages per session, rounded to one decimal.
  double AvgMessages = 0;
  int MedianMessages = 0;
  int P90Messages = 0;
  // The project with the most messages; on a tie, the name that sorts first wins.
  std::string MostActive;  // JSON key "most_active_project"
  // Share of all messages that falls in the three busiest projects, rounded to three decimals; it
  // is 1 when there are three projects or fewer.
  double Concentration = 0;
  std::map<std::string, AgentSummary> Agents;
};

struct ProjectAnalytics {
  std::string Name;
  int Sessions = 0;
  int Messages = 0;
  // Day strings: the earliest and latest day the project had a session.
  std::string FirstSession;
  std::string LastSession;
  double AvgMessages = 0;
  int MedianMessages = 0;
  std::map<std::string, int> Agents;
  // Messages per distinct active day of the project, rounded to one decimal.
  double DailyTrend = 0;
};

struct ProjectsAnalyticsResponse {
  std::vector<ProjectAnalytics> Projects;
};

struct ActivityEntry {
  // The bucket's date, by day or by week according to Granularity.
  std::string Date;
  // Each session is counted once, in the bucket of its first record.
  int Sessions = 0;
  int Messages = 0;
  int UserMessages = 0;
  int AssistantMessages = 0;
  int ToolCalls = 0;
  int ThinkingMessages = 0;
  // Messages per agent within the bucket.
  std::map<std::string, int> ByAgent;
};

struct ActivityResponse {
  std::string Granularity;
  std::vector<ActivityEntry> Series;
};

struct HeatmapEntry {
  std::string Date;
  int Value = 0;
  // 0 for no activity, then 1 to 4 as the value passes the L2, L3 and L4 thresholds.
  int Level = 0;
};

struct HeatmapLevels {
  // L1 is the smallest active value and L2 to L4 are its quartile picks. When no day is active,
  // the levels are 1, 2, 3, 4.
  int L1 = 0, L2 = 0, L3 = 0, L4 = 0;
};

struct HeatmapResponse {
  std::string Metric;
  std::vector<HeatmapEntry> Entries;
  HeatmapLevels Levels;
  // The first day listed, which is From moved forward so that at most 366 days are shown.
  std::string EntriesFrom;
};

// One of the 168 cells of the week, hour by hour.
struct HourOfWeekCell {
  int DayOfWeek = 0;
  int Hour = 0;
  int Messages = 0;
};

struct HourOfWeekResponse {
  std::vector<HourOfWeekCell> Cells;
};

struct DistributionBucket {
  // One of six fixed range labels, such as "6-15" or "<5m".
  std::string Label;
  int Count = 0;
};

struct SessionShapeResponse {
  int Count = 0;
  std::vector<DistributionBucket> LengthDistribution;
  std::vector<DistributionBucket> DurationDistribution;
  std::vector<DistributionBucket> AutonomyDistribution;
};

struct TopSession {
  std::string ID;
  std::string Project;
  std::optional<std::string> FirstMessage;
  int MessageCount = 0;
  int64_t OutputTokens = 0;
  double DurationMin = 0;
};

struct TopSessionsResponse {
  std::string Metric;
  std::vector<TopSession> Sessions;
};

struct ToolCategoryCount {
  std::string Category;
  int Count = 0;
  // This category's share of the total, in percent with one decimal.
  double Pct = 0;
};

struct ToolAgentBreakdown {
  std::string Agent;
  int Total = 0;
  std::vector<ToolCategoryCount> Categories;
};

struct ToolTrendEntry {
  // Tool calls per category in the week whose date is ToolTrendEntry's Date.
  std::string Date;
  std::map<std::string, int> ByCat;  // JSON key "by_category"
};

struct ToolsAnalyticsResponse {
  int TotalCalls = 0;
  std::vector<ToolCategoryCount> ByCategory;
  std::vector<ToolAgentBreakdown> ByAgent;
  std::vector<ToolTrendEntry> Trend;
};

struct Percentiles {
  // Values in seconds, rounded to one decimal.
  double P50 = 0;
  double P90 = 0;
};

struct VelocityOverview {
  Percentiles TurnCycleSec;
  Percentiles FirstResponseSec;
  // These rates divide by active time, in which each gap between messages counts for at most 300
  // seconds.
  double MsgsPerActiveMin = 0;
  double CharsPerActiveMin = 0;
  double ToolCallsPerActiveMin = 0;
};

struct VelocityBreakdown {
  // An agent key, or a message-count class such as "16-60".
  std::string Label;
  int Sessions = 0;
  VelocityOverview Overview;
};

struct VelocityResponse {
  VelocityOverview Overall;
  std::vector<VelocityBreakdown> ByAgent;
  std::vector<VelocityBreakdown> ByComplexity;
};

}  // namespace quorlant::store
