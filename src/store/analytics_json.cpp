/*
 * Turns each analytics answer into ordered JSON whose keys follow insertion order, so the output
 * keeps the API's layout. Four helpers build the pieces several answers share: maps as objects,
 * tool category lists, distribution buckets and velocity overviews. Each to_json first resets j to
 * an empty object, so whatever j held before is replaced, not merged.
 */
#include "store/analytics_json.h"

#include <nlohmann/json.hpp>

namespace quorlant::store {

using nlohmann::ordered_json;

namespace {

// std::map iterates in key order, so the keys come out sorted; because the object is created
// explicitly, an empty map gives {} and not null.
template <typename V>
ordered_json Object(const std::map<std::string, V>& m) {
  ordered_json o = ordered_json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

ordered_json Categories(const std::vector<ToolCategoryCount>& cs) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  ordered_json a = ordered_json::array();
  for (const ToolCategoryCount& c : cs) {
    a.push_back({{"category", c.Category}, {"count", c.Count}, {"pct", c.Pct}});
  }
  return a;
}

ordered_json Buckets(const std::vector<DistributionBucket>& bs) {
  ordered_json a = ordered_json::array();
  for (const DistributionBucket& b : bs) a.push_back({{"label", b.Label}, {"count", b.Count}});
  return a;
}

ordered_json Overview(const VelocityOverview& o) {
  // Used by both the overall figures and each breakdown, so all of them have the same nested
  // shape.
  ordered_json j = ordered_json::object();
  j["turn_cycle_sec"] = {{"p50", o.TurnCycleSec.P50}, {"p90", o.TurnCycleSec.P90}};
  j["first_response_sec"] = {{"p50", o.FirstResponseSec.P50}, {"p90", o.FirstResponseSec.P90}};
  j["msgs_per_active_min"] = o.MsgsPerActiveMin;
  j["chars_per_active_min"] = o.CharsPerActiveMin;
  j["tool_calls_per_active_min"] = o.ToolCallsPerActiveMin;
  return j;
}

ordered_json Breakdowns(const std::vector<VelocityBreakdown>& bs) {
  ordered_json a = ordered_json::array();
  for (const VelocityBreakdown& b : bs) {
    a.push_back({{"label", b.Label}, {"sessions", b.Sessions}, {"overview", Overview(b.Overview)}});
  }
  return a;
}

}  // namespace

void to_json(ordered_json& j, const AnalyticsSummary& s) {
  // Assigning a fresh object first drops anything j already held.
  j = ordered_json::object();
  j["total_sessions"] = s.TotalSessions;
  j["total_messages"] = s.TotalMessages;
  j["total_output_tokens"] = s.TotalOutputTokens;
  j["token_reporting_sessions"] = s.TokenReportingSessions;
  j["active_projects"] = s.ActiveProjects;
  j["active_days"] = s.ActiveDays;
  j["avg_messages"] = s.AvgMessages;
  j["median_messages"] = s.MedianMessages;
  j["p90_messages"] = s.P90Messages;
  j["most_active_project"] = s.MostActive;
  j["concentration"] = s.Concentration;
  // An explicit object, so a summary with no agents still writes {}.
  ordered_json agents = ordered_json::object();
  for (const auto& [key, a] : s.Agents) {
    agents[key] = {{"sessions", a.Sessions}, {"messages", a.Messages}};
  }
  j["agents"] = std::move(agents);
}

void to_json(ordered_json& j, const ProjectsAnalyticsResponse& r) {
  j = ordered_json::object();
  ordered_json list = ordered_json::array();
  for (const ProjectAnalytics& p : r.Projects) {
    ordered_json o = ordered_json::object();
    o["name"] = p.Name;
    o["sessions"] = p.Sessions;
    o["messages"] = p.Messages;
    o["first_session"] = p.FirstSession;
    o["last_session"] = p.LastSession;
    o["avg_messages"] = p.AvgMessages;
    o["median_messages"] = p.MedianMessages;
    o["agents"] = Object(p.Agents);
    o["daily_trend"] = p.DailyTrend;
    list.push_back(std::move(o));
  }
  j["projects"] = std::move(list);
}

void to_json(ordered_json& j, const ActivityResponse& r) {
  j = ordered_json::object();
  j["granularity"] = r.Granularity;
  // The series keeps the order of r.Series; no sorting is done here.
  ordered_json series = ordered_json::array();
  for (const ActivityEntry& e : r.Series) {
    ordered_json o = ordered_json::object();
    o["date"] = e.Date;
    o["sessions"] = e.Sessions;
    o["messages"] = e.Messages;
    o["user_messages"] = e.UserMessages;
    o["assistant_messages"] = e.AssistantMessages;
    o["tool_calls"] = e.ToolCalls;
    o["thinking_messages"] = e.ThinkingMessages;
    o["by_agent"] = Object(e.ByAgent);
    series.push_back(std::move(o));
  }
  j["series"] = std::move(series);
}

void to_json(ordered_json& j, const HeatmapResponse& r) {
  j = ordered_json::object();
  j["metric"] = r.Metric;
  // This is the only list written as null when empty; the levels and entries_from keys are still
  // written after it.
  if (r.Entries.empty()) {
    j["entries"] = nullptr;
  } else {
    ordered_json entries = ordered_json::array();
    for (const HeatmapEntry& e : r.Entries) {
      entries.push_back({{"date", e.Date}, {"value", e.Value}, {"level", e.Level}});
    }
    j["entries"] = std::move(entries);
  }
  j["levels"] = {
      {"l1", r.Levels.L1}, {"l2", r.Levels.L2}, {"l3", r.Levels.L3}, {"l4", r.Levels.L4}};
  j["entries_from"] = r.EntriesFrom;
}

void to_json(ordered_json& j, const HourOfWeekResponse& r) {
  j = ordered_json::object();
  ordered_json cells = ordered_json::array();
  // Cells are copied in r.Cells order, so any ordering of the 168 cells comes from the builder.
  for (const HourOfWeekCell& c : r.Cells) {
    cells.push_back({{"day_of_week", c.DayOfWeek}, {"hour", c.Hour}, {"messages", c.Messages}});
  }
  j["cells"] = std::move(cells);
}

void to_json(ordered_json& j, const SessionShapeResponse& r) {
  j = ordered_json::object();
  j["count"] = r.Count;
  j["length_distribution"] = Buckets(r.LengthDistribution);
  j["duration_distribution"] = Buckets(r.DurationDistribution);
  j["autonomy_distribution"] = Buckets(r.AutonomyDistribution);
}

void to_json(ordered_json& j, const TopSessionsResponse& r) {
  j = ordered_json::object();
  j["metric"] = r.Metric;
  ordered_json list = ordered_json::array();
  for (const TopSession& s : r.Sessions) {
    ordered_json o = ordered_json::object();
    o["id"] = s.ID;
    o["project"] = s.Project;
    // The key is always present; a missing first message is written as an explicit null.
    if (s.FirstMessage) {
      o["first_message"] = *s.FirstMessage;
    } else {
      o["first_message"] = nullptr;
    }
    o["message_count"] = s.MessageCount;
    o["output_tokens"] = s.OutputTokens;
    o["duration_min"] = s.DurationMin;
    list.push_back(std::move(o));
  }
  j["sessions"] = std::move(list);
}

void to_json(ordered_json& j, const ToolsAnalyticsResponse& r) {
  j = ordered_json::object();
  j["total_calls"] = r.TotalCalls;
  j["by_category"] = Categories(r.ByCategory);
  ordered_json agents = ordered_json::array();
  for (const ToolAgentBreakdown& a : r.ByAgent) {
    // Each agent's categories use the same helper as the overall list, so both have the same
    // fields.
    agents.push_back(
        {{"agent", a.Agent}, {"total", a.Total}, {"categories", Categories(a.Categories)}});
  }
  j["by_agent"] = std::move(agents);
  ordered_json trend = ordered_json::array();
  for (const ToolTrendEntry& t : r.Trend) {
    // ByCat goes through Object, so the category keys of each week come out sorted.
    trend.push_back({{"date", t.Date}, {"by_category", Object(t.ByCat)}});
  }
  j["trend"] = std::move(trend);
}

void to_json(ordered_json& j, const VelocityResponse& r) {
  j = ordered_json::object();
  // The overall figures have no label or session count, unlike the breakdown entries.
  j["overall"] = Overview(r.Overall);
  j["by_agent"] = Breakdowns(r.ByAgent);
  j["by_complexity"] = Breakdowns(r.ByComplexity);
}

}  // namespace quorlant::store
