/*
 * Drives ParseGeminiSession over temporary files and the helper functions over inline JSON values.
 * WholeChat parses one document that reaches almost every branch and compares each kept message as
 * a DescribeMessages line. The other tests cover sparse sessions, each error message, deep
 * nesting, int64 saturation, the tool-line table, token reading and the session id lookup.
 */
#include "parser/gemini_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "parser/parsed_test_util.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::DescribeMessages;
using testing::TempTree;

// A chat as Gemini CLI writes it (pretty-printed, keys the parser does not
// read included): an older string content and a newer list of parts,
// thoughts, tool calls with their results, an info message, a blank reply
// and a list element that is no message.
constexpr const char* kChat = R"({
  "sessionId": "5f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e",
  "projectHash": "ebd7e0a55d993bf46205e526d7c73ff5d8092a8dc45348bb6fab0b582aaffa89",
  "startTime": "2025-09-20T10:00:00.000Z",
  "lastUpdated": "2025-09-20T10:09:30.500Z",
  "messages": [
    {"id": "m1", "timestamp": "2025-09-20T10:00:01.000Z", "type": "user",
     "content": "Fix the failing\ntest in app"},
    {"id": "m2", "timestamp": "2025-09-20T10:00:05.250Z", "type": "gemini", "content": "",
     "thoughts": [
       {"subject": "Planning", "description": "Read the test first.", "timestamp": "2025-09-20T10:00:03Z"},
       {"subject": "", "description": "Then run it."},
       {"subject": "Empty", "description": ""}],
     "tokens": {"input": 1200, "output": 80, "cached": 300, "thoughts": 40, "tool": 0, "total": 1620},
     "model": "gemini-2.5-pro",
     "toolCalls": [
       {"id": "read_file-1", "name": "read_file", "args": {"file_path": "/w/app/app_test.go"},
        "result": [{"functionResponse": {"id": "read_file-1", "name": "read_file",
                                         "response": {"output": "package app"}}}],
        "status": "success", "timestamp": "2025-09-20T10:00:04Z", "displayName": "ReadFile",
        "description": "", "renderOutputAsMarkdown": true}]},
    {"id": "m3", "type": "info", "content": "Request cancelled."},
    42,
    {"id": "m4", "type": "gemini", "content": "  \n ", "tokens": {"input": 5, "output": 1, "cached": 0}},
    {"id": "m5", "type": "gemini", "timestamp": "yesterday", "content": [], "model": 7,
     "toolCalls": [
       {"id": "sh-1", "name": "run_shell_command", "args": {"command": "go test ./..."},
        "result": [{"functionResponse": {"response": {"output": "ok"}}},
                   {"functionResponse": {"id": "other", "response": {"error": "denied"}}}]},
       {"id": "mcp-1", "displayName": "Search Docs", "args": {"q": "lint"}}]},
    {"id": "m6", "timestamp": "2025-09-20T10:01:00Z", "type": "user",
     "content": [{"text": "Now also"}, {"inlineData": {"mimeType": "image/png", "data": "iVBO"}},
                 {"text": "the lint"}]},
    {"id": "m7", "timestamp": "2025-09-20T10:09:30Z", "type": "gemini", "content": "Done.",
     "tokens": {"input": 2000, "output": 20}, "model": "gemini-2.5-flash"}
  ],
  "summary": "Fixed the test"
})";

TEST(ParseGeminiSession, WholeChat) {
  TempTree t;
  // ParseGeminiSession files the session under the project and machine exactly as given, so "app"
  // and "host" come back unchanged.
  const std::string path = t.File("tmp/h/chats/session-2025-09-20T10-00-5f1c2d3e.json", kChat);
  util::Result<ParseResult> r = ParseGeminiSession(path, "app", "host");
  ASSERT_TRUE(r.ok()) << r.error().message();

  // The info message, the bare 42 and the blank m4 are missing, so the five kept messages are
  // numbered 0 to 4. The second line's ctx=1500 is input 1200 plus cached 300. The third line's
  // t=- comes from the timestamp "yesterday", which cannot be parsed.
  EXPECT_EQ(DescribeMessages(r->Messages),
            (std::vector<std::string>{
                R"(0 user "Fix the failing\ntest in app" len=27 t=2025-09-20T10:00:01Z think=0 tool=0 model= usage= ctx=0 out=0)",
                R"(1 assistant "[Thinking]\nPlanning\nRead the test first.\n[/Thinking]\n\n[Thinking]\nThen run it.\n[/Thinking]\n\n[Read: /w/app/app_test.go]" len=117 t=2025-09-20T10:00:05.25Z think=1 tool=1 model=gemini-2.5-pro usage={"input": 1200, "output": 80, "cached": 300, "thoughts": 40, "tool": 0, "total": 1620} ctx=1500 out=80 call{read_file-1,read_file,Read,{"file_path": "/w/app/app_test.go"}} result{read_file-1,11,"package app"})",
                R"(2 assistant "[Bash]\n$ go test ./...\n\n[Tool: Search Docs]" len=43 t=- think=0 tool=1 model=7 usage= ctx=0 out=0 call{sh-1,run_shell_command,Bash,{"command": "go test ./..."}} result{sh-1,2,"ok"})",
                R"(3 user "Now also\n\nthe lint" len=18 t=2025-09-20T10:01:00Z think=0 tool=0 model= usage= ctx=0 out=0)",
                R"(4 assistant "Done." len=5 t=2025-09-20T10:09:30Z think=0 tool=0 model=gemini-2.5-flash usage={"input": 2000, "output": 20} ctx=2000 out=20)",
            }));
  // Only the bare 42 is counted; the skipped info and blank messages add no warning.
  EXPECT_EQ(r->Warnings.MessagesNotObjects, 1);

  const ParsedSession& s = r->Session;
  EXPECT_EQ(s.ID, "gemini:5f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e");
  EXPECT_EQ(s.Project, "app");
  EXPECT_EQ(s.Machine, "host");
  EXPECT_EQ(s.Agent, AgentGemini);
  // The newline in the first user message shows as a space in the preview.
  EXPECT_EQ(s.FirstMessage, "Fix the failing test in app");
  EXPECT_EQ(s.StartedAt.FormatRFC3339Nano(), "2025-09-20T10:00:00Z");
  // EndedAt is the document's lastUpdated with its half second, not the last message's 10:09:30.
  EXPECT_EQ(s.EndedAt.FormatRFC3339Nano(), "2025-09-20T10:09:30.5Z");
  EXPECT_EQ(s.MessageCount, 5);
  EXPECT_EQ(s.UserMessageCount, 2);
  // 80 + 20 from the two kept assistant messages that carry tokens.
  EXPECT_EQ(s.TotalOutputTokens, 100);
  // m7 has no cached count, so its context is 2000 alone, above m2's 1500.
  EXPECT_EQ(s.PeakContextTokens, 2000);
  EXPECT_EQ(s.File.Path, path);
  // File.Size is the byte count of the document as written.
  EXPECT_EQ(s.File.Size, static_cast<int64_t>(std::string(kChat).size()));
  EXPECT_GT(s.File.Mtime, 0);
  EXPECT_TRUE(s.File.Hash.empty());
  EXPECT_TRUE(s.ParentSessionID.empty());
}

// Documents that parse but hold little still give a session with id "gemini:s1". A missing or
// non-list messages key gives no messages, and an assistant-only chat leaves FirstMessage empty. A
// bad startTime leaves StartedAt zero, and a 310-character first message is cut to 300 characters
// plus "...".
TEST(ParseGeminiSession, SessionsWithLittleInThem) {
  struct Case {
    const char* name;
    std::string doc;
    int messages;
    std::string firstMessage, started;
  } cases[] = {
      {"no messages key", R"({"sessionId":"s1","startTime":"2025-09-20T10:00:00Z"})", 0, "",
       "2025-09-20T10:00:00Z"},
      {"messages not a list", R"({"sessionId":"s1","messages":{"type":"user"}})", 0, "", "-"},
      {"only an assistant reply",
       R"({"sessionId":"s1","startTime":"not a time","messages":[{"type":"gemini","content":"hi"}]})",
       1, "", "-"},
      {"long first message is cut",
       R"({"sessionId":"s1","messages":[{"type":"user","content":")" + std::string(310, 'x') +
           R"("}]})",
       1, std::string(300, 'x') + "...", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh TempTree, so the same file name can be reused.
    TempTree t;
    util::Result<ParseResult> r = ParseGeminiSession(t.File("session-1.json", c.doc), "p", "m");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Session.ID, "gemini:s1");
    EXPECT_EQ(r->Session.MessageCount, c.messages);
    EXPECT_EQ(r->Session.FirstMessage, c.firstMessage);
    // A zero StartedAt is shown as "-" so the table can state "no start time" as text.
    EXPECT_EQ(r->Session.StartedAt.IsZero() ? "-" : r->Session.StartedAt.FormatRFC3339Nano(),
              c.started);
  }
}

// Each message names the step that failed: stat for a missing path, read for an entry that is not
// a readable regular file, invalid JSON for a cut or empty document, and missing sessionId for a
// blank, numeric or not top-level id.
TEST(ParseGeminiSession, Failures) {
  TempTree t;
  // The first 700 bytes end partway into kChat's message list, leaving brackets open.
  const std::string cut = std::string(kChat).substr(0, 700);
  struct Case {
    std::string path, want;
  } cases[] = {
      {t.Path("missing.json"), "stat " + t.Path("missing.json") + ": No such file or directory"},
      {t.Dir("dir.json"), "read " + t.Path("dir.json") + ": Is a directory"},
      {t.Fifo("fifo.json"), "read " + t.Path("fifo.json") + ": not a regular file"},
      {t.Symlink("/proc/self/mem", "unreadable.json"), "read " + t.Path("unreadable.json") + ": Input/output error"},
      {t.File("cut.json", cut), "invalid JSON in " + t.Path("cut.json")},
      {t.File("empty.json", ""), "invalid JSON in " + t.Path("empty.json")},
      {t.File("noid.json", R"({"messages":[]})"), "missing sessionId in " + t.Path("noid.json")},
      {t.File("blank.json", R"({"sessionId":""})"), "missing sessionId in " + t.Path("blank.json")},
      {t.File("num.json", R"({"sessionId":12})"), "missing sessionId in " + t.Path("num.json")},
      {t.File("list.json", R"([{"sessionId":"s"}])"), "missing sessionId in " + t.Path("list.json")},
  };
  for (const Case& c : cases) {
    util::Result<ParseResult> r = ParseGeminiSession(c.path, "p", "m");
    // ASSERT stops at a case that parses, since r.error() would hold nothing to compare then.
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Hostile nesting neither overflows the stack nor is lost: the arguments are
// stored as they stand, an element nested in lists is no message.
TEST(ParseGeminiSession, DeepNestingIsReadWithoutRecursion) {
  TempTree t;
  // 200000 levels, deep enough that one stack frame per bracket would be a risk.
  const size_t depth = 200000;
  const std::string args = std::string(depth, '[') + std::string(depth, ']');
  // The message list holds one nested list, counted as not an object, then one gemini message
  // whose tool call's args have the same nesting.
  const std::string doc = R"({"sessionId":"deep","messages":[)" + std::string(depth, '[') +
                          std::string(depth, ']') +
                          R"(,{"type":"gemini","toolCalls":[{"id":"c","name":"x","args":)" + args +
                          "}]}]}";
  util::Result<ParseResult> r = ParseGeminiSession(t.File("session-deep.json", doc), "p", "m");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Messages.size(), 1u);
  ASSERT_EQ(r->Messages[0].ToolCalls.size(), 1u);
  // InputJSON keeps the args' raw bytes, all 400000 of them.
  EXPECT_EQ(r->Messages[0].ToolCalls[0].InputJSON, args);
  // The name "x" is in no table and the call has no displayName, so the line falls back to the
  // name.
  EXPECT_EQ(r->Messages[0].Content, "[Tool: x]");
  EXPECT_EQ(r->Warnings.MessagesNotObjects, 1);
}

// Counts near the int64 bounds (a damaged or hand-edited chat) stay at the
// bound: before, adding them wrapped, which is undefined behaviour and stopped
// the whole sync under the sanitizers.
TEST(ParseGeminiSession, TokenSumsStayInRange) {
  // The first message's input INT64_MAX plus cached 3 saturates high, and the second's -INT64_MAX
  // plus -9 saturates low; 7 + 2 = 9. Output totals INT64_MAX, then + 5 and + 1, are held at
  // INT64_MAX.
  const std::string doc = R"({"sessionId":"s1","messages":[
    {"type":"gemini","content":"a","tokens":{"input":9223372036854775807,"cached":3,"output":9223372036854775807}},
    {"type":"gemini","content":"b","tokens":{"input":-9223372036854775807,"cached":-9,"output":5}},
    {"type":"gemini","content":"c","tokens":{"input":7,"cached":2,"output":1}}]})";
  TempTree t;
  util::Result<ParseResult> r = ParseGeminiSession(t.File("session-1.json", doc), "p", "m");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Messages.size(), 3u);
  EXPECT_EQ(r->Messages[0].ContextTokens, INT64_MAX);
  EXPECT_EQ(r->Messages[1].ContextTokens, INT64_MIN);
  EXPECT_EQ(r->Messages[2].ContextTokens, 9);
  EXPECT_EQ(r->Session.TotalOutputTokens, INT64_MAX);
  EXPECT_EQ(r->Session.PeakContextTokens, INT64_MAX);
}

// Rows cover each one-argument tool, the grep query-then-pattern choice, the three shell names and
// the displayName-then-name fallback. Names match case-sensitively, and non-text argument values
// read as empty.
TEST(FormatGeminiToolCall, Table) {
  struct Case {
    std::string call, want;
  } cases[] = {
      {R"({"name":"glob","args":{"pattern":"**/*.go"}})", "[Glob: **/*.go]"},
      {R"({"name":"grep","args":{"query":"TODO","pattern":"x"}})", "[Grep: TODO]"},
      {R"({"name":"grep_search","args":{"pattern":"fix(me)?"}})", "[Grep: fix(me)?]"},
      {R"({"name":"search_files","args":{"query":""}})", "[Grep: ]"},
      {R"({"name":"replace","args":{"file_path":"/a.go","old_string":"x"}})", "[Edit: /a.go]"},
      {R"({"name":"edit_file","args":{"file_path":"/b.go"}})", "[Edit: /b.go]"},
      {R"({"name":"read_file","args":{"file_path":"/c.go"}})", "[Read: /c.go]"},
      {R"({"name":"write_file","args":{"file_path":"/d.go","content":"x"}})", "[Write: /d.go]"},
      {R"({"name":"list_directory","args":{"dir_path":"/w"}})", "[List: /w]"},
      // Argument names of older releases, used only when the current one is empty.
      {R"({"name":"read_file","args":{"absolute_path":"/old/c.go"}})", "[Read: /old/c.go]"},
      {R"({"name":"read_file","args":{"file_path":"/new.go","absolute_path":"/old.go"}})",
       "[Read: /new.go]"},
      {R"({"name":"list_directory","args":{"path":"/old/w"}})", "[List: /old/w]"},
      {R"({"name":"write_file","args":{"absolute_path":"/x.go"}})", "[Write: ]"},
      {R"({"name":"run_command","args":{"command":"ls"}})", "[Bash]\n$ ls"},
      {R"({"name":"execute_command","args":{"command":"make"}})", "[Bash]\n$ make"},
      {R"({"name":"run_shell_command","args":{"command":"a\nb"}})", "[Bash]\n$ a\nb"},
      {R"({"name":"web_fetch","displayName":"WebFetch","args":{}})", "[Tool: WebFetch]"},
      {R"({"name":"mcp_tool"})", "[Tool: mcp_tool]"},
      {R"({"name":"Read_File","args":{"file_path":"/c.go"}})", "[Tool: Read_File]"},  // exact names
      {R"({"name":"read_file","args":{"file_path":7}})", "[Read: ]"},  // text values only
      {R"({})", "[Tool: ]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatGeminiToolCall(util::JsonValue::Of(c.call)), c.want) << c.call;
  }
}

// Counts come only from the "tokens" object. Extra keys such as total are ignored, "12" reads as
// 12, 2.9 becomes 2, and null or absent tokens give zeros.
TEST(ExtractGeminiTokens, CountsAndAbsence) {
  struct Case {
    std::string message;
    GeminiTokens want;
  } cases[] = {
      {R"({"tokens":{"input":10,"output":3,"cached":4,"total":17}})", {10, 3, 4}},
      {R"({"tokens":{"output":3}})", {0, 3, 0}},
      {R"({"tokens":{"input":"12","output":2.9}})", {12, 2, 0}},
      {R"({"tokens":null})", {0, 0, 0}},
      {R"({"type":"gemini"})", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    GeminiTokens got = extractGeminiTokens(util::JsonValue::Of(c.message));
    EXPECT_EQ(got.Input, c.want.Input) << c.message;
    EXPECT_EQ(got.Output, c.want.Output) << c.message;
    EXPECT_EQ(got.Cached, c.want.Cached) << c.message;
  }
}

// Only the outer object's sessionId counts, even when a nested one comes first in the text.
TEST(GeminiSessionID, TopLevelTextOnly) {
  EXPECT_EQ(GeminiSessionID(R"({"messages":[{"sessionId":"inner"}],"sessionId":"top"})"), "top");
  EXPECT_EQ(GeminiSessionID(R"({"sessionId":5})"), "");
  EXPECT_EQ(GeminiSessionID("not json"), "");
}

}  // namespace
}  // namespace quorlant::parser
