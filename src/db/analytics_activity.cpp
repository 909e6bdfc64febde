// The activity series of the analytics dashboard: sessions, messages and
// tool calls per day, week or month of the sessions' local start days.
#include <unordered_map>

#include "db/analytics_scope.h"
#include "db/db.h"

namespace quorlant::db {

using util::Error;
using util::Result;
using namespace analytics;

Result<ActivityResponse> DB::GetAnalyticsActivity(const util::Context& ctx,
                                                  const AnalyticsFilter& f,
                                                  const std::string& granularity_in) {
  const std::string granularity = granularity_in.empty() ? "day" : granularity_in;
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
    std::map<std::string, ActivityEntry> entries;                   // by bucket day
    std::unordered_map<std::string, const std::string*> bucket_of;  // session id -> bucket day
    std::vector<std::string> ids;
    Error err = QueryRows(conn, sql, scope->where().args, "querying analytics activity",
                          "iterating activity rows", [&](const Stmt& st) {
                            std::string id = st.Text(2);
                            std::optional<std::string> day = scope->Keep(st.Text(0), id);
                            if (!day) return;
                            auto entry = entries.try_emplace(BucketDate(*day, granularity)).first;
                            ActivityEntry& e = entry->second;
                            if (bucket_of.try_emplace(id, &entry->first).second) {
                              ids.push_back(std::move(id));
                              e.Sessions++;
                            }
                            const int n = static_cast<int>(st.Int(3));
                            if (n == 0) return;
                            e.Messages += n;
                            e.ByAgent[st.Text(1)] += n;
                            e.UserMessages += static_cast<int>(st.Int(4));
                            e.AssistantMessages += static_cast<int>(st.Int(5));
                            e.ThinkingMessages += static_cast<int>(st.Int(6));
                          });
    if (err) return err;
    err = QueryIDBatches(
        conn, ids, "SELECT session_id, COUNT(*) FROM tool_calls WHERE session_id IN ",
        " GROUP BY session_id", "querying activity tool_calls", [&](const Stmt& st) {
          auto it = bucket_of.find(st.Text(0));
          if (it != bucket_of.end()) {
            entries[*it->second].ToolCalls += static_cast<int>(st.Int(1));
          }
        });
    if (err) return err;
    ActivityResponse out;
    out.Granularity = granularity;
    for (auto& [day, e] : entries) {
      e.Date = day;
      out.Series.push_back(std::move(e));
    }
    return out;
  });
}

}  // namespace quorlant::db
