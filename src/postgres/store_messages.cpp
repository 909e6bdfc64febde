// Transcript reads of the read-only store: a page or all of a session's
// messages, each with its tool calls and their result events. One statement
// reads the messages; the calls and events follow in one statement per 500
// messages each, matched to their message by ordinal (the mirror's messages
// have no row id).
#include <algorithm>
#include <functional>
#include <unordered_map>

#include "postgres/store.h"
#include "postgres/store_rows.h"
#include "postgres/timestamps.h"

namespace quorlant::postgres {

using store::Message;
using store::ToolCall;
using store::ToolResultEvent;
using util::Error;
using util::Result;

namespace {

// Ordinals bound in one IN list.
constexpr size_t kOrdinalBatch = 500;

const std::string& MessageColumnsSQL() {
  static const std::string sql =
      "m.session_id, m.ordinal, m.role, m.content, " + PGTimestampSQL("m.timestamp") +
      ", m.has_thinking, m.has_tool_use, m.content_length, m.is_system, m.model, "
      "m.token_usage, m.context_tokens, m.output_tokens, m.has_context_tokens, "
      "m.has_output_tokens";
  return sql;
}

// Every row of a query of MessageColumnsSQL(); the first row that cannot be
// read fails the whole read.
Result<std::vector<Message>> scanPGMessages(const Rows& rows) {
  std::vector<Message> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) {
    Message m;
    m.SessionID = rows.Text(r, 0);
    int64_t ordinal = 0, length = 0;
    bool ok = RowInt(rows, r, 1, &ordinal);
    m.Ordinal = static_cast<int>(ordinal);
    m.Role = rows.Text(r, 2);
    m.Content = rows.Text(r, 3);
    m.Timestamp = RowTime(rows, r, 4).value_or("");
    m.HasThinking = RowBool(rows, r, 5);
    m.HasToolUse = RowBool(rows, r, 6);
    ok = ok && RowInt(rows, r, 7, &length);
    m.ContentLength = static_cast<int>(length);
    m.IsSystem = RowBool(rows, r, 8);
    m.Model = rows.Text(r, 9);
    m.TokenUsage = rows.Text(r, 10);
    ok = ok && RowInt(rows, r, 11, &m.ContextTokens) && RowInt(rows, r, 12, &m.OutputTokens);
    m.HasContextTokens = RowBool(rows, r, 13);
    m.HasOutputTokens = RowBool(rows, r, 14);
    if (!ok) {
      return Error::New("scanning message: unreadable number in row " + std::to_string(r));
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The messages' positions by ordinal and the ordinals in list order; the
// list belongs to one session.
struct OrdinalIndex {
  std::unordered_map<int64_t, size_t> position;
  std::vector<int> ordinals;

  explicit OrdinalIndex(const std::vector<Message>& msgs) {
    position.reserve(msgs.size());
    ordinals.reserve(msgs.size());
    for (size_t i = 0; i < msgs.size(); ++i) {
      position.emplace(msgs[i].Ordinal, i);
      ordinals.push_back(msgs[i].Ordinal);
    }
  }

  Message* Find(std::vector<Message>& msgs, int64_t ordinal) const {
    auto it = position.find(ordinal);
    return it == position.end() ? nullptr : &msgs[it->second];
  }
};

// Runs `sql_head` + "IN ($2, ...)" + `sql_tail` once per batch of ordinals,
// with the session id as $1, and hands each batch's rows to `each`.
Error queryByOrdinalBatches(const util::Context& ctx, Pool& pg, const std::string& session_id,
                            const std::vector<int>& ordinals, const std::string& sql_head,
                            const std::string& sql_tail, const char* query_context,
                            const std::function<Error(const Rows&)>& each) {
  for (size_t start = 0; start < ordinals.size(); start += kOrdinalBatch) {
    const size_t end = std::min(ordinals.size(), start + kOrdinalBatch);
    Args args{session_id};
    std::string sql = sql_head + " IN (";
    for (size_t i = start; i < end; ++i) {
      if (i > start) sql += ",";
      args.emplace_back(std::to_string(ordinals[i]));
      sql += "$" + std::to_string(args.size());
    }
    sql += ")" + sql_tail;
    Result<Rows> rows = pg.Query(ctx, sql, args);
    if (!rows.ok()) return Error::Wrap(query_context, rows.error());
    if (Error err = each(*rows)) return err;
  }
  return Error();
}

Error attachToolCalls(const util::Context& ctx, Pool& pg, std::vector<Message>& msgs,
                      const OrdinalIndex& index) {
  static const std::string head =
      "SELECT message_ordinal, session_id, tool_name, category, COALESCE(tool_use_id, ''), "
      "COALESCE(input_json, ''), COALESCE(skill_name, ''), "
      "COALESCE(result_content_length, 0), COALESCE(result_content, ''), "
      "COALESCE(subagent_session_id, '') FROM tool_calls "
      "WHERE session_id = $1 AND message_ordinal";
  static const std::string tail = " ORDER BY message_ordinal, call_index";
  return queryByOrdinalBatches(
      ctx, pg, msgs.front().SessionID, index.ordinals, head, tail, "querying tool_calls",
      [&](const Rows& rows) -> Error {
        for (int r = 0; r < rows.size(); ++r) {
          int64_t ordinal = 0, length = 0;
          if (!RowInt(rows, r, 0, &ordinal) || !RowInt(rows, r, 7, &length)) {
            return Error::New("scanning tool_call: unreadable number in row " + std::to_string(r));
          }
          Message* m = index.Find(msgs, ordinal);
          if (m == nullptr) continue;
          ToolCall& tc = m->ToolCalls.emplace_back();
          tc.SessionID = rows.Text(r, 1);
          tc.ToolName = rows.Text(r, 2);
          tc.Category = rows.Text(r, 3);
          tc.ToolUseID = rows.Text(r, 4);
          tc.InputJSON = rows.Text(r, 5);
          tc.SkillName = rows.Text(r, 6);
          tc.ResultContentLength = static_cast<int>(length);
          tc.ResultContent = rows.Text(r, 8);
          tc.SubagentSessionID = rows.Text(r, 9);
        }
        return Error();
      });
}

// After attachToolCalls: each event goes to the call at its call_index,
// which is the call's position because calls were attached in call_index
// order and the push numbers each message's calls from 0. An event that
// names no attached call is dropped.
Error attachToolResultEvents(const util::Context& ctx, Pool& pg, std::vector<Message>& msgs,
                             const OrdinalIndex& index) {
  static const std::string head =
      "SELECT e.tool_call_message_ordinal, e.call_index, COALESCE(e.tool_use_id, ''), "
      "COALESCE(e.agent_id, ''), COALESCE(e.subagent_session_id, ''), e.source, e.status, "
      "e.content, e.content_length, " +
      PGTimestampSQL("e.timestamp") +
      ", e.event_index FROM tool_result_events e "
      "WHERE e.session_id = $1 AND e.tool_call_message_ordinal";
  static const std::string tail =
      " ORDER BY e.tool_call_message_ordinal, e.call_index, e.event_index";
  return queryByOrdinalBatches(
      ctx, pg, msgs.front().SessionID, index.ordinals, head, tail, "querying tool_result_events",
      [&](const Rows& rows) -> Error {
        for (int r = 0; r < rows.size(); ++r) {
          int64_t ordinal = 0, call = 0, length = 0, event_index = 0;
          if (!RowInt(rows, r, 0, &ordinal) || !RowInt(rows, r, 1, &call) ||
              !RowInt(rows, r, 8, &length) || !RowInt(rows, r, 10, &event_index)) {
            return Error::New("scanning tool_result_event: unreadable number in row " +
                              std::to_string(r));
          }
          Message* m = index.Find(msgs, ordinal);
          if (m == nullptr || call < 0 || call >= static_cast<int64_t>(m->ToolCalls.size())) {
            continue;
          }
          ToolResultEvent& ev = m->ToolCalls[static_cast<size_t>(call)].ResultEvents.emplace_back();
          ev.ToolUseID = rows.Text(r, 2);
          ev.AgentID = rows.Text(r, 3);
          ev.SubagentSessionID = rows.Text(r, 4);
          ev.Source = rows.Text(r, 5);
          ev.Status = rows.Text(r, 6);
          ev.Content = rows.Text(r, 7);
          ev.ContentLength = static_cast<int>(length);
          ev.Timestamp = RowTime(rows, r, 9).value_or("");
          ev.EventIndex = static_cast<int>(event_index);
        }
        return Error();
      });
}

// Scans the messages and attaches their calls and events; any failure
// fails the whole read, so no partial transcript is answered.
Result<std::vector<Message>> readTranscript(const util::Context& ctx, Pool& pg, const Rows& rows) {
  Result<std::vector<Message>> msgs = scanPGMessages(rows);
  if (!msgs.ok() || msgs->empty()) return msgs;
  const OrdinalIndex index(*msgs);
  if (Error err = attachToolCalls(ctx, pg, *msgs, index)) return err;
  if (Error err = attachToolResultEvents(ctx, pg, *msgs, index)) return err;
  return msgs;
}

}  // namespace

Result<std::vector<Message>> Store::GetMessages(const util::Context& ctx,
                                                const std::string& session_id, int from, int limit,
                                                bool ascending) {
  if (limit < 1 || limit > 1000) limit = 100;
  static const std::string asc = "SELECT " + MessageColumnsSQL() +
                                 " FROM messages m WHERE m.session_id = $1 AND m.ordinal >= $2 "
                                 "ORDER BY m.ordinal ASC LIMIT $3";
  static const std::string desc = "SELECT " + MessageColumnsSQL() +
                                  " FROM messages m WHERE m.session_id = $1 AND m.ordinal <= $2 "
                                  "ORDER BY m.ordinal DESC LIMIT $3";
  Result<Rows> rows = pg_->Query(ctx, ascending ? asc : desc,
                                 {session_id, std::to_string(from), std::to_string(limit)});
  if (!rows.ok()) return Error::Wrap("querying messages", rows.error());
  return readTranscript(ctx, *pg_, *rows);
}

Result<std::vector<Message>> Store::GetAllMessages(const util::Context& ctx,
                                                   const std::string& session_id) {
  static const std::string sql = "SELECT " + MessageColumnsSQL() +
                                 " FROM messages m WHERE m.session_id = $1 ORDER BY m.ordinal ASC";
  Result<Rows> rows = pg_->Query(ctx, sql, {session_id});
  if (!rows.ok()) return Error::Wrap("querying all messages", rows.error());
  return readTranscript(ctx, *pg_, *rows);
}

}  // namespace quorlant::postgres
