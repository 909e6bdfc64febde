// VS Code Copilot chat sessions: one JSON document per chat (".json"), or
// the operation log that rebuilds it (".jsonl", vscode_oplog.h). Each
// request of the document is one turn: the user's message, then the
// response items (text pieces and tool invocations) as one assistant
// message. discovery.h finds the files and names their projects.
//
// Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/types.h"
#include "util/json_path.h"
#include "util/result.h"

namespace quorlant::parser {

// One session "vscode-copilot:<sessionId>" (the file name without ".jsonl"
// or ".json" when the document has no id) filed under `project`, or none
// when the file is missing, empty, a log without document, or holds no
// request that made a message. Errors: "stat <path>: ...", "read <path>:
// ..." (the log's replay included) and "unmarshal <path>: ..." when a field
// the session reads has the wrong JSON type.
util::Result<std::optional<ParseResult>> ParseVSCodeCopilotSession(const std::string& path,
                                                                   const std::string& project,
                                                                   const std::string& machine);

// The text of one request's response items (joined, trimmed) and the tool
// calls among them.
struct VSCodeResponse {
  std::string Text;
  std::vector<ParsedToolCall> ToolCalls;
};
VSCodeResponse parseVSCodeCopilotResponse(util::JsonValue response);

// The generic name the tool categories know for a VS Code tool id ("shell"
// for the terminal tools, "read_file", "edit_file", ...); other ids unchanged.
std::string_view normalizeVSCodeToolName(std::string_view toolID);

// The display of a request's tool calls: per call its header (category and
// tool id) and, below it, "$ <command>" or the invocation message; calls
// separated by a blank line.
std::string formatVSCodeCopilotToolCalls(const std::vector<ParsedToolCall>& calls);

// The input stored with a tool call: {"command":...,"message":...} with the
// members that are non-empty, "" with neither. The message is the
// past-tense message, else the invocation message; the command comes from
// the tool-specific data.
std::string extractVSCopilotInputJSON(util::JsonValue invocationMessage,
                                      util::JsonValue pastTenseMessage,
                                      util::JsonValue toolSpecificData);

}  // namespace quorlant::parser
