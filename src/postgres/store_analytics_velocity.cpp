// Velocity of the analytics dashboard: how fast agents answer (turn cycle,
// first response) and how much they produce per active minute, overall, per
// agent and per session size.
#include <unordered_map>

#include "postgres/store.h"
#include "postgres/store_analytics_frame.h"
#include "postgres/timestamps.h"
#include "store/analytics_build.h"

namespace quorlant::postgres {

using store::analytics::VelocityMsg;
using util::Error;
using util::Result;
using namespace analytics;

Result<store::VelocityResponse> Store::GetAnalyticsVelocity(const util::Context& ctx,
                                                            const store::AnalyticsFilter& f) {
  struct SessInfo {
    std::string agent;
    int64_t message_count = 0;
  };
  Result<Frame> frame = Frame::Open(ctx, *pg_, f, kSessionStart);
  if (!frame.ok()) return frame.error();
  const std::string sql = "SELECT id, " + StartSQL(kSessionStart) +
                          ", agent, message_count FROM sessions WHERE " + frame->where();
  std::unordered_map<std::string, SessInfo> info;
  std::vector<std::string> ids;
  Error err =
      frame->ForKeptRows(ctx, *pg_, sql, 1, 0, "querying velocity sessions",
                         "scanning velocity session", [&](RowScan& row, const std::string&) {
                           ids.emplace_back(row.Text(0));
                           info[ids.back()] = {std::string(row.Text(2)), row.Int(3)};
                         });
  if (err) return err;

  store::analytics::VelocityBuilder out;
  std::unordered_map<std::string, int64_t> tool_calls;
  auto add = [&](const std::string& id, const std::vector<VelocityMsg>& msgs) {
    auto it = info.find(id);
    if (it == info.end()) return;
    auto tc = tool_calls.find(id);
    out.AddSession(it->second.agent, it->second.message_count, msgs,
                   tc == tool_calls.end() ? 0 : tc->second);
  };
  // A chunk of sessions at a time: their tool-call counts, then their
  // messages, each session measured as soon as its messages are read.
  for (size_t at = 0; at < ids.size(); at += kIDChunk) {
    const std::vector<std::string> chunk(
        ids.begin() + static_cast<std::ptrdiff_t>(at),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kIDChunk)));
    tool_calls.clear();
    err = QueryIDChunks(
        ctx, *pg_, chunk, "SELECT session_id, COUNT(*) FROM tool_calls WHERE session_id IN ",
        " GROUP BY session_id", "querying velocity tool_calls", "scanning velocity tool_call",
        [&](RowScan& row) { tool_calls[std::string(row.Text(0))] = row.Int(1); });
    if (err) return err;
    // A session's messages come whole and in order; they are streamed, so
    // that a chunk of long sessions is never held at once.
    QueryArgs q;
    const std::string sql_msgs = "SELECT session_id, role, " + MicrosSQL("timestamp") +
                                 ", content_length FROM messages WHERE session_id IN " +
                                 q.AddAll(chunk.data(), chunk.size()) +
                                 " ORDER BY session_id, ordinal";
    std::string current;
    std::vector<VelocityMsg> msgs;
    err = StreamRows(ctx, *pg_, sql_msgs, q.args(), "querying velocity messages",
                     [&](const Rows& rows) {
                       for (int r = 0; r < rows.size(); ++r) {
                         RowScan row(rows, r);
                         if (row.Text(0) != current) {
                           add(current, msgs);
                           msgs.clear();
                           current.assign(row.Text(0));
                         }
                         std::optional<util::Time> t = row.OptMicros(2);
                         const int64_t length = row.Int(3);
                         if (Error e = row.Err("scanning velocity msg")) return e;
                         msgs.push_back(VelocityMsg::At(row.Text(1), t, length));
                       }
                       return Error();
                     });
    if (err) return err;
    add(current, msgs);
  }
  return out.Finish();
}

}  // namespace quorlant::postgres
