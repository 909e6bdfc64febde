/*
 * Reads one OpenClaw JSON-lines session file into a ParseResult in a single pass. Every line with
 * a readable timestamp widens the session's start and end. "session" lines supply the first
 * non-empty id and working directory. "message" lines become messages by role: assistant content
 * first goes through withToolUseBlocks so ExtractTextContent sees "tool_use" calls, and
 * "toolResult" entries keep only the length that extractToolResultText measures. After the loop
 * the id, project, counts and warnings are filled in. A file that yields no message gives an empty
 * optional rather than an error.
 */
#include "parser/openclaw_parser.h"

#include <array>

#include "parser/claude_entries.h"
#include "parser/content.h"
#include "parser/discovery.h"
#include "parser/fs.h"
#include "parser/json_string.h"
#include "parser/jsonl_file.h"
#include "parser/project.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

using util::JsonValue;

// Every session id starts with this, followed by the agent folder and the session id, e.g.
// "openclaw:ops:s-42".
constexpr std::string_view kIDPrefix = "openclaw:";

// Assistant entries write their tool calls as "toolCall" blocks with
// "arguments". Rewritten in place into the "tool_use" blocks the shared content
// reader knows, they keep their order among the texts and become calls that
// the tool-result entries pair with. "" when the content holds no such block.
std::string withToolUseBlocks(JsonValue content) {
  if (!content.IsArray()) return "";
  bool rewritten = false;
  std::string out = "[";
  content.ForEachElement([&](JsonValue block) {
    // `out` starts as "[", so a size above 1 means a block is already written and a comma must
    // separate the next one.
    if (out.size() > 1) out += ',';
    if (!JsonStringIs(block.Key("type"), "toolCall")) {
      out += block.Raw();
      return true;
    }
    rewritten = true;
    // Both id and name are re-quoted through JsonStringLiteral, because the rewritten array is
    // built as raw text.
    out += "{\"type\":\"tool_use\",\"id\":" + JsonStringLiteral(block.Key("id").String()) +
           ",\"name\":" + JsonStringLiteral(block.Key("name").String());
    // Without "arguments" no "input" key is written, and the call's InputJSON stays "" (call_b in
    // the tests).
    if (JsonValue args = block.Key("arguments"); args.Exists()) {
      out += ",\"input\":";
      out += args.Raw();
    }
    out += '}';
    return true;
  });
  out += ']';
  // Returning "" when nothing changed lets the caller read the original content unchanged.
  return rewritten ? out : "";
}

}  // namespace

std::string openClawAgentIDFromPath(std::string_view path) {
  // Two PathDir calls climb from sessions/NAME to the agent folder: "/r/ops/sessions/a.jsonl"
  // gives "/r/ops/sessions", then "/r/ops", whose base is "ops".
  std::string agent = PathBase(PathDir(PathDir(path)));
  if (agent.empty() || agent == "." || agent == "/") return "unknown";
  return agent;
}

std::string stripOpenClawDatePrefix(std::string_view text) {
  if (text.size() <= 1 || text[0] != '[') return std::string(text);
  const size_t close = text.find("] ");
  // `close` is the index of "]": "[" plus 39 characters puts it at 40 and strips, while 40
  // characters put it at 41 and keep the text.
  if (close == std::string_view::npos || close > 40) return std::string(text);
  return std::string(util::TrimSpace(text.substr(close + 2)));
}

std::string extractToolResultText(JsonValue content) {
  if (content.IsString()) return content.String();
  std::string out;
  content.ForEachElement([&](JsonValue item) {
    if (!JsonStringIs(item.Key("type"), "text")) return true;
    std::string text = item.Key("text").String();
    // Empty texts are skipped so the joined output gets no blank lines.
    if (text.empty()) return true;
    if (!out.empty()) out += '\n';
    out += text;
    return true;
  });
  return out;
}

util::Result<std::optional<ParseResult>> ParseOpenClawSession(const std::string& path,
                                                              const std::string& project,
                                                              const std::string& machine) {
  util::Result<JsonlFile> file = OpenJsonlFile(path);
  if (!file.ok()) return file.error();

  ParseResult r;
  ParsedSession& s = r.Session;
  std::string sessionID, cwd;
  // Ordinals count kept messages only, so skipped lines leave no gaps.
  auto append = [&](ParsedMessage m) {
    m.Ordinal = static_cast<int>(r.Messages.size());
    r.Messages.push_back(std::move(m));
  };
  while (std::optional<std::string> text = file->Lines.nextJSON()) {
    static constexpr std::array<std::string_view, 5> kKeys = {"type", "timestamp", "id", "cwd",
                                                              "message"};
    std::array<JsonValue, kKeys.size()> k;
    // The slots follow kKeys: k[0] type, k[1] timestamp, k[2] id, k[3] cwd, k[4] message.
    JsonValue::Of(*text).Keys(kKeys, k);
    const util::Time lineTime = parseTimestamp(k[1].String());
    // This runs before any line kind is checked, so a "model_change" line at 11:00 can set EndedAt
    // without becoming a message.
    if (!lineTime.IsZero()) {
      if (s.StartedAt.IsZero() || s.StartedAt > lineTime) s.StartedAt = lineTime;
      if (lineTime > s.EndedAt) s.EndedAt = lineTime;
    }
    if (JsonStringIs(k[0], "session")) {
      // An earlier "session" line with an empty id does not block a later one that has an id.
      if (sessionID.empty()) sessionID = k[2].String();
      if (cwd.empty()) cwd = k[3].String();
      continue;
    }
    if (!JsonStringIs(k[0], "message") || !k[4].Exists()) continue;
    static constexpr std::array<std::string_view, 4> kMessageKeys = {"role", "timestamp", "content",
                                                                     "toolCallId"};
    std::array<JsonValue, kMessageKeys.size()> m;
    k[4].Keys(kMessageKeys, m);
    util::Time at = parseTimestamp(m[1].String());
    // The message's own timestamp wins; otherwise the line's timestamp is used.
    if (at.IsZero()) at = lineTime;
    const std::string role = m[0].String();
    if (role == "assistant" || role == "user") {
      // Only assistant content is rewritten, so "toolCall" blocks in a user entry never become
      // calls.
      const std::string toolUse = role == "assistant" ? withToolUseBlocks(m[2]) : "";
      ExtractedContent c = ExtractTextContent(toolUse.empty() ? m[2] : JsonValue::Of(toolUse));
      const std::string content(util::TrimSpace(c.Text));
      // Whitespace-only text with no calls and no results is dropped; it neither counts nor takes
      // an ordinal.
      if (content.empty() && c.ToolCalls.empty() && c.ToolResults.empty()) continue;
      const bool user = role == "user";
      if (user) {
        if (s.FirstMessage.empty() && !content.empty()) {
          // Only the preview loses the date prefix; the stored text keeps it.
          s.FirstMessage = firstMessagePreview(stripOpenClawDatePrefix(content));
        }
        ++s.UserMessageCount;
      }
      c.Text = content;
      ParsedMessage msg = MessageFromContent(std::move(c), user ? RoleUser : RoleAssistant, 0);
      msg.Timestamp = at;
      append(std::move(msg));
    } else if (role == "toolResult") {
      std::string callID = m[3].String();
      // A result without "toolCallId" could not pair with a call, so it is skipped.
      if (callID.empty()) continue;
      // Only the output's size is kept, not its text.
      const int64_t length = static_cast<int64_t>(extractToolResultText(m[2]).size());
      ParsedMessage msg;
      msg.Role = RoleUser;
      msg.ContentLength = length;
      msg.Timestamp = at;
      msg.ToolResults.push_back(ParsedToolResult{
          .ToolUseID = std::move(callID), .ContentLength = length, .ContentRaw = ""});
      append(std::move(msg));
    }
  }
  // A read error wins over any messages already gathered.
  if (!file->Lines.err().ok()) return util::Error::Wrap("reading " + path, file->Lines.err());
  if (r.Messages.empty()) return std::optional<ParseResult>();

  // Without a session line, the id comes from the file name, e.g.
  // "s9.jsonl.reset.2025-01-05T00-00-00Z" gives "s9".
  if (sessionID.empty()) sessionID = OpenClawSessionID(PathBase(path));
  s.ID = std::string(kIDPrefix) + openClawAgentIDFromPath(path) + ":" + sessionID;
  s.Project = project;
  // The working directory is used only when the caller gave no project.
  if (s.Project.empty() && !cwd.empty()) s.Project = ExtractProjectFromCwdWithBranch(cwd, "");
  if (s.Project.empty()) s.Project = "openclaw";
  s.Machine = machine;
  s.Agent = AgentOpenClaw;
  s.MessageCount = static_cast<int>(r.Messages.size());
  s.File = std::move(file->File);
  // Lines the reader skipped, such as non-JSON ones, are reported as warnings, not errors.
  r.Warnings = file->Lines.skipped();
  return std::optional<ParseResult>(std::move(r));
}

}  // namespace quorlant::parser
