// Amp threads: one JSON document per conversation, "<thread id>.json" in the
// threads directory (discovery.h finds them).
//
// Messages use the content blocks of content.h, plus Amp's own tool results:
// "tool_result" blocks that name their call with "toolUseID" and carry their
// outcome in "run". The thread's project is the display name of its first
// workspace tree. Elements of the message list that are not objects are
// counted in the result's Warnings.
//
// Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "parser/types.h"
#include "util/json_path.h"
#include "util/result.h"

namespace quorlant::parser {

// One session, id "amp:" and the thread id (of the file name, else the
// document's "id"), or none when no message survives. Errors: "stat <path>:
// ...", "read <path>: ...", "invalid JSON in <path>", "missing or invalid id
// in <path>".
util::Result<std::optional<ParseResult>> ParseAmpSession(const std::string& path,
                                                         const std::string& machine);

// The results of Amp's "tool_result" blocks in a message's content (blocks
// with a "tool_use_id" are ExtractTextContent's), in order. The raw content
// of each is its display text as a JSON string.
std::vector<ParsedToolResult> extractAmpToolResults(util::JsonValue content);

// The display text of a "run.result" value: a string itself; of an object
// its "output", "content" or "diff" (the first with text), else "success" or
// "failed" by its "success", else its JSON text; the lines of an array of
// strings; "[binary content]" for images; any other value's JSON text.
// Objects nested deeper than 64 levels are shown as their JSON text.
std::string serializeAmpResult(util::JsonValue result);

}  // namespace quorlant::parser
