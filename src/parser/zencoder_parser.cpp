/*
 * Rebuilds a Zencoder session from its JSONL log. The first line, when it is JSON, is a header
 * giving the session's id, parent, creation reason and times. Every later line is a message that
 * zencoderSessionBuilder dispatches by role, appending ParsedMessages stamped with that line's
 * time and numbered in order. Content arrays are flattened into text, tagged harness notes become
 * separate system messages, and child session ids found in tool results are recorded per tool-call
 * id for annotateSubagentSessions. A missing file, or a log with no non-system content, gives no
 * session rather than an error.
 */
#include "parser/zencoder_parser.h"

#include <array>
#include <unordered_map>
#include <vector>

#include "parser/claude_entries.h"
#include "parser/content.h"
#include "parser/fs.h"
#include "parser/json_string.h"
#include "parser/jsonl_file.h"
#include "parser/project.h"
#include "parser/tool_category.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

using util::JsonValue;

// Put before the session's own id, its parent's id and every child session id, so all of them are
// written in the same form.
constexpr std::string_view kIDPrefix = "zencoder:";

// ASCII white space except the vertical tab.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The rest of the line after the first "Working directory:" label that is
// followed by white space and then some text; nothing when none is.
std::optional<std::string_view> workingDirectoryIn(std::string_view text) {
  static constexpr std::string_view kLabel = "Working directory:";
  // The search restarts one byte past each label found, so a label whose match fails does not hide
  // a later one.
  for (size_t at = text.find(kLabel); at != std::string_view::npos;
       at = text.find(kLabel, at + 1)) {
    const size_t spaceStart = at + kLabel.size();
    size_t end = spaceStart;
    while (end < text.size() && isPatternSpace(text[end])) ++end;
    // A label followed directly by text or by the end, as in "Working directory:/x", is not a
    // match.
    if (end == spaceStart) continue;
    size_t start = end;
    if (end == text.size()) {
      // The white space runs to the end: its last blank (not a newline) is the text.
      start = spaceStart;
      // Walks back from the last byte to the second white space byte; the first byte after the
      // label is never taken, so "Working directory: \n" gives no match, while "Working directory:
      // \t" gives "\t".
      for (size_t p = end; p-- > spaceStart + 1;) {
        if (text[p] != '\n') {
          start = p;
          break;
        }
      }
      if (start == spaceStart) continue;
    }
    // The text runs to the next newline or to the end, so "Working directory: /home/x\nmore" gives
    // "/home/x".
    const size_t lineEnd = text.find('\n', start);
    return text.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
  }
  return std::nullopt;
}

// The id between the first "<session-id>" and "</session-id>" pair that
// encloses at least one character and no "<".
std::optional<std::string_view> childSessionIn(std::string_view text) {
  static constexpr std::string_view kOpen = "<session-id>", kClose = "</session-id>";
  for (size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
    const size_t start = at + kOpen.size();
    // With no "<" after the tag, no later open tag can exist either, so giving up here loses
    // nothing.
    const size_t end = text.find('<', start);
    if (end == std::string_view::npos) return std::nullopt;
    // "<session-id>abc</session-id>" gives "abc"; an empty id, or a "<" that does not start the
    // close tag, moves on to the next open tag.
    if (end > start && text.substr(end, kClose.size()) == kClose) {
      return text.substr(start, end - start);
    }
  }
  return std::nullopt;
}

// Parts are joined by single newlines with none at the end; no parts give an empty string.
std::string joinLines(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

// The text and tool calls of one assistant message, with flags for reasoning and tool-call parts.
struct AssistantContent {
  std::string Text;
  bool HasThinking = false;
  bool HasToolUse = false;
  std::vector<ParsedToolCall> ToolCalls;
};

// Text and reasoning parts are kept in order, with reasoning wrapped in markers, and each named
// tool call adds a rendered block and a ParsedToolCall; parts of any other type are ignored.
AssistantContent extractZencoderAssistantContent(JsonValue content) {
  AssistantContent out;
  if (!content.IsArray()) return out;
  std::vector<std::string> fragments;
  content.ForEachElement([&](JsonValue part) {
    const JsonValue type = part.Key("type");
    if (JsonStringIs(type, "text")) {
      if (std::string text = part.Key("text").String(); !text.empty()) {
        fragments.push_back(std::move(text));
      }
    } else if (JsonStringIs(type, "reasoning")) {
      if (std::string text = part.Key("text").String(); !text.empty()) {
        out.HasThinking = true;
        fragments.push_back("[Thinking]\n" + text + "\n[/Thinking]");
      }
    } else if (JsonStringIs(type, "tool-call")) {
      // A call marks the message as using tools even when it names no tool.
      out.HasToolUse = true;
      std::string name = part.Key("toolName").String();
      // A call with no name sets HasToolUse, then goes on to the next part without a block or a
      // ParsedToolCall.
      if (name.empty()) return true;
      const std::string_view input = part.Key("input").Raw();
      // An absent input is written as "{}" in the rendered block, while InputJSON below keeps it
      // empty.
      const std::string block = "{\"name\":" + JsonStringLiteral(name) +
                                ",\"input\":" + std::string(input.empty() ? "{}" : input) + "}";
      fragments.push_back(formatToolUse(JsonValue::Of(block)));
      ParsedToolCall call;
      call.ToolUseID = part.Key("toolCallId").String();
      call.Category = std::string(NormalizeToolCategory(name));
      call.InputJSON = std::string(input);
      call.ToolName = std::move(name);
      out.ToolCalls.push_back(std::move(call));
    }
    return true;
  });
  out.Text = joinLines(fragments);
  return out;
}

// The state of one parse.
class zencoderSessionBuilder {
 public:
  // The header's id fields are taken as they stand, but a time that does not parse leaves the
  // earlier value in place.
  void processHeader(JsonValue line) {
    static constexpr std::array<std::string_view, 5> kKeys = {"id", "parentId", "creationReason",
                                                              "createdAt", "updatedAt"};
    std::array<JsonValue, kKeys.size()> k;
    line.Keys(kKeys, k);
    sessionID = k[0].String();
    parentID = k[1].String();
    creationReason = k[2].String();
    if (util::Time t = parseTimestamp(k[3].String()); !t.IsZero()) startedAt = t;
    if (util::Time t = parseTimestamp(k[4].String()); !t.IsZero()) endedAt = t;
  }

  // at_ is set before dispatch so every message appended for this line carries its time; a time
  // that does not parse stamps them with zero and does not widen the span.
  void processMessage(JsonValue line) {
    static constexpr std::array<std::string_view, 4> kKeys = {"role", "createdAt", "content",
                                                              "reason"};
    std::array<JsonValue, kKeys.size()> k;
    line.Keys(kKeys, k);
    const std::string role = k[0].String();
    at_ = parseTimestamp(k[1].String());
    if (!at_.IsZero()) {
      // The span only widens: a header start of 10:00 and a message at 09:59 leave startedAt at
      // 09:59.
      if (startedAt.IsZero() || startedAt > at_) startedAt = at_;
      if (at_ > endedAt) endedAt = at_;
    }
    // Roles other than these five add nothing.
    if (role == "system") {
      handleSystemMessage(k[2]);
    } else if (role == "user") {
      handleUserMessage(k[2]);
    } else if (role == "assistant") {
      handleAssistantMessage(k[2]);
    } else if (role == "tool") {
      handleToolMessage(k[2]);
    } else if (role == "finish") {
      std::string reason = k[3].String();
      if (reason.empty()) reason = "unknown";
      append(systemMessage("[Turn finished: " + reason + "]"));
    }
  }

  void handleSystemMessage(JsonValue content) {
    std::string text = content.String();
    if (text.empty()) return;
    if (std::optional<std::string_view> dir = workingDirectoryIn(text)) {
      const std::string w(util::TrimSpace(*dir));
      // The first working directory found is kept, while project takes the last non-empty name.
      if (cwd.empty()) cwd = w;
      if (std::string name = ExtractProjectFromCwdWithBranch(w, ""); !name.empty()) {
        project = std::move(name);
      }
    }
    append(systemMessage(std::move(text)));
  }

  void handleUserMessage(JsonValue content) {
    ZencoderUserContent c = extractZencoderUserContent(content);
    if (!util::TrimSpace(c.User).empty()) {
      // firstMessage comes from the first user message with non-blank text.
      if (firstMessage.empty()) firstMessage = firstMessagePreview(c.User);
      ParsedMessage m;
      m.Role = RoleUser;
      m.ContentLength = static_cast<int64_t>(c.User.size());
      m.Content = std::move(c.User);
      append(std::move(m));
    }
    // A user line's system parts go in after its user text, as a separate message.
    if (!util::TrimSpace(c.System).empty()) append(systemMessage(std::move(c.System)));
  }

  void handleAssistantMessage(JsonValue content) {
    AssistantContent c = extractZencoderAssistantContent(content);
    // An assistant message is kept when it has text or at least one tool-call part, even an
    // unnamed one.
    if (util::TrimSpace(c.Text).empty() && !c.HasToolUse) return;
    ParsedMessage m;
    m.Role = RoleAssistant;
    m.ContentLength = static_cast<int64_t>(c.Text.size());
    m.Content = std::move(c.Text);
    m.HasThinking = c.HasThinking;
    m.HasToolUse = c.HasToolUse;
    m.ToolCalls = std::move(c.ToolCalls);
    append(std::move(m));
  }

  void handleToolMessage(JsonValue content) {
    std::vector<ParsedToolResult> results;
    std::vector<std::string> systemTexts;
    int64_t total = 0;
    content.ForEachElement([&](JsonValue part) {
      // Parts without a tool-call id are dropped, along with any notes in them.
      if (!JsonStringIs(part.Key("type"), "tool-result")) return true;
      std::string callID = part.Key("toolCallId").String();
      if (callID.empty()) return true;
      const JsonValue items = part.Key("content");
      std::set<size_t> tagged;
      size_t i = 0;
      items.ForEachElement([&](JsonValue item) {
        static constexpr std::array<std::string_view, 3> kKeys = {"type", "text", "tag"};
        std::array<JsonValue, kKeys.size()> k;
        item.Keys(kKeys, k);
        std::string text = k[1].String();
        // A later child session id for the same call replaces an earlier one.
        if (std::optional<std::string_view> child = childSessionIn(text)) {
          childSessions[callID] = std::string(kIDPrefix) + std::string(*child);
        }
        // Tagged texts are the harness's notes, shown apart from the result.
        if (!k[2].String().empty() && JsonStringIs(k[0], "text") && !text.empty()) {
          systemTexts.push_back(std::move(text));
          tagged.insert(i);
        }
        ++i;
        return true;
      });
      // Tagged items are cut from the stored result: items [tagged, B] give "[B]".
      std::string raw =
          tagged.empty() ? std::string(items.Raw()) : filterJSONArrayIndices(items, tagged);
      ParsedToolResult r;
      r.ToolUseID = std::move(callID);
      r.ContentLength = zencoderToolResultContentLength(JsonValue::Of(raw));
      r.ContentRaw = std::move(raw);
      total += r.ContentLength;
      results.push_back(std::move(r));
      return true;
    });
    // With no results, the notes gathered are dropped too.
    if (results.empty()) return;
    ParsedMessage m;
    m.Role = RoleUser;
    m.ContentLength = total;
    m.ToolResults = std::move(results);
    append(std::move(m));
    if (!systemTexts.empty()) append(systemMessage(joinLines(systemTexts)));
  }

  // System text is carried as a user message marked IsSystem.
  ParsedMessage systemMessage(std::string text) const {
    ParsedMessage m;
    m.Role = RoleUser;
    m.IsSystem = true;
    m.ContentLength = static_cast<int64_t>(text.size());
    m.Content = std::move(text);
    return m;
  }

  // Ordinals follow the order of appending, starting at 0.
  void append(ParsedMessage m) {
    m.Ordinal = static_cast<int>(messages.size());
    m.Timestamp = at_;
    messages.push_back(std::move(m));
  }

  std::vector<ParsedMessage> messages;
  std::unordered_map<std::string, std::string> childSessions;  // tool-call id -> child session
  std::string firstMessage;
  util::Time startedAt, endedAt;
  std::string sessionID, parentID, creationReason;
  std::string project = "unknown";
  std::string cwd;

 private:
  // Only processMessage sets it, so header lines leave messages unaffected.
  util::Time at_;  // the time of the line being read
};

// Only these creation reasons make the parent a continuation parent.
bool isContinuationReason(std::string_view reason) {
  return reason == "directContinuation" || reason == "summarizationRequest" ||
         reason == "summarizedContinuation";
}

}  // namespace

// Text with no tag or the "user-input" tag counts as the user's; other tagged text and named
// skills go to the system part.
ZencoderUserContent extractZencoderUserContent(JsonValue content) {
  if (!content.IsArray()) return {};
  std::vector<std::string> user, system;
  content.ForEachElement([&](JsonValue part) {
    const JsonValue type = part.Key("type");
    if (JsonStringIs(type, "text")) {
      std::string text = part.Key("text").String();
      if (text.empty()) return true;
      const std::string tag = part.Key("tag").String();
      (tag.empty() || tag == "user-input" ? user : system).push_back(std::move(text));
    } else if (JsonStringIs(type, "skill")) {
      const std::string name = part.Key("name").String();
      if (name.empty()) return true;
      system.push_back("[Skill: " + name + "]\n" + part.Key("content").String() + "\n[/Skill]");
    }
    return true;
  });
  return {joinLines(user), joinLines(system)};
}

// Elements at the dropped indices are left out and the rest are copied raw; for [a,b,c] with {1}
// the result is "[a,c]". A value that is not an array is returned unchanged.
std::string filterJSONArrayIndices(JsonValue array, const std::set<size_t>& drop) {
  if (!array.IsArray()) return std::string(array.Raw());
  std::string out = "[";
  size_t i = 0;
  bool first = true;
  array.ForEachElement([&](JsonValue element) {
    if (drop.count(i++) == 0) {
      if (!first) out += ',';
      first = false;
      out += element.Raw();
    }
    return true;
  });
  out += ']';
  return out;
}

int64_t zencoderToolResultContentLength(JsonValue content) {
  int64_t total = 0;
  content.ForEachElement([&](JsonValue item) {
    // Only the "text" of each item counts towards the length.
    total += static_cast<int64_t>(item.Key("text").String().size());
    return true;
  });
  return total;
}

util::Result<std::optional<ParseResult>> ParseZencoderSession(const std::string& path,
                                                              const std::string& machine) {
  bool missing = false;
  util::Result<JsonlFile> file = OpenJsonlFile(path, &missing);
  // A session deleted between discovery and parsing holds nothing.
  if (!file.ok())
    return missing ? util::Result<std::optional<ParseResult>>(std::nullopt) : file.error();

  zencoderSessionBuilder b;
  bool first = true;
  while (std::optional<std::string> line = file->Lines.nextJSON()) {
    const JsonValue v = JsonValue::Of(*line);
    // Only the file's first line is its header: a first line that is not
    // JSON leaves the session without one.
    const bool header = first && file->Lines.skipped().LinesNotJSON == 0;
    first = false;
    if (header) {
      b.processHeader(v);
    } else {
      b.processMessage(v);
    }
  }
  if (!file->Lines.err().ok()) {
    return util::Error::Wrap("reading zencoder " + path, file->Lines.err());
  }
  const bool anyContent =
      std::any_of(b.messages.begin(), b.messages.end(),
                  [](const ParsedMessage& m) { return !m.IsSystem && !m.Content.empty(); });
  // A log whose messages are all system messages, or all empty, gives no session.
  if (!anyContent) return std::optional<ParseResult>();

  annotateSubagentSessions(&b.messages, b.childSessions);
  ParseResult r;
  ParsedSession& s = r.Session;
  std::string id = b.sessionID;
  if (id.empty()) {
    // Without a header id, the file's base name serves: "abc.jsonl" gives "abc".
    id = PathBase(path);
    if (util::EndsWith(id, ".jsonl")) id.resize(id.size() - 6);
  }
  s.ID = std::string(kIDPrefix) + id;
  if (!b.parentID.empty() && isContinuationReason(b.creationReason)) {
    s.ParentSessionID = std::string(kIDPrefix) + b.parentID;
    s.RelationshipType = RelContinuation;
  }
  s.Project = std::move(b.project);
  s.Machine = machine;
  s.Agent = AgentZencoder;
  s.Cwd = std::move(b.cwd);
  s.FirstMessage = std::move(b.firstMessage);
  s.StartedAt = b.startedAt;
  s.EndedAt = b.endedAt;
  s.MessageCount = static_cast<int>(b.messages.size());
  for (const ParsedMessage& m : b.messages) {
    // Only user messages that are not system messages and have text are counted.
    if (m.Role == RoleUser && !m.IsSystem && !m.Content.empty()) ++s.UserMessageCount;
  }
  s.File = std::move(file->File);
  r.Messages = std::move(b.messages);
  r.Warnings = file->Lines.skipped();
  return std::optional<ParseResult>(std::move(r));
}

}  // namespace quorlant::parser
