/*
 * Turns one Copilot CLI JSON-lines event log into a ParseResult. ParseCopilotSession feeds every
 * JSON line, in file order, to copilotSessionBuilder::processLine, which routes events by type
 * into its public fields: messages, session id, project, first prompt and time span. The function
 * then builds the ParsedSession from those fields. The builder carries the current model onto
 * later assistant replies, and a lone reasoning event reaches back to the latest assistant
 * message, so line order matters. Logs whose messages hold no text yield no session.
 */
#include "parser/copilot_parser.h"

#include <array>

#include "parser/claude_entries.h"
#include "parser/discovery.h"
#include "parser/fs.h"
#include "parser/jsonl_file.h"
#include "parser/project.h"
#include "parser/text_message.h"
#include "parser/tool_category.h"
#include "parser/tool_header.h"
#include "util/json_path.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

using util::JsonValue;

constexpr std::string_view kCopilotIDPrefix = "copilot:";

// Non-string values read as empty, so user or assistant content given as an array or object counts
// as no text.
std::string trimmed(JsonValue v) { return std::string(util::TrimSpace(v.String())); }

// Folds the events of one log, in file order, into its messages and the
// session's own fields. Ordinals count every appended message.
class copilotSessionBuilder {
 public:
  void processLine(std::string_view line) {
    // All three fields are fetched in one pass and land in v in kKeys order.
    static constexpr std::array<std::string_view, 3> kKeys = {"timestamp", "type", "data"};
    std::array<JsonValue, kKeys.size()> v;
    JsonValue::Of(line).Keys(kKeys, v);
    const util::Time ts = parseTimestamp(v[0].String());
    // Every event with a parsable time, of any type, widens the span. An unparsable time leaves
    // both ends alone, and the message still gets that zero time.
    if (!ts.IsZero()) {
      if (startedAt.IsZero()) startedAt = ts;
      endedAt = ts;
    }
    const std::string type = v[1].String();
    const JsonValue data = v[2];
    if (type == "session.start") {
      handleSessionStart(data);
    } else if (type == "user.message") {
      handleUserMessage(data, ts);
    } else if (type == "assistant.message") {
      handleAssistantMessage(data, ts);
    } else if (type == "assistant.reasoning") {
      handleAssistantReasoning();
    } else if (type == "session.model_change") {
      // A missing newModel keeps the current model; a present null sets it to empty.
      if (JsonValue m = data.Key("newModel"); m.Exists()) model_ = m.String();
    } else if (type == "tool.execution_complete") {
      handleToolComplete(data, ts);
    }
  }

  std::vector<ParsedMessage> messages;
  std::string firstMessage;
  std::string sessionID;
  // Kept when no session start names a working directory.
  std::string project = "unknown";
  util::Time startedAt, endedAt;

 private:
  void handleSessionStart(JsonValue data) {
    // A later start with a non-empty id replaces an earlier one; an empty id changes nothing.
    if (std::string id = data.Key("sessionId").String(); !id.empty()) sessionID = std::move(id);
    const JsonValue context = data.Key("context");
    const std::string cwd = context.Key("cwd").String();
    if (cwd.empty()) return;
    std::string name = ExtractProjectFromCwdWithBranch(cwd, context.Key("branch").String());
    if (!name.empty()) project = std::move(name);
  }

  void handleUserMessage(JsonValue data, util::Time ts) {
    std::string text = trimmed(data.Key("content"));
    if (text.empty()) return;
    // Only the first non-empty user text gives the preview; blank prompts are dropped entirely.
    if (firstMessage.empty()) firstMessage = firstMessagePreview(text);
    append(TextMessage(RoleUser, ts, std::move(text)));
  }

  void handleAssistantMessage(JsonValue data, util::Time ts) {
    static constexpr std::array<std::string_view, 3> kKeys = {"content", "reasoningText",
                                                              "toolRequests"};
    std::array<JsonValue, kKeys.size()> v;
    data.Keys(kKeys, v);
    std::string content = trimmed(v[0]);
    const std::string reasoning = trimmed(v[1]);
    std::vector<ParsedToolCall> calls;
    v[2].ForEachElement([&](JsonValue request) {
      static constexpr std::array<std::string_view, 3> kCallKeys = {"name", "arguments",
                                                                    "toolCallId"};
      std::array<JsonValue, kCallKeys.size()> c;
      request.Keys(kCallKeys, c);
      std::string name = c[0].String();
      // A request without a name is skipped, giving no call and no header.
      if (name.empty()) return true;
      ParsedToolCall call;
      call.ToolUseID = c[2].String();
      call.Category = std::string(NormalizeToolCategory(name));
      call.ToolName = std::move(name);
      // String arguments are kept as their decoded text and anything else as raw JSON, e.g. "[1,
      // 2]" with its spacing, "null", or "" when absent.
      call.InputJSON = c[1].IsString() ? c[1].String() : std::string(c[1].Raw());
      calls.push_back(std::move(call));
      return true;
    });
    // Calls are rendered only when the model said nothing alongside them.
    if (!calls.empty() && content.empty()) content = formatCopilotToolCalls(calls);
    if (!reasoning.empty()) {
      // E.g. reasoning " The test races. " with content "Fixed it." gives "[Thinking]\nThe test
      // races.\n[/Thinking]\n\nFixed it.".
      std::string block = "[Thinking]\n" + reasoning + "\n[/Thinking]";
      if (!content.empty()) block += "\n\n" + content;
      content = std::move(block);
    }
    // Skips replies with no text, reasoning or calls, without using up an ordinal.
    if (content.empty() && calls.empty()) return;
    ParsedMessage m = TextMessage(RoleAssistant, ts, std::move(content));
    m.HasThinking = !reasoning.empty();
    m.HasToolUse = !calls.empty();
    m.ToolCalls = std::move(calls);
    m.Model = model_;
    append(std::move(m));
  }

  // Reasoning reported on its own belongs to the latest assistant message.
  void handleAssistantReasoning() {
    // Scans newest first; if there is no assistant message yet, the event is ignored.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->Role == RoleAssistant) {
        it->HasThinking = true;
        return;
      }
    }
  }

  void handleToolComplete(JsonValue data, util::Time ts) {
    std::string id = data.Key("toolCallId").String();
    if (id.empty()) return;
    const JsonValue result = data.Key("result");
    // A string result counts its decoded bytes and anything else its raw JSON text, e.g. 16 for
    // {"content":"ok"} and 0 for a missing result.
    const int64_t length = static_cast<int64_t>(result.IsString() ? result.String().size()
                                                                  : result.Raw().size());
    // Empty content keeps result messages out of both the text check and the user count in
    // ParseCopilotSession.
    ParsedMessage m = TextMessage(RoleUser, ts, "");
    m.ContentLength = length;
    // The result is measured, not kept.
    m.ToolResults.push_back(
        ParsedToolResult{.ToolUseID = std::move(id), .ContentLength = length, .ContentRaw = ""});
    append(std::move(m));
  }

  void append(ParsedMessage m) {
    // Each Ordinal equals the message's index, so skipped events leave no gaps.
    m.Ordinal = static_cast<int>(messages.size());
    messages.push_back(std::move(m));
  }

  // Empty until a model change carries newModel.
  std::string model_;
};

}  // namespace

std::string formatCopilotToolCalls(const std::vector<ParsedToolCall>& calls) {
  std::string out;
  for (const ParsedToolCall& c : calls) {
    // Newlines go only between headers, so no calls give "".
    if (!out.empty()) out.push_back('\n');
    out += formatToolHeader(c.Category, c.ToolName);
  }
  return out;
}

std::string copilotSessionIDFromPath(std::string_view path) {
  std::string base = PathBase(path);
  if (base == "events.jsonl") return ParentFolderName(path);
  // Strips the six characters of ".jsonl"; other endings stay, so "abc.json" is its own id.
  if (util::EndsWith(base, ".jsonl")) base.resize(base.size() - 6);
  return base;
}

util::Result<std::optional<ParseResult>> ParseCopilotSession(const std::string& path,
                                                             const std::string& machine) {
  bool missing = false;
  // missing is set when the file does not exist, which tells that case apart from other open
  // errors.
  util::Result<JsonlFile> file = OpenJsonlFile(path, &missing);
  if (!file.ok()) {
    if (missing) return std::optional<ParseResult>();  // gone since it was listed
    return file.error();
  }
  // Lines that nextJSON passes over are counted by the reader and returned as the result's
  // Warnings.
  copilotSessionBuilder b;
  while (std::optional<std::string> line = file->Lines.nextJSON()) b.processLine(*line);
  // A read error fails the whole parse, even after some lines were taken.
  if (!file->Lines.err().ok()) return util::Error::Wrap("reading copilot " + path, file->Lines.err());

  ParseResult r;
  ParsedSession& s = r.Session;
  bool anyText = false;
  for (const ParsedMessage& m : b.messages) {
    if (m.Content.empty()) continue;
    anyText = true;
    if (m.Role == RoleUser) ++s.UserMessageCount;
  }
  // A log of tool results alone holds no conversation.
  if (!anyText) return std::optional<ParseResult>();

  // The session start's id wins over the one the path implies.
  s.ID = std::string(kCopilotIDPrefix) +
         (b.sessionID.empty() ? copilotSessionIDFromPath(path) : b.sessionID);
  s.Project = std::move(b.project);
  s.Machine = machine;
  s.Agent = AgentCopilot;
  s.FirstMessage = std::move(b.firstMessage);
  s.StartedAt = b.startedAt;
  s.EndedAt = b.endedAt;
  // Counts tool-result messages too, unlike UserMessageCount.
  s.MessageCount = static_cast<int>(b.messages.size());
  s.File = std::move(file->File);
  r.Messages = std::move(b.messages);
  r.Warnings = file->Lines.skipped();
  return std::optional<ParseResult>(std::move(r));
}

}  // namespace quorlant::parser
