// OpenClaw sessions: one JSON-lines file per session at
// <root>/AGENT/sessions/<id>.jsonl, or the archived copy that stands for it
// (discovery.h picks it). "session" lines name the session and its working
// directory; "message" lines carry one message each, by role ("user",
// "assistant", and "toolResult" for a tool's output); every other kind of
// line only lends the session its times. Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "parser/types.h"
#include "util/json_path.h"
#include "util/result.h"

namespace quorlant::parser {

// One session "openclaw:AGENT:<id>" (the id of the first "session" line,
// else the file's session id), filed under `project`, else under the
// project of the working directory, else "openclaw"; none when no line made
// a message. Errors: "stat <path>: ...", "open <path>: ...", "reading
// <path>: ...".
util::Result<std::optional<ParseResult>> ParseOpenClawSession(const std::string& path,
                                                              const std::string& project,
                                                              const std::string& machine);

// The agent folder of a session file (root/A/sessions/NAME gives A), or
// "unknown" when there is none.
std::string openClawAgentIDFromPath(std::string_view path);

// A user text without the bracketed date the harness puts before it
// ("[Mon 2025-01-06 10:00 UTC] text" gives "text"): only when the text opens
// with "[" and its first "] " closes within the first 40 bytes.
std::string stripOpenClawDatePrefix(std::string_view text);

// A tool's output as text: a string itself; of an array the non-empty
// "text" of its "text" items, one per line; "" otherwise.
std::string extractToolResultText(util::JsonValue content);

}  // namespace quorlant::parser
