/*
 * Turns one Amp thread file, a single JSON document, into at most one session with its messages.
 * ParseAmpSession reads the document, takes the thread id from the path or else from the top-level
 * "id", keeps the user and assistant messages that have text or tool results, and fills the
 * session from the title, creation time, environment and traces. Tool results come from
 * tool_result blocks through extractAmpToolResults, whose result values serialize flattens to
 * text. A thread that keeps no message yields no session rather than an error.
 */
#include "parser/amp_parser.h"

#include <array>

#include "parser/claude_entries.h"
#include "parser/content.h"
#include "parser/discovery.h"
#include "parser/json_document.h"
#include "parser/json_string.h"
#include "parser/jsonl.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

using util::JsonKind;
using util::JsonValue;

// Session ids are this prefix followed by the thread id.
constexpr std::string_view kAmpIDPrefix = "amp:";
// Result objects nest their text under "output", "content" or "diff"; deeper
// than this the value is shown as it stands rather than searched further.
constexpr int kMaxResultDepth = 64;

std::string Str(JsonValue obj, std::string_view key) { return obj.Key(key).String(); }

// Flattens a tool result to display text. For an object, the first non-empty text among output,
// content and diff is used, searched recursively; failing that, a success key gives "success" when
// true and "failed" otherwise; a text key that is present but empty gives ""; an object with none
// of these keys gives its raw JSON. For example, {"output":"","diff":"x"} gives "x" and
// {"content":"","success":false} gives "failed".
std::string serialize(JsonValue v, int depth) {
  switch (v.kind()) {
    case JsonKind::kMissing:
    case JsonKind::kNull:
      return "";
    case JsonKind::kString:
      return v.String();
    case JsonKind::kNumber:
    case JsonKind::kTrue:
    case JsonKind::kFalse:
      return std::string(v.Raw());
    case JsonKind::kObject: {
      // The depth cap bounds the recursion through nested text keys; past it the object is
      // returned as raw JSON.
      if (depth >= kMaxResultDepth) return std::string(v.Raw());
      static constexpr std::array<std::string_view, 4> kKeys = {"output", "content", "diff",
                                                                "success"};
      std::array<JsonValue, kKeys.size()> k;
      v.Keys(kKeys, k);
      bool textKeyPresent = false;
      // Only the first three keys are text keys; index 3 is success, which is checked after all of
      // them.
      for (size_t i = 0; i < 3; ++i) {
        if (!k[i].Exists()) continue;
        textKeyPresent = true;
        std::string text = serialize(k[i], depth + 1);
        if (!text.empty()) return text;
      }
      if (k[3].Exists()) return k[3].kind() == JsonKind::kTrue ? "success" : "failed";
      if (textKeyPresent) return "";
      return std::string(v.Raw());
    }
    // For an array: empty gives "", a first element that is an image object gives a placeholder,
    // and a first element that is not a string gives raw JSON; when every element is a string,
    // they are joined by newlines, so ["a","b"] gives "a\nb", but any later non-string stops the
    // walk and the whole array comes back raw.
    case JsonKind::kArray: {
      JsonValue head = v.Index(0);
      if (!head.Exists()) return "";
      if (head.IsObject() && JsonStringIs(head.Key("type"), "image")) return "[binary content]";
      if (!head.IsString()) return std::string(v.Raw());
      std::string lines;
      bool allStrings = true, first = true;
      v.ForEachElement([&](JsonValue line) {
        if (!line.IsString()) {
          allStrings = false;
          return false;
        }
        if (!first) lines.push_back('\n');
        first = false;
        lines += line.String();
        return true;
      });
      return allStrings ? lines : std::string(v.Raw());
    }
  }
  return "";
}

// The end of the thread: the last trace whose "endTime" parses.
util::Time lastTraceEnd(JsonValue traces) {
  // The traces are collected first so that they can be walked from the end.
  std::vector<JsonValue> all;
  traces.ForEachElement([&](JsonValue t) {
    all.push_back(t);
    return true;
  });
  // A trailing trace whose endTime does not parse is passed over in favour of an earlier one; when
  // none parses, the zero Time is returned.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    util::Time end = parseTimestamp(Str(*it, "endTime"));
    if (!end.IsZero()) return end;
  }
  return {};
}

}  // namespace

std::string serializeAmpResult(JsonValue result) { return serialize(result, 0); }

// Only tool_result blocks that have a non-empty toolUseID and no non-empty tool_use_id are taken
// here; a block carrying tool_use_id is skipped.
std::vector<ParsedToolResult> extractAmpToolResults(JsonValue content) {
  std::vector<ParsedToolResult> out;
  content.ForEachElement([&](JsonValue block) {
    static constexpr std::array<std::string_view, 4> kKeys = {"type", "tool_use_id", "toolUseID",
                                                              "run"};
    std::array<JsonValue, kKeys.size()> k;
    block.Keys(kKeys, k);
    std::string id = k[2].String();
    if (!JsonStringIs(k[0], "tool_result") || !k[1].String().empty() || id.empty()) return true;
    JsonValue run = k[3];
    JsonValue result = run.Key("result");
    std::string text;
    // A non-null result is serialized; otherwise an "error" status gives the error message or a
    // placeholder, and "cancelled" gives a placeholder; any other status adds no result for the
    // block.
    if (result.Exists() && !result.IsNull()) {
      text = serializeAmpResult(result);
    } else {
      JsonValue status = run.Key("status");
      if (JsonStringIs(status, "error")) {
        text = run.Get("error.message").String();
        if (text.empty()) text = "[unknown error]";
      } else if (JsonStringIs(status, "cancelled")) {
        text = "[cancelled]";
      } else {
        return true;
      }
    }
    // ContentLength is the byte length of the plain text, while ContentRaw holds that text encoded
    // as a JSON string literal.
    out.push_back(ParsedToolResult{
        .ToolUseID = std::move(id),
        .ContentLength = static_cast<int64_t>(text.size()),
        .ContentRaw = JsonStringLiteral(text),
    });
    return true;
  });
  return out;
}

util::Result<std::optional<ParseResult>> ParseAmpSession(const std::string& path,
                                                         const std::string& machine) {
  util::Result<JsonDocument> doc = ReadJsonDocument(path);
  if (!doc.ok()) return doc.error();
  static constexpr std::array<std::string_view, 6> kKeys = {"id",  "created", "meta",
                                                            "env", "title",   "messages"};
  std::array<JsonValue, kKeys.size()> top;
  JsonValue::Of(doc->Text).Keys(kKeys, top);

  // The id taken from the path wins; the document's "id" is used only when the path yields none,
  // and if that id fails validation the whole file is an error.
  std::string threadID = ampThreadIDFromPath(path);
  if (threadID.empty()) {
    threadID = top[0].String();
    if (!isValidAmpThreadID(threadID)) return util::Error::New("missing or invalid id in " + path);
  }

  ParseResult r;
  ParsedSession& s = r.Session;
  bool firstUserKept = false;
  // Elements that are not objects are counted as warnings; roles other than user and assistant are
  // skipped without a warning.
  top[5].ForEachElement([&](JsonValue element) {
    if (!element.IsObject()) {
      ++r.Warnings.MessagesNotObjects;
      return true;
    }
    const JsonValue role = element.Key("role");
    const bool isUser = JsonStringIs(role, "user");
    if (!isUser && !JsonStringIs(role, "assistant")) return true;
    const JsonValue content = element.Key("content");
    ExtractedContent c = ExtractTextContent(content);
    for (ParsedToolResult& res : extractAmpToolResults(content)) {
      c.ToolResults.push_back(std::move(res));
    }
    // A message with only whitespace text and no tool results is dropped before it takes an
    // ordinal, so the ordinals of kept messages, taken from r.Messages.size(), run 0, 1, 2 with no
    // gaps.
    if (util::TrimSpace(c.Text).empty() && c.ToolResults.empty()) return true;

    ParsedMessage msg = MessageFromContent(std::move(c), isUser ? RoleUser : RoleAssistant,
                                           static_cast<int>(r.Messages.size()));
    if (isUser) {
      // The preview comes from the first kept user message even when its content is empty, while
      // the user count includes only messages whose content is non-empty.
      if (!firstUserKept) s.FirstMessage = firstMessagePreview(msg.Content);
      firstUserKept = true;
      if (!msg.Content.empty()) ++s.UserMessageCount;
    }
    r.Messages.push_back(std::move(msg));
    return true;
  });
  if (r.Messages.empty()) return std::optional<ParseResult>();

  // A non-empty thread title replaces the preview taken from the first user message.
  if (std::string title = top[4].String(); !title.empty()) s.FirstMessage = std::move(title);
  s.ID = std::string(kAmpIDPrefix) + threadID;
  // The project is the display name of the first tree in env.initial, or "amp" when that is
  // missing or empty.
  s.Project = top[3].Get("initial.trees.0.displayName").String();
  if (s.Project.empty()) s.Project = "amp";
  s.Machine = machine;
  s.Agent = AgentAmp;
  // "created" is used only when it is a positive number, read as Unix milliseconds; otherwise
  // StartedAt is left unset.
  if (top[1].IsNumber() && top[1].Int() > 0) s.StartedAt = util::Time::FromUnixMillis(top[1].Int());
  s.EndedAt = lastTraceEnd(top[2].Key("traces"));
  s.MessageCount = static_cast<int>(r.Messages.size());
  s.File = std::move(doc->File);
  return std::optional<ParseResult>(std::move(r));
}

}  // namespace quorlant::parser
