/*
 * Parses a pi session JSON-lines file into a ParseResult. The first non-blank line is read as the
 * header; the remaining JSON lines are then walked, and each "message" entry whose role is user,
 * assistant or toolResult becomes one ParsedMessage numbered by its position in the result.
 * Per-role helpers build each message from a piEntry holding the entry's content, tool-call id and
 * time. Tool-call arguments pass through normalizePiIntent, which re-encodes values with
 * compactJSON, before formatPiToolUse renders them. The session's start and end times widen over
 * every kept message's time.
 */
#include "parser/pi_parser.h"

#include <array>
#include <map>
#include <vector>

#include "parser/claude_entries.h"
#include "parser/content.h"
#include "parser/fs.h"
#include "parser/json_string.h"
#include "parser/jsonl_file.h"
#include "parser/project.h"
#include "parser/text_message.h"
#include "parser/tool_category.h"
#include "util/json_path.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

using util::JsonValue;

// Prepended to both the session id and the parent id, so both name a session in the same form.
constexpr std::string_view kPiIDPrefix = "pi:";

// Valid JSON text without the white space between its tokens.
std::string compactJSON(std::string_view raw) {
  // Drops spaces, tabs, newlines and carriage returns only outside strings. Inside a string every
  // byte is copied, and a backslash marks the next byte as escaped so that \" does not end the
  // string. For example, {"a": "x y", "b" : 1} becomes {"a":"x y","b":1}.
  std::string out;
  out.reserve(raw.size());
  bool inString = false, escaped = false;
  for (char c : raw) {
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

// An entry's time: its "timestamp" text, else "message.timestamp" in
// milliseconds since the Unix epoch (0 is no time).
util::Time piTimestamp(JsonValue timestamp, JsonValue message) {
  // The text timestamp wins whenever it parses to a non-zero time. Otherwise the milliseconds are
  // used, for example 1700000000000; a value of 0 gives the zero Time.
  if (util::Time t = parseTimestamp(timestamp.String()); !t.IsZero()) return t;
  const int64_t millis = message.Key("timestamp").Int();
  return millis == 0 ? util::Time() : util::Time::FromUnixMillis(millis);
}

// The fields of one "message" entry that the messages are built from.
struct piEntry {
  // Taken from the entry's "message" object; content may be a string or an array of blocks.
  JsonValue content;
  JsonValue toolCallID;
  util::Time time;
};

// String content is used as is; block arrays are joined by JoinTextBlocks.
ParsedMessage parsePiUserMessage(const piEntry& e, int ordinal) {
  ParsedMessage m = TextMessage(RoleUser, e.time,
                                e.content.IsString() ? e.content.String() : JoinTextBlocks(e.content));
  m.Ordinal = ordinal;
  return m;
}

// String content gives a plain text message with no calls. For blocks, non-empty text is kept.
// Thinking sets HasThinking even when empty and is wrapped in [Thinking] markers. Every toolCall
// is recorded and rendered. Other block types are ignored. Fragments keep block order and are
// joined by JoinLines.
ParsedMessage parsePiAssistantMessage(const piEntry& e, int ordinal) {
  if (e.content.IsString()) {
    ParsedMessage m = TextMessage(RoleAssistant, e.time, e.content.String());
    m.Ordinal = ordinal;
    return m;
  }
  std::vector<std::string> fragments;
  bool thinking = false, toolUse = false;
  std::vector<ParsedToolCall> calls;
  e.content.ForEachElement([&](JsonValue block) {
    static constexpr std::array<std::string_view, 6> kKeys = {"type", "text", "thinking",
                                                              "id",   "name", "arguments"};
    std::array<JsonValue, kKeys.size()> b;
    // Keys fills b in kKeys order, so b[0] is type and b[5] is arguments.
    block.Keys(kKeys, b);
    if (JsonStringIs(b[0], "text")) {
      if (std::string text = b[1].String(); !text.empty()) fragments.push_back(std::move(text));
    } else if (JsonStringIs(b[0], "thinking")) {
      thinking = true;
      if (std::string text = b[2].String(); !text.empty()) {
        fragments.push_back("[Thinking]\n" + text + "\n[/Thinking]");
      }
    } else if (JsonStringIs(b[0], "toolCall")) {
      toolUse = true;
      ParsedToolCall call;
      call.ToolUseID = b[3].String();
      call.ToolName = b[4].String();
      call.Category = std::string(NormalizeToolCategory(call.ToolName));
      // The normalized arguments are stored and also used for the rendered fragment, so the two
      // always agree.
      call.InputJSON = normalizePiIntent(b[5].Raw());
      fragments.push_back(formatPiToolUse(call.ToolName, call.InputJSON));
      calls.push_back(std::move(call));
    }
    return true;
  });
  ParsedMessage m = TextMessage(RoleAssistant, e.time, JoinLines(fragments));
  m.Ordinal = ordinal;
  m.HasThinking = thinking;
  m.HasToolUse = toolUse;
  m.ToolCalls = std::move(calls);
  return m;
}

// A tool result is a user-role message with empty text. Its ToolResults entry links back to the
// call through toolCallId and keeps the content's raw JSON.
ParsedMessage parsePiToolResultMessage(const piEntry& e, int ordinal) {
  ParsedMessage m = TextMessage(RoleUser, e.time, "");
  m.Ordinal = ordinal;
  m.ToolResults.push_back(ParsedToolResult{
      .ToolUseID = e.toolCallID.String(),
      .ContentLength = toolResultContentLength(e.content),
      .ContentRaw = std::string(e.content.Raw()),
  });
  return m;
}

// The name of a file without its extension (from its last ".").
std::string stemOf(std::string_view path) {
  // Cuts at the last dot of the base name, so "a/b/c.v1.jsonl" gives "c.v1"; a name without a dot
  // is returned whole.
  std::string base = PathBase(path);
  if (size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  return base;
}

}  // namespace

// The checks run in order: empty text, an existing description, neither intent key, then not an
// object or not valid JSON. Each returns the input unchanged.
std::string normalizePiIntent(std::string_view args) {
  const std::string text(args);
  if (text.empty()) return text;
  const JsonValue obj = JsonValue::Of(text);
  if (obj.Key("description").Exists()) return text;
  if (!obj.Key("agent__intent").Exists() && !obj.Key("_i").Exists()) return text;
  if (!obj.IsObject() || !util::JsonValid(text)) return text;

  // Keys and raw values, the last of a repeated key winning; the map keeps
  // the keys in ascending byte order.
  std::map<std::string, std::string> members;
  obj.ForEachMember([&](std::string_view rawKey, JsonValue value) {
    members[util::DecodeJsonString(rawKey)] = compactJSON(value.Raw());
    return true;
  });
  // agent__intent takes precedence over _i. Its raw value is moved, so {"_i":"fix","path":"a"}
  // becomes {"description":"fix","path":"a"}, and a non-string intent moves unchanged.
  auto intent = members.find("agent__intent");
  if (intent == members.end()) intent = members.find("_i");
  std::string description = intent->second;
  // Both keys are removed, so when both are present the _i value is dropped.
  members.erase("agent__intent");
  members.erase("_i");
  members["description"] = std::move(description);

  // Keys are re-quoted with JsonStringLiteral, while values are already compact raw JSON. A size
  // above 1 means a member has already been written and needs a comma first.
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out.push_back(',');
    out += JsonStringLiteral(key);
    out.push_back(':');
    out += value;
  }
  out.push_back('}');
  return out;
}

std::string formatPiToolUse(std::string_view name, std::string_view args) {
  // args is spliced in raw, so it must be JSON text; empty becomes {}.
  const std::string input = args.empty() ? std::string("{}") : std::string(args);
  const std::string block = "{\"name\":" + JsonStringLiteral(name) + ",\"input\":" + input + "}";
  return formatToolUse(JsonValue::Of(block));
}

util::Result<ParseResult> ParsePiSession(const std::string& path, const std::string& project,
                                         const std::string& machine) {
  util::Result<JsonlFile> file = OpenJsonlFile(path);
  if (!file.ok()) return file.error();
  lineReader& lines = file->Lines;
  // Wraps the reader's error with the file path; used after either loop stops.
  auto readFailure = [&] { return util::Error::Wrap("reading pi " + path, lines.err()); };

  std::optional<std::string> header;
  // Blank lines before the header are skipped. If the file ends first, a read error is reported in
  // preference to a missing header.
  while (std::optional<std::string> line = lines.next()) {
    if (!util::TrimSpace(*line).empty()) {
      header = std::move(line);
      break;
    }
  }
  if (!header) {
    if (!lines.err().ok()) return readFailure();
    return util::Error::New("not a pi session: missing session header in " + path);
  }
  if (!util::JsonValid(*header)) {
    return util::Error::New("not a pi session: invalid JSON header in " + path);
  }
  static constexpr std::array<std::string_view, 5> kHeaderKeys = {"type", "id", "cwd", "timestamp",
                                                                  "branchedFrom"};
  std::array<JsonValue, kHeaderKeys.size()> h;
  JsonValue::Of(*header).Keys(kHeaderKeys, h);
  if (!JsonStringIs(h[0], "session")) {
    return util::Error::New("not a pi session: missing session header in " + path);
  }

  ParseResult r;
  ParsedSession& s = r.Session;
  s.Project = project;
  // An explicit project wins; the header's cwd is used only when `project` is empty.
  if (const std::string cwd = h[2].String(); s.Project.empty() && !cwd.empty()) {
    s.Project = ExtractProjectFromCwdWithBranch(cwd, "");
  }
  // branchedFrom is read as a path, so "/s/x/abc.jsonl" gives the parent "pi:abc".
  if (const std::string from = h[4].String(); !from.empty()) {
    s.ParentSessionID = std::string(kPiIDPrefix) + stemOf(from);
  }
  std::string id = h[1].String();
  // Starts from the header's time; kept messages can then only move it earlier.
  s.StartedAt = parseTimestamp(h[3].String());

  // Lines that are not JSON are skipped by nextJSON and counted in skipped(), which become
  // Warnings.
  while (std::optional<std::string> line = lines.nextJSON()) {
    static constexpr std::array<std::string_view, 3> kKeys = {"type", "timestamp", "message"};
    std::array<JsonValue, kKeys.size()> v;
    JsonValue::Of(*line).Keys(kKeys, v);
    // Non-message entries and unknown roles are skipped before they are appended, so ordinals stay
    // 0, 1, 2 without gaps.
    if (!JsonStringIs(v[0], "message")) continue;
    static constexpr std::array<std::string_view, 3> kMessageKeys = {"role", "content",
                                                                     "toolCallId"};
    std::array<JsonValue, kMessageKeys.size()> m;
    v[2].Keys(kMessageKeys, m);
    const piEntry e{.content = m[1], .toolCallID = m[2], .time = piTimestamp(v[1], v[2])};
    const int ordinal = static_cast<int>(r.Messages.size());
    if (JsonStringIs(m[0], "user")) {
      ParsedMessage msg = parsePiUserMessage(e, ordinal);
      // The preview comes from the first user message with non-empty content. Tool results are not
      // counted as user messages.
      if (s.FirstMessage.empty() && !msg.Content.empty()) {
        s.FirstMessage = firstMessagePreview(msg.Content);
      }
      ++s.UserMessageCount;
      r.Messages.push_back(std::move(msg));
    } else if (JsonStringIs(m[0], "assistant")) {
      r.Messages.push_back(parsePiAssistantMessage(e, ordinal));
    } else if (JsonStringIs(m[0], "toolResult")) {
      r.Messages.push_back(parsePiToolResultMessage(e, ordinal));
    } else {
      continue;
    }
    s.StartedAt = earlierTime(s.StartedAt, e.time);
    s.EndedAt = laterTime(s.EndedAt, e.time);
  }
  if (!lines.err().ok()) return readFailure();

  // With no header id, only a ".jsonl" ending is cut, so "abc.jsonl" gives "abc" and "abc.txt"
  // stays whole.
  if (id.empty()) {
    id = PathBase(path);
    if (util::EndsWith(id, ".jsonl")) id.resize(id.size() - 6);
  }
  s.ID = std::string(kPiIDPrefix) + id;
  s.Machine = machine;
  s.Agent = AgentPi;
  s.MessageCount = static_cast<int>(r.Messages.size());
  // Moved out of file, so file must not be used for it afterwards.
  s.File = std::move(file->File);
  r.Warnings = lines.skipped();
  return r;
}

}  // namespace quorlant::parser
