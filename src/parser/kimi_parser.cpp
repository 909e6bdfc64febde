#include "parser/kimi_parser.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "parser/claude_entries.h"
#include "parser/discovery.h"
#include "parser/json_string.h"
#include "parser/jsonl_file.h"
#include "parser/text_message.h"
#include "parser/tool_category.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

using util::JsonKind;
using util::JsonValue;

constexpr std::string_view kKimiIDPrefix = "kimi:";

// Unix seconds of the instants the archive keeps, as parseTimestamp accepts
// them: from 0001-01-01T00:00:00Z up to, not including, year 10000.
constexpr double kEarliestUnixSeconds = -62135596800.0;
constexpr double kEndUnixSeconds = 253402300800.0;

// The instant of a timestamp in fractional Unix seconds, whole seconds and
// nanoseconds each cut toward zero. Nothing for a value outside the range
// of times the archive keeps: converting it to an integer would overflow.
std::optional<util::Time> kimiTime(double seconds) {
  if (!(seconds >= kEarliestUnixSeconds && seconds < kEndUnixSeconds)) return std::nullopt;
  const double whole = std::trunc(seconds);
  return util::Time::FromUnix(static_cast<int64_t>(whole),
                              static_cast<int64_t>((seconds - whole) * 1e9));
}

// a + b, held at the int64 bounds instead of wrapping.
int64_t addSaturating(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// What the parse reads of one wire-log line.
struct kimiLine {
  bool metadata = false;     // the protocol's own line, read no further
  JsonValue timestamp;       // seconds since the Unix epoch, when a number
  std::string kind;          // "message.type"
  JsonValue payload;         // "message.payload"
};

kimiLine readKimiLine(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kKeys = {"type", "timestamp", "message"};
  std::array<JsonValue, kKeys.size()> v;
  JsonValue::Of(text).Keys(kKeys, v);
  kimiLine line;
  line.metadata = JsonStringIs(v[0], "metadata");
  if (line.metadata) return line;
  line.timestamp = v[1];
  static constexpr std::array<std::string_view, 2> kMessageKeys = {"type", "payload"};
  std::array<JsonValue, kMessageKeys.size()> m;
  v[2].Keys(kMessageKeys, m);
  line.kind = m[0].String();
  line.payload = m[1];
  return line;
}

// Folds the events of one wire log into its messages. The assistant's
// fragments and calls wait in the pending message until something closes it.
class kimiSessionBuilder {
 public:
  void processLine(const kimiLine& line) {
    if (line.metadata) return;
    if (line.timestamp.IsNumber()) {
      if (std::optional<util::Time> t = kimiTime(line.timestamp.Float())) {
        now_ = *t;
        if (earliest.IsZero() || earliest > *t) earliest = *t;
        if (*t > latest) latest = *t;
      }
    }
    const std::string& kind = line.kind;
    const JsonValue payload = line.payload;
    if (kind == "TurnBegin") {
      closePending();
      turnBegin(payload);
    } else if (kind == "TurnEnd") {
      closePending();
    } else if (kind == "ContentPart") {
      contentPart(payload);
    } else if (kind == "ToolCall") {
      toolCall(payload);
    } else if (kind == "ToolResult") {
      closePending();
      toolResult(payload);
    } else if (kind == "StatusUpdate") {
      if (JsonValue out = payload.Get("token_usage.output"); out.Exists()) {
        outputTokens = addSaturating(outputTokens, out.Int());
      }
      if (JsonValue ctx = payload.Key("context_tokens"); ctx.Exists()) {
        peakContextTokens = std::max(peakContextTokens, ctx.Int());
      }
    }
  }

  // An assistant message of the pending fragments and calls, unless they
  // hold neither text nor a call; the pending state starts afresh.
  void closePending() {
    std::string text = JoinLines(pending_.fragments);
    if (!util::TrimSpace(text).empty() || !pending_.calls.empty()) {
      ParsedMessage m = TextMessage(RoleAssistant, pending_.start, std::move(text));
      m.HasThinking = pending_.thinking;
      m.HasToolUse = pending_.toolUse;
      m.ToolCalls = std::move(pending_.calls);
      append(std::move(m));
    }
    pending_ = pendingAssistant{};
  }

  std::vector<ParsedMessage> messages;
  std::string firstMessage;
  util::Time earliest, latest;
  int64_t outputTokens = 0;
  int64_t peakContextTokens = 0;

 private:
  struct pendingAssistant {
    std::vector<std::string> fragments;
    std::vector<ParsedToolCall> calls;
    util::Time start;  // of the first fragment or call
    bool thinking = false;
    bool toolUse = false;
  };

  void turnBegin(JsonValue payload) {
    std::string text = JoinTextBlocks(payload.Key("user_input"));
    if (text.empty()) return;
    if (firstMessage.empty()) firstMessage = firstMessagePreview(text);
    append(TextMessage(RoleUser, now_, std::move(text)));
  }

  void contentPart(JsonValue payload) {
    static constexpr std::array<std::string_view, 3> kKeys = {"type", "text", "think"};
    std::array<JsonValue, kKeys.size()> v;
    payload.Keys(kKeys, v);
    if (JsonStringIs(v[0], "text")) {
      std::string text = v[1].String();
      if (text.empty()) return;
      startPending();
      pending_.fragments.push_back(std::move(text));
    } else if (JsonStringIs(v[0], "think")) {
      std::string think = v[2].String();
      if (think.empty()) return;
      startPending();
      pending_.thinking = true;
      pending_.fragments.push_back("[Thinking]\n" + think + "\n[/Thinking]");
    }
  }

  void toolCall(JsonValue payload) {
    startPending();
    pending_.toolUse = true;
    const JsonValue function = payload.Key("function");
    ParsedToolCall call;
    call.ToolUseID = payload.Key("id").String();
    call.ToolName = function.Key("name").String();
    call.Category = std::string(NormalizeToolCategory(call.ToolName));
    call.InputJSON = function.Key("arguments").String();
    // The arguments are a JSON object written as a string; anything else
    // gives a header without details.
    JsonValue args;
    if (util::JsonValid(call.InputJSON)) {
      if (JsonValue parsed = JsonValue::Of(call.InputJSON); parsed.IsObject()) args = parsed;
    }
    pending_.fragments.push_back(formatKimiToolUse(call.ToolName, args));
    pending_.calls.push_back(std::move(call));
  }

  void toolResult(JsonValue payload) {
    const JsonValue ret = payload.Key("return_value");
    const JsonValue output = ret.Key("output");
    ParsedToolResult result{.ToolUseID = payload.Key("tool_call_id").String(),
                            .ContentLength = 0,
                            .ContentRaw = ""};
    // Most outputs are strings already written as the archive keeps them:
    // kept as they stand, they need neither decoding nor writing again.
    size_t length = 0;
    if (output.IsString() && IsJsonStringLiteralAsWritten(output.Raw(), &length) && length > 0) {
      result.ContentLength = static_cast<int64_t>(length);
      result.ContentRaw = std::string(output.Raw());
    } else {
      std::string text = extractKimiToolOutput(output);
      if (text.empty() && ret.Key("is_error").Bool()) text = "[error]";
      result.ContentLength = static_cast<int64_t>(text.size());
      result.ContentRaw = JsonStringLiteral(text);
    }
    ParsedMessage m = TextMessage(RoleUser, now_, "");
    m.ToolResults.push_back(std::move(result));
    append(std::move(m));
  }

  void startPending() {
    if (pending_.start.IsZero()) pending_.start = now_;
  }

  void append(ParsedMessage m) {
    m.Ordinal = static_cast<int>(messages.size());
    messages.push_back(std::move(m));
  }

  util::Time now_;  // of the latest line with a usable timestamp
  pendingAssistant pending_;
};

}  // namespace

std::string extractKimiToolOutput(JsonValue output) {
  switch (output.kind()) {
    case JsonKind::kMissing:
    case JsonKind::kNull:
      return "";
    case JsonKind::kString:
      return output.String();
    case JsonKind::kArray: {
      std::string text;
      output.ForEachElement([&](JsonValue part) {
        std::string t = part.Key("text").String();
        if (t.empty()) return true;
        if (!text.empty()) text.push_back('\n');
        text += t;
        return true;
      });
      return text;
    }
    default:
      return std::string(output.Raw());
  }
}

std::string formatKimiToolUse(std::string_view name, JsonValue args) {
  auto arg = [&](std::string_view key) { return args.Key(key).String(); };
  if (name == "Glob" || name == "Grep") return "[" + std::string(name) + ": " + arg("pattern") + "]";
  if (name == "Read") {
    std::string file = arg("file_path");
    if (file.empty()) file = arg("path");
    return "[Read: " + file + "]";
  }
  if (name == "Bash") {
    const std::string description = arg("description");
    if (description.empty()) return "[Bash]\n$ " + arg("command");
    return "[Bash: " + description + "]\n$ " + arg("command");
  }
  if (name == "Edit" || name == "Write") return "[" + std::string(name) + ": " + arg("file_path") + "]";
  if (name == "Task" || name == "Agent") return "[Task: " + arg("description") + "]";
  return "[Tool: " + std::string(name) + "]";
}

util::Result<std::optional<ParseResult>> ParseKimiSession(const std::string& path,
                                                          const std::string& project,
                                                          const std::string& machine) {
  util::Result<JsonlFile> file = OpenJsonlFile(path);
  if (!file.ok()) return file.error();
  kimiSessionBuilder b;
  while (std::optional<std::string> line = file->Lines.nextJSON()) b.processLine(readKimiLine(*line));
  if (!file->Lines.err().ok()) return util::Error::Wrap("read " + path, file->Lines.err());
  b.closePending();
  if (b.messages.empty()) return std::optional<ParseResult>();

  ParseResult r;
  ParsedSession& s = r.Session;
  // The id comes from where the log lies, never from its content.
  s.ID = std::string(kKimiIDPrefix) + ParentFolderName(PathDir(path)) + ":" + ParentFolderName(path);
  s.Project = project.empty() ? "kimi" : project;
  s.Machine = machine;
  s.Agent = AgentKimi;
  s.FirstMessage = std::move(b.firstMessage);
  s.StartedAt = b.earliest;
  s.EndedAt = b.latest;
  s.MessageCount = static_cast<int>(b.messages.size());
  for (const ParsedMessage& m : b.messages) {
    if (m.Role == RoleUser && !m.Content.empty()) ++s.UserMessageCount;
  }
  s.TotalOutputTokens = b.outputTokens;
  s.PeakContextTokens = b.peakContextTokens;
  s.File = std::move(file->File);
  r.Messages = std::move(b.messages);
  r.Warnings = file->Lines.skipped();
  return std::optional<ParseResult>(std::move(r));
}

}  // namespace quorlant::parser
