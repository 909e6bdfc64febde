// Tool usage of the analytics dashboard: calls by category, per agent and
// per week of the sessions' local start days.
#include <algorithm>
#include <unordered_map>

#include "db/analytics_scope.h"
#include "db/db.h"

namespace quorlant::db {

using util::Error;
using util::Result;
using namespace analytics;

namespace {

// One count per category with its share of total in percent (one decimal),
// most first and, between equal counts, by name.
std::vector<ToolCategoryCount> CategoryCounts(const std::map<std::string, int>& counts, int total) {
  std::vector<ToolCategoryCount> out;
  for (const auto& [cat, n] : counts) {
    out.push_back({cat, n, Round(static_cast<double>(n) / total * 1000, 0) / 10});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ToolCategoryCount& a, const ToolCategoryCount& b) {
                     return a.Count > b.Count;  // names are already ascending
                   });
  return out;
}

}  // namespace

Result<ToolsAnalyticsResponse> DB::GetAnalyticsTools(const util::Context& ctx,
                                                     const AnalyticsFilter& f) {
  struct SessInfo {
    std::string week;  // Monday of the local start day's week
    std::string agent;
  };
  return withReader(ctx, "", [&](Conn& conn) -> Result<ToolsAnalyticsResponse> {
    Result<Scope> scope = Scope::Open(conn, f, kSessionStart);
    if (!scope.ok()) return scope.error();
    const std::string sql = std::string("SELECT id, ") + kSessionStart +
                            ", agent FROM sessions WHERE " + scope->where().sql;
    std::unordered_map<std::string, SessInfo> info;
    std::vector<std::string> ids;
    Error err = QueryRows(conn, sql, scope->where().args, "querying tool sessions",
                          "iterating tool sessions", [&](const Stmt& st) {
                            std::string id = st.Text(0);
                            std::optional<std::string> day = scope->Keep(st.Text(1), id);
                            if (!day) return;
                            info[id] = {BucketDate(*day, "week"), st.Text(2)};
                            ids.push_back(std::move(id));
                          });
    if (err) return err;

    ToolsAnalyticsResponse out;
    std::map<std::string, int> overall;
    std::map<std::string, std::map<std::string, int>> by_agent, by_week;
    // Calls are counted per session and category in SQL; the counts add up
    // to the same totals as counting call by call.
    err = QueryIDBatches(conn, ids,
                         "SELECT session_id, category, COUNT(*) FROM tool_calls"
                         " WHERE session_id IN ",
                         " GROUP BY session_id, category", "querying tool_calls",
                         [&](const Stmt& st) {
                           auto it = info.find(st.Text(0));
                           if (it == info.end()) return;
                           const std::string cat = st.Text(1);
                           const int n = static_cast<int>(st.Int(2));
                           out.TotalCalls += n;
                           overall[cat] += n;
                           by_agent[it->second.agent][cat] += n;
                           by_week[it->second.week][cat] += n;
                         });
    if (err) return err;
    if (out.TotalCalls == 0) return out;
    out.ByCategory = CategoryCounts(overall, out.TotalCalls);
    for (const auto& [agent, cats] : by_agent) {
      int total = 0;
      for (const auto& [cat, n] : cats) total += n;
      out.ByAgent.push_back({agent, total, CategoryCounts(cats, total)});
    }
    for (auto& [week, cats] : by_week) out.Trend.push_back({week, std::move(cats)});
    return out;
  });
}

}  // namespace quorlant::db
