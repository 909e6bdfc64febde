// Pi sessions: JSON-lines files one folder below the sessions root,
// "<root>/<folder>/<name>.jsonl" (discovery.h finds them and tells them
// from other files with IsPiSessionFile).
//
// The first non-blank line is the session header ({"type":"session", "id",
// "cwd", "timestamp", "branchedFrom"}); later lines are typed entries, of
// which the "message" entries carry the conversation: user messages,
// assistant messages of text, thinking and tool-call blocks, and tool
// results. Entries of other types and other roles are passed over; lines
// that are not JSON are counted in the result's Warnings.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "parser/types.h"
#include "util/result.h"

namespace quorlant::parser {

// One session, id "pi:" and the header's id (else the file name without
// ".jsonl"), even when it has no messages. The project is `project`, else
// the one the header's working directory names. A branched session names
// the session it came from as its parent. Errors: "stat <path>: ...", "open
// <path>: ...", "not a pi session: missing session header in <path>", "not a
// pi session: invalid JSON header in <path>", "reading pi <path>: ...".
util::Result<ParseResult> ParsePiSession(const std::string& path, const std::string& project,
                                         const std::string& machine);

// Tool arguments with the agent's stated intent ("agent__intent", else "_i")
// moved to "description", re-encoded compactly with the keys in ascending
// byte order. Arguments that already have a description, have no intent or
// are not a JSON object are returned unchanged.
std::string normalizePiIntent(std::string_view args);

// The header line of one tool call (content.h's formatToolUse of the name
// and the argument object; no arguments read as {}).
std::string formatPiToolUse(std::string_view name, std::string_view args);

}  // namespace quorlant::parser
