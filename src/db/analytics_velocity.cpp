// Velocity of the analytics dashboard: how fast agents answer (turn cycle,
// first response) and how much they produce per active minute, overall, per
// agent and per session length class.
#include <algorithm>
#include <unordered_map>

#include "db/analytics_scope.h"
#include "db/db.h"

namespace quorlant::db {

using util::Error;
using util::Result;
using namespace analytics;
using store::analytics::VelocityMsg;

namespace {

constexpr size_t kBatch = 500;

}  // namespace

Result<VelocityResponse> DB::GetAnalyticsVelocity(const util::Context& ctx,
                                                  const AnalyticsFilter& f) {
  struct SessInfo {
    std::string id;
    std::string agent;
    int64_t message_count = 0;
  };
  return withReader(ctx, "", [&](Conn& conn) -> Result<VelocityResponse> {
    Result<Scope> scope = Scope::Open(conn, f, kSessionStart);
    if (!scope.ok()) return scope.error();
    const std::string sql = std::string("SELECT id, ") + kSessionStart +
                            ", agent, message_count FROM sessions WHERE " + scope->where().sql;
    std::vector<SessInfo> sessions;
    Error err = QueryRows(conn, sql, scope->where().args, "querying velocity sessions",
                          "iterating velocity sessions", [&](const Stmt& st) {
                            std::string id = st.Text(0);
                            if (!scope->Keep(st.Text(1), id)) return;
                            sessions.push_back({std::move(id), st.Text(2), st.Int(3)});
                          });
    if (err) return err;

    store::analytics::VelocityBuilder out;
    std::unordered_map<std::string_view, const SessInfo*> info;
    for (const SessInfo& s : sessions) info.emplace(s.id, &s);

    // Measures one session's messages; sessions may come in any order, since
    // every measure is a sum or a list summarised by its percentiles.
    std::unordered_map<std::string, int64_t> tool_calls;
    auto add = [&](const std::string& id, const std::vector<VelocityMsg>& msgs) {
      auto it = info.find(id);
      if (it == info.end()) return;
      auto tc = tool_calls.find(id);
      out.AddSession(it->second->agent, it->second->message_count, msgs,
                     tc == tool_calls.end() ? 0 : tc->second);
    };

    // A batch of sessions at a time, each measured as soon as its messages
    // (which come grouped by session, in ordinal order) have been read: only
    // one session's messages are held at once.
    for (size_t at = 0; at < sessions.size(); at += kBatch) {
      const size_t end = std::min(sessions.size(), at + kBatch);
      std::vector<std::string> ids;
      for (size_t i = at; i < end; ++i) ids.push_back(sessions[i].id);

      tool_calls.clear();
      err = QueryIDBatches(conn, ids,
                           "SELECT session_id, COUNT(*) FROM tool_calls WHERE session_id IN ",
                           " GROUP BY session_id", "querying velocity tool_calls",
                           [&](const Stmt& st) { tool_calls[st.Text(0)] = st.Int(1); });
      if (err) return err;

      std::string current;
      std::vector<VelocityMsg> msgs;
      err = QueryIDBatches(
          conn, ids,
          "SELECT session_id, ordinal, role, timestamp, content_length"
          " FROM messages WHERE session_id IN ",
          " ORDER BY session_id, ordinal", "querying velocity messages", [&](const Stmt& st) {
            const std::string_view id = st.TextView(0);
            if (id != current) {
              add(current, msgs);
              msgs.clear();
              current.assign(id);
            }
            msgs.push_back(VelocityMsg::Of(st.TextView(2), st.TextView(3), st.Int(4)));
          });
      if (err) return err;
      add(current, msgs);
    }

    return out.Finish();
  });
}

}  // namespace quorlant::db
