// Velocity of the analytics dashboard: how fast agents answer (turn cycle,
// first response) and how much they produce per active minute, overall, per
// agent and per session length class.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "db/analytics_scope.h"
#include "db/db.h"

namespace quorlant::db {

using util::Error;
using util::Result;
using namespace analytics;

namespace {

constexpr int64_t kSecondNs = 1000000000;
// A turn cycle longer than this is the user coming back later, not a wait.
constexpr int64_t kMaxTurnCycleNs = 1800 * kSecondNs;
// A gap between messages counts as active time up to this much.
constexpr int64_t kMaxActiveGapNs = 300 * kSecondNs;
constexpr size_t kBatch = 500;

enum class Role : uint8_t { kOther, kUser, kAssistant };

// One message as velocity needs it: never its content.
struct VelocityMsg {
  int64_t ns = 0;  // Unix nanoseconds of the timestamp, when valid
  int32_t content_length = 0;
  Role role = Role::kOther;
  bool valid = false;
};

struct Accumulator {
  std::vector<double> turn_cycles;
  std::vector<double> first_responses;
  int64_t total_msgs = 0;
  int64_t total_chars = 0;
  int64_t total_tool_calls = 0;
  // Kept in whole nanoseconds: the sum is exact whatever order sessions come in.
  int64_t active_ns = 0;
  int sessions = 0;

  VelocityOverview Compute() {
    VelocityOverview o;
    o.TurnCycleSec = {Round(SelectPercentile(turn_cycles, 0.5), 1),
                      Round(SelectPercentile(turn_cycles, 0.9), 1)};
    o.FirstResponseSec = {Round(SelectPercentile(first_responses, 0.5), 1),
                          Round(SelectPercentile(first_responses, 0.9), 1)};
    const double active_minutes = static_cast<double>(active_ns) / (60.0 * kSecondNs);
    if (active_minutes > 0) {
      o.MsgsPerActiveMin = Round(static_cast<double>(total_msgs) / active_minutes, 1);
      o.CharsPerActiveMin = Round(static_cast<double>(total_chars) / active_minutes, 1);
      o.ToolCallsPerActiveMin = Round(static_cast<double>(total_tool_calls) / active_minutes, 1);
    }
    return o;
  }
};

constexpr std::array<const char*, 3> kComplexity = {"1-15", "16-60", "61+"};

size_t ComplexityClass(int64_t message_count) {
  if (message_count <= 15) return 0;
  if (message_count <= 60) return 1;
  return 2;
}

double Seconds(int64_t ns) { return static_cast<double>(ns) / kSecondNs; }

// Adds one session's measures to its groups. Sessions of fewer than two
// messages count nowhere.
void AddSession(const std::vector<VelocityMsg>& msgs, int64_t tool_calls,
                const std::array<Accumulator*, 3>& groups) {
  if (msgs.size() < 2) return;
  for (Accumulator* a : groups) a->sessions++;

  int64_t active_ns = 0;
  int64_t chars = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].role == Role::kAssistant) chars += msgs[i].content_length;
    if (i == 0) continue;
    const VelocityMsg& prev = msgs[i - 1];
    const VelocityMsg& cur = msgs[i];
    if (!prev.valid || !cur.valid) continue;
    const int64_t gap = cur.ns - prev.ns;
    if (prev.role == Role::kUser && cur.role == Role::kAssistant && gap > 0 &&
        gap <= kMaxTurnCycleNs) {
      for (Accumulator* a : groups) a->turn_cycles.push_back(Seconds(gap));
    }
    if (gap > 0) active_ns += std::min(gap, kMaxActiveGapNs);
  }

  auto first_user = std::find_if(msgs.begin(), msgs.end(), [](const VelocityMsg& m) {
    return m.role == Role::kUser && m.valid;
  });
  if (first_user != msgs.end()) {
    auto answer = std::find_if(first_user + 1, msgs.end(), [](const VelocityMsg& m) {
      return m.role == Role::kAssistant && m.valid;
    });
    if (answer != msgs.end()) {
      const double d = Seconds(std::max<int64_t>(0, answer->ns - first_user->ns));
      for (Accumulator* a : groups) a->first_responses.push_back(d);
    }
  }

  if (active_ns <= 0) return;
  for (Accumulator* a : groups) {
    a->total_msgs += static_cast<int64_t>(msgs.size());
    a->total_chars += chars;
    a->total_tool_calls += tool_calls;
    a->active_ns += active_ns;
  }
}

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

    Accumulator overall;
    std::map<std::string, Accumulator> by_agent;
    std::array<Accumulator, 3> by_class;
    std::array<bool, 3> class_seen{};
    std::unordered_map<std::string_view, const SessInfo*> info;
    for (const SessInfo& s : sessions) info.emplace(s.id, &s);

    // Measures one session's messages; sessions may come in any order, since
    // every measure is a sum or a list summarised by its percentiles.
    std::unordered_map<std::string, int64_t> tool_calls;
    auto add = [&](const std::string& id, const std::vector<VelocityMsg>& msgs) {
      auto it = info.find(id);
      if (it == info.end() || msgs.size() < 2) return;
      const SessInfo& s = *it->second;
      const size_t cls = ComplexityClass(s.message_count);
      class_seen[cls] = true;
      auto tc = tool_calls.find(id);
      AddSession(msgs, tc == tool_calls.end() ? 0 : tc->second,
                 {&overall, &by_agent[s.agent], &by_class[cls]});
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
      err = QueryIDBatches(conn, ids,
                           "SELECT session_id, ordinal, role, timestamp, content_length"
                           " FROM messages WHERE session_id IN ",
                           " ORDER BY session_id, ordinal", "querying velocity messages",
                           [&](const Stmt& st) {
                             const std::string_view id = st.TextView(0);
                             if (id != current) {
                               add(current, msgs);
                               msgs.clear();
                               current.assign(id);
                             }
                             VelocityMsg m;
                             const std::string_view role = st.TextView(2);
                             m.role = role == "user"        ? Role::kUser
                                      : role == "assistant" ? Role::kAssistant
                                                            : Role::kOther;
                             if (std::optional<util::Time> t = ParseTimestamp(st.TextView(3))) {
                               m.valid = true;
                               m.ns = t->UnixNanos();
                             }
                             m.content_length = static_cast<int32_t>(st.Int(4));
                             msgs.push_back(m);
                           });
      if (err) return err;
      add(current, msgs);
    }

    VelocityResponse out;
    out.Overall = overall.Compute();
    for (auto& [agent, acc] : by_agent) out.ByAgent.push_back({agent, acc.sessions, acc.Compute()});
    for (size_t c = 0; c < kComplexity.size(); ++c) {
      if (class_seen[c])
        out.ByComplexity.push_back({kComplexity[c], by_class[c].sessions, by_class[c].Compute()});
    }
    return out;
  });
}

}  // namespace quorlant::db
