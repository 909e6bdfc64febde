/*
 * Tests for the Kimi wire-log parser. Each test writes a log into a fresh TempTree, runs
 * ParseKimiSession on it, and checks the messages, the session's figures and the warnings. Table
 * tests call extractKimiToolOutput and formatKimiToolUse directly. The logs are built from raw
 * strings, so a timestamp or payload of any JSON kind, or a line that is not JSON at all, can be
 * fed in exactly as written.
 */
#include "parser/kimi_parser.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "parser/parsed_test_util.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::DescribeMessages;
using testing::TempTree;

// A wire log as Kimi writes it: the protocol's metadata line, a turn with
// thinking, text, a call and its result, text after the result, a failed
// call, status updates, event kinds the parser does not read, a line that
// is not JSON, a turn whose input is a plain string, and a last turn whose
// reply is only white space.
constexpr const char* kWire =
    R"({"type":"metadata","protocol_version":"1.1","timestamp":1})"
    "\n"
    R"({"timestamp":1758362400.5,"message":{"type":"TurnBegin","payload":{"user_input":[{"type":"text","text":"Fix the build"},{"type":"image_url","image_url":{"url":"data:x"}},{"type":"text","text":""},{"type":"text","text":"please"}]}}})"
    "\n"
    R"({"timestamp":1758362401.25,"message":{"type":"StepBegin","payload":{"n":1}}})"
    "\n"
    R"({"timestamp":1758362402,"message":{"type":"ContentPart","payload":{"type":"think","think":"Look at the Makefile","encrypted":null}}})"
    "\n"
    R"({"timestamp":1758362403,"message":{"type":"ContentPart","payload":{"type":"text","text":"Running the build."}}})"
    "\n"
    R"({"timestamp":1758362404,"message":{"type":"ToolCall","payload":{"type":"function","id":"call_1","function":{"name":"Bash","arguments":"{\"command\":\"make\",\"description\":\"Build\"}"}}}})"
    "\n"
    R"({"timestamp":1758362405,"message":{"type":"ToolCallPart","payload":{"arguments_part":"{}"}}})"
    "\n"
    R"({"timestamp":1758362406,"message":{"type":"ToolResult","payload":{"tool_call_id":"call_1","return_value":{"is_error":false,"output":"ok\n","message":"","display":[]}}}})"
    "\n"
    R"({"timestamp":1758362407,"message":{"type":"StatusUpdate","payload":{"context_usage":0.1,"token_usage":{"input_other":100,"output":20,"input_cache_read":0},"context_tokens":1200}}})"
    "\n"
    "{not json\n"
    R"({"timestamp":1758362408,"message":{"type":"ContentPart","payload":{"type":"text","text":"Build passes."}}})"
    "\n"
    R"({"timestamp":1758362409,"message":{"type":"ToolCall","payload":{"id":"call_2","function":{"name":"ReadFile","arguments":"{\"path\":\"/w/Makefile\"}"}}}})"
    "\n"
    R"({"timestamp":1758362410,"message":{"type":"ToolResult","payload":{"tool_call_id":"call_2","return_value":{"is_error":true,"output":""}}}})"
    "\n"
    R"({"timestamp":1758362411,"message":{"type":"StatusUpdate","payload":{"token_usage":{"output":5},"context_tokens":900}}})"
    "\n"
    R"({"timestamp":1758362412,"message":{"type":"TurnEnd","payload":{}}})"
    "\n"
    R"({"timestamp":"2025-09-20T11:00:00Z","message":{"type":"TurnBegin","payload":{"user_input":"a plain string"}}})"
    "\n"
    R"({"timestamp":1758362413,"message":{"type":"TurnBegin","payload":{"user_input":[{"type":"text","text":"Thanks\nbye"}]}}})"
    "\n"
    R"({"timestamp":1758362414,"message":{"type":"ContentPart","payload":{"type":"text","text":"  \n "}}})"
    "\n";

// The path puts the log at sessions/my-app/sess-1, so the id takes my-app as its project folder
// and sess-1 as its session folder.
TEST(ParseKimiSession, WholeLog) {
  TempTree t;
  const std::string path = t.File("sessions/my-app/sess-1/wire.jsonl", kWire);
  util::Result<std::optional<ParseResult>> r = ParseKimiSession(path, "my-app", "host");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const ParseResult& p = **r;

  // StepBegin and ToolCallPart make nothing. The plain-string user_input yields no user message,
  // and the final whitespace-only reply is dropped when the end of the file closes it. The image
  // block and the empty text block drop out of message 0. Message 4 reads "[error]" because its
  // output is an empty string and is_error is true.
  EXPECT_EQ(DescribeMessages(p.Messages),
            (std::vector<std::string>{
                R"(0 user "Fix the build\nplease" len=20 t=2025-09-20T10:00:00.5Z think=0 tool=0 model= usage= ctx=0 out=0)",
                R"(1 assistant "[Thinking]\nLook at the Makefile\n[/Thinking]\nRunning the build.\n[Bash: Build]\n$ make" len=83 t=2025-09-20T10:00:02Z think=1 tool=1 model= usage= ctx=0 out=0 call{call_1,Bash,Bash,{"command":"make","description":"Build"}})",
                R"(2 user "" len=0 t=2025-09-20T10:00:06Z think=0 tool=0 model= usage= ctx=0 out=0 result{call_1,3,"ok\n"})",
                R"(3 assistant "Build passes.\n[Tool: ReadFile]" len=30 t=2025-09-20T10:00:08Z think=0 tool=1 model= usage= ctx=0 out=0 call{call_2,ReadFile,Other,{"path":"/w/Makefile"}})",
                R"(4 user "" len=0 t=2025-09-20T10:00:10Z think=0 tool=0 model= usage= ctx=0 out=0 result{call_2,7,"[error]"})",
                R"(5 user "Thanks\nbye" len=10 t=2025-09-20T10:00:13Z think=0 tool=0 model= usage= ctx=0 out=0)",
            }));
  // Only the "{not json" line is counted; the metadata line and the event kinds the parser does
  // not read are not warnings.
  EXPECT_EQ(p.Warnings, (ParseWarnings{.LinesNotJSON = 1}));

  const ParsedSession& s = p.Session;
  EXPECT_EQ(s.ID, "kimi:my-app:sess-1");
  EXPECT_EQ(s.Project, "my-app");
  EXPECT_EQ(s.Machine, "host");
  EXPECT_EQ(s.Agent, AgentKimi);
  // The preview joins the two lines of the first user message with a space, where the message
  // itself keeps the newline.
  EXPECT_EQ(s.FirstMessage, "Fix the build please");
  EXPECT_EQ(s.StartedAt.FormatRFC3339Nano(), "2025-09-20T10:00:00.5Z");
  // The end comes from the whitespace reply's line. Its message was dropped, but every numeric
  // timestamp still moves earliest and latest.
  EXPECT_EQ(s.EndedAt.FormatRFC3339Nano(), "2025-09-20T10:00:14Z");
  EXPECT_EQ(s.MessageCount, 6);
  // Only messages 0 and 5 count; tool-result messages are user messages with empty content.
  EXPECT_EQ(s.UserMessageCount, 2);
  // The two StatusUpdate lines give 20 + 5 output tokens, and the peak is max(1200, 900).
  EXPECT_EQ(s.TotalOutputTokens, 25);
  EXPECT_EQ(s.PeakContextTokens, 1200);
  // The parser fills the totals but never sets these Has flags. The expectation below still
  // reports context and output as present.
  EXPECT_FALSE(s.HasTotalOutputTokens);
  EXPECT_FALSE(s.HasPeakContextTokens);
  EXPECT_EQ(s.AggregateTokenPresence(), (TokenFlags{.HasContext = true, .HasOutput = true}));
  EXPECT_EQ(s.File.Path, path);
  // File size is the byte length of the whole log, metadata and bad line included, and no hash is
  // filled in.
  EXPECT_EQ(s.File.Size, static_cast<int64_t>(std::string(kWire).size()));
  EXPECT_TRUE(s.File.Hash.empty());
  EXPECT_TRUE(s.ParentSessionID.empty());
}

// The timestamp is spliced in unquoted, so callers pass a number, a quoted string, null or true
// exactly as it should appear.
std::string Line(const std::string& timestamp, const std::string& type, const std::string& payload) {
  return R"({"timestamp":)" + timestamp + R"(,"message":{"type":")" + type + R"(","payload":)" + payload + "}}\n";
}

// The time of each line: fractional Unix seconds, cut toward zero; other
// forms, and numbers outside the years the archive keeps, leave the time as
// it was.
TEST(ParseKimiSession, Timestamps) {
  struct Case {
    const char* timestamp;
    // "-" stands for a zero time, which is what the message and the session keep when no line had
    // a usable timestamp.
    const char* want;  // of the turn's message and the session's start; "-" for none
  } cases[] = {
      {"1758362400", "2025-09-20T10:00:00Z"},
      {"1758362400.25", "2025-09-20T10:00:00.25Z"},
      {"1.7583624e9", "2025-09-20T10:00:00Z"},
      {"-1.5", "1969-12-31T23:59:58.5Z"},
      {"253402300799", "9999-12-31T23:59:59Z"},
      {"253402300800", "-"},
      {"-62135596801", "-"},
      {"1e300", "-"},
      {"-1e300", "-"},
      {"\"1758362400\"", "-"},
      {"null", "-"},
      {"true", "-"},
  };
  // "-1.5" splits into whole -1 and -0.5 s of nanoseconds, which is 1.5 s before the epoch.
  // 253402300800 is the exclusive end of the range and -62135596801 lies one second below its
  // start, so both are refused like the non-numbers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp);
    TempTree t;
    const std::string path =
        t.File("p/s/wire.jsonl", Line(c.timestamp, "TurnBegin", R"({"user_input":[{"type":"text","text":"hi"}]})"));
    util::Result<std::optional<ParseResult>> r = ParseKimiSession(path, "", "m");
    ASSERT_TRUE(r.ok() && r->has_value());
    const ParseResult& p = **r;
    // The empty project argument must fall back to "kimi", which each case also checks.
    auto text = [](util::Time t) { return t.IsZero() ? std::string("-") : t.FormatRFC3339Nano(); };
    EXPECT_EQ(text(p.Messages.at(0).Timestamp), c.want);
    EXPECT_EQ(text(p.Session.StartedAt), c.want);
    EXPECT_EQ(text(p.Session.EndedAt), c.want);
    EXPECT_EQ(p.Session.Project, "kimi");
  }
}

// A reply takes the time of its first fragment or call (of the first one
// with a time, when those before had none), not of the event that closes
// it; lines without a usable time keep the latest one.
TEST(ParseKimiSession, MessageTimesAndTheOrderOfEvents) {
  // The first ContentPart has a null time, so the pending start stays zero; StepBegin then sets
  // the time to 100 without starting anything, and the next fragment at 200 becomes the start. The
  // "x" time on ToolResult leaves the time at 300 for the result. The empty think is skipped
  // before it can start a pending reply, so the next one starts at 500.
  TempTree t;
  const std::string text = R"({"type":"text","text":"a"})";
  const std::string path = t.File(
      "p/s/wire.jsonl",
      Line("null", "ContentPart", text) + Line("100", "StepBegin", "{}") + Line("200", "ContentPart", text) +
          Line("300", "ToolCall", R"({"id":"c","function":{"name":"Grep","arguments":"{\"pattern\":\"x\"}"}})") +
          Line("\"x\"", "ToolResult", R"({"tool_call_id":"c","return_value":{"output":[{"type":"text","text":"l1"},{"type":"text","text":""},{"text":"l2"}]}})") +
          Line("400", "ContentPart", R"({"type":"think","think":""})") + Line("500", "ContentPart", text) +
          Line("600", "TurnEnd", "{}") + Line("50", "ContentPart", R"({"type":"image","text":"ignored"})"));
  util::Result<std::optional<ParseResult>> r = ParseKimiSession(path, "", "m");
  ASSERT_TRUE(r.ok() && r->has_value());
  std::vector<std::string> got;
  for (const ParsedMessage& m : (*r)->Messages) {
    got.push_back(m.Role.str() + "@" + std::to_string(m.Timestamp.IsZero() ? -1 : m.Timestamp.UnixSeconds()) +
                  ":" + m.Content);
  }
  // The first reply holds both "a" fragments and the Grep header and closes at the ToolResult;
  // TurnEnd closes the second.
  EXPECT_EQ(got, (std::vector<std::string>{"assistant@200:a\na\n[Grep: x]", "user@300:", "assistant@500:a"}));
  // The array output skips the empty text and keeps the element that has text but no type, joined
  // as "l1\nl2" and then written as a JSON string.
  EXPECT_EQ((*r)->Messages[1].ToolResults.at(0).ContentRaw, R"("l1\nl2")");
  // The unread image part at 50 makes no message, yet its time is the earliest seen.
  EXPECT_EQ((*r)->Session.StartedAt.UnixSeconds(), 50);
  EXPECT_EQ((*r)->Session.EndedAt.UnixSeconds(), 600);
}

// Token figures add up without wrapping, whatever the numbers.
TEST(ParseKimiSession, TokenFigures) {
  // Outputs are summed with saturation, while context_tokens keeps a running maximum from zero; a
  // case without context_tokens leaves the peak at 0.
  struct Case {
    const char* name;
    std::vector<std::string> updates;
    int64_t total, peak;
  } cases[] = {
      {"sum and peak", {R"({"token_usage":{"output":3},"context_tokens":10})", R"({"token_usage":{"output":4},"context_tokens":7})"}, 7, 10},
      {"fractions cut, texts read", {R"({"token_usage":{"output":2.9},"context_tokens":"12"})"}, 2, 12},
      {"sum held at the largest count",
       {R"({"token_usage":{"output":9223372036854775000}})", R"({"token_usage":{"output":9223372036854775000}})"},
       std::numeric_limits<int64_t>::max(), 0},
      {"huge numbers held too", {R"({"token_usage":{"output":1e300},"context_tokens":1e300})"},
       std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
      {"negative sum held at the smallest",
       {R"({"token_usage":{"output":-9223372036854775000}})", R"({"token_usage":{"output":-9223372036854775000}})"},
       std::numeric_limits<int64_t>::min(), 0},
      {"absent keys", {R"({"token_usage":{"input":5}})", R"({})"}, 0, 0},
  };
  // Each case gets one user turn first so the log holds a message and the session is returned at
  // all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log = Line("1", "TurnBegin", R"({"user_input":[{"type":"text","text":"hi"}]})");
    for (const std::string& u : c.updates) log += Line("2", "StatusUpdate", u);
    TempTree t;
    util::Result<std::optional<ParseResult>> r = ParseKimiSession(t.File("p/s/wire.jsonl", log), "", "m");
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->Session.TotalOutputTokens, c.total);
    EXPECT_EQ((*r)->Session.PeakContextTokens, c.peak);
  }
}

// Each log parses without error but yields no session: empty, metadata only, tokens without
// messages, or an empty input with a whitespace-only reply.
TEST(ParseKimiSession, LogsWithoutMessagesHoldNoSession) {
  const std::vector<std::string> logs = {
      "",
      R"({"type":"metadata","protocol_version":"0.9"})" "\n",
      Line("1", "StatusUpdate", R"({"token_usage":{"output":3}})"),
      Line("1", "TurnBegin", R"({"user_input":[]})") + Line("2", "ContentPart", R"({"type":"text","text":" "})") +
          Line("3", "TurnEnd", "{}"),
  };
  for (const std::string& log : logs) {
    TempTree t;
    util::Result<std::optional<ParseResult>> r = ParseKimiSession(t.File("p/s/wire.jsonl", log), "", "m");
    ASSERT_TRUE(r.ok()) << log;
    EXPECT_FALSE(r->has_value()) << log;
  }
}

TEST(KimiToolOutput, Table) {
  struct Case {
    // JsonValue::Of on an empty string gives a missing value, which reads as "".
    const char* json;  // "" for an absent value
    const char* want;
  } cases[] = {
      {R"("text\nhere")", "text\nhere"},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"text":""},"s",{"text":"b"}])", "a\nb"},
      {"[]", ""},
      {"null", ""},
      {"", ""},
      {"3", "3"},
      {"true", "true"},
      {R"({"k": [1, 2]})", R"({"k": [1, 2]})"},
  };
  // The array case drops elements with no text or an empty one, including the bare string "s", and
  // joins a and b on a newline. Numbers, booleans and objects come back as their JSON text with
  // its original spacing.
  for (const Case& c : cases) {
    EXPECT_EQ(extractKimiToolOutput(util::JsonValue::Of(c.json)), c.want) << c.json;
  }
}

// Read falls back to path only when file_path is empty, and a non-string file_path reads as empty.
// Names must match exactly, so "bash" gets the generic header.
TEST(KimiToolHeader, Table) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  } cases[] = {
      {"Glob", R"({"pattern":"*.go"})", "[Glob: *.go]"},
      {"Grep", R"({"pattern":"TODO","path":"src"})", "[Grep: TODO]"},
      {"Read", R"({"file_path":"/a","path":"/b"})", "[Read: /a]"},
      {"Read", R"({"file_path":"","path":"/b"})", "[Read: /b]"},
      {"Bash", R"({"command":"make","description":"Build"})", "[Bash: Build]\n$ make"},
      {"Bash", R"({"command":"make"})", "[Bash]\n$ make"},
      {"Edit", R"({"file_path":"/a"})", "[Edit: /a]"},
      {"Write", R"({"file_path":"/a"})", "[Write: /a]"},
      {"Task", R"({"description":"Explore"})", "[Task: Explore]"},
      {"Agent", R"({"description":"Explore"})", "[Task: Explore]"},
      {"bash", R"({"command":"make"})", "[Tool: bash]"},  // names match exactly
      {"Read", R"({"file_path":7})", "[Read: ]"},
      {"Read", "", "[Read: ]"},  // arguments that did not parse
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatKimiToolUse(c.name, util::JsonValue::Of(c.args)), c.want) << c.name << " " << c.args;
  }
}

// Arguments that are not a JSON object still record the call, with a
// header that has no details.
TEST(ParseKimiSession, CallsWithUnreadableArguments) {
  // The first arguments are cut short and invalid, and the second is an array. The third call has
  // no id or name, and its arguments are an object rather than a string.
  TempTree t;
  const std::string path = t.File(
      "p/s/wire.jsonl",
      Line("1", "ToolCall", R"({"id":"c1","function":{"name":"Read","arguments":"{\"file_path\":\"/a\""}})") +
          Line("2", "ToolCall", R"({"id":"c2","function":{"name":"Read","arguments":"[\"/a\"]"}})") +
          Line("3", "ToolCall", R"({"function":{"arguments":{"file_path":"/a"}}})"));
  util::Result<std::optional<ParseResult>> r = ParseKimiSession(path, "", "m");
  ASSERT_TRUE(r.ok() && r->has_value());
  // No event closes the reply before the end of the file, so all three calls land in one assistant
  // message.
  ASSERT_EQ((*r)->Messages.size(), 1u);
  const ParsedMessage& m = (*r)->Messages[0];
  // The third call has an empty name, so it gets the generic header with nothing after "Tool:".
  EXPECT_EQ(m.Content, "[Read: ]\n[Read: ]\n[Tool: ]");
  ASSERT_EQ(m.ToolCalls.size(), 3u);
  // InputJSON keeps the argument text as written even when it did not parse.
  EXPECT_EQ(m.ToolCalls[0].InputJSON, R"({"file_path":"/a")");
  EXPECT_EQ(m.ToolCalls[2].ToolUseID, "");
  EXPECT_EQ(m.ToolCalls[2].InputJSON, "");
  // An empty tool name is normalized to the Other category.
  EXPECT_EQ(m.ToolCalls[2].Category, "Other");
}

}  // namespace
}  // namespace quorlant::parser
