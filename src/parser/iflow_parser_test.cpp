/*
 * Tests the iFlow transcript parser by writing files into a temporary tree, parsing them, and
 * comparing one text line per message (from DescribeMessages) plus session fields. The burst test
 * varies one three-line answer to cover each rule that merges or separates bursts: timing,
 * adjacency, parent, missing uuids and content shape. The other tests cover the whole pipeline on
 * one transcript, a file with no messages, files that cannot be opened, session id derivation and
 * project hints.
 */
#include "parser/iflow_parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "parser/parsed_test_util.h"
#include "parser/test_tree.h"
#include "util/log.h"

namespace quorlant::parser {
namespace {

using nlohmann::json;
using testing::DescribeMessages;
using testing::TempTree;

// "2025-09-20T10:00:<sec>Z" with milliseconds.
std::string At(double sec) {
  char buf[64];
  // %06.3f pads the seconds to two digits with milliseconds, so 0.2 becomes "00.200" and 12.5
  // becomes "12.500"; the parser must read these as fractional timestamps for the sub-second burst
  // checks.
  std::snprintf(buf, sizeof buf, "2025-09-20T10:00:%06.3fZ", sec);
  return buf;
}

// One transcript line as iFlow writes it; no content key when `content` is
// empty, no uuid key when `uuid` is empty.
std::string Entry(const std::string& type, const std::string& uuid, const std::string& parent,
                  double sec, const std::optional<json>& content, json extra = json::object()) {
  json j = extra;
  j["type"] = type;
  if (!uuid.empty()) j["uuid"] = uuid;
  // The key is always written, holding null for a line without a parent, so lines test a null
  // parent rather than a missing key.
  j["parentUuid"] = parent.empty() ? json(nullptr) : json(parent);
  // Every line names "session-abc", so a file with that name finds its own id here and gets no
  // parent, while session-abc-1.jsonl gets "iflow:abc" as its parent.
  j["sessionId"] = "session-abc";
  j["timestamp"] = At(sec);
  j["message"] = {{"role", type}};
  if (content) j["message"]["content"] = *content;
  return j.dump() + "\n";
}

// Every answer line repeats this call with id "t1", so a merged burst must keep it once.
const json kBash = {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}};
const json kPlan = {{"type", "thinking"}, {"thinking", "plan"}};
json Text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }

TEST(ParseIflowSession, BurstsOfAdjacentAnswers) {
  const std::string prompt = Entry("user", "u1", "", 0, json("List the files"));
  // The answer to u1 as iFlow writes it: three lines, each repeating the
  // tool call it has made so far.
  auto answer = [](double t1, double t2, double t3, std::optional<json> last = json::array({Text("Done.")}),
                   std::string between = "", std::string parent2 = "u1") {
    // `between` goes right after a1, so a line there breaks a1's adjacency to a2 without touching
    // a2 and a3; `parent2` lets a2 answer some other entry.
    return Entry("assistant", "a1", "u1", t1, json::array({kPlan, kBash})) + between +
           Entry("assistant", "a2", parent2, t2, json::array({kBash, Text("Listing.")})) +
           Entry("assistant", "a3", "u1", t3, last);
  };
  const std::string user = R"(0 user "List the files" len=14 t=2025-09-20T10:00:00Z think=0 tool=0 model= usage= ctx=0 out=0)";
  // The merged message holds the blocks of all three lines with the Bash call once, and takes the
  // last line's time (0.9).
  const std::string merged =
      R"(1 assistant "[Thinking]\nplan\n[/Thinking]\n[Bash]\n$ ls\nListing.\nDone." len=54 t=2025-09-20T10:00:00.9Z think=1 tool=1 model= usage= ctx=0 out=0 call{t1,Bash,Bash,{"command":"ls"}})";
  const std::string a1 =
      R"(1 assistant "[Thinking]\nplan\n[/Thinking]\n[Bash]\n$ ls" len=39 t=2025-09-20T10:00:00.2Z think=1 tool=1 model= usage= ctx=0 out=0 call{t1,Bash,Bash,{"command":"ls"}})";
  auto a2 = [](int ordinal, const std::string& t) {
    return std::to_string(ordinal) + R"( assistant "[Bash]\n$ ls\nListing." len=20 t=)" + t +
           R"( think=0 tool=1 model= usage= ctx=0 out=0 call{t1,Bash,Bash,{"command":"ls"}})";
  };
  auto a3 = [](int ordinal, const std::string& t) {
    return std::to_string(ordinal) + R"( assistant "Done." len=5 t=)" + t +
           " think=0 tool=0 model= usage= ctx=0 out=0";
  };
  // Each case states what the described messages should be, in ordinal order.
  struct Case {
    const char* name;
    std::string transcript;
    std::vector<std::string> want;
  } cases[] = {
      {"three lines under a second apart merge into the last, a repeated call once",
       prompt + answer(0.2, 0.5, 0.9), {user, merged}},
      {"an earlier time still counts as under a second", prompt + answer(0.9, 0.5, 0.2),
       {user, R"(1 assistant "[Thinking]\nplan\n[/Thinking]\n[Bash]\n$ ls\nListing.\nDone." len=54 t=2025-09-20T10:00:00.2Z think=1 tool=1 model= usage= ctx=0 out=0 call{t1,Bash,Bash,{"command":"ls"}})"}},
      {"a line between ends the burst",
       prompt + answer(0.2, 0.5, 0.9, json::array({Text("Done.")}), R"({"type":"progress"})" "\n"),
       {user, a1,
        R"(2 assistant "[Bash]\n$ ls\nListing.\nDone." len=26 t=2025-09-20T10:00:00.9Z think=0 tool=1 model= usage= ctx=0 out=0 call{t1,Bash,Bash,{"command":"ls"}})"}},
      {"a gap of a second ends the burst", prompt + answer(0.2, 1.2, 2.2),
       {user, a1, a2(2, "2025-09-20T10:00:01.2Z"), a3(3, "2025-09-20T10:00:02.2Z")}},
      {"another parent ends the burst",
       prompt + answer(0.2, 0.5, 0.9, json::array({Text("Done.")}), "", "x9"),
       {user, a1, a2(2, "2025-09-20T10:00:00.5Z"), a3(3, "2025-09-20T10:00:00.9Z")}},
      {"one line without a uuid leaves every burst as it is",
       Entry("user", "", "", 0, json("List the files")) + answer(0.2, 0.5, 0.9),
       {user, a1, a2(2, "2025-09-20T10:00:00.5Z"), a3(3, "2025-09-20T10:00:00.9Z")}},
      {"a line without a uuid after a burst undoes its merge",
       prompt + answer(0.2, 0.5, 0.9) + Entry("user", "", "a3", 5, json("Thanks")),
       {user, a1, a2(2, "2025-09-20T10:00:00.5Z"), a3(3, "2025-09-20T10:00:00.9Z"),
        R"(4 user "Thanks" len=6 t=2025-09-20T10:00:05Z think=0 tool=0 model= usage= ctx=0 out=0)"}},
      // Merging into a last line that has no content would lose the others.
      {"a last line without content is not merged", prompt + answer(0.2, 0.5, 0.9, std::nullopt),
       {user, a1, a2(2, "2025-09-20T10:00:00.5Z")}},
      {"a text content is not merged away",
       prompt + answer(0.2, 0.5, 0.9, json("Done.")),
       {user, a1, a2(2, "2025-09-20T10:00:00.5Z"), a3(3, "2025-09-20T10:00:00.9Z")}},
  };
  // Each case gets its own tree; the file name session-abc matches the lines' sessionId.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    const std::string path = t.File("p/session-abc.jsonl", c.transcript);
    util::Result<std::vector<ParseResult>> r = ParseIflowSession(path, "proj", "host");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(DescribeMessages(r->front().Messages), c.want);
    // MessageCount must match the messages actually emitted, so merged-away lines must not be
    // counted.
    EXPECT_EQ(r->front().Session.MessageCount, static_cast<int>(c.want.size()));
  }
}

TEST(ParseIflowSession, WholeTranscript) {
  TempTree t;
  const json envelope = "<command-name>/review</command-name><command-args>main.go</command-args>";
  // The summary line is not a message but its time still opens the session's span at 09:59.
  const std::string transcript =
      R"({"type":"summary","summary":"x","timestamp":"2025-09-20T09:59:00Z"})" "\n" +
      Entry("user", "u0", "", 1, json("<local-command-stdout>ok</local-command-stdout>")) +
      Entry("user", "u1", "u0", 2, json("caveat"), {{"isMeta", true}}) +
      Entry("user", "u2", "u1", 3, json("Fix the\nbuild please"), {{"cwd", "/w/app"}}) +
      "not json\n" +
      Entry("assistant", "a1", "u2", 5, json::array({kBash})) +
      Entry("user", "u3", "a1", 7,
            json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "a.go"}}})) +
      Entry("user", "u4", "u3", 8, json("summary of before"), {{"isCompactSummary", "true"}}) +
      Entry("user", "u5", "u4", 9, envelope) +
      Entry("assistant", "a2", "u5", 10, json::array({Text("Looks fine.")})) +
      R"({"type":"file-history-snapshot","timestamp":"2025-09-20T10:05:00Z"})" "\n" +
      R"({"type":"assistant","uuid":"a3","message":{"content":"cut)";
  // The trailing line has no newline and is cut off mid-string; this checks that a partial last
  // line leaves no message and adds to no warning count.
  const std::string path = t.File("p/session-abc-1.jsonl", transcript);
  util::Result<std::vector<ParseResult>> r = ParseIflowSession(path, "proj", "host");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const ParseResult& res = r->front();
  // Only u2, a1, u3, u5 and a2 survive: the local-command output, the meta line and the compact
  // summary give no message, and the command envelope becomes "/review main.go".
  EXPECT_EQ(DescribeMessages(res.Messages),
            (std::vector<std::string>{
                R"(0 user "Fix the\nbuild please" len=20 t=2025-09-20T10:00:03Z think=0 tool=0 model= usage= ctx=0 out=0)",
                R"(1 assistant "[Bash]\n$ ls" len=11 t=2025-09-20T10:00:05Z think=0 tool=1 model= usage= ctx=0 out=0 call{t1,Bash,Bash,{"command":"ls"}})",
                R"(2 user "" len=0 t=2025-09-20T10:00:07Z think=0 tool=0 model= usage= ctx=0 out=0 result{t1,4,"a.go"})",
                R"(3 user "/review main.go" len=15 t=2025-09-20T10:00:09Z think=0 tool=0 model= usage= ctx=0 out=0)",
                R"(4 assistant "Looks fine." len=11 t=2025-09-20T10:00:10Z think=0 tool=0 model= usage= ctx=0 out=0)",
            }));
  const ParsedSession& s = res.Session;
  EXPECT_EQ(s.ID, "iflow:abc-1");
  EXPECT_EQ(s.ParentSessionID, "iflow:abc");  // the lines' "sessionId" names another file
  // The parser only names the parent; what kind of relationship it is stays for the caller to set.
  EXPECT_TRUE(s.RelationshipType.empty());
  EXPECT_EQ(s.Project, "proj");
  EXPECT_EQ(s.Machine, "host");
  EXPECT_EQ(s.Agent, AgentIflow);
  // The first user message has its newline turned into a space in the session's summary.
  EXPECT_EQ(s.FirstMessage, "Fix the build please");
  EXPECT_EQ(s.MessageCount, 5);
  EXPECT_EQ(s.UserMessageCount, 2);
  EXPECT_EQ(s.StartedAt.FormatRFC3339Nano(), "2025-09-20T09:59:00Z");
  // The end comes from a file-history-snapshot line, a kind that is never a message, so the span
  // covers every timed line.
  EXPECT_EQ(s.EndedAt.FormatRFC3339Nano(), "2025-09-20T10:05:00Z");
  EXPECT_EQ(s.File.Path, path);
  // Size comes from the stat taken before reading, so it equals the bytes written.
  EXPECT_EQ(s.File.Size, static_cast<int64_t>(transcript.size()));
  EXPECT_GT(s.File.Mtime, 0);
  EXPECT_TRUE(s.File.Hash.empty());
  // The line that is not JSON is counted; the cut-off last line is not.
  EXPECT_EQ(res.Warnings, (ParseWarnings{.LinesNotJSON = 1}));
}

// Without user or assistant lines the file still yields one session, spanning the times of the
// other lines.
TEST(ParseIflowSession, NoEntriesStillGiveOneSession) {
  TempTree t;
  const std::string path = t.File(
      "p/session-abc.jsonl",
      R"({"type":"summary","timestamp":"2025-09-20T10:00:00Z"})" "\n"
      R"({"type":"system","timestamp":"2025-09-20T10:02:00Z","sessionId":"session-other"})" "\n");
  util::Result<std::vector<ParseResult>> r = ParseIflowSession(path, "proj", "host");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const ParsedSession& s = r->front().Session;
  EXPECT_EQ(s.ID, "iflow:abc");
  EXPECT_TRUE(r->front().Messages.empty());
  EXPECT_EQ(s.MessageCount, 0);
  EXPECT_EQ(s.StartedAt.FormatRFC3339Nano(), "2025-09-20T10:00:00Z");
  EXPECT_EQ(s.EndedAt.FormatRFC3339Nano(), "2025-09-20T10:02:00Z");
  // The system line names "session-other", but it is not a user or assistant line, so no parent is
  // set.
  EXPECT_EQ(s.ParentSessionID, "");  // only user and assistant lines name a parent
}

// Each path fails at a different step: a missing file at stat, a directory at open with the
// system's message, and a FIFO at open because it is not a regular file.
TEST(ParseIflowSession, FilesThatCannotBeRead) {
  TempTree t;
  const std::string missing = t.Path("p/session-gone.jsonl");
  const std::string dir = t.Dir("p/session-dir.jsonl");
  const std::string fifo = t.Fifo("p/session-fifo.jsonl");
  struct Case {
    std::string path, want;
  } cases[] = {
      {missing, "stat " + missing + ": No such file or directory"},
      {dir, "open " + dir + ": Is a directory"},
      {fifo, "open " + fifo + ": not a regular file"},
  };
  for (const Case& c : cases) {
    util::Result<std::vector<ParseResult>> r = ParseIflowSession(c.path, "p", "h");
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(IflowSessionID, StripsNameParts) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/r/p/session-abc-1.jsonl", "iflow:abc-1"},
      {"/r/p/abc.jsonl", "iflow:abc"},
      {"/r/p/session-abc.json", "iflow:abc.json"},
      {"session-session-x.jsonl", "iflow:session-x"},  // one prefix only
  };
  for (const Case& c : cases) EXPECT_EQ(IflowSessionID(c.path), c.want) << c.path;
}

// Hints come from user lines only, skipping meta and compact-summary lines; the directory and the
// branch are each taken from the first line that has them.
TEST(ExtractIflowProjectHints, UserLinesThatAreNotMeta) {
  struct Case {
    const char* name;
    std::vector<json> lines;
    std::string cwd, branch;
  } cases[] = {
      {"meta and compact-summary lines do not count",
       {{{"type", "user"}, {"isMeta", true}, {"cwd", "/meta"}, {"gitBranch", "m"}},
        {{"type", "user"}, {"isCompactSummary", true}, {"cwd", "/summary"}},
        {{"type", "user"}, {"cwd", "/w/app"}, {"gitBranch", "main"}}},
       "/w/app", "main"},
      {"directory and branch from different lines",
       {{{"type", "user"}, {"cwd", "/w/app"}},
        {{"type", "assistant"}, {"gitBranch", "not-a-user-line"}},
        {{"type", "user"}, {"cwd", "/w/later"}, {"gitBranch", "feature"}}},
       "/w/app", "feature"},
      {"neither", {{{"type", "user"}, {"cwd", 7}}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    std::string text;
    for (const json& l : c.lines) text += l.dump() + "\n";
    ClaudeProjectHints h = ExtractIflowProjectHints(t.File("p/session-a.jsonl", text));
    EXPECT_EQ(h.Cwd, c.cwd);
    EXPECT_EQ(h.GitBranch, c.branch);
  }
  // An unreadable file gives empty hints instead of an error.
  EXPECT_EQ(ExtractIflowProjectHints("/nonexistent/session-a.jsonl").Cwd, "");
}

}  // namespace
}  // namespace quorlant::parser
