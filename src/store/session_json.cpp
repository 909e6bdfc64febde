/*
 * Turns the store's records into the HTTP API's JSON with nlohmann::ordered_json, whose keys keep
 * the order in which each to_json assigns them, so reordering the assignments reorders the output.
 * Optional fields are left out or written through the jsonput helpers. Nested records (a page's
 * sessions, a message's tool calls, a call's result events) are converted by nlohmann calling the
 * matching to_json overload on assignment. A message's token usage is held as raw JSON text; it is
 * embedded as a parsed value when it passes the depth and finiteness checks, and as a plain string
 * otherwise.
 */
#include <nlohmann/json.hpp>

#include <cmath>

#include "store/json.h"
#include "store/json_put.h"
#include "util/json_depth.h"

namespace quorlant::store {

using nlohmann::ordered_json;
using jsonput::PutIfNotEmpty;
using jsonput::PutIfPresent;
using jsonput::PutOrNull;

namespace {

// The depth is measured before parsing: the parse itself would cope, but
// writing the value back out recurses once per level.
ordered_json usageJSON(const std::string& raw) {
  // Too deep, unparseable or holding a non-finite float: each of these cases returns the raw text,
  // so token_usage then holds a JSON string instead of an object.
  if (util::JsonNestingDepth(raw) > kMaxTokenUsageDepth) return raw;
  ordered_json usage = ordered_json::parse(raw, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a failed parse yields a discarded value instead of throwing.
  if (usage.is_discarded() || !AllFinite(usage)) return raw;
  return usage;
}

}  // namespace

// Walks arrays and objects recursively and checks only float values; integers, strings, booleans
// and null always pass, and an empty array or object counts as finite.
bool AllFinite(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case ordered_json::value_t::array:
    case ordered_json::value_t::object:
      for (const auto& e : v) {
        if (!AllFinite(e)) return false;
      }
      return true;
    default:
      return true;
  }
}

void to_json(ordered_json& j, const ToolResultEvent& e) {
  j = ordered_json::object();
  PutIfNotEmpty(j, "tool_use_id", e.ToolUseID);
  PutIfNotEmpty(j, "agent_id", e.AgentID);
  PutIfNotEmpty(j, "subagent_session_id", e.SubagentSessionID);
  j["source"] = e.Source;
  j["status"] = e.Status;
  j["content"] = e.Content;
  j["content_length"] = e.ContentLength;
  PutIfNotEmpty(j, "timestamp", e.Timestamp);
  j["event_index"] = e.EventIndex;
}

void to_json(ordered_json& j, const ToolCall& tc) {
  j = ordered_json::object();
  j["tool_name"] = tc.ToolName;
  j["category"] = tc.Category;
  PutIfNotEmpty(j, "tool_use_id", tc.ToolUseID);
  PutIfNotEmpty(j, "input_json", tc.InputJSON);
  PutIfNotEmpty(j, "skill_name", tc.SkillName);
  // A zero length is left out, so to a client a zero and an absent length look the same.
  if (tc.ResultContentLength != 0) j["result_content_length"] = tc.ResultContentLength;
  PutIfNotEmpty(j, "result_content", tc.ResultContent);
  PutIfNotEmpty(j, "subagent_session_id", tc.SubagentSessionID);
  // Each event is converted by the ToolResultEvent overload above.
  if (!tc.ResultEvents.empty()) j["result_events"] = tc.ResultEvents;
}

void to_json(ordered_json& j, const Message& m) {
  j = ordered_json::object();
  j["id"] = m.ID;
  j["session_id"] = m.SessionID;
  j["ordinal"] = m.Ordinal;
  j["role"] = m.Role;
  j["content"] = m.Content;
  j["timestamp"] = m.Timestamp;
  j["has_thinking"] = m.HasThinking;
  j["has_tool_use"] = m.HasToolUse;
  j["content_length"] = m.ContentLength;
  j["model"] = m.Model;
  if (!m.TokenUsage.empty()) j["token_usage"] = usageJSON(m.TokenUsage);
  j["context_tokens"] = m.ContextTokens;
  j["output_tokens"] = m.OutputTokens;
  j["has_context_tokens"] = m.HasContextTokens;
  j["has_output_tokens"] = m.HasOutputTokens;
  if (!m.ToolCalls.empty()) j["tool_calls"] = m.ToolCalls;
  j["is_system"] = m.IsSystem;
}

void to_json(ordered_json& j, const Session& s) {
  j = ordered_json::object();
  j["id"] = s.ID;
  j["project"] = s.Project;
  j["machine"] = s.Machine;
  j["agent"] = s.Agent;
  PutOrNull(j, "first_message", s.FirstMessage);
  PutIfPresent(j, "display_name", s.DisplayName);
  PutOrNull(j, "started_at", s.StartedAt);
  PutOrNull(j, "ended_at", s.EndedAt);
  j["message_count"] = s.MessageCount;
  j["user_message_count"] = s.UserMessageCount;
  PutIfPresent(j, "parent_session_id", s.ParentSessionID);
  PutIfNotEmpty(j, "relationship_type", s.RelationshipType);
  j["total_output_tokens"] = s.TotalOutputTokens;
  j["peak_context_tokens"] = s.PeakContextTokens;
  j["has_total_output_tokens"] = s.HasTotalOutputTokens;
  j["has_peak_context_tokens"] = s.HasPeakContextTokens;
  j["is_automated"] = s.IsAutomated;
  PutIfPresent(j, "deleted_at", s.DeletedAt);
  PutIfPresent(j, "file_path", s.FilePath);
  PutIfPresent(j, "file_size", s.FileSize);
  PutIfPresent(j, "file_mtime", s.FileMtime);
  PutIfPresent(j, "file_hash", s.FileHash);
  PutIfPresent(j, "local_modified_at", s.LocalModifiedAt);
  j["created_at"] = s.CreatedAt;
}

void to_json(ordered_json& j, const SessionPage& p) {
  j = ordered_json::object();
  j["sessions"] = ordered_json::array();
  // The key is first set to an empty array, so a page with no sessions still writes [] instead of
  // omitting the key.
  for (const Session& s : p.Sessions) j["sessions"].push_back(s);
  PutIfNotEmpty(j, "next_cursor", p.NextCursor);
  j["total"] = p.Total;
}

void to_json(ordered_json& j, const Stats& s) {
  j = ordered_json::object();
  j["session_count"] = s.SessionCount;
  j["message_count"] = s.MessageCount;
  j["project_count"] = s.ProjectCount;
  j["machine_count"] = s.MachineCount;
  // earliest_session goes through PutOrNull, the same helper Session uses for its nullable times.
  PutOrNull(j, "earliest_session", s.EarliestSession);
}

}  // namespace quorlant::store
