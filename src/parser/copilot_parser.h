// Copilot CLI sessions: one JSON-lines event log per session, either
// "session-state/<id>/events.jsonl" or the flat "session-state/<id>.jsonl"
// (discovery.h finds them).
//
// Each line is an event {"timestamp", "type", "data"}. Session starts name
// the session and its working directory, user and assistant messages carry
// the conversation (an assistant message with its reasoning and tool
// requests), model changes apply to the assistant messages after them, and
// a completed tool execution becomes a result message. Other event kinds,
// and the events' links to their parents, are not read: messages are taken
// in file order. Lines passed over are counted in the result's Warnings.
//
// Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/types.h"
#include "util/result.h"

namespace quorlant::parser {

// One session, id "copilot:" and the id of the log's session start (else
// copilotSessionIDFromPath), project from the start's working directory and
// branch ("unknown" without one). No session, and no error, when the file
// does not exist or no message has text. Errors: "stat <path>: ...", "open
// <path>: ...", "reading copilot <path>: ...".
util::Result<std::optional<ParseResult>> ParseCopilotSession(const std::string& path,
                                                             const std::string& machine);

// The display text of tool calls made without any text: one header per call
// ("[<category>: <tool name>]"), joined by newlines.
std::string formatCopilotToolCalls(const std::vector<ParsedToolCall>& calls);

// The session id a log's path implies: the folder's name for an
// "events.jsonl", else the file name without ".jsonl".
std::string copilotSessionIDFromPath(std::string_view path);

}  // namespace quorlant::parser
