// Internal to package parser: what the full and the incremental Claude Code
// readers share, and the iFlow reader with them (its lines have Claude Code's
// shape). One line's fields, the message an entry makes, slash-command
// envelopes, injected system texts, project hints and the time helpers; the
// first-message preview serves the parsers of the other agents too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "parser/claude_parser.h"
#include "parser/types.h"
#include "util/json_path.h"
#include "util/time.h"

namespace quorlant::parser {

// The top-level fields of one transcript line, read in a single pass over
// the line (the first occurrence of a key wins). Views into the line, which
// must outlive this record.
struct ClaudeLineFields {
  util::JsonValue type, timestamp, snapshot, uuid, parentUuid, sessionId, isMeta,
      isCompactSummary, message, operation, content, data, parentToolUseID, cwd, gitBranch;
};
ClaudeLineFields readClaudeLineFields(std::string_view line);

// A field read as text: its decoded value when a JSON string, else "".
std::string jsonText(util::JsonValue v);

// The line's time: "timestamp", else "snapshot.timestamp"; zero when neither
// parses (the offending non-empty text is logged).
util::Time extractTimestamp(const ClaudeLineFields& f);

// One user or assistant entry. Instead of keeping the whole line for later
// field reads, the entry carries the message it makes (built once, while the
// line is at hand), so a transcript is never held twice in memory.
struct dagEntry {
  std::string uuid;
  std::string parentUuid;
  bool isUser = false;  // entry kind "user" (else "assistant")
  int lineIndex = 0;
  util::Time timestamp;
  // The message this entry makes (Ordinal unset), or none when it is skipped.
  std::optional<ParsedMessage> message;
};

// Builds the entry for a line of kind "user" or "assistant".
dagEntry makeDagEntry(const ClaudeLineFields& f, bool isUser, int lineIndex, util::Time ts);

// Where the dialects of Claude-shaped lines (Claude Code's, iFlow's) differ
// in the message an entry makes.
struct EntryRules {
  // An entry whose only content is tool calls still makes a message.
  bool keepCallsWithoutText = false;
  // Assistant entries carry their model and token fields.
  bool readTokens = true;
};

// The entry's message as extractMessages makes it (meta, command envelope and
// system-text skips; content, flags, tool calls and results; token fields).
std::optional<ParsedMessage> extractEntryMessage(const ClaudeLineFields& f, bool isUser,
                                                 const EntryRules& rules = {});

// JSON true, a non-zero number, or a string that reads as a true boolean
// ("1", "t", "true", ...): how flags such as "isMeta" are read.
bool jsonTrue(util::JsonValue v);

// The first "cwd" and the first "gitBranch" of the transcript's "user" lines
// (each may come from a different line), leaving out meta and compact-summary
// lines when `skipMeta`. Never fails: an unreadable file gives empty hints,
// a read error is logged.
ClaudeProjectHints readProjectHints(const std::string& path, bool skipMeta);

// The project of a transcript kept in the folder `projectFolder` (the
// encoded working directory): named from the hints' working directory and
// branch when they give a name, else from the folder's name.
std::string projectOfTranscript(std::string_view projectFolder, const ClaudeProjectHints& hints);

// Model and token fields of an assistant message from "message".
void extractClaudeTokenFields(util::JsonValue message, ParsedMessage* m);

// "/name args" of a slash-command envelope, or none.
std::optional<std::string> extractCommandText(std::string_view text);
// The text is a slash-command envelope (whatever its elements hold).
bool isCommandEnvelope(std::string_view text);
// The text begins (after white space and U+FEFF) with an injected prefix.
bool isClaudeSystemMessage(std::string_view text);

// The trimmed text, cut to n code points followed by "..." when longer.
std::string truncate(std::string_view text, size_t n);

// A session's preview of its first user message: the text with every
// newline made a blank, then truncate(text, 300).
std::string firstMessagePreview(std::string_view text);

// Sets the session's MessageCount, its UserMessageCount (user messages with
// text) and its FirstMessage (the preview of the first of those).
void countMessages(const std::vector<ParsedMessage>& messages, ParsedSession* s);

// Earlier/later of two instants; a zero instant never wins, equal instants
// give the second argument.
util::Time earlierTime(util::Time a, util::Time b);
util::Time laterTime(util::Time a, util::Time b);

// Sets SubagentSessionID on Task-like calls whose ids the task map holds.
void annotateSubagentSessions(std::vector<ParsedMessage>* messages,
                              const std::unordered_map<std::string, std::string>& taskMap);

}  // namespace quorlant::parser
