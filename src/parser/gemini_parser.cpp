/*
 * Turns one chat document into a ParseResult. ParseGeminiSession reads the file, takes four
 * top-level keys in one Keys call and walks the "messages" array. readMessage splits each object
 * element into seven keys. contentOf joins thinking blocks, text and one display line per tool
 * call (from formatGeminiToolCall) into the message text, while addToolCall records calls and
 * results and tokensOf reads the counts. Token sums go through tokenSum so they stop at the int64
 * bounds; the public extract* functions and GeminiSessionID reuse these helpers on a single value.
 */
#include "parser/gemini_parser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "parser/claude_entries.h"
#include "parser/json_document.h"
#include "parser/json_string.h"
#include "parser/jsonl.h"
#include "parser/tool_category.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

using util::JsonValue;

constexpr std::string_view kGeminiIDPrefix = "gemini:";

std::string Str(JsonValue obj, std::string_view key) { return obj.Key(key).String(); }

// Token counts are the file's numbers: a sum beyond the int64 range stays at
// its bound instead of wrapping.
int64_t tokenSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  // Only operands of the same sign can overflow, so b's sign tells which bound was passed:
  // INT64_MAX + 3 gives INT64_MAX, and -INT64_MAX + -9 gives INT64_MIN.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

util::Time timeOf(JsonValue v) { return parseTimestamp(v.String()); }

// The keys of one message object, read in a single pass over it.
struct geminiMessage {
  JsonValue type, timestamp, content, thoughts, toolCalls, tokens, model;
};

geminiMessage readMessage(JsonValue message) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "type", "timestamp", "content", "thoughts", "toolCalls", "tokens", "model"};
  std::array<JsonValue, kKeys.size()> v;
  // Keys fills v in the order of kKeys, so the indices in the return below must follow that list.
  message.Keys(kKeys, v);
  return {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}

std::string thinkingPart(const std::string& subject, const std::string& description) {
  // An empty subject drops its line: a subject of "" with "Then run it." gives "[Thinking]\nThen
  // run it.\n[/Thinking]".
  if (subject.empty()) return "[Thinking]\n" + description + "\n[/Thinking]";
  return "[Thinking]\n" + subject + "\n" + description + "\n[/Thinking]";
}

// A named call with its results; the results answer the call's "id" unless
// they name their own.
void addToolCall(JsonValue call, const std::string& name, ExtractedContent* out) {
  ParsedToolCall c;
  c.ToolUseID = Str(call, "id");
  c.ToolName = name;
  c.Category = NormalizeToolCategory(name);
  c.InputJSON = std::string(call.Key("args").Raw());
  // An element counts only when its functionResponse has response.output, so one with only
  // response.error is skipped. A result with no id of its own is filed under the call's id.
  call.Key("result").ForEachElement([&](JsonValue result) {
    JsonValue response = result.Key("functionResponse");
    JsonValue output = response.Get("response.output");
    if (!output.Exists()) return true;
    std::string id = Str(response, "id");
    out->ToolResults.push_back(ParsedToolResult{
        .ToolUseID = id.empty() ? c.ToolUseID : std::move(id),
        .ContentLength = toolResultContentLength(output),
        .ContentRaw = std::string(output.Raw()),
    });
    return true;
  });
  out->ToolCalls.push_back(std::move(c));
}

ExtractedContent contentOf(const geminiMessage& m) {
  ExtractedContent out;
  std::vector<std::string> parts;
  // A thought with an empty description is dropped even when it has a subject, and only a kept
  // thought sets HasThinking.
  m.thoughts.ForEachElement([&](JsonValue thought) {
    std::string description = Str(thought, "description");
    if (description.empty()) return true;
    out.HasThinking = true;
    parts.push_back(thinkingPart(Str(thought, "subject"), description));
    return true;
  });
  // content is either one string or a list of parts, so only one of the two reads below finds
  // anything. A part adds a piece only when its "text" is non-empty, which skips inline data
  // parts.
  if (m.content.IsString()) {
    std::string text = m.content.String();
    if (!text.empty()) parts.push_back(std::move(text));
  }
  m.content.ForEachElement([&](JsonValue part) {
    std::string text = Str(part, "text");
    if (!text.empty()) parts.push_back(std::move(text));
    return true;
  });
  // Every tool call sets HasToolUse and adds a display line, but only a call with a non-empty name
  // reaches ToolCalls. An unnamed call shows as a line alone.
  m.toolCalls.ForEachElement([&](JsonValue call) {
    out.HasToolUse = true;
    std::string name = Str(call, "name");
    if (!name.empty()) addToolCall(call, name, &out);
    parts.push_back(formatGeminiToolCall(call));
    return true;
  });
  // Pieces are joined by blank lines. When no piece was added, Text stays empty and the parse loop
  // drops the message.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.Text += "\n\n";
    out.Text += parts[i];
  }
  return out;
}

GeminiTokens tokensOf(JsonValue tokens) {
  static constexpr std::array<std::string_view, 3> kKeys = {"input", "output", "cached"};
  std::array<JsonValue, kKeys.size()> v;
  tokens.Keys(kKeys, v);
  // Int() of a missing key gives 0; the tests show it also reads the string "12" as 12 and 2.9 as
  // 2.
  return {.Input = v[0].Int(), .Output = v[1].Int(), .Cached = v[2].Int()};
}

// The tools whose line shows one argument: "[Label: <args.key>]". Older
// Gemini CLI releases named two of these arguments differently (read_file's
// "absolute_path", list_directory's "path"); their chats are read with that
// name when the current one is empty, so the line still says what was read.
struct oneArgTool {
  std::string_view name, label, key, olderKey;
};
// Names match exactly, and olderKey is read only when key's text is empty, so "absolute_path"
// never fills write_file's line.
constexpr std::array<oneArgTool, 6> kOneArgTools = {{
    {"glob", "Glob", "pattern", ""},
    {"replace", "Edit", "file_path", ""},
    {"edit_file", "Edit", "file_path", ""},
    {"read_file", "Read", "file_path", "absolute_path"},
    {"write_file", "Write", "file_path", ""},
    {"list_directory", "List", "dir_path", "path"},
}};

bool isOneOf(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

std::string bracketed(std::string_view label, std::string_view detail) {
  std::string out;
  out.reserve(label.size() + detail.size() + 4);
  out.append("[").append(label).append(": ").append(detail).append("]");
  return out;
}

}  // namespace

std::string formatGeminiToolCall(JsonValue call) {
  static constexpr std::array<std::string_view, 3> kGrep = {"grep", "grep_search", "search_files"};
  static constexpr std::array<std::string_view, 3> kShell = {"run_command", "execute_command",
                                                             "run_shell_command"};
  const std::string name = Str(call, "name");
  JsonValue args = call.Key("args");
  for (const oneArgTool& t : kOneArgTools) {
    if (name != t.name) continue;
    std::string detail = Str(args, t.key);
    if (detail.empty() && !t.olderKey.empty()) detail = Str(args, t.olderKey);
    return bracketed(t.label, detail);
  }
  if (isOneOf(name, kGrep)) {
    std::string query = Str(args, "query");
    // A non-empty query wins over pattern, so an empty query with no pattern gives "[Grep: ]".
    return bracketed("Grep", query.empty() ? Str(args, "pattern") : query);
  }
  // The command goes on its own line after "$ ", with any newlines in it kept.
  if (isOneOf(name, kShell)) return "[Bash]\n$ " + Str(args, "command");
  // Any other name shows displayName when it has text, and otherwise the name itself, so {} gives
  // "[Tool: ]".
  std::string shown = Str(call, "displayName");
  return bracketed("Tool", shown.empty() ? name : shown);
}

ExtractedContent extractGeminiContent(JsonValue message) { return contentOf(readMessage(message)); }

GeminiTokens extractGeminiTokens(JsonValue message) { return tokensOf(message.Key("tokens")); }

std::string GeminiSessionID(std::string_view document) {
  // Only the top-level key is read, so a nested "sessionId", a numeric value or text that is not
  // JSON yields "".
  return JsonValue::Of(document).Key("sessionId").String();
}

util::Result<ParseResult> ParseGeminiSession(const std::string& path, const std::string& project,
                                             const std::string& machine) {
  util::Result<JsonDocument> doc = ReadJsonDocument(path);
  if (!doc.ok()) return doc.error();
  static constexpr std::array<std::string_view, 4> kKeys = {"sessionId", "startTime",
                                                            "lastUpdated", "messages"};
  std::array<JsonValue, kKeys.size()> top;
  JsonValue::Of(doc->Text).Keys(kKeys, top);
  const std::string sessionID = top[0].String();
  // A non-string id also reads as "", so {"sessionId":12} and a top-level array fail here.
  if (sessionID.empty()) return util::Error::New("missing sessionId in " + path);

  ParseResult r;
  ParsedSession& s = r.Session;
  // Only the first kept user message sets FirstMessage; a user message dropped for blank text does
  // not count.
  bool firstUserKept = false;
  top[3].ForEachElement([&](JsonValue element) {
    // Non-object elements, such as a bare number or a nested list, are counted and skipped.
    if (!element.IsObject()) {
      ++r.Warnings.MessagesNotObjects;
      return true;
    }
    const geminiMessage m = readMessage(element);
    const bool isUser = JsonStringIs(m.type, "user");
    // Types other than "user" and "gemini", such as "info", are skipped without a warning.
    if (!isUser && !JsonStringIs(m.type, "gemini")) return true;
    ExtractedContent c = contentOf(m);
    // Whitespace-only text drops the whole message, so its token counts never reach the session
    // totals.
    if (util::TrimSpace(c.Text).empty()) return true;

    ParsedMessage msg = MessageFromContent(std::move(c), isUser ? RoleUser : RoleAssistant,
                                           static_cast<int>(r.Messages.size()));
    msg.Timestamp = timeOf(m.timestamp);
    // Text() is used rather than String(), so a numeric model such as 7 is kept as "7".
    msg.Model = m.model.Text();
    if (m.tokens.Exists()) msg.TokenUsage = std::string(m.tokens.Raw());
    const GeminiTokens t = tokensOf(m.tokens);
    // Context is input plus cached, for example 1200 + 300 = 1500; a message without tokens gets
    // 0.
    msg.ContextTokens = tokenSum(t.Input, t.Cached);
    msg.OutputTokens = t.Output;

    if (isUser) {
      if (!firstUserKept) s.FirstMessage = firstMessagePreview(msg.Content);
      firstUserKept = true;
      ++s.UserMessageCount;
    }
    s.TotalOutputTokens = tokenSum(s.TotalOutputTokens, msg.OutputTokens);
    s.PeakContextTokens = std::max(s.PeakContextTokens, msg.ContextTokens);
    r.Messages.push_back(std::move(msg));
    return true;
  });

  // Session fields are set after the walk. StartedAt and EndedAt come from startTime and
  // lastUpdated, not from message timestamps, and a time that cannot be parsed leaves them zero.
  s.ID = std::string(kGeminiIDPrefix) + sessionID;
  s.Project = project;
  s.Machine = machine;
  s.Agent = AgentGemini;
  s.StartedAt = timeOf(top[1]);
  s.EndedAt = timeOf(top[2]);
  s.MessageCount = static_cast<int>(r.Messages.size());
  // The file record ReadJsonDocument gathered (path, size, mtime) is moved into the session.
  s.File = std::move(doc->File);
  return r;
}

}  // namespace quorlant::parser
