// VS Code Copilot chat sessions: requests into user and assistant messages,
// tool invocations into calls with their display, and the documents that
// hold no session.
#include "parser/vscode_copilot_parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "parser/parsed_test_util.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using nlohmann::json;
using testing::DescribeMessages;
using testing::TempTree;

// A terminal tool invocation as VS Code serialises it.
json TerminalCall(const std::string& id, const std::string& command) {
  // One item carries both message forms: the invocation message as a plain string, the past tense
  // as an object with "value", plus tool data with a command. It exercises both text paths and the
  // command display.
  return {{"kind", "toolInvocationSerialized"},
          {"toolId", "copilot_runInTerminal"},
          {"toolCallId", id},
          {"invocationMessage", "Running `" + command + "`"},
          {"pastTenseMessage", {{"value", "Ran `" + command + "`"}, {"isTrusted", false}}},
          {"toolSpecificData", {{"kind", "terminal"}, {"language", "sh"}, {"command", command}}},
          {"isConfirmed", true},
          {"isComplete", true}};
}

// Three requests. r1 mixes text pieces, ignored kinds, two tool calls, a call with an empty tool
// id and an item whose value is an object. r2 makes no message. r3 is a plain exchange, so four
// messages come from three requests.
json Chat() {
  return {
      {"version", 3},
      {"sessionId", "3f1c9a"},
      {"creationDate", 1758362400000},
      {"lastMessageDate", 1758362460000},
      {"customTitle", "Build fixes"},
      {"requests",
       json::array(
           {{{"requestId", "r1"},
             {"message", {{"text", "  Fix the\nbuild  "}, {"parts", json::array()}}},
             {"timestamp", 1758362410000},
             {"modelId", "gpt-4.1"},
             {"agent", {{"id", "copilot"}, {"extensionId", {{"value", "GitHub.copilot-chat"}}}}},
             {"result", {{"timings", {{"firstProgress", 900}, {"totalElapsed", 4000}}}}},
             {"response",
              json::array({{{"value", "Looking"}, {"supportThemeIcons", false}},
                           {{"kind", "inlineReference"}, {"inlineReference", {{"path", "/w"}}}},
                           {{"kind", "prepareToolInvocation"}, {"toolName", "x"}},
                           TerminalCall("c1", "make test"),
                           {{"kind", "toolInvocationSerialized"},
                            {"toolId", "copilot_readFile"},
                            {"toolCallId", "c2"},
                            {"invocationMessage", "Reading main.go"}},
                           {{"kind", "toolInvocationSerialized"}, {"toolId", ""}},
                           {{"kind", "markdownContent"}, {"value", " at it."}},
                           {{"value", {{"not", "text"}}}},  // an item of another shape
                           {{"kind", "undoStop"}, {"value", "ignored"}}})}},
            // No text and nothing shown: no message and no ordinal.
            {{"requestId", "r2"},
             {"message", {{"text", "   "}}},
             {"timestamp", 1758362420000},
             {"response", json::array({{{"kind", "codeblockUri"}, {"value", "x"}}})}},
            {{"requestId", "r3"},
             {"message", {{"text", "Thanks"}}},
             {"timestamp", 1758362430000},
             {"response", json::array({{{"value", "You're welcome."}}})}}})}};
}

TEST(VSCodeCopilotParser, RequestsBecomeMessages) {
  TempTree t;
  const std::string path = t.File("chatSessions/3f1c9a.json", Chat().dump());
  util::Result<std::optional<ParseResult>> r = ParseVSCodeCopilotSession(path, "web-app", "mac");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const ParsedSession& s = (*r)->Session;
  EXPECT_EQ(s.ID, "vscode-copilot:3f1c9a");
  EXPECT_EQ(s.Project, "web-app");
  EXPECT_EQ(s.Machine, "mac");
  EXPECT_EQ(s.Agent, AgentVSCodeCopilot);
  // The text is trimmed, and the assertion expects the preview to turn the inner newline into a
  // space.
  EXPECT_EQ(s.FirstMessage, "Fix the build");
  EXPECT_EQ(s.StartedAt.FormatRFC3339Nano(), "2025-09-20T10:00:00Z");
  EXPECT_EQ(s.EndedAt.FormatRFC3339Nano(), "2025-09-20T10:01:00Z");
  // r1 and r3 each give a user and an assistant message; r2 gives none, which makes 4 messages and
  // 2 user messages.
  EXPECT_EQ(s.MessageCount, 4);
  EXPECT_EQ(s.UserMessageCount, 2);
  EXPECT_EQ(s.File.Path, path);
  EXPECT_GT(s.File.Size, 0);

  // Calls c1 and c2 come first in item order, then the joined text. The empty-id call and the
  // object-valued item add nothing.
  const std::string display =
      "[Bash: copilot_runInTerminal]\n$ make test\n\n[Read: copilot_readFile]\nReading main.go"
      "\n\nLooking at it.";
  // Ordinals 0 to 3 have no gap, though r2 made no message, and both messages of a request share
  // its timestamp.
  EXPECT_EQ(DescribeMessages((*r)->Messages),
            (std::vector<std::string>{
                "0 user \"Fix the\\nbuild\" len=13 t=2025-09-20T10:00:10Z think=0 tool=0 model= "
                "usage= ctx=0 out=0",
                "1 assistant " + json(display).dump() + " len=" + std::to_string(display.size()) +
                    " t=2025-09-20T10:00:10Z think=0 tool=1 model= usage= ctx=0 out=0"
                    " call{c1,copilot_runInTerminal,Bash,{\"command\":\"make test\",\"message\":"
                    "\"Ran `make test`\"}} call{c2,copilot_readFile,Read,{\"message\":\"Reading "
                    "main.go\"}}",
                "2 user \"Thanks\" len=6 t=2025-09-20T10:00:30Z think=0 tool=0 model= usage= "
                "ctx=0 out=0",
                "3 assistant \"You're welcome.\" len=15 t=2025-09-20T10:00:30Z think=0 tool=0 "
                "model= usage= ctx=0 out=0",
            }));
}

TEST(VSCodeCopilotParser, SessionFieldsFallBack) {
  TempTree t;
  // No id, no user text, no last-message date: the file name, the title and
  // the last request's time stand in.
  json chat = {{"creationDate", 0},
               {"lastMessageDate", 0},
               {"customTitle", "Refactor"},
               {"requests", json::array({{{"timestamp", 1758362410000},
                                          {"response", json::array({TerminalCall("c", "ls")})}},
                                         {{"timestamp", 1758362470000},
                                          {"message", {{"text", ""}}},
                                          {"response", json::array({{{"value", "Done"}}})}}})}};
  // The same document is parsed as a plain ".json" file and as a one-line ".jsonl" log whose
  // kind-0 record carries it in "v"; both must give the same session.
  for (const std::string name : {"abc.json", "abc.jsonl"}) {
    const std::string path = name == "abc.json"
                                 ? t.File(name, chat.dump())
                                 : t.File(name, json({{"kind", 0}, {"v", chat}}).dump() + "\n");
    util::Result<std::optional<ParseResult>> r = ParseVSCodeCopilotSession(path, "p", "m");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->has_value()) << name;
    const ParsedSession& s = (*r)->Session;
    EXPECT_EQ(s.ID, "vscode-copilot:abc") << name;
    // No request has user text, so the custom title becomes the preview.
    EXPECT_EQ(s.FirstMessage, "Refactor");
    // A creationDate of 0 reads as unknown.
    EXPECT_TRUE(s.StartedAt.IsZero());
    // A lastMessageDate of 0 hands EndedAt to the second request's timestamp.
    EXPECT_EQ(s.EndedAt.FormatRFC3339Nano(), "2025-09-20T10:01:10Z");
    // The second request's empty text makes no user message.
    EXPECT_EQ(s.UserMessageCount, 0);
    // Only the two assistant messages remain: the tool call, then "Done".
    ASSERT_EQ((*r)->Messages.size(), 2u);
    EXPECT_EQ((*r)->Messages[0].Content, "[Bash: copilot_runInTerminal]\n$ ls");
    EXPECT_TRUE((*r)->Messages[0].HasToolUse);
  }
}

// Each of these cases must succeed yet give no session.
TEST(VSCodeCopilotParser, FilesWithoutSession) {
  TempTree t;
  const json onlyIgnored = {
      {"requests", json::array({{{"message", {{"text", " "}}},
                                 {"response", json::array({{{"kind", "undoStop"}}})}}})}};
  struct Case {
    const char* name;
    std::string file, content;
  } cases[] = {
      {"no requests", "a.json", R"({"sessionId":"a","requests":[]})"},
      {"requests absent", "b.json", R"({"sessionId":"b","customTitle":"t"})"},
      {"null document", "c.json", "null"},
      {"empty file", "d.json", ""},
      {"requests that make no message", "e.json", onlyIgnored.dump()},
      {"log without a document", "f.jsonl",
       R"({"kind":1,"k":["requests"],"v":[]})"
       "\n"},
      {"log whose document has no requests", "g.jsonl",
       R"({"kind":0,"v":{"requests":[]}})"
       "\n"},
  };
  for (const Case& c : cases) {
    util::Result<std::optional<ParseResult>> r =
        ParseVSCodeCopilotSession(t.File(c.file, c.content), "p", "m");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    // A result that is ok but empty means the file holds no session; it is not an error.
    EXPECT_FALSE(r->has_value()) << c.name;
  }
  // The path is never created, which exercises the missing-file branch.
  util::Result<std::optional<ParseResult>> gone =
      ParseVSCodeCopilotSession(t.Path("gone.json"), "p", "m");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

// Each content must fail with "unmarshal <path>" and name the failing field or reason.
TEST(VSCodeCopilotParser, DocumentsThatDoNotDecode) {
  TempTree t;
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // part of the error
  } cases[] = {
      {"a session id that is a number", R"({"sessionId":7,"requests":[]})", "unmarshal "},
      {"requests that are an object", R"({"requests":{}})", "requests"},
      {"a fractional timestamp", R"({"requests":[{"timestamp":1.5,"message":{"text":"x"}}]})",
       "requests.0.timestamp"},
      {"a message text that is a list", R"({"requests":[{"message":{"text":["x"]}}]})",
       "requests.0.message.text"},
      {"timings of the wrong type", R"({"requests":[{"result":{"timings":{"totalElapsed":"1"}}}]})",
       "requests.0.result.timings.totalElapsed"},
      {"not JSON", "{\"requests\":", "unmarshal "},
  };
  for (const Case& c : cases) {
    const std::string path = t.File("x.json", c.content);
    util::Result<std::optional<ParseResult>> r = ParseVSCodeCopilotSession(path, "p", "m");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message().find("unmarshal " + path), std::string::npos)
        << c.name << ": " << r.error().message();
    // `want` is a substring; the cases that only expect "unmarshal " check the prefix alone.
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  // A log whose first document has no value cannot be read at all.
  const std::string log = t.File("y.jsonl", R"({"kind":0})"
                                            "\n");
  util::Result<std::optional<ParseResult>> r = ParseVSCodeCopilotSession(log, "p", "m");
  ASSERT_FALSE(r.ok());
  // The "read <path>" prefix wraps the replay's own error text exactly.
  EXPECT_EQ(r.error().message(), "read " + log + ": jsonl initial: unexpected end of JSON input");
}

// Each case gives an id, the generic name it maps to and the final category; the last two show
// that unknown or differently-cased ids pass through unchanged and land in "Other".
TEST(VSCodeCopilotParser, ToolNamesAndCategories) {
  struct Case {
    const char* id;
    const char* generic;
    const char* category;
  } cases[] = {
      {"copilot_runInTerminal", "shell", "Bash"},
      {"run_in_terminal", "shell", "Bash"},
      {"runSubagent", "Task", "Task"},
      {"copilot_think", "Tool", "Other"},
      {"copilot_findFiles", "glob", "Glob"},
      {"copilot_getErrors", "read_file", "Read"},
      {"copilot_replaceString", "edit_file", "Edit"},
      {"copilot_createFile", "create_file", "Write"},
      {"copilot_searchCodebase", "grep", "Grep"},
      {"copilot_fetchWebPage", "read_web_page", "Read"},
      {"mcp_github_create_issue", "mcp_github_create_issue", "Other"},
      {"Copilot_readFile", "Copilot_readFile", "Other"},  // ids match exactly
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeVSCodeToolName(c.id), c.generic) << c.id;
    // The item has no messages and no tool data, so its stored input must be "".
    json item = {{"kind", "toolInvocationSerialized"}, {"toolId", c.id}, {"toolCallId", "t"}};
    const std::string raw = json::array({item}).dump();
    VSCodeResponse r = parseVSCodeCopilotResponse(util::JsonValue::Of(raw));
    ASSERT_EQ(r.ToolCalls.size(), 1u);
    EXPECT_EQ(r.ToolCalls[0].Category, c.category) << c.id;
    EXPECT_EQ(r.ToolCalls[0].ToolName, c.id);
    EXPECT_EQ(r.ToolCalls[0].InputJSON, "");
  }
}

// Newer editors record how a call was confirmed as an object; the call must
// survive that, while a field the call is built from still has to hold its type.
TEST(VSCodeCopilotParser, ToolInvocationsAcrossEditorVersions) {
  // A call must survive an object "isConfirmed" and a null "isComplete", but a numeric
  // "toolCallId" drops it.
  struct Case {
    const char* name;
    json item;
    size_t calls;
  } cases[] = {
      {"confirmed as a flag", TerminalCall("c1", "ls"), 1},
      {"confirmed as an object",
       [] {
         json j = TerminalCall("c1", "ls");
         j["isConfirmed"] = {{"type", 1}};
         j["isComplete"] = nullptr;
         return j;
       }(),
       1},
      {"a call id that is a number",
       [] {
         json j = TerminalCall("c1", "ls");
         j["toolCallId"] = 7;
         return j;
       }(),
       0},
  };
  for (const Case& c : cases) {
    const std::string raw = json::array({c.item}).dump();
    VSCodeResponse r = parseVSCodeCopilotResponse(util::JsonValue::Of(raw));
    ASSERT_EQ(r.ToolCalls.size(), c.calls) << c.name;
    if (c.calls == 1) {
      EXPECT_EQ(r.ToolCalls[0].ToolUseID, "c1") << c.name;
      // The message comes from the past-tense object and the command from the tool data.
      EXPECT_EQ(r.ToolCalls[0].InputJSON, R"({"command":"ls","message":"Ran `ls`"})") << c.name;
    }
  }
}

// Each case checks the stored input and the display built from it.
TEST(VSCodeCopilotParser, ToolInputAndDisplay) {
  struct Case {
    const char* name;
    json invocation, pastTense, data;
    std::string input, display;
  } cases[] = {
      {"command and past-tense message",
       "Running",
       {{"value", "Ran"}},
       {{"command", "go test"}},
       R"({"command":"go test","message":"Ran"})",
       "[Bash: t]\n$ go test"},
      {"invocation message when the past tense is empty",
       {{"value", "Reading a.go"}},
       "",
       nullptr,
       R"({"message":"Reading a.go"})",
       "[Bash: t]\nReading a.go"},
      {"tool data of another shape gives no command",
       nullptr,
       nullptr,
       {{"command", {"a", "b"}}},
       "",
       "[Bash: t]"},
      {"a message that is neither text nor object", json::array({"x"}), 5, nullptr, "",
       "[Bash: t]"},
  };
  for (const Case& c : cases) {
    // Each json value is dumped to text for JsonValue to read; nullptr dumps as "null", which
    // counts as absent.
    const std::string inv = c.invocation.dump(), past = c.pastTense.dump(), data = c.data.dump();
    const std::string input = extractVSCopilotInputJSON(
        util::JsonValue::Of(inv), util::JsonValue::Of(past), util::JsonValue::Of(data));
    EXPECT_EQ(input, c.input) << c.name;
    // The category is set directly, so every header reads "[Bash: t]".
    ParsedToolCall call{.ToolUseID = "1", .ToolName = "t", .Category = "Bash", .InputJSON = input};
    EXPECT_EQ(formatVSCodeCopilotToolCalls({call}), c.display) << c.name;
  }
}

}  // namespace
}  // namespace quorlant::parser
