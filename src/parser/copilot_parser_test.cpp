/*
 * Tests ParseCopilotSession end to end by writing logs into a TempTree. A realistic log is traced
 * message by message through DescribeMessages, and a table of small logs built with Event checks
 * event order and field rules. Another log checks recorded call arguments and result lengths, and
 * the path and header helpers are tested directly.
 */
#include "parser/copilot_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/parsed_test_util.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::DescribeMessages;
using testing::TempTree;

// A log as the Copilot CLI writes it: every event carries an id and its
// parent's (one parent is missing from the file), and event kinds the parser
// does not read stand between the ones it does. A line that is not JSON, a
// result without a call id, a blank prompt and a reasoning-only reply with a
// time that does not parse are in it too.
constexpr const char* kLog =
    R"({"type":"session.start","data":{"sessionId":"3f1c9a20","version":1,"producer":"copilot-agent","copilotVersion":"0.0.339","context":{"cwd":"/nonexistent/work/app","gitRoot":"/nonexistent/work/app","branch":"feature-x"}},"id":"e0","timestamp":"2025-10-01T10:00:00.000Z","parentId":null})"
    "\n"
    R"({"type":"session.info","data":{"infoType":"mcp","message":"Connected"},"id":"e1","timestamp":"2025-10-01T10:00:00.500Z","parentId":"e0"})"
    "\n"
    R"({"type":"user.message","data":{"content":"  Fix the\nflaky test  ","transformedContent":"<ctx/>Fix the flaky test","attachments":[]},"id":"e2","timestamp":"2025-10-01T10:00:01.000Z","parentId":"gone"})"
    "\n"
    R"({"type":"assistant.turn_start","data":{"turnId":"0"},"id":"e3","timestamp":"2025-10-01T10:00:01.100Z","parentId":"e2"})"
    "\n"
    R"({"type":"session.model_change","data":{"newModel":"gpt-5"},"id":"e4","timestamp":"2025-10-01T10:00:01.200Z","parentId":"e3"})"
    "\n"
    R"({"type":"assistant.message","data":{"messageId":"m1","content":"","toolRequests":[{"toolCallId":"call-1","name":"bash","arguments":{"command":"go test ./..."},"type":"function"},{"toolCallId":"call-2","name":"view","arguments":"{\"path\":\"/w/a.go\"}"},{"toolCallId":"call-3","name":""}]},"id":"e5","timestamp":"2025-10-01T10:00:02.000Z","parentId":"e4"})"
    "\n"
    R"({"type":"tool.execution_start","data":{"toolCallId":"call-1","toolName":"bash"},"id":"e6","timestamp":"2025-10-01T10:00:02.100Z","parentId":"e5"})"
    "\n"
    R"({"type":"tool.execution_complete","data":{"toolCallId":"call-1","success":true,"result":{"content":"ok"}},"id":"e7","timestamp":"2025-10-01T10:00:03.000Z","parentId":"e6"})"
    "\n"
    R"({"type":"tool.execution_complete","data":{"toolCallId":"call-2","success":true,"result":"package a"},"id":"e8","timestamp":"2025-10-01T10:00:04.000Z","parentId":"e6"})"
    "\n"
    R"({"type":"tool.execution_complete","data":{"toolCallId":"","result":"orphan"},"id":"e9","timestamp":"2025-10-01T10:00:04.500Z"})"
    "\n"
    R"({"type":"user.message","data":{"content":)"
    "\n"
    R"({"type":"assistant.reasoning","data":{"reasoningId":"r1","content":"thinking"},"id":"e10","timestamp":"2025-10-01T10:00:05.000Z"})"
    "\n"
    R"({"type":"assistant.message","data":{"content":"Fixed it.","reasoningText":" The test races. ","toolRequests":[]},"id":"e11","timestamp":"2025-10-01T10:00:06.000Z"})"
    "\n"
    R"({"type":"user.message","data":{"content":"   "},"id":"e12","timestamp":"2025-10-01T10:00:07.000Z"})"
    "\n"
    R"({"type":"assistant.message","data":{"content":" ","reasoningText":"Done?"},"id":"e13","timestamp":"yesterday"})"
    "\n"
    R"({"type":"assistant.turn_end","data":{"turnId":"0"},"id":"e14","timestamp":"2025-10-01T10:00:08.000Z"})"
    "\n";

TEST(ParseCopilotSession, WholeLog) {
  TempTree t;
  // The folder name and the start's sessionId agree here, so the id alone does not show which was
  // used; the table below separates the two.
  const std::string path = t.File(".copilot/session-state/3f1c9a20/events.jsonl", kLog);
  util::Result<std::optional<ParseResult>> r = ParseCopilotSession(path, "host");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const ParseResult& p = **r;

  // Six messages survive: the blank prompt and the empty-id result are dropped, and the nameless
  // third request adds no header. The first reply is 25 bytes (two 12-byte headers and a newline)
  // and shows think=1 only because the later reasoning event marks it. The result messages measure
  // 16 for {"content":"ok"} and 9 for the string. The last reply has t=- since "yesterday" does
  // not parse.
  EXPECT_EQ(DescribeMessages(p.Messages),
            (std::vector<std::string>{
                R"(0 user "Fix the\nflaky test" len=18 t=2025-10-01T10:00:01Z think=0 tool=0 model= usage= ctx=0 out=0)",
                R"(1 assistant "[Bash: bash]\n[Read: view]" len=25 t=2025-10-01T10:00:02Z think=1 tool=1 model=gpt-5 usage= ctx=0 out=0 call{call-1,bash,Bash,{"command":"go test ./..."}} call{call-2,view,Read,{"path":"/w/a.go"}})",
                R"(2 user "" len=16 t=2025-10-01T10:00:03Z think=0 tool=0 model= usage= ctx=0 out=0 result{call-1,16,})",
                R"(3 user "" len=9 t=2025-10-01T10:00:04Z think=0 tool=0 model= usage= ctx=0 out=0 result{call-2,9,})",
                R"(4 assistant "[Thinking]\nThe test races.\n[/Thinking]\n\nFixed it." len=49 t=2025-10-01T10:00:06Z think=1 tool=0 model=gpt-5 usage= ctx=0 out=0)",
                R"(5 assistant "[Thinking]\nDone?\n[/Thinking]" len=28 t=- think=1 tool=0 model=gpt-5 usage= ctx=0 out=0)",
            }));
  // Only the truncated user.message line fails to parse; the missing parent id and the unread
  // event kinds raise no warning.
  EXPECT_EQ(p.Warnings, (ParseWarnings{.LinesNotJSON = 1}));

  const ParsedSession& s = p.Session;
  EXPECT_EQ(s.ID, "copilot:3f1c9a20");
  // Derived from the start's cwd and branch, here giving the cwd's last folder.
  EXPECT_EQ(s.Project, "app");
  EXPECT_EQ(s.Machine, "host");
  EXPECT_EQ(s.Agent, AgentCopilot);
  // The preview holds the trimmed prompt with its newline shown as a space.
  EXPECT_EQ(s.FirstMessage, "Fix the flaky test");
  EXPECT_EQ(s.StartedAt.FormatRFC3339Nano(), "2025-10-01T10:00:00Z");
  // The end comes from the unread turn_end event, the last parsable time; the start comes from
  // session.start.
  EXPECT_EQ(s.EndedAt.FormatRFC3339Nano(), "2025-10-01T10:00:08Z");
  EXPECT_EQ(s.MessageCount, 6);
  // Tool-result messages have empty content, so only the one real prompt counts here, while
  // MessageCount includes them.
  EXPECT_EQ(s.UserMessageCount, 1);
  // This parser takes the project from the cwd but never sets Cwd.
  EXPECT_TRUE(s.Cwd.empty());
  EXPECT_EQ(s.File.Path, path);
  // File metadata comes from the opened file, and no hash is computed.
  EXPECT_EQ(s.File.Size, static_cast<int64_t>(std::string(kLog).size()));
  EXPECT_GT(s.File.Mtime, 0);
  EXPECT_TRUE(s.File.Hash.empty());
}

// Builds one log line with a trailing newline; the time defaults to a fixed parsable instant.
std::string Event(const std::string& type, const std::string& data,
                  const std::string& time = "2025-10-01T10:00:00Z") {
  return R"({"type":")" + type + R"(","data":)" + data + R"(,"timestamp":")" + time + "\"}\n";
}

// Event orders and fields, each on a small log. `messages` lists role and
// text (and the model of assistant messages); none means no session.
TEST(ParseCopilotSession, EventOrdersAndFields) {
  // A plain prompt that gives a session in rows that test only ids or projects.
  const std::string user = Event("user.message", R"({"content":"hi"})");
  // Ids fall back to the path only without a usable start id: the folder for events.jsonl and the
  // file stem for a flat file. Otherwise the id comes from the last start with a non-empty
  // sessionId.
  struct Case {
    const char* name;
    std::string file;  // below session-state
    std::string log;
    std::string id, project;
    std::vector<std::string> messages;
  } cases[] = {
      {"no start: id from the session folder", "abc/events.jsonl", user, "copilot:abc", "unknown",
       {"user:hi"}},
      {"no start: id from a flat file", "xyz.jsonl", user, "copilot:xyz", "unknown", {"user:hi"}},
      {"a later start names the session, an empty id does not", "f.jsonl",
       Event("session.start", R"({"sessionId":"a"})") + Event("session.start", R"({"sessionId":"b"})") +
           Event("session.start", R"({"sessionId":"","context":{"cwd":""}})") + user,
       "copilot:b", "unknown", {"user:hi"}},
      {"a start without a working directory keeps the project", "f.jsonl",
       Event("session.start", R"({"sessionId":"s","context":{"branch":"main"}})") + user, "copilot:s",
       "unknown", {"user:hi"}},
      {"reasoning before any reply changes nothing", "f.jsonl",
       Event("assistant.reasoning", "{}") + user, "copilot:f", "unknown", {"user:hi"}},
      {"a model change applies to later replies only", "f.jsonl",
       Event("assistant.message", R"({"content":"one"})") +
           Event("session.model_change", R"({"newModel":"m2"})") +
           Event("assistant.message", R"({"content":"two"})") +
           Event("session.model_change", R"({"previousModel":"m2"})") +
           Event("assistant.message", R"({"content":"three"})") +
           Event("session.model_change", R"({"newModel":null})") +
           Event("assistant.message", R"({"content":"four"})"),
       "copilot:f", "unknown", {"assistant:one:", "assistant:two:m2", "assistant:three:m2", "assistant:four:"}},
      {"text that is not a string reads as empty", "f.jsonl",
       Event("user.message", R"({"content":["hi"]})") + Event("assistant.message", R"({"content":{"t":1}})") +
           user,
       "copilot:f", "unknown", {"user:hi"}},
      {"tool results alone hold no session", "f.jsonl",
       Event("tool.execution_complete", R"({"toolCallId":"c1","result":"x"})"), "", "", {}},
      {"calls without text hold a session", "f.jsonl",
       Event("assistant.message", R"({"toolRequests":[{"name":"grep","toolCallId":"c1"}]})"), "copilot:f",
       "unknown", {"assistant:[Grep: grep]:"}},
      {"an empty log", "f.jsonl", "", "", "", {}},
  };
  // Each row gets a fresh tree, so no files carry over between rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    // All logs sit under session-state, so "abc/events.jsonl" implies the id abc and "f.jsonl"
    // implies f.
    const std::string path = t.File("session-state/" + c.file, c.log);
    util::Result<std::optional<ParseResult>> r = ParseCopilotSession(path, "m");
    ASSERT_TRUE(r.ok()) << r.error().message();
    // No expected messages means the parse must succeed yet return no session, as for an empty log
    // or results alone.
    if (c.messages.empty()) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->Session.ID, c.id);
    EXPECT_EQ((*r)->Session.Project, c.project);
    std::vector<std::string> got;
    for (const ParsedMessage& m : (*r)->Messages) {
      // The model is appended only for assistant replies, so "assistant:one:" means no model was
      // set yet.
      got.push_back(m.Role.str() + ":" + m.Content + (m.Role == RoleAssistant ? ":" + m.Model : ""));
    }
    EXPECT_EQ(got, c.messages);
  }
}

// What a call records of its arguments, and what a result counts.
TEST(ParseCopilotSession, CallInputsAndResultLengths) {
  TempTree t;
  // One reply with text and five requests, then four completions. Request "e" has a name but no
  // call id, so it is still recorded, with an empty id.
  const std::string path = t.File(
      "f.jsonl",
      Event("assistant.message",
            R"({"content":"Checking.","toolRequests":[{"name":"a","toolCallId":"1","arguments":"raw text"},)"
            R"({"name":"b","toolCallId":"2","arguments":[1, 2]},{"name":"c","toolCallId":"3","arguments":null},)"
            R"({"name":"d","toolCallId":"4"},{"name":"e"}]})") +
          Event("tool.execution_complete", R"({"toolCallId":"1","result":"h\u00e9"})") +
          Event("tool.execution_complete", R"({"toolCallId":"2","result":[1, 2]})") +
          Event("tool.execution_complete", R"({"toolCallId":"3","result":null})") +
          Event("tool.execution_complete", R"({"toolCallId":"4"})"));
  util::Result<std::optional<ParseResult>> r = ParseCopilotSession(path, "m");
  ASSERT_TRUE(r.ok() && r->has_value());
  const std::vector<ParsedMessage>& ms = (*r)->Messages;
  // The reply plus one result message for each completion that has a call id.
  ASSERT_EQ(ms.size(), 5u);
  // With text beside them, the calls are recorded but not shown.
  EXPECT_EQ(ms[0].Content, "Checking.");
  std::vector<std::string> inputs, results;
  for (const ParsedToolCall& c : ms[0].ToolCalls) inputs.push_back(c.ToolUseID + "=" + c.InputJSON);
  for (size_t i = 1; i < ms.size(); ++i) {
    EXPECT_EQ(ms[i].ContentLength, ms[i].ToolResults.at(0).ContentLength);
    results.push_back(ms[i].ToolResults[0].ToolUseID + "=" + std::to_string(ms[i].ContentLength));
  }
  // String arguments lose their quotes, arrays keep their raw spacing, null stays "null", and
  // absent arguments give "".
  EXPECT_EQ(inputs, (std::vector<std::string>{"1=raw text", "2=[1, 2]", "3=null", "4=", "="}));
  // The escaped string is one byte plus a two-byte UTF-8 character, giving 3. "[1, 2]" is 6 raw
  // characters, null is 4, and a missing result is 0.
  EXPECT_EQ(results, (std::vector<std::string>{"1=3", "2=6", "3=4", "4=0"}));
  // Result messages carry no text, so no user messages are counted.
  EXPECT_EQ((*r)->Session.UserMessageCount, 0);
}

TEST(CopilotHelpers, SessionIDFromPathAndCallText) {
  // events.jsonl takes its folder's name, a flat .jsonl file loses its extension, and any other
  // ending is kept whole.
  EXPECT_EQ(copilotSessionIDFromPath("/c/session-state/abc/events.jsonl"), "abc");
  EXPECT_EQ(copilotSessionIDFromPath("/c/session-state/abc.jsonl"), "abc");
  EXPECT_EQ(copilotSessionIDFromPath("/c/session-state/abc.json"), "abc.json");
  ParsedToolCall named, unnamed;
  named.ToolName = "run ]x[";
  named.Category = "Bash";
  // A ']' in the tool name comes out as ')' while '[' stays, and a call with no category or name
  // gives the bare "[Tool]".
  EXPECT_EQ(formatCopilotToolCalls({named, unnamed}), "[Bash: run )x[]\n[Tool]");
  // No calls give an empty string with no stray newline.
  EXPECT_EQ(formatCopilotToolCalls({}), "");
}

}  // namespace
}  // namespace quorlant::parser
