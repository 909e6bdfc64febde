// Kimi sessions: one JSON-lines wire log per session,
// "<root>/<project>/<session>/wire.jsonl" (discovery.h finds them).
//
// Each line carries a numeric "timestamp" (seconds since the Unix epoch) and
// a "message" with its "type" and "payload". A turn's begin holds the user's
// input; the assistant's text, thinking and tool calls arrive as separate
// events and are gathered into one pending assistant message, which a new
// turn, a turn's end, a tool result or the end of the file closes. Tool
// results follow as messages of their own; status updates carry the token
// figures. Metadata lines (the protocol version) and event kinds not named
// here are passed over; lines that are not JSON are counted in the result's
// Warnings.
//
// Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "parser/types.h"
#include "util/json_path.h"
#include "util/result.h"

namespace quorlant::parser {

// One session, id "kimi:<project folder>:<session folder>" taken from the
// path, project `project` ("kimi" when empty), or none when no event made a
// message. Errors: "stat <path>: ...", "open <path>: ...", "read <path>: ...".
util::Result<std::optional<ParseResult>> ParseKimiSession(const std::string& path,
                                                          const std::string& project,
                                                          const std::string& machine);

// The display text of a tool's output: a string itself; of an array the
// non-empty "text" of its elements, one per line; "" when absent or null;
// any other value's JSON text.
std::string extractKimiToolOutput(util::JsonValue output);

// The header line of one tool call, from its name and parsed arguments:
// "[Read: <file_path or path>]", "[Bash: <description>]\n$ <command>", ...;
// "[Tool: <name>]" for a tool without a header of its own.
std::string formatKimiToolUse(std::string_view name, util::JsonValue args);

}  // namespace quorlant::parser
