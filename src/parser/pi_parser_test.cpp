/*
 * Checks ParsePiSession and two of its helpers against small Pi session files written into a
 * temporary tree. The tests cover which header makes a file a session, and how its id, project,
 * parent and start time are derived. They also cover how entry times fall back to message times,
 * and how the assistant, user and tool-result content forms become messages. Each parse test
 * writes a file with TempTree, calls ParsePiSession with a project and machine name, and compares
 * the messages through DescribeMessages or single session fields. The last two tests call
 * normalizePiIntent and formatPiToolUse directly.
 */
#include "parser/pi_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/parsed_test_util.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::DescribeMessages;
using testing::TempTree;

// A session as Pi writes it: blank lines before the header, entries that
// link to parents (one missing from the file), entry types and roles the
// parser does not read, a time only in milliseconds, a tool call whose
// arguments state an intent, and a line that is not JSON.
constexpr const char* kSession =
    "\n  \n"
    R"({"type":"session","version":3,"id":"pi-sess-1","timestamp":"2025-09-20T09:59:00.000Z","cwd":"/nonexistent/work/app","branchedFrom":"/home/u/.pi/agent/sessions/--w--/2025-09-19_parent-abc.jsonl"})"
    "\n"
    R"({"type":"model_change","id":"e1","parentId":null,"timestamp":"2025-09-20T09:59:30.000Z","provider":"anthropic","modelId":"claude-sonnet-4"})"
    "\n"
    R"({"type":"message","id":"e2","parentId":"e1","timestamp":"2025-09-20T10:00:00.000Z","message":{"role":"user","content":[{"type":"text","text":"List the\nfiles"},{"type":"image","data":"AAAA","mimeType":"image/png"},{"type":"text","text":""}],"timestamp":1758362400000}})"
    "\n"
    R"({"type":"message","id":"e3","parentId":"missing","timestamp":"soon","message":{"role":"assistant","content":[{"type":"thinking","thinking":""},{"type":"text","text":"Listing."},{"type":"toolCall","id":"tc1","name":"bash","arguments":{"command":"ls","agent__intent":"List files"}}],"usage":{"input":10,"output":5},"timestamp":1758362401000}})"
    "\n"
    R"({"type":"message","id":"e4","parentId":"e3","timestamp":"2025-09-20T10:00:02Z","message":{"role":"toolResult","toolCallId":"tc1","toolName":"bash","content":[{"type":"text","text":"a.go\nb.go"}],"isError":false}})"
    "\n"
    "{\"type\":\"message\",\n"
    R"({"type":"message","id":"e5","timestamp":"2025-09-20T10:00:03Z","message":{"role":"bashExecution","command":"ls","output":"a.go"}})"
    "\n"
    R"({"type":"message","id":"e6","timestamp":"2025-09-20T10:00:04Z","message":{"role":"assistant","content":"Two files."}})"
    "\n"
    R"({"type":"message","id":"e7","timestamp":"2025-09-20T10:00:05Z","message":{"role":"user","content":""}})"
    "\n"
    R"({"type":"compaction","id":"e8","timestamp":"2025-09-20T10:00:06Z","summary":"..."})"
    "\n";

// Only message entries with the user, assistant or toolResult roles become messages here. The
// model_change and compaction entries and the bashExecution message (e5) yield nothing, so eight
// entries give five messages.
TEST(ParsePiSession, WholeSession) {
  TempTree t;
  const std::string path = t.File("sessions/--w--/2025-09-20_pi-sess-1.jsonl", kSession);
  // An empty project argument makes the name come from the header's cwd; that directory does not
  // exist, so its last element "app" is used.
  util::Result<ParseResult> r = ParsePiSession(path, "", "host");
  ASSERT_TRUE(r.ok()) << r.error().message();

  // Expected results: the image block and the empty text block are dropped, and len is the text's
  // byte count (14). The assistant text is "Listing." (8), a newline, "[Bash: List files]" (18),
  // another newline and "$ ls" (4), 32 bytes in all. Its entry time "soon" does not parse, so the
  // message's milliseconds give the time. The tool result becomes a user message with empty text,
  // and its 9 is the byte count of the result text.
  EXPECT_EQ(DescribeMessages(r->Messages),
            (std::vector<std::string>{
                R"(0 user "List the\nfiles" len=14 t=2025-09-20T10:00:00Z think=0 tool=0 model= usage= ctx=0 out=0)",
                R"(1 assistant "Listing.\n[Bash: List files]\n$ ls" len=32 t=2025-09-20T10:00:01Z think=1 tool=1 model= usage= ctx=0 out=0 call{tc1,bash,Bash,{"command":"ls","description":"List files"}})",
                R"(2 user "" len=0 t=2025-09-20T10:00:02Z think=0 tool=0 model= usage= ctx=0 out=0 result{tc1,9,[{"type":"text","text":"a.go\nb.go"}]})",
                R"(3 assistant "Two files." len=10 t=2025-09-20T10:00:04Z think=0 tool=0 model= usage= ctx=0 out=0)",
                R"(4 user "" len=0 t=2025-09-20T10:00:05Z think=0 tool=0 model= usage= ctx=0 out=0)",
            }));
  // Only the cut-off line counts as not JSON; the blank lines before the header are not counted.
  EXPECT_EQ(r->Warnings, (ParseWarnings{.LinesNotJSON = 1}));

  const ParsedSession& s = r->Session;
  // The header id is prefixed with "pi:".
  EXPECT_EQ(s.ID, "pi:pi-sess-1");
  EXPECT_EQ(s.Project, "app");
  EXPECT_EQ(s.Machine, "host");
  EXPECT_EQ(s.Agent, AgentPi);
  // The parent is the base name of branchedFrom without ".jsonl", prefixed the same way.
  EXPECT_EQ(s.ParentSessionID, "pi:2025-09-19_parent-abc");
  EXPECT_TRUE(s.RelationshipType.empty());
  // The newline inside the first user text becomes a space.
  EXPECT_EQ(s.FirstMessage, "List the files");
  // The header's time is earlier than every message, so it is the start.
  EXPECT_EQ(s.StartedAt.FormatRFC3339Nano(), "2025-09-20T09:59:00Z");
  // The end is the last message's time (e7); the later compaction entry does not extend it.
  EXPECT_EQ(s.EndedAt.FormatRFC3339Nano(), "2025-09-20T10:00:05Z");
  EXPECT_EQ(s.MessageCount, 5);
  EXPECT_EQ(s.UserMessageCount, 2);  // the empty one counts
  // The header's cwd serves only for the project name; the session's Cwd stays empty.
  EXPECT_TRUE(s.Cwd.empty());
  EXPECT_EQ(s.File.Path, path);
  // The size is the whole file's byte count, including the line that is not JSON.
  EXPECT_EQ(s.File.Size, static_cast<int64_t>(std::string(kSession).size()));
}

// The header decides whether a file is a Pi session and names it.
TEST(ParsePiSession, Headers) {
  // A user entry appended to headers in the cases that need a message time.
  const std::string entry =
      R"({"type":"message","timestamp":"2025-09-20T10:00:00Z","message":{"role":"user","content":"hi"}})" "\n";
  struct Case {
    const char* name;
    std::string text;
    std::string project;  // the caller's
    std::string error;    // with <path> for the file's path; "" when it parses
    // started is "-" when StartedAt is zero.
    std::string id = "", wantProject = "", parent = "", started = "";
  } cases[] = {
      {"empty file", "", "", "not a pi session: missing session header in <path>"},
      {"blank lines only", "\n \r\n\t\n", "", "not a pi session: missing session header in <path>"},
      {"another type first", R"({"type":"message"})" "\n" R"({"type":"session"})" "\n", "",
       "not a pi session: missing session header in <path>"},
      {"type not a string", R"({"type":["session"]})" "\n", "", "not a pi session: missing session header in <path>"},
      {"header not JSON", R"({"type":"session",)" "\n", "", "not a pi session: invalid JSON header in <path>"},
      {"no id: the file name", R"({"type":"session","id":""})" "\n" + entry, "", "", "pi:f1", "", "",
       "2025-09-20T10:00:00Z"},
      {"an entry's id does not rename",
       R"({"type":"session"})" "\n" R"({"type":"message","id":"other","message":{"role":"user","content":"x"}})" "\n",
       "", "", "pi:f1", "", "", "-"},
      {"the caller's project wins", R"({"type":"session","id":"s","cwd":"/nonexistent/work/app"})" "\n", "given", "",
       "pi:s", "given", "", "-"},
      {"no project and no cwd", R"({"type":"session","id":"s"})" "\n", "", "", "pi:s", "", "", "-"},
      {"branched from a file", R"({"type":"session","id":"s","branchedFrom":"ABC.jsonl"})" "\n", "", "", "pi:s", "",
       "pi:ABC", "-"},
      {"branched from a dotted name", R"({"type":"session","id":"s","branchedFrom":"/x/a.b.jsonl"})" "\n", "", "",
       "pi:s", "", "pi:a.b", "-"},
      {"header time starts, not ends", R"({"type":"session","id":"s","timestamp":"2025-09-20T11:00:00Z"})" "\n" + entry,
       "", "", "pi:s", "", "", "2025-09-20T10:00:00Z"},
      {"header time alone", "\r\n" R"({"type":"session","id":"s","timestamp":"2025-09-20T11:00:00Z"})" "\r\n", "", "",
       "pi:s", "", "", "2025-09-20T11:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    // The file is always named f1.jsonl, so a session without an id is named "pi:f1".
    const std::string path = t.File("d/f1.jsonl", c.text);
    util::Result<ParseResult> r = ParsePiSession(path, c.project, "m");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      std::string want = c.error;
      // 6 is the length of "<path>".
      want.replace(want.find("<path>"), 6, path);
      EXPECT_EQ(r.error().message(), want);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Session.ID, c.id);
    EXPECT_EQ(r->Session.Project, c.wantProject);
    EXPECT_EQ(r->Session.ParentSessionID, c.parent);
    // Across these cases and the whole session, StartedAt is the earlier of the header's time and
    // the messages' times. A header time later than the entry loses; a header alone supplies it.
    EXPECT_EQ(r->Session.StartedAt.IsZero() ? "-" : r->Session.StartedAt.FormatRFC3339Nano(), c.started);
  }
}

// An entry's time: its text first, then the message's milliseconds.
TEST(ParsePiSession, EntryTimes) {
  // Each value is spliced into the JSON raw, so a case can give a number, a quoted string or
  // nothing.
  struct Case {
    const char* entryTime;    // JSON value of "timestamp", "" for none
    const char* messageTime;  // JSON value of "message.timestamp", "" for none
    const char* want;
  } cases[] = {
      {R"("2025-09-20T10:00:00+02:00")", "1", "2025-09-20T08:00:00Z"},
      {R"("not a time")", "1758362400123", "2025-09-20T10:00:00.123Z"},
      {"", "1758362400123", "2025-09-20T10:00:00.123Z"},
      {"", R"("1758362400000")", "2025-09-20T10:00:00Z"},
      {"", "-1000", "1969-12-31T23:59:59Z"},
      {"", "0", "-"},
      {"1758362400", "", "-"},
      {"", "", "-"},
  };
  // Cases: an offset in the entry text is turned into UTC; unparseable entry text falls back to
  // message milliseconds, which may also be a quoted number or negative. A zero value means no
  // time, and a bare number as entry timestamp is not read.
  for (const Case& c : cases) {
    std::string message = R"({"role":"assistant","content":"x")";
    if (*c.messageTime != '\0') message += std::string(R"(,"timestamp":)") + c.messageTime;
    message += "}";
    std::string entry = R"({"type":"message")";
    if (*c.entryTime != '\0') entry += std::string(R"(,"timestamp":)") + c.entryTime;
    entry += R"(,"message":)" + message + "}\n";
    TempTree t;
    // The header has no id or time, so the message's time is the only one.
    util::Result<ParseResult> r = ParsePiSession(t.File("d/s.jsonl", "{\"type\":\"session\"}\n" + entry), "", "m");
    ASSERT_TRUE(r.ok()) << r.error().message();
    const util::Time got = r->Messages.at(0).Timestamp;
    EXPECT_EQ(got.IsZero() ? "-" : got.FormatRFC3339Nano(), c.want) << entry;
    // EndedAt follows the single message's time, including the zero time.
    EXPECT_EQ(r->Session.EndedAt, got) << entry;
  }
}

// Assistant blocks, user blocks and results in the forms other than the
// whole session's.
TEST(ParsePiSession, MessageContentForms) {
  TempTree t;
  // Wraps a message object in an entry that has no id and no timestamp, so every time is "-".
  auto entry = [](const std::string& message) { return R"({"type":"message","message":)" + message + "}\n"; };
  const std::string path = t.File(
      "d/s.jsonl",
      std::string(R"({"type":"session","id":"s"})") + "\n" +
          entry(R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":""},{"type":"toolCall","name":"read","arguments":{"path":"/a","_i":"Look"}},{"type":"toolCall","id":"t2","name":"custom"}]})") +
          entry(R"({"role":"assistant","content":[{"type":"image"}]})") +
          entry(R"({"role":"assistant"})") +
          entry(R"({"role":"user","content":[{"type":"image"},{"type":"text","text":"a"},{"type":"text","text":"b"}]})") +
          entry(R"({"role":"user","content":{"text":"x"}})") +
          entry(R"({"role":"toolResult","content":"plain"})") +
          entry(R"({"role":"toolResult","toolCallId":"t2"})"));
  util::Result<ParseResult> r = ParsePiSession(path, "", "m");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The thinking block is wrapped in [Thinking] tags, and the empty text block is skipped. The
  // first call has no id, and "_i" becomes "description". The call with no arguments renders as
  // "[Tool: custom]" with category Other. The length is 10+1+3+1+11+1+10+1+14 = 52. think and tool
  // are flags, not counts: two calls still give tool=1. Image-only content, missing content and
  // object content give empty text; user text blocks join with a newline. The results' 5 and 0 are
  // the byte counts of "plain" and of no content.
  EXPECT_EQ(DescribeMessages(r->Messages),
            (std::vector<std::string>{
                R"(0 assistant "[Thinking]\nhmm\n[/Thinking]\n[Read: /a]\n[Tool: custom]" len=52 t=- think=1 tool=1 model= usage= ctx=0 out=0 call{,read,Read,{"description":"Look","path":"/a"}} call{t2,custom,Other,})",
                R"(1 assistant "" len=0 t=- think=0 tool=0 model= usage= ctx=0 out=0)",
                R"(2 assistant "" len=0 t=- think=0 tool=0 model= usage= ctx=0 out=0)",
                R"(3 user "a\nb" len=3 t=- think=0 tool=0 model= usage= ctx=0 out=0)",
                R"(4 user "" len=0 t=- think=0 tool=0 model= usage= ctx=0 out=0)",
                R"(5 user "" len=0 t=- think=0 tool=0 model= usage= ctx=0 out=0 result{,5,"plain"})",
                R"(6 user "" len=0 t=- think=0 tool=0 model= usage= ctx=0 out=0 result{t2,0,})",
            }));
  // The first user text with its newline turned into a space, taken from message 3.
  EXPECT_EQ(r->Session.FirstMessage, "a b");
  // Only the two user-role entries count; tool results shown as user messages do not.
  EXPECT_EQ(r->Session.UserMessageCount, 2);
}

// An "agent__intent" or "_i" key is renamed to "description", and the object is re-serialized
// compactly with keys in byte order ("Z" before "description" before "é"). When both keys exist
// "agent__intent" wins and "_i" is dropped, and a value of any JSON kind is kept. An existing
// "description", even null, leaves the text unchanged. The last of duplicate keys wins. Invalid
// JSON, non-objects and the empty string come back as given.
TEST(PiIntent, Table) {
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"command": "ls", "agent__intent": "List files"})", R"({"command":"ls","description":"List files"})"},
      {R"({"_i":"Look","path":"/a"})", R"({"description":"Look","path":"/a"})"},
      {R"({"_i":"short","agent__intent":"long","z":1})", R"({"description":"long","z":1})"},
      {R"({"agent__intent":{"why": [1, 2]},"b":"x y"})", R"({"b":"x y","description":{"why":[1,2]}})"},
      {R"({"description":"kept","agent__intent":"x"})", R"({"description":"kept","agent__intent":"x"})"},
      {R"({"description":null,"_i":"x"})", R"({"description":null,"_i":"x"})"},
      {R"({"command":"ls"})", R"({"command":"ls"})"},
      {R"({"\u00e9":1,"_i":"x","Z":2})", R"({"Z":2,"description":"x","é":1})"},
      {R"({"_i":"x", "k":1, "k":2})", R"({"description":"x","k":2})"},
      {R"({"_i":"x",)", R"({"_i":"x",)"},
      {R"(["_i"])", R"(["_i"])"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizePiIntent(c.args), c.want) << c.args;
}

// Bash headers use the description and add a "$ command" line, and read headers use the path
// (empty with no arguments). An unknown name is shown as given inside "[Tool: ...]".
TEST(PiToolHeader, FromNameAndArguments) {
  EXPECT_EQ(formatPiToolUse("bash", R"({"command":"ls","description":"List"})"), "[Bash: List]\n$ ls");
  EXPECT_EQ(formatPiToolUse("read", R"({"path":"/a"})"), "[Read: /a]");
  EXPECT_EQ(formatPiToolUse("read", ""), "[Read: ]");
  EXPECT_EQ(formatPiToolUse("my \"tool\"", "{}"), "[Tool: my \"tool\"]");
}

}  // namespace
}  // namespace quorlant::parser
