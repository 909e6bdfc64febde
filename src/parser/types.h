// The normalised session model every parser produces.
//
// A parse owns everything it builds and hands it to its caller by value;
// nothing here is shared or mutated after it is returned. All records are
// plain values, safe to move between threads.
//
// Times are util::Time in UTC; the zero time means "no time known", and
// comparisons that pick an earliest or latest time never let it win.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.h"

namespace quorlant::parser {

// A string kind that does not mix with plain strings or with other kinds by
// accident. Literals convert implicitly (AgentType a = "codex";), other text
// converts explicitly (AgentType(row.agent)). Compared by value.
template <typename Tag>
class StringKind {
 public:
  StringKind() = default;
  StringKind(const char* v) : v_(v) {}  // NOLINT: literals convert like Go constants
  explicit StringKind(std::string v) : v_(std::move(v)) {}
  explicit StringKind(std::string_view v) : v_(v) {}

  const std::string& str() const { return v_; }
  bool empty() const { return v_.empty(); }

  friend bool operator==(const StringKind&, const StringKind&) = default;
  friend auto operator<=>(const StringKind&, const StringKind&) = default;
  friend bool operator==(const StringKind& a, std::string_view b) { return a.v_ == b; }
  friend bool operator==(const StringKind& a, const char* b) { return a.v_ == b; }
  friend std::ostream& operator<<(std::ostream& os, const StringKind& k) { return os << k.v_; }

 private:
  std::string v_;
};

struct AgentTypeTag {};
struct RoleTypeTag {};
struct RelationshipTypeTag {};

// The agent key: one per agent-table row, plus the two chat-export sources.
using AgentType = StringKind<AgentTypeTag>;
// The role of a message: "user" or "assistant".
using RoleType = StringKind<RoleTypeTag>;
// A child session's relation to its parent; empty when none is recorded.
using RelationshipType = StringKind<RelationshipTypeTag>;

inline const AgentType AgentClaude{"claude"};
inline const AgentType AgentCodex{"codex"};
inline const AgentType AgentCopilot{"copilot"};
inline const AgentType AgentGemini{"gemini"};
inline const AgentType AgentOpenCode{"opencode"};
inline const AgentType AgentCursor{"cursor"};
inline const AgentType AgentAmp{"amp"};
inline const AgentType AgentZencoder{"zencoder"};
inline const AgentType AgentIflow{"iflow"};
inline const AgentType AgentVSCodeCopilot{"vscode-copilot"};
inline const AgentType AgentPi{"pi"};
inline const AgentType AgentOpenClaw{"openclaw"};
inline const AgentType AgentKimi{"kimi"};
// Sessions that only come from chat-export import; no agent-table row.
inline const AgentType AgentChatGPT{"chatgpt"};
inline const AgentType AgentClaudeAI{"claude-ai"};

inline const RoleType RoleUser{"user"};
inline const RoleType RoleAssistant{"assistant"};

inline const RelationshipType RelNone{};
inline const RelationshipType RelFork{"fork"};
inline const RelationshipType RelSubagent{"subagent"};
inline const RelationshipType RelContinuation{"continuation"};

// Whether token counts are present. A named record, so that the order of the
// two flags can never be confused between the message and session rules.
struct TokenFlags {
  bool HasContext = false;
  bool HasOutput = false;
  friend bool operator==(const TokenFlags&, const TokenFlags&) = default;
};

// The source file of a session.
struct FileInfo {
  std::string Path;
  int64_t Size = 0;   // bytes
  int64_t Mtime = 0;  // modification time, Unix nanoseconds
  std::string Hash;   // content hash; parsers leave it empty, the sync engine fills it
};

// One session file found by an agent's discovery function.
struct DiscoveredFile {
  std::string Path;     // full path
  std::string Project;  // project folder name where the layout has one, else empty
  AgentType Agent;
};

// A folder that discovery had to list but could not; the session files in
// it are missing from the listing.
struct UnlistedDir {
  std::string Path;
  std::string Reason;  // the system's text ("Permission denied")
};

// What an agent's discovery function found under one root.
struct Discovery {
  std::vector<DiscoveredFile> Files;  // sorted by path in byte order
  std::vector<UnlistedDir> Unlisted;  // in the order met
};

// A tool result that arrives for a call later or from a subagent.
struct ParsedToolResultEvent {
  std::string ToolUseID;
  std::string AgentID;
  std::string SubagentSessionID;
  std::string Source;
  std::string Status;
  std::string Content;
  util::Time Timestamp;
};

struct ParsedToolCall {
  std::string ToolUseID;          // the agent's call id
  std::string ToolName;           // as the agent named the tool
  std::string Category;           // NormalizeToolCategory(ToolName)
  std::string InputJSON;          // raw JSON text of the call's input
  std::string SkillName;          // for skill calls
  std::string SubagentSessionID;  // session the call spawned
  std::vector<ParsedToolResultEvent> ResultEvents;
};

struct ParsedToolResult {
  std::string ToolUseID;
  int64_t ContentLength = 0;  // see toolResultContentLength
  std::string ContentRaw;     // raw JSON text of the result content, as the transcript held it
};

// Returns the token presence inferred from a usage object and counts:
// a flag already set stays set, a non-zero count (negative included) sets its
// flag, and when `usage` is a JSON object each of its top-level keys
// "input", "cached", "input_tokens", "context_tokens",
// "cache_read_input_tokens", "cache_creation_input_tokens" sets HasContext
// and "output", "output_tokens" sets HasOutput (values are not looked at).
// Usage that is empty or not an object contributes nothing.
TokenFlags InferTokenPresence(std::string_view usage, int64_t contextTokens,
                              int64_t outputTokens, bool hasContext, bool hasOutput);

struct ParsedMessage {
  int Ordinal = 0;  // 0-based position in the session
  RoleType Role;
  std::string Content;  // display text (see content.h)
  util::Time Timestamp;
  bool HasThinking = false;
  bool HasToolUse = false;
  bool IsSystem = false;       // injected by the agent or harness, not typed by the user
  int64_t ContentLength = 0;   // byte length of Content
  std::vector<ParsedToolCall> ToolCalls;
  std::vector<ParsedToolResult> ToolResults;
  std::string Model;
  std::string TokenUsage;  // the usage object's exact JSON bytes; empty when none
  int64_t ContextTokens = 0;
  int64_t OutputTokens = 0;
  bool HasContextTokens = false;
  bool HasOutputTokens = false;
  // Internal to package parser: when set, the two flags above are
  // authoritative. Parsers leave it false so presence is always inferred.
  bool tokenPresenceKnown = false;

  // The flags unchanged when tokenPresenceKnown, otherwise InferTokenPresence
  // of TokenUsage, ContextTokens, OutputTokens and the two flags.
  TokenFlags TokenPresence() const;
};

struct ParsedSession {
  std::string ID;
  std::string Project;
  std::string Machine;
  AgentType Agent;
  std::string ParentSessionID;
  // May be empty while ParentSessionID is set; consumers then complete it:
  // "subagent" when the id begins "agent-", otherwise "continuation".
  parser::RelationshipType RelationshipType;
  std::string Cwd;
  std::string FirstMessage;
  std::string DisplayName;
  util::Time StartedAt;
  util::Time EndedAt;
  int MessageCount = 0;
  int UserMessageCount = 0;
  FileInfo File;
  int64_t TotalOutputTokens = 0;
  int64_t PeakContextTokens = 0;
  bool HasTotalOutputTokens = false;
  bool HasPeakContextTokens = false;
  // Internal to package parser: when set, the two flags above are
  // authoritative. Parsers leave it false.
  bool aggregateTokenPresenceKnown = false;

  // The session's own presence: the flags when aggregateTokenPresenceKnown,
  // otherwise a flag or a count above 0 (negative counts do not count here).
  TokenFlags AggregateTokenPresence() const;
  // AggregateTokenPresence with every message's TokenPresence ORed in.
  TokenFlags TokenCoverage(const std::vector<ParsedMessage>& messages) const;
};

// What a parse passed over for good in its file, so that a session that
// looks short can be explained. A last line the file ends in the middle of
// is not counted: it may still be being written, and is read once complete.
struct ParseWarnings {
  int LinesOverLimit = 0;  // longer than the line reader's maximum
  int LinesNotJSON = 0;    // not one valid JSON value (invalid UTF-8 included)
  // Conversation entries whose parent links go round in a cycle, out of
  // reach of the conversation's root.
  int EntriesInCycle = 0;
  // Database rows (or the tool call of one) whose JSON data could not be
  // read: not JSON, a field of the wrong kind, nested too deep.
  int RowsNotDecoded = 0;
  // Elements of a JSON document's message list that are not objects.
  int MessagesNotObjects = 0;

  bool Empty() const {
    return LinesOverLimit == 0 && LinesNotJSON == 0 && EntriesInCycle == 0 && RowsNotDecoded == 0 &&
           MessagesNotObjects == 0;
  }
  friend bool operator==(const ParseWarnings&, const ParseWarnings&) = default;
};

// One session as returned by parsers that yield several sessions per file.
struct ParseResult {
  ParsedSession Session;
  std::vector<ParsedMessage> Messages;  // in ordinal order
  // Of the whole file: set on a file's first result only.
  ParseWarnings Warnings;
};

}  // namespace quorlant::parser

template <typename Tag>
struct std::hash<quorlant::parser::StringKind<Tag>> {
  size_t operator()(const quorlant::parser::StringKind<Tag>& k) const noexcept {
    return std::hash<std::string>{}(k.str());
  }
};
