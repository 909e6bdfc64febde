// Cursor agent transcripts (discovery.h finds them): plain text of role
// blocks (".txt") or JSON Lines of role and message (".jsonl"). They carry
// no times; a session spans the file's modification time.
//
// Transcripts are read defensively: a final symbolic link is never
// followed, only regular files are read, and at most
// kMaxCursorTranscriptBytes of them.
//
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/types.h"
#include "util/result.h"

namespace quorlant::parser {

// The largest transcript that is parsed (10 MiB).
inline constexpr int64_t kMaxCursorTranscriptBytes = 10 * 1024 * 1024;

// "cursor:" and the file's base name less its extension.
std::string CursorSessionID(const std::string& path);

// True for a ".txt" transcript whose ".jsonl" twin is a regular file (not a
// link): the twin is the one synced.
bool HasCursorJSONLTwin(const std::string& path);

// One session of the transcript's messages, or none when it holds no
// message. The file hash is the SHA-256 of the bytes read. The Warnings
// count the JSON lines that are not JSON (a cut-off last line left out).
// Errors: "open <path>: ..." (a final link included), "stat <path>: ...",
// "skip <path>: not a regular file", "read <path>: ...",
// "skip <path>: file too large (read <n> bytes, max 10485760)".
util::Result<std::optional<ParseResult>> ParseCursorSession(const std::string& path,
                                                            const std::string& project,
                                                            const std::string& machine);

// ---- the two formats, on a transcript's content -----------------------------

// True when the first non-blank line within the first 4096 bytes is one
// valid JSON value: the content is JSON Lines, whatever the file's name.
bool isCursorJSONL(std::string_view content);

// A text transcript: lines "user:" and "assistant:" open role blocks (what
// comes before the first is ignored). A user block is the text inside its
// first <user_query>...</user_query>, else all of it. In an assistant block
// "[Thinking]", "[Tool call] <name>" and "[Tool result]" lines open sections
// whose body (blank and indented lines) is left out of the text; a tool
// call section adds a call. Blocks without text or calls make no message.
std::vector<ParsedMessage> parseCursorMessages(std::string_view content);

// A JSON Lines transcript: objects with "role" ("user" or "assistant") and
// "message.content" (a user's: text or text parts; an assistant's: content
// blocks). Lines that are not JSON are counted in *warnings.
std::vector<ParsedMessage> parseCursorJSONL(std::string_view content, ParseWarnings* warnings);

}  // namespace quorlant::parser
