// Claude-style message content: a plain string or an array of typed blocks
// ("text", "thinking", "tool_use", "tool_result"), turned into the display
// text the archive stores, with the message's tool calls and results.
//
// The display text is a format shared with the server, the insight generator
// and the web UI: thinking sits between a "[Thinking]" line and a
// "[/Thinking]" line, and each tool call is a bracketed header at the start of
// a line ("[Read: %s]", "[Bash: %s]\n$ %s", ...).
//
// Everything here is pure and thread-safe. Nothing fails: malformed or
// unexpected content gives empty texts, zero lengths and no calls or results.
// A field "read as text" is its decoded value when it is a JSON string and
// "" for any other kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parser/types.h"
#include "util/json_path.h"

namespace quorlant::parser {

struct ExtractedContent {
  std::string Text;  // display text: the parts joined with "\n"
  bool HasThinking = false;
  bool HasToolUse = false;
  std::vector<ParsedToolCall> ToolCalls;
  std::vector<ParsedToolResult> ToolResults;
};

// A string content gives itself; an array gives its blocks' parts joined
// with "\n"; anything else gives nothing. A tool-use block always sets
// HasToolUse and adds its header; it adds a ParsedToolCall only when named.
// A tool-result block with a non-empty "tool_use_id" adds a ParsedToolResult
// and no text.
ExtractedContent ExtractTextContent(util::JsonValue content);

// A message of `role` at `ordinal` made of the extraction: its text (and
// that text's byte length), flags, tool calls and results. The other fields
// are left unset.
ParsedMessage MessageFromContent(ExtractedContent content, RoleType role, int ordinal);

// Byte length of a tool result's "content": a string's decoded length; for an
// array the sum of its items' "text"; for an object the length of
// "responseParts.functionResponse.response.output"; otherwise 0.
int64_t toolResultContentLength(util::JsonValue content);

// Plain text of a tool result's stored raw JSON content (ContentRaw); ""
// when the text is not valid JSON.
std::string DecodeContent(std::string_view raw);
// The same for an already-read value: a string itself; an array's items'
// "text" concatenated with no separator; an object's
// "responseParts.functionResponse.response.output"; otherwise "".
std::string decodeContent(util::JsonValue content);

// The header of one tool-use block, chosen by its "name".
std::string formatToolUse(util::JsonValue block);

// Helpers of formatToolUse, each taking the block's "input".
std::string formatTodoWrite(util::JsonValue input);
std::string formatGlob(util::JsonValue input);
std::string formatBash(util::JsonValue input);
std::string formatTask(util::JsonValue input);
std::string resolveFilePath(util::JsonValue input);  // "file_path", "path", "filePath"
std::string formatAskUserQuestion(std::string_view name, util::JsonValue input);

}  // namespace quorlant::parser
