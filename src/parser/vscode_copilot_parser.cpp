/*
 * Reads one chat session file, either a JSON document or a ".jsonl" operation log first replayed
 * into one, and turns it into a ParseResult in which each request gives a user message from its
 * trimmed text and an assistant message from its response items. Before any value is used,
 * badField checks the type of every field the session reads and refuses the whole document on the
 * first mismatch, so the reads after it need no checks of their own. parseVSCodeCopilotResponse
 * splits response items into joined text and tool calls; each call takes its category from
 * normalizeVSCodeToolName and its stored input from extractVSCopilotInputJSON.
 * formatVSCodeCopilotToolCalls then renders those calls ahead of the text. The only shared state
 * is the tool-name map, built once on first use.
 */
#include "parser/vscode_copilot_parser.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <span>
#include <unordered_map>

#include "parser/claude_entries.h"
#include "parser/fs.h"
#include "parser/json_string.h"
#include "parser/tool_category.h"
#include "parser/tool_header.h"
#include "parser/vscode_oplog.h"
#include "platform/file_facts.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

using util::JsonValue;

// Put in front of the session id, or of the file stem when the document has none, so ids read
// "vscode-copilot:3f1c9a".
constexpr std::string_view kIDPrefix = "vscode-copilot:";

// ---- the typed reading of a session document --------------------------------
// The document is read as typed records: a field the session reads must hold
// its JSON type (null counts as absent), or the whole document is refused.

enum class Want { kText, kInteger, kBool, kObject, kArray, kAny };

// One member name and the JSON type it must hold. The tables below list these per object level,
// and fieldsHold checks them in table order, so the field reported is the first bad one in that
// order.
struct Field {
  std::string_view key;
  Want want;
};

// Integers arrive as integers, or as integral numbers once a log has been
// replayed through a writer of its own.
bool integerOf(JsonValue v, int64_t* out) {
  // A string of digits is not a number, so "timestamp":"1" fails here and the document is refused.
  if (!v.IsNumber()) return false;
  const std::string_view raw = v.Raw();
  // Without a fraction or exponent the raw text is parsed exactly as a 64-bit integer, so large
  // millisecond values never pass through a double and lose precision.
  if (raw.find_first_of(".eE") == std::string_view::npos) {
    // errno is cleared first so that a stale ERANGE cannot refuse a valid number; a literal too
    // large for long long is refused rather than clamped.
    errno = 0;
    // strtoll needs a NUL-terminated string, which a string_view does not promise, so the text is
    // copied first.
    const std::string s(raw);
    const long long n = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    *out = n;
    return true;
  }
  const double d = v.Float();
  // Written-out integral numbers such as 5.0 or 1.7e12 pass, while 1.5 fails the trunc test (the
  // "fractional timestamp" test case). The bound keeps the cast below in int64_t range, because
  // converting an out-of-range double to an integer is undefined.
  if (std::trunc(d) != d || std::fabs(d) >= 9.2e18) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

bool holds(JsonValue v, Want want) {
  // Absent and null pass for every wanted type, so optional members need no special case.
  if (!v.Exists() || v.IsNull()) return true;
  int64_t n;
  switch (want) {
    case Want::kText:
      return v.IsString();
    case Want::kInteger:
      return integerOf(v, &n);
    case Want::kBool:
      return v.IsBool();
    case Want::kObject:
      return v.IsObject();
    case Want::kArray:
      return v.IsArray();
    case Want::kAny:
      return true;
  }
  // Reached only when `want` holds a value outside the listed enumerators.
  return false;
}

// Checks the listed members of `obj` (an object, null or absent). Sets *bad
// to the first field of the wrong type, prefixed with `where`.
bool fieldsHold(JsonValue obj, std::span<const Field> fields, const std::string& where,
                std::string* bad) {
  // An absent or null container passes this test just like an object.
  if (!holds(obj, Want::kObject)) {
    *bad = where.empty() ? "document" : where;
    return false;
  }
  for (const Field& f : fields) {
    if (!holds(obj.Key(f.key), f.want)) {
      *bad = where + std::string(f.key);
      return false;
    }
  }
  return true;
}

// Only listed members are checked, so unknown extra keys never refuse a document.
constexpr std::array<Field, 6> kSessionFields = {{{"version", Want::kInteger},
                                                  {"sessionId", Want::kText},
                                                  {"creationDate", Want::kInteger},
                                                  {"lastMessageDate", Want::kInteger},
                                                  {"customTitle", Want::kText},
                                                  {"requests", Want::kArray}}};
constexpr std::array<Field, 8> kRequestFields = {{{"requestId", Want::kText},
                                                  {"message", Want::kObject},
                                                  {"response", Want::kArray},
                                                  {"agent", Want::kObject},
                                                  {"modelId", Want::kText},
                                                  {"timestamp", Want::kInteger},
                                                  {"result", Want::kObject},
                                                  {"followups", Want::kArray}}};
// Want::kAny entries name a member without restricting its type.
constexpr std::array<Field, 2> kMessageFields = {{{"text", Want::kText}, {"parts", Want::kAny}}};
constexpr std::array<Field, 4> kAgentFields = {{{"id", Want::kText},
                                                {"name", Want::kText},
                                                {"fullName", Want::kText},
                                                {"extensionId", Want::kAny}}};
constexpr std::array<Field, 2> kResultFields = {
    {{"timings", Want::kObject}, {"metadata", Want::kAny}}};
constexpr std::array<Field, 2> kTimingFields = {
    {{"firstProgress", Want::kInteger}, {"totalElapsed", Want::kInteger}}};
// The confirmation flags are never read, and newer editors write
// "isConfirmed" as an object naming how the call was confirmed; holding them
// to a type would drop every such tool call.
constexpr std::array<Field, 10> kItemFields = {{{"kind", Want::kText},
                                                {"value", Want::kText},
                                                {"toolId", Want::kText},
                                                {"toolCallId", Want::kText},
                                                {"isConfirmed", Want::kAny},
                                                {"isComplete", Want::kAny},
                                                {"invocationMessage", Want::kAny},
                                                {"pastTenseMessage", Want::kAny},
                                                {"toolName", Want::kText},
                                                {"toolSpecificData", Want::kAny}}};
// Used only by extractVSCopilotInputJSON. There, a wrong type refuses the tool data, which then
// gives no command instead of an error.
constexpr std::array<Field, 3> kToolDataFields = {
    {{"kind", Want::kText}, {"language", Want::kText}, {"command", Want::kText}}};

// Every field the session reads, checked before any is used; "" when all
// hold their types, else the first that does not.
std::string badField(JsonValue doc) {
  // Stays empty unless fieldsHold reports a failure.
  std::string bad;
  if (!fieldsHold(doc, kSessionFields, "", &bad)) return bad;
  // Counts requests from 0, so the reported path names the index of the failing request.
  int i = 0;
  // The callback returns false at the first bad request, leaving `bad` set to that request's
  // failing path.
  doc.Key("requests").ForEachElement([&](JsonValue req) {
    const std::string at = "requests." + std::to_string(i++) + ".";
    // Request members are checked before the nested objects, so a "message" that is a string is
    // reported as requests.N.message before its own members are looked at.
    if (!fieldsHold(req, kRequestFields, at, &bad) ||
        !fieldsHold(req.Key("message"), kMessageFields, at + "message.", &bad) ||
        !fieldsHold(req.Key("agent"), kAgentFields, at + "agent.", &bad) ||
        !fieldsHold(req.Key("result"), kResultFields, at + "result.", &bad) ||
        !fieldsHold(req.Get("result.timings"), kTimingFields, at + "result.timings.", &bad)) {
      return false;
    }
    return true;
  });
  return bad;
}

// Zero or a non-integer gives the zero Time, so a creationDate of 0 reads as unknown; the
// SessionFieldsFallBack test expects StartedAt to be zero.
util::Time millisTime(JsonValue v) {
  int64_t ms = 0;
  if (!integerOf(v, &ms) || ms == 0) return {};
  return util::Time::FromUnixMillis(ms);
}

// A raw message: a JSON string, or an object whose "value" is the text.
std::string extractInvocationText(JsonValue raw) {
  // A plain string is returned as is. An object such as {"value":"Ran `ls`","isTrusted":false}
  // gives "Ran `ls`". Any other value gives "".
  if (raw.IsString()) return raw.String();
  if (raw.IsObject()) {
    JsonValue value = raw.Key("value");
    if (value.IsString()) return value.String();
  }
  return "";
}

// The display below a tool header: "$ <command>", else the message.
std::string extractVSCopilotToolBody(const ParsedToolCall& call) {
  // Re-reads the input built by extractVSCopilotInputJSON. An empty InputJSON is not an object, so
  // such a call shows only its header.
  JsonValue input = JsonValue::Of(call.InputJSON);
  if (!input.IsObject()) return "";
  // The command wins over the message: {"command":"ls","message":"Ran `ls`"} displays as "$ ls".
  if (std::string command = input.Key("command").String(); !command.empty()) {
    return "$ " + command;
  }
  return input.Key("message").String();
}

}  // namespace

std::string_view normalizeVSCodeToolName(std::string_view toolID) {
  // Built once, on the first call; initialising a function-local static is thread-safe in C++11.
  // The views point at string literals, so the keys and values stay valid after `groups` is
  // destroyed.
  static const std::unordered_map<std::string_view, std::string_view> kGeneric = [] {
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> groups = {
        {"shell",
         {"runTests", "copilot_runTests", "run_in_terminal", "copilot_runCommand",
          "get_terminal_output", "copilot_runInTerminal", "terminal_last_command",
          "copilot_runNotebookCell", "copilot_terminalCommand", "copilot_runVscodeCommand",
          "copilot_getTerminalOutput", "copilot_getTerminalSelection",
          "copilot_getTerminalLastCommand", "copilot_runTerminalLastCommand"}},
        {"Task", {"runSubagent", "manage_todo_list"}},
        {"Tool", {"copilot_think"}},
        {"glob", {"copilot_listDir", "copilot_findFiles", "copilot_listDirectory"}},
        {"read_file",
         {"copilot_readFile", "copilot_getErrors", "copilot_githubRepo", "copilot_getVSCodeAPI",
          "copilot_listCodeUsages", "copilot_getChangedFiles", "copilot_getNotebookSummary",
          "copilot_readNotebookCellOutput"}},
        {"edit_file",
         {"copilot_insertEdit", "copilot_applyPatch", "copilot_editNotebook",
          "copilot_replaceString", "vscode_editFile_internal", "copilot_multiReplaceString"}},
        {"create_file", {"copilot_createFile", "copilot_createDirectory"}},
        {"write", {"copilot_deleteFile"}},
        {"grep",
         {"copilot_searchFiles", "copilot_searchCodebase", "copilot_findFilesByName",
          "copilot_findTextInFiles"}},
        {"read_web_page",
         {"copilot_fetchWebPage", "copilot_openSimpleBrowser", "vscode_fetchWebPage_internal"}},
    };
    std::unordered_map<std::string_view, std::string_view> m;
    for (const auto& [generic, ids] : groups) {
      // emplace keeps the first mapping if an id were listed in two groups.
      for (std::string_view id : ids) m.emplace(id, generic);
    }
    return m;
  }();
  auto it = kGeneric.find(toolID);
  // The lookup is exact and case-sensitive. Unknown ids come back unchanged, so "Copilot_readFile"
  // stays as is and later falls into the "Other" category.
  return it == kGeneric.end() ? toolID : it->second;
}

std::string extractVSCopilotInputJSON(JsonValue invocationMessage, JsonValue pastTenseMessage,
                                      JsonValue toolSpecificData) {
  // The past-tense message is used first; the invocation message is used only when that gives an
  // empty string.
  std::string message = extractInvocationText(pastTenseMessage);
  if (message.empty()) message = extractInvocationText(invocationMessage);
  std::string command, bad;
  // If kind, language or command has the wrong type, the whole tool data is refused and no command
  // is taken.
  if (toolSpecificData.IsObject() && fieldsHold(toolSpecificData, kToolDataFields, "", &bad)) {
    command = toolSpecificData.Key("command").String();
  }
  // With neither part present the call stores no input, and its display is the header alone.
  if (message.empty() && command.empty()) return "";
  std::string out = "{";
  // Members are written by hand in a fixed order, command then message, and the tests compare the
  // exact string.
  if (!command.empty()) out += "\"command\":" + JsonStringLiteral(command);
  if (!message.empty()) {
    // A comma is written only when both members are present.
    if (!command.empty()) out += ",";
    out += "\"message\":" + JsonStringLiteral(message);
  }
  out += "}";
  return out;
}

VSCodeResponse parseVSCodeCopilotResponse(JsonValue response) {
  VSCodeResponse r;
  std::string text;
  response.ForEachElement([&](JsonValue item) {
    std::string bad;
    // Unlike the document check, an item of the wrong shape is skipped silently. An object "value"
    // or a numeric "toolCallId" drops only that item.
    if (!fieldsHold(item, kItemFields, "", &bad)) return true;  // an item of another shape
    const std::string kind = item.Key("kind").String();
    // These kinds are dropped even when they carry a "value"; the test's undoStop item with value
    // "ignored" adds nothing.
    if (kind == "undoStop" || kind == "codeblockUri" || kind == "textEditGroup" ||
        kind == "inlineReference" || kind == "prepareToolInvocation") {
      return true;
    }
    if (kind == "toolInvocationSerialized") {
      std::string toolID = item.Key("toolId").String();
      // An invocation with an empty tool id makes no call.
      if (toolID.empty()) return true;
      ParsedToolCall call;
      call.ToolUseID = item.Key("toolCallId").String();
      // Two steps: VS Code id to generic name to category, e.g. copilot_runInTerminal to shell to
      // Bash. This runs before toolID is moved into ToolName below.
      call.Category = std::string(NormalizeToolCategory(normalizeVSCodeToolName(toolID)));
      call.InputJSON =
          extractVSCopilotInputJSON(item.Key("invocationMessage"), item.Key("pastTenseMessage"),
                                    item.Key("toolSpecificData"));
      call.ToolName = std::move(toolID);
      r.ToolCalls.push_back(std::move(call));
      return true;
    }
    // Every other item adds its value with no separator, so "Looking" and " at it." join as
    // "Looking at it.".
    text += item.Key("value").String();
    return true;
  });
  // Only the joined whole is trimmed; spacing between pieces stays.
  r.Text = std::string(util::TrimSpace(text));
  return r;
}

std::string formatVSCodeCopilotToolCalls(const std::vector<ParsedToolCall>& calls) {
  std::string out;
  for (const ParsedToolCall& call : calls) {
    // Calls are separated by a blank line.
    if (!out.empty()) out += "\n\n";
    out += formatToolHeader(call.Category, call.ToolName);
    if (std::string body = extractVSCopilotToolBody(call); !body.empty()) {
      out += "\n" + body;
    }
  }
  return out;
}

util::Result<std::optional<ParseResult>> ParseVSCodeCopilotSession(const std::string& path,
                                                                   const std::string& project,
                                                                   const std::string& machine) {
  // The size and modification time stored in FileInfo come from this stat.
  util::Result<platform::FileFacts> st = platform::StatFile(path);
  if (!st.ok()) {
    // The file may have gone between discovery and parsing.
    if (errno == ENOENT) return std::optional<ParseResult>();
    return util::Error::Wrap("stat " + path, st.error());
  }
  std::string content;
  ParseWarnings skipped;
  // Warnings from the log's replay are kept in `skipped` and returned with the result.
  if (util::EndsWith(path, ".jsonl")) {
    util::Result<std::optional<std::string>> doc = reconstructJSONL(path, &skipped);
    if (!doc.ok()) return util::Error::Wrap("read " + path, doc.error());
    // A log with no document leaves `content` empty, so the file gives no session.
    if (*doc) content = std::move(**doc);
  } else if (util::Error err = ReadRegularFile(path, &content); !err.ok()) {
    return util::Error::Wrap("read " + path, err);
  }
  // An empty file, or a log without a document, gives no session rather than an error.
  if (content.empty()) return std::optional<ParseResult>();
  // Validity is checked before badField, so the type checks and lookups only ever see well-formed
  // JSON.
  if (!util::JsonValid(content)) {
    return util::Error::New("unmarshal " + path + ": invalid JSON");
  }
  const JsonValue doc = JsonValue::Of(content);
  if (std::string bad = badField(doc); !bad.empty()) {
    return util::Error::New("unmarshal " + path + ": " + bad + " has the wrong JSON type");
  }
  static constexpr std::array<std::string_view, 5> kKeys = {
      "sessionId", "creationDate", "lastMessageDate", "customTitle", "requests"};
  std::array<JsonValue, kKeys.size()> top;
  // One pass fetches all five top-level members. Indices follow kKeys: 0 id, 1 creation date, 2
  // last message date, 3 title, 4 requests.
  doc.Keys(kKeys, top);

  ParseResult r;
  ParsedSession& s = r.Session;
  // Ends up holding the last request's time, which is the fallback for EndedAt.
  util::Time lastRequest;
  bool anyRequest = false;
  top[4].ForEachElement([&](JsonValue req) {
    anyRequest = true;
    const util::Time at = millisTime(req.Key("timestamp"));
    // Set for every request, so it is the last one in array order, not the latest. A last request
    // without a timestamp leaves it zero.
    lastRequest = at;
    const std::string userText(util::TrimSpace(req.Get("message.text").String()));
    if (!userText.empty()) {
      // Only the first non-empty user text becomes the session's preview.
      if (s.FirstMessage.empty()) s.FirstMessage = firstMessagePreview(userText);
      ParsedMessage m;
      // The ordinal is the position in r.Messages, so a request that makes no message leaves no
      // gap.
      m.Ordinal = static_cast<int>(r.Messages.size());
      m.Role = RoleUser;
      m.Content = userText;
      // A length in bytes, not code points.
      m.ContentLength = static_cast<int64_t>(userText.size());
      m.Timestamp = at;
      r.Messages.push_back(std::move(m));
    }
    VSCodeResponse resp = parseVSCodeCopilotResponse(req.Key("response"));
    std::string text = std::move(resp.Text);
    if (!resp.ToolCalls.empty()) {
      std::string calls = formatVSCodeCopilotToolCalls(resp.ToolCalls);
      // The tool-call display comes first, then the response text after a blank line.
      if (!text.empty()) calls += "\n\n" + text;
      text = std::move(calls);
    }
    // A request whose response has neither text nor calls adds no assistant message, like r2 in
    // the test.
    if (!text.empty() || !resp.ToolCalls.empty()) {
      ParsedMessage m;
      m.Ordinal = static_cast<int>(r.Messages.size());
      m.Role = RoleAssistant;
      m.ContentLength = static_cast<int64_t>(text.size());
      m.Content = std::move(text);
      m.Timestamp = at;
      m.HasToolUse = !resp.ToolCalls.empty();
      m.ToolCalls = std::move(resp.ToolCalls);
      r.Messages.push_back(std::move(m));
    }
    return true;
  });
  // No session when no request produced a message.
  if (!anyRequest || r.Messages.empty()) return std::optional<ParseResult>();

  std::string id = top[0].String();
  // Falls back to the file name without ".jsonl" or ".json", so "abc.jsonl" gives "abc".
  if (id.empty()) {
    id = PathBase(path);
    if (util::EndsWith(id, ".jsonl")) id.resize(id.size() - 6);
    if (util::EndsWith(id, ".json")) id.resize(id.size() - 5);
  }
  s.ID = std::string(kIDPrefix) + id;
  s.Project = project;
  s.Machine = machine;
  s.Agent = AgentVSCodeCopilot;
  // The title is used only when no request had user text.
  if (s.FirstMessage.empty()) s.FirstMessage = top[3].String();
  s.StartedAt = millisTime(top[1]);
  s.EndedAt = millisTime(top[2]);
  int64_t lastMessageDate = 0;
  // EndedAt comes from lastMessageDate unless that is missing, zero or not an integer; then the
  // last request's time is used.
  if (!integerOf(top[2], &lastMessageDate) || lastMessageDate == 0) s.EndedAt = lastRequest;
  s.MessageCount = static_cast<int>(r.Messages.size());
  for (const ParsedMessage& m : r.Messages) {
    // Only non-empty user texts make messages above, so this counts the user messages.
    if (m.Role == RoleUser && !m.Content.empty()) ++s.UserMessageCount;
  }
  s.File = FileInfo{.Path = path, .Size = st->Size, .Mtime = st->MtimeNanos, .Hash = ""};
  r.Warnings = skipped;
  return std::optional<ParseResult>(std::move(r));
}

}  // namespace quorlant::parser
