// The stored transcript records: messages, the tool calls each message made,
// and the chronological result events of those calls.
//
// Plain values, safe to copy between threads. Their JSON (the HTTP API's
// keys) is in store/json.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "parser/types.h"

namespace quorlant::store {

// One output event of a tool call, in event order.
struct ToolResultEvent {
  std::string ToolUseID;          // "" when none
  std::string AgentID;            // "" when none
  std::string SubagentSessionID;  // "" when none
  std::string Source;
  std::string Status;
  std::string Content;
  int ContentLength = 0;
  std::string Timestamp;  // "" when none
  int EventIndex = 0;
};

struct ToolCall {
  int64_t MessageID = 0;  // row id of the message that made the call; not in JSON
  std::string SessionID;  // not in JSON
  std::string ToolName;
  std::string Category;
  std::string ToolUseID;
  std::string InputJSON;
  std::string SkillName;
  int ResultContentLength = 0;
  std::string ResultContent;
  std::string SubagentSessionID;
  std::vector<ToolResultEvent> ResultEvents;
};

// A tool result carried from the parser to the sync engine, which pairs it
// with its call before storing; the store neither writes nor reads it.
struct ToolResult {
  std::string ToolUseID;
  int ContentLength = 0;
  std::string ContentRaw;
};

struct Message {
  int64_t ID = 0;  // row id in messages; 0 before storing
  std::string SessionID;
  int Ordinal = 0;  // position in the session, from 0
  std::string Role;  // "user" or "assistant"
  std::string Content;
  std::string Timestamp;  // ISO-8601, "" when none
  bool HasThinking = false;
  bool HasToolUse = false;
  int ContentLength = 0;
  std::string Model;       // "" when none
  std::string TokenUsage;  // the agent's raw JSON usage object; "" when none
  int64_t ContextTokens = 0;
  int64_t OutputTokens = 0;
  bool HasContextTokens = false;
  bool HasOutputTokens = false;
  std::vector<ToolCall> ToolCalls;      // in stored order
  std::vector<ToolResult> ToolResults;  // not stored
  bool IsSystem = false;

  // Whether the message carries context and output token data, inferred from
  // the usage object, the counts and the flags the same way as for parsed
  // messages.
  parser::TokenFlags TokenPresence() const {
    return parser::InferTokenPresence(TokenUsage, ContextTokens, OutputTokens, HasContextTokens,
                                      HasOutputTokens);
  }
};

}  // namespace quorlant::store
