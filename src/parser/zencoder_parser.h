// Zencoder sessions: one JSON-lines file per session, directly in the
// sessions folder (discovery.h finds them).
//
// The first line is a header naming the session, the session it continues
// and why it was created; every later line is one message with a role:
// "system" (the harness's prompt, which names the working directory),
// "user" (typed text, plus injected texts and skills kept as system
// messages), "assistant" (text, reasoning and tool calls), "tool" (results;
// a result that names a child session links the call that spawned it) and
// "finish" (the end of a turn). Stateless and thread-safe.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "parser/types.h"
#include "util/json_path.h"
#include "util/result.h"

namespace quorlant::parser {

// One session "zencoder:<header id>" (the file name without ".jsonl" when
// the header has none), its project named from the working directory of the
// system prompt ("unknown" without one); none when the file is missing or
// holds no message with content that is not the harness's. Errors:
// "stat <path>: ...", "open <path>: ...", "reading zencoder <path>: ...".
util::Result<std::optional<ParseResult>> ParseZencoderSession(const std::string& path,
                                                              const std::string& machine);

// The user's text and the injected text of a user message's content parts
// (texts tagged other than "user-input", and skills as "[Skill: name]" ...
// "[/Skill]"), each joined with "\n".
struct ZencoderUserContent {
  std::string User;
  std::string System;
};
ZencoderUserContent extractZencoderUserContent(util::JsonValue content);

// `array` without the elements at `drop` (positions from 0), written with
// "," between the elements' own texts; any other value's text unchanged.
std::string filterJSONArrayIndices(util::JsonValue array, const std::set<size_t>& drop);

// The sum of the byte lengths of the "text" of a result array's items; 0
// for anything but an array.
int64_t zencoderToolResultContentLength(util::JsonValue content);

}  // namespace quorlant::parser
