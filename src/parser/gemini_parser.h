// Gemini CLI chats: one JSON document per session
// (<gemini dir>/tmp/FOLDER/chats/session-*.json; discovery.h finds them).
//
// The document's "sessionId", "startTime", "lastUpdated" and "messages" are
// read; everything else is ignored. Of the messages, those of type "user"
// and "gemini" become user and assistant messages; a tool call and its
// results stay on the assistant message that made it. Elements of the
// message list that are not objects are counted in the result's Warnings.
//
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "parser/content.h"
#include "parser/types.h"
#include "util/json_path.h"
#include "util/result.h"

namespace quorlant::parser {

// One session, id "gemini:" and the document's "sessionId", filed under
// `project` as given. A document without messages is still a session.
// Errors: "stat <path>: ...", "read <path>: ...", "invalid JSON in <path>",
// "missing sessionId in <path>".
util::Result<ParseResult> ParseGeminiSession(const std::string& path, const std::string& project,
                                             const std::string& machine);

// The top-level "sessionId" text of a document's bytes, or "".
std::string GeminiSessionID(std::string_view document);

// The text, flags, tool calls and results of one message object: its
// thoughts, its content and one line per tool call, joined by blank lines.
ExtractedContent extractGeminiContent(util::JsonValue message);

struct GeminiTokens {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t Cached = 0;
};
// The message's "tokens" counts; all 0 when it has none.
GeminiTokens extractGeminiTokens(util::JsonValue message);

// The display line of one tool-call object, chosen by its "name".
std::string formatGeminiToolCall(util::JsonValue call);

}  // namespace quorlant::parser
