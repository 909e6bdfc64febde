/*
 * Tests the Amp thread parser through real files. A whole thread is checked message by message,
 * the thread's own fields are varied one at a time, and documents that leave no message are
 * covered, as are the error texts for unreadable or malformed files. The two helpers,
 * serializeAmpResult and extractAmpToolResults, are also tested on their own. Each parse test
 * writes its document into a TempTree, calls ParseAmpSession with a machine name, and compares the
 * outcome with expected strings, most of them built by DescribeMessages.
 */
#include "parser/amp_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/parsed_test_util.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::DescribeMessages;
using testing::TempTree;

// Both the file name of WholeThread and kThread's "id" use this value, so that test cannot tell
// which source the id came from; ThreadFields separates the two.
constexpr const char* kThreadID = "T-7f3e2a10-5b9c-4d1e-8f00-123456789abc";

// A thread as Amp writes it (keys the parser does not read included): text,
// thinking and tool-use blocks, Amp's own tool results with their run
// states, a result in the common form, a blank reply, a message of another
// role and a list element that is no message.
constexpr const char* kThread = R"({
  "v": 42,
  "id": "T-7f3e2a10-5b9c-4d1e-8f00-123456789abc",
  "created": 1758362400000,
  "messages": [
    {"role": "user", "messageId": 0, "meta": {"sentAt": 1758362401000},
     "content": [{"type": "text", "text": "Add a retry\nto the client"}]},
    {"role": "assistant", "messageId": 1,
     "content": [{"type": "thinking", "thinking": "Look at client.go", "signature": "sig"},
                 {"type": "tool_use", "id": "toolu_01", "name": "Read", "input": {"path": "/w/client.go"}}],
     "state": {"type": "complete", "stopReason": "tool_use"},
     "usage": {"model": "claude-sonnet-4", "inputTokens": 10, "outputTokens": 5}},
    {"role": "user", "messageId": 2,
     "content": [{"type": "tool_result", "toolUseID": "toolu_01",
                  "run": {"status": "done", "result": {"output": "package client", "exitCode": 0}}}]},
    {"role": "assistant", "content": [{"type": "tool_use", "id": "toolu_02", "name": "Bash", "input": {"cmd": "go test"}}]},
    {"role": "user",
     "content": [{"type": "tool_result", "toolUseID": "toolu_02", "run": {"status": "error", "error": {"message": "exit 1"}}},
                 {"type": "tool_result", "toolUseID": "toolu_03", "run": {"status": "cancelled"}},
                 {"type": "tool_result", "toolUseID": "toolu_04", "run": {"status": "in-progress"}}]},
    {"role": "assistant", "content": [{"type": "text", "text": "  \n "}]},
    {"role": "info", "content": [{"type": "text", "text": "Thread forked"}]},
    "oops",
    {"role": "user",
     "content": [{"type": "tool_result", "tool_use_id": "toolu_05", "toolUseID": "toolu_05", "content": "common form"}]},
    {"role": "assistant", "content": [{"type": "text", "text": "Retry added."}]}
  ],
  "env": {"initial": {"trees": [{"displayName": "client-lib", "uri": "file:///w/client-lib"}],
                      "platform": {"os": "linux"}}},
  "title": "Add retry to client",
  "meta": {"traces": [{"name": "agent", "startTime": "2025-09-20T10:00:01Z", "endTime": "2025-09-20T10:05:00.000Z"},
                      {"name": "tool", "endTime": "soon"},
                      {"name": "tool"}]}
})";

// Of the ten list elements, seven become messages. "oops" is only counted as a warning, the "info"
// role and the whitespace-only reply are dropped, and the in-progress run of toolu_04 yields no
// result. Ordinals are renumbered over what is kept, so the toolu_05 message becomes 5.
TEST(ParseAmpSession, WholeThread) {
  TempTree t;
  const std::string path = t.File(std::string(kThreadID) + ".json", kThread);
  util::Result<std::optional<ParseResult>> r = ParseAmpSession(path, "host");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const ParseResult& p = **r;

  // Result lengths are those of the display text, e.g. "package client" is 14 bytes and
  // "[cancelled]" is 11. The first message's len=25 counts its newline as one byte.
  EXPECT_EQ(DescribeMessages(p.Messages),
            (std::vector<std::string>{
                R"(0 user "Add a retry\nto the client" len=25 t=- think=0 tool=0 model= usage= ctx=0 out=0)",
                R"(1 assistant "[Thinking]\nLook at client.go\n[/Thinking]\n[Read: /w/client.go]" len=61 t=- think=1 tool=1 model= usage= ctx=0 out=0 call{toolu_01,Read,Read,{"path": "/w/client.go"}})",
                R"(2 user "" len=0 t=- think=0 tool=0 model= usage= ctx=0 out=0 result{toolu_01,14,"package client"})",
                R"(3 assistant "[Bash]\n$ go test" len=16 t=- think=0 tool=1 model= usage= ctx=0 out=0 call{toolu_02,Bash,Bash,{"cmd": "go test"}})",
                R"(4 user "" len=0 t=- think=0 tool=0 model= usage= ctx=0 out=0 result{toolu_02,6,"exit 1"} result{toolu_03,11,"[cancelled]"})",
                R"(5 user "" len=0 t=- think=0 tool=0 model= usage= ctx=0 out=0 result{toolu_05,11,"common form"})",
                R"(6 assistant "Retry added." len=12 t=- think=0 tool=0 model= usage= ctx=0 out=0)",
            }));
  // Only the "oops" string counts; the dropped "info" message is not a warning.
  EXPECT_EQ(p.Warnings.MessagesNotObjects, 1);

  const ParsedSession& s = p.Session;
  EXPECT_EQ(s.ID, std::string("amp:") + kThreadID);
  EXPECT_EQ(s.Project, "client-lib");
  EXPECT_EQ(s.Machine, "host");
  EXPECT_EQ(s.Agent, AgentAmp);
  // A non-empty "title" wins over the first user message.
  EXPECT_EQ(s.FirstMessage, "Add retry to client");
  // StartedAt comes from "created" in milliseconds. EndedAt comes from the first trace's
  // "10:05:00.000Z" because the later traces, with "soon" and with no endTime, give no time; the
  // zero fraction is not printed.
  EXPECT_EQ(s.StartedAt.FormatRFC3339Nano(), "2025-09-20T10:00:00Z");
  EXPECT_EQ(s.EndedAt.FormatRFC3339Nano(), "2025-09-20T10:05:00Z");
  EXPECT_EQ(s.MessageCount, 7);
  // Of the four user-role messages, only the first carries text; those holding only tool results
  // are not counted here.
  EXPECT_EQ(s.UserMessageCount, 1);
  EXPECT_EQ(s.File.Path, path);
  // Size is the byte length of the document as written; no hash is computed.
  EXPECT_EQ(s.File.Size, static_cast<int64_t>(std::string(kThread).size()));
  EXPECT_TRUE(s.File.Hash.empty());
}

// The thread's own fields, each varied on a minimal thread.
TEST(ParseAmpSession, ThreadFields) {
  // Content given as a plain string rather than blocks; its newline becomes a space in
  // FirstMessage, and with no workspace tree the project falls back to "amp".
  const std::string kMsg = R"("messages":[{"role":"user","content":"Hello\nthere"}])";
  // id, started and ended use "-" for the zero time, so that a missing value compares as text.
  struct Case {
    const char* name;
    std::string file, doc;
    std::string id, project, first, started, ended;
  } cases[] = {
      {"id from the file name", "T-file1.json", R"({"id":"T-doc1",)" + kMsg + "}", "amp:T-file1", "amp",
       "Hello there", "-", "-"},
      {"id from the document", "thread.json", R"({"id":"T-doc1",)" + kMsg + "}", "amp:T-doc1", "amp",
       "Hello there", "-", "-"},
      {"created as text", "T-a.json", R"({"created":"1758362400000",)" + kMsg + "}",
       "amp:T-a", "amp", "Hello there", "-", "-"},
      {"created zero", "T-a.json", R"({"created":0,)" + kMsg + "}", "amp:T-a", "amp", "Hello there", "-", "-"},
      {"created negative", "T-a.json", R"({"created":-5,)" + kMsg + "}", "amp:T-a", "amp", "Hello there", "-",
       "-"},
      {"created", "T-a.json", R"({"created":1758362400123,)" + kMsg + "}", "amp:T-a", "amp", "Hello there",
       "2025-09-20T10:00:00.123Z", "-"},
      {"last trace with a time ends", "T-a.json",
       R"({"meta":{"traces":[{"endTime":"2025-09-20T10:01:00Z"},{"endTime":"2025-09-20T10:02:00Z"},{"endTime":""}]},)" +
           kMsg + "}",
       "amp:T-a", "amp", "Hello there", "-", "2025-09-20T10:02:00Z"},
      {"traces not a list", "T-a.json", R"({"meta":{"traces":{"endTime":"2025-09-20T10:01:00Z"}},)" + kMsg + "}",
       "amp:T-a", "amp", "Hello there", "-", "-"},
      {"no trees", "T-a.json", R"({"env":{"initial":{"trees":[]}},)" + kMsg + "}", "amp:T-a", "amp",
       "Hello there", "-", "-"},
      {"empty title keeps the first message", "T-a.json", R"({"title":"",)" + kMsg + "}", "amp:T-a", "amp",
       "Hello there", "-", "-"},
      {"first user message, not the first message",
       "T-a.json", R"({"env":{"initial":{"trees":[{"displayName":"repo"}]}},"messages":[{"role":"assistant","content":"Hi"},{"role":"user","content":"Later"}]})",
       "amp:T-a", "repo", "Later", "-", "-"},
  };
  // Each case gets its own TempTree, so the repeated file name "T-a.json" never collides.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    util::Result<std::optional<ParseResult>> r = ParseAmpSession(t.File(c.file, c.doc), "m");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    const ParsedSession& s = (*r)->Session;
    EXPECT_EQ(s.ID, c.id);
    EXPECT_EQ(s.Project, c.project);
    EXPECT_EQ(s.FirstMessage, c.first);
    // Only a positive numeric "created" sets StartedAt; text, zero and negative values all leave
    // it zero, and milliseconds keep their fraction (".123").
    EXPECT_EQ(s.StartedAt.IsZero() ? "-" : s.StartedAt.FormatRFC3339Nano(), c.started);
    EXPECT_EQ(s.EndedAt.IsZero() ? "-" : s.EndedAt.FormatRFC3339Nano(), c.ended);
  }
}

// An absent list, an empty list, and a list whose only messages are a blank reply and a "system"
// role all give an empty optional, not an error.
TEST(ParseAmpSession, NoMessageLeftIsNoSession) {
  for (const char* doc : {R"({"id":"T-a"})", R"({"messages":[]})",
                          R"({"messages":[{"role":"assistant","content":[{"type":"text","text":" "}]},
                                          {"role":"system","content":"x"}]})"}) {
    TempTree t;
    util::Result<std::optional<ParseResult>> r = ParseAmpSession(t.File("T-a.json", doc), "m");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->has_value()) << doc;
  }
}

// The lowercase "t-lower" id is rejected even though its message list is empty, so the id check
// comes before any messages are read. A document with no id at all and a file name that is not a
// thread id fails the same way.
TEST(ParseAmpSession, Failures) {
  TempTree t;
  struct Case {
    std::string path, want;
  } cases[] = {
      {t.Path("T-gone.json"), "stat " + t.Path("T-gone.json") + ": No such file or directory"},
      {t.Fifo("T-fifo.json"), "read " + t.Path("T-fifo.json") + ": not a regular file"},
      {t.File("T-cut.json", std::string(kThread).substr(0, 400)), "invalid JSON in " + t.Path("T-cut.json")},
      {t.File("thread.json", R"({"id":"t-lower","messages":[]})"),
       "missing or invalid id in " + t.Path("thread.json")},
      {t.File("other.json", R"({"messages":[{"role":"user","content":"x"}]})"),
       "missing or invalid id in " + t.Path("other.json")},
  };
  for (const Case& c : cases) {
    util::Result<std::optional<ParseResult>> r = ParseAmpSession(c.path, "m");
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// null and a missing value give "", while numbers and booleans give their JSON text. Of "output",
// "content" and "diff" the first non-empty wins, a nested object is searched the same way, and a
// non-boolean "success" reads as "failed". An object with none of these keys keeps its raw text,
// spacing included, and an array of strings keeps its trailing empty line.
TEST(SerializeAmpResult, Table) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {R"("plain")", "plain"},
      {"null", ""},
      {"12.5", "12.5"},
      {"true", "true"},
      {R"({"output":"done","content":"other"})", "done"},
      {R"({"output":"","content":"from content"})", "from content"},
      {R"({"diff":"--- a\n+++ b"})", "--- a\n+++ b"},
      {R"({"output":{"content":["l1","l2"]}})", "l1\nl2"},
      {R"({"success":true})", "success"},
      {R"({"success":false,"output":""})", "failed"},
      {R"({"success":"yes"})", "failed"},
      {R"({"output":""})", ""},
      {R"({"output":null,"diff":[]})", ""},
      {R"({"exitCode":0, "files":["a"]})", R"({"exitCode":0, "files":["a"]})"},
      {R"(["a","b",""])", "a\nb\n"},
      {R"(["a",1])", R"(["a",1])"},
      {R"([{"type":"image","data":"..."}])", "[binary content]"},
      {R"([{"type":"text","text":"t"}])", R"([{"type":"text","text":"t"}])"},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serializeAmpResult(util::JsonValue::Of(c.value)), c.want) << c.value;
  }
  // A default-constructed value serializes the same as null.
  EXPECT_EQ(serializeAmpResult(util::JsonValue()), "");

  // Nested past any real result, the search stops 64 objects down and shows
  // the object there as it stands.
  const std::string level = R"({"output":)";
  // Here level.size() is 10, so the expected text starts at byte 640 (64 openings skipped) and is
  // 704 bytes shorter than the whole: 64 openings plus 64 closing braces.
  const size_t levels = 100000;
  std::string deep;
  for (size_t i = 0; i < levels; ++i) deep += level;
  deep += R"("bottom")" + std::string(levels, '}');
  const size_t skipped = 64;
  EXPECT_EQ(serializeAmpResult(util::JsonValue::Of(deep)),
            deep.substr(skipped * level.size(), deep.size() - skipped * (level.size() + 1)));
}

// Blocks a, b and c are kept. A missing error message becomes "[unknown error]" (15 bytes), and
// c's length 8 counts the unescaped text while ContentRaw keeps the JSON string with its escapes.
// Dropped are a "done" run without a result, an empty toolUseID, a block that also has
// "tool_use_id", a block of another type and a block without "run".
TEST(ExtractAmpToolResults, OnlyAmpBlocksWithAnOutcome) {
  const std::string content = R"([
    {"type":"tool_result","toolUseID":"a","run":{"status":"done","result":{"output":""}}},
    {"type":"tool_result","toolUseID":"b","run":{"status":"error"}},
    {"type":"tool_result","toolUseID":"c","run":{"status":"error","result":null,"error":{"message":"boom \"x\""}}},
    {"type":"tool_result","toolUseID":"d","run":{"status":"done"}},
    {"type":"tool_result","toolUseID":"","run":{"status":"cancelled"}},
    {"type":"tool_result","tool_use_id":"e","toolUseID":"e","run":{"status":"cancelled"}},
    {"type":"text","toolUseID":"f","run":{"status":"cancelled"}},
    {"type":"tool_result","toolUseID":"g"}
  ])";
  std::vector<std::string> got;
  for (const ParsedToolResult& r : extractAmpToolResults(util::JsonValue::Of(content))) {
    got.push_back(r.ToolUseID + " " + std::to_string(r.ContentLength) + " " + r.ContentRaw);
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"(a 0 "")", R"(b 15 "[unknown error]")",
                                           R"(c 8 "boom \"x\"")"}));
  // Content that is not an array yields no results.
  EXPECT_TRUE(extractAmpToolResults(util::JsonValue::Of(R"("text")")).empty());
}

}  // namespace
}  // namespace quorlant::parser
