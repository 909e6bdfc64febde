// Headline numbers and the per-project table of the analytics dashboard.
#include <algorithm>
#include <set>

#include "db/analytics_scope.h"
#include "db/db.h"

namespace quorlant::db {

using util::Error;
using util::Result;
using namespace analytics;

namespace {

// The middle count, or the mean of the two middle ones truncated toward
// zero; counts must be sorted and not empty.
int Median(const std::vector<int>& sorted) {
  const size_t n = sorted.size();
  if (n % 2 == 1) return sorted[n / 2];
  return static_cast<int>((static_cast<int64_t>(sorted[n / 2 - 1]) + sorted[n / 2]) / 2);
}

}  // namespace

Result<AnalyticsSummary> DB::GetAnalyticsSummary(const util::Context& ctx,
                                                 const AnalyticsFilter& f) {
  return withReader(ctx, "", [&](Conn& conn) -> Result<AnalyticsSummary> {
    Result<Scope> scope = Scope::Open(conn, f, kSessionStart);
    if (!scope.ok()) return scope.error();
    const std::string sql =
        std::string("SELECT id, ") + kSessionStart +
        ", message_count, agent, project, total_output_tokens, has_total_output_tokens"
        " FROM sessions WHERE " +
        scope->where().sql + " ORDER BY message_count ASC";
    AnalyticsSummary out;
    std::set<std::string> days;
    std::map<std::string, int64_t> project_msgs;
    std::vector<int> counts;
    Error err = QueryRows(conn, sql, scope->where().args, "querying analytics summary",
                          "iterating summary rows", [&](const Stmt& st) {
                            std::optional<std::string> day = scope->Keep(st.Text(1), st.Text(0));
                            if (!day) return;
                            const int mc = static_cast<int>(st.Int(2));
                            out.TotalSessions++;
                            out.TotalMessages += mc;
                            if (st.Bool(6)) {
                              out.TotalOutputTokens += st.Int(5);
                              out.TokenReportingSessions++;
                            }
                            days.insert(*day);
                            project_msgs[st.Text(4)] += mc;
                            AgentSummary& a = out.Agents[st.Text(3)];
                            a.Sessions++;
                            a.Messages += mc;
                            counts.push_back(mc);
                          });
    if (err) return err;
    out.ActiveDays = static_cast<int>(days.size());
    out.ActiveProjects = static_cast<int>(project_msgs.size());
    if (counts.empty()) return out;

    out.AvgMessages = Round(static_cast<double>(out.TotalMessages) / out.TotalSessions, 1);
    // Rows come ordered by message count; sorting again costs nothing and
    // keeps the numbers right whatever order the query gives.
    std::sort(counts.begin(), counts.end());
    out.MedianMessages = Median(counts);
    out.P90Messages = Percentile(counts, 0.9);
    int64_t best = -1;
    for (const auto& [name, msgs] : project_msgs) {  // names ascending: ties keep the first
      if (msgs > best) {
        best = msgs;
        out.MostActive = name;
      }
    }
    if (out.TotalMessages > 0) {
      std::vector<int64_t> totals;
      for (const auto& [name, msgs] : project_msgs) totals.push_back(msgs);
      std::sort(totals.begin(), totals.end(), std::greater<>());
      int64_t top = 0;
      for (size_t i = 0; i < totals.size() && i < 3; ++i) top += totals[i];
      out.Concentration = Round(static_cast<double>(top) / out.TotalMessages, 3);
    }
    return out;
  });
}

Result<ProjectsAnalyticsResponse> DB::GetAnalyticsProjects(const util::Context& ctx,
                                                           const AnalyticsFilter& f) {
  struct ProjectData {
    ProjectAnalytics p;
    std::vector<int> counts;
    std::set<std::string> days;
  };
  return withReader(ctx, "", [&](Conn& conn) -> Result<ProjectsAnalyticsResponse> {
    Result<Scope> scope = Scope::Open(conn, f, kSessionStart);
    if (!scope.ok()) return scope.error();
    const std::string sql = std::string("SELECT id, project, ") + kSessionStart +
                            ", message_count, agent FROM sessions WHERE " + scope->where().sql +
                            " ORDER BY project, " + kSessionStart;
    std::vector<ProjectData> projects;  // in first-seen order
    std::map<std::string, size_t> index;
    Error err = QueryRows(conn, sql, scope->where().args, "querying analytics projects",
                          "iterating project rows", [&](const Stmt& st) {
                            std::optional<std::string> day = scope->Keep(st.Text(2), st.Text(0));
                            if (!day) return;
                            std::string name = st.Text(1);
                            auto [it, fresh] = index.emplace(name, projects.size());
                            if (fresh) {
                              projects.emplace_back();
                              projects.back().p.Name = std::move(name);
                            }
                            ProjectData& d = projects[it->second];
                            const int mc = static_cast<int>(st.Int(3));
                            d.p.Sessions++;
                            d.p.Messages += mc;
                            d.counts.push_back(mc);
                            d.p.Agents[st.Text(4)]++;
                            d.days.insert(*day);
                            if (d.p.FirstSession.empty() || *day < d.p.FirstSession) {
                              d.p.FirstSession = *day;
                            }
                            if (*day > d.p.LastSession) d.p.LastSession = *day;
                          });
    if (err) return err;
    ProjectsAnalyticsResponse out;
    for (ProjectData& d : projects) {
      if (!d.counts.empty()) {
        d.p.AvgMessages = Round(static_cast<double>(d.p.Messages) / d.counts.size(), 1);
        std::sort(d.counts.begin(), d.counts.end());
        d.p.MedianMessages = Median(d.counts);
      }
      if (!d.days.empty()) {
        d.p.DailyTrend = Round(static_cast<double>(d.p.Messages) / d.days.size(), 1);
      }
      out.Projects.push_back(std::move(d.p));
    }
    std::stable_sort(out.Projects.begin(), out.Projects.end(),
                     [](const ProjectAnalytics& a, const ProjectAnalytics& b) {
                       return a.Messages > b.Messages;
                     });
    return out;
  });
}

}  // namespace quorlant::db
