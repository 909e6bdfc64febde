/*
 * Tests the Cursor parser through its public entry points. The text and JSON Lines parsers run on
 * inline content, and the format probe on short strings. ParseCursorSession runs on files built in
 * a TempTree, including links, FIFOs, directories, missing files and files at and over the size
 * limit. Expected messages are compared as DescribeMessages lines built by Msg. The last two tests
 * reach the parser through the agent table to check the pass-over of ".txt" files with a ".jsonl"
 * twin and the containment check against configured directories.
 */
#include "parser/cursor_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "parser/agents.h"
#include "parser/parsed_test_util.h"
#include "parser/test_tree.h"
#include "util/strings.h"

namespace quorlant::parser {
namespace {

using testing::DescribeMessages;
using testing::TempTree;

// The message line of DescribeMessage for a Cursor message (no time, model
// or tokens).
std::string Msg(int ordinal, const char* role, const std::string& quotedContent, size_t len,
                bool think, bool tool, const std::string& calls = "") {
  // Time, model, usage and token fields are fixed because Cursor messages carry none; `calls` is
  // appended as given, with its leading blank.
  return std::to_string(ordinal) + " " + role + " " + quotedContent + " len=" + std::to_string(len) +
         " t=- think=" + (think ? "1" : "0") + " tool=" + (tool ? "1" : "0") +
         " model= usage= ctx=0 out=0" + calls;
}

// In the tool call case, the kept lines "Let me run it." and "It passed." join to 14 + 1 + 10 = 25
// bytes, with the indented and blank body lines between them dropped.
TEST(ParseCursorText, RoleBlocksAndSections) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"lines before the first role line are ignored",
       "Transcript of chat 1\nassistant said nothing\nuser:\nHello\n", {Msg(0, "user", R"("Hello")", 5, false, false)}},
      {"the text inside the first user_query tags",
       "user:\nContext: file a.go\n<user_query>\n  Fix the bug\n</user_query>\ntrailing note\n",
       {Msg(0, "user", R"("Fix the bug")", 11, false, false)}},
      {"a closing tag alone keeps the whole block",
       "user:\nsee </user_query> here\n", {Msg(0, "user", R"("see </user_query> here")", 22, false, false)}},
      {"tags in the wrong order keep the whole block",
       "user:\n</user_query>a<user_query>\n", {Msg(0, "user", R"("</user_query>a<user_query>")", 26, false, false)}},
      {"a tool call's indented and blank body lines are dropped, a margin line ends it",
       "user:\nrun it\nassistant:\nLet me run it.\n[Tool call] Shell\n  command: make\n\n\tdescription: build\n"
       "It passed.\n",
       {Msg(0, "user", R"("run it")", 6, false, false),
        Msg(1, "assistant", R"("Let me run it.\nIt passed.")", 25, false, true, " call{,Shell,Bash,}")}},
      {"thinking and tool results are left out; a marker ends the section before it",
       "assistant:\n[Thinking] weighing options\n  option a\n[Tool result] Read\n  file contents\n"
       "[Tool call] Read\n  path: a.go\nDone reading.\n",
       {Msg(0, "assistant", R"("Done reading.")", 13, true, true, " call{,Read,Read,}")}},
      {"an assistant block with only a call keeps the call",
       "assistant:\n[Tool call] Grep\n  pattern: x\n", {Msg(0, "assistant", R"("")", 0, false, true, " call{,Grep,Grep,}")}},
      {"blocks without text make no message and are not numbered",
       "user:\n\n   \nassistant:\n[Thinking]\n  hmm\nuser:\n  spaced role lines count  \n  assistant:  \nOk\n",
       {Msg(0, "user", R"("spaced role lines count")", 23, false, false), Msg(1, "assistant", R"("Ok")", 2, false, false)}},
      {"\"[Tool call]\" without its blank is text", "assistant:\n[Tool call]\nx\n",
       {Msg(0, "assistant", R"("[Tool call]\nx")", 13, false, false)}},
  };
  // SCOPED_TRACE tags any failure with the case's name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeMessages(parseCursorMessages(c.text)), c.want);
  }
}

TEST(ParseCursorJSONL, RolesContentAndBadLines) {
  // The broken line is counted as a warning. The image part and the empty text are skipped. The
  // system line, the message without content and the user line holding only a tool result make no
  // message. The assistant's tool result alone is kept.
  const std::string text =
      R"({"role":"user","message":{"content":"ctx\n<user_query>Add tests</user_query>"}})" "\n"
      R"({"role":"assistant","message":{"content":[{"type":"text","text":"On it."},)"
      R"({"type":"tool_use","id":"c1","name":"Read","input":{"path":"a.go"}}]}})" "\n"
      "{broken\n"
      R"({"role":"user","message":{"content":[{"type":"text","text":"part one"},{"type":"image"},)"
      R"({"type":"text","text":""},{"type":"text","text":"part two"}]}})" "\n"
      R"({"role":"user","message":{"content":[{"type":"tool_result","tool_use_id":"c1","content":"x"}]}})" "\n"
      R"({"role":"system","message":{"content":"You are an agent"}})" "\n"
      R"({"role":"assistant","message":{}})" "\n"
      R"({"role":"assistant","message":{"content":[{"type":"tool_result","tool_use_id":"c1","content":"ok"}]}})" "\n"
      R"({"role":"assistant","message":{"content":"cut of)";
  ParseWarnings w;
  EXPECT_EQ(DescribeMessages(parseCursorJSONL(text, &w)),
            (std::vector<std::string>{
                Msg(0, "user", R"("Add tests")", 9, false, false),
                Msg(1, "assistant", R"("On it.\n[Read: a.go]")", 19, false, true, R"( call{c1,Read,Read,{"path":"a.go"}})"),
                Msg(2, "user", R"("part one\npart two")", 17, false, false),
                Msg(3, "assistant", R"("")", 0, false, false, R"( result{c1,2,"ok"})"),
            }));
  EXPECT_EQ(w, (ParseWarnings{.LinesNotJSON = 1}));  // the cut-off last line is not counted
}

// Each case checks the first non-blank line within the 4096-byte probe window.
TEST(IsCursorJSONL, FirstNonBlankLineDecides) {
  struct Case {
    std::string content;
    bool want;
  } cases[] = {
      {"", false},
      {" \r\n\t\n", false},
      {"\n\n  {\"role\":\"user\"}  \r\nuser:\n", true},
      {"user:\n{\"role\":\"user\"}\n", false},
      {"{\"role\":", false},
      {"[1,2]", true},
      {std::string(4096, ' ') + "{}", false},  // nothing but blanks in the first 4096 bytes
      {std::string(4095, ' ') + "{}", true},
  };
  // The first 40 bytes of the content are quoted to identify a failing case.
  for (const Case& c : cases) EXPECT_EQ(isCursorJSONL(c.content), c.want) << util::Quote(c.content.substr(0, 40));
}

TEST(ParseCursorSession, SessionRecord) {
  TempTree t;
  // Two user blocks and one assistant block give three messages; the first user block's text comes
  // from inside its tags.
  const std::string text = "user:\n<user_query>\nHello there\n</user_query>\n\nassistant:\nHi.\n\nuser:\nAgain\n";
  const std::string path = t.File("p/agent-transcripts/chat-1.txt", text);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Modification time in nanoseconds, the form the session's times and FileInfo use.
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;

  util::Result<std::optional<ParseResult>> r = ParseCursorSession(path, "app", "host");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const ParsedSession& s = (*r)->Session;
  EXPECT_EQ(s.ID, "cursor:chat-1");
  EXPECT_EQ(s.Project, "app");
  EXPECT_EQ(s.Machine, "host");
  EXPECT_EQ(s.Agent, AgentCursor);
  EXPECT_EQ(s.FirstMessage, "Hello there");
  EXPECT_EQ(s.MessageCount, 3);
  // Counted, so that the session list does not take a conversation for a
  // one-shot prompt.
  EXPECT_EQ(s.UserMessageCount, 2);
  EXPECT_EQ(s.StartedAt.UnixNanos(), mtime);
  EXPECT_EQ(s.EndedAt.UnixNanos(), mtime);
  EXPECT_EQ(s.File.Path, path);
  EXPECT_EQ(s.File.Size, static_cast<int64_t>(text.size()));
  EXPECT_EQ(s.File.Mtime, mtime);
  EXPECT_EQ(s.File.Hash, "5a0955a66c270979036470a6f47851abc6790770bc66cca340c4a89a45889224");  // sha256sum
}

// A ".txt" whose first non-blank line is JSON is parsed as JSON Lines.
TEST(ParseCursorSession, FormatFollowsTheContentNotTheName) {
  TempTree t;
  const std::string path =
      t.File("p/agent-transcripts/c.txt", "\n{\"role\":\"user\",\"message\":{\"content\":\"json in a .txt\"}}\n");
  util::Result<std::optional<ParseResult>> r = ParseCursorSession(path, "app", "host");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->Messages.at(0).Content, "json in a .txt");
}

TEST(ParseCursorSession, NoMessageNoSession) {
  TempTree t;
  // Each of these contents parses without error yet yields no message, so no session is returned.
  for (const char* text : {"", "notes before any role\n", "user:\n   \n"}) {
    util::Result<std::optional<ParseResult>> r =
        ParseCursorSession(t.File("p/agent-transcripts/empty.txt", text), "app", "host");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->has_value()) << util::Quote(text);
  }
}

TEST(ParseCursorSession, RefusesLinksOddFilesAndLargeFiles) {
  TempTree t;
  // The link's target lies outside the transcripts folder; the link fails at open with ELOOP.
  const std::string real = t.File("outside/secret.txt", "user:\nsecret\n");
  const std::string link = t.Symlink(real, "p/agent-transcripts/link.txt");
  const std::string fifo = t.Fifo("p/agent-transcripts/fifo.txt");
  const std::string dir = t.Dir("p/agent-transcripts/dir.txt");
  const std::string missing = t.Path("p/agent-transcripts/gone.txt");
  const std::string prefix = "user:\n";
  // Six bytes of "user:\n" plus the padding total exactly 10 MiB, which is still parsed.
  const std::string atLimit =
      t.File("p/agent-transcripts/limit.txt", prefix + std::string(kMaxCursorTranscriptBytes - prefix.size(), 'a'));
  // Eleven MiB of content, read only up to the maximum plus one byte.
  const std::string over = t.File("p/agent-transcripts/big.txt", prefix + std::string(11 << 20, 'a'));
  struct Case {
    std::string path, error;  // "" = parsed
  } cases[] = {
      {link, "open " + link + ": Too many levels of symbolic links"},
      {fifo, "skip " + fifo + ": not a regular file"},
      {dir, "skip " + dir + ": not a regular file"},
      {missing, "open " + missing + ": No such file or directory"},
      {atLimit, ""},
      {over, "skip " + over + ": file too large (read 10485761 bytes, max 10485760)"},
  };
  for (const Case& c : cases) {
    util::Result<std::optional<ParseResult>> r = ParseCursorSession(c.path, "app", "host");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->Session.File.Size, kMaxCursorTranscriptBytes);
      // The content length is 10485760 - 6, since the role line is not part of the message.
      EXPECT_EQ((*r)->Messages.at(0).ContentLength, kMaxCursorTranscriptBytes - 6);
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Session ids drop only the last extension; twin detection is checked through the agent table's
// pass-over function.
TEST(CursorNames, SessionIDAndJSONLTwin) {
  EXPECT_EQ(CursorSessionID("/r/p/agent-transcripts/abc.jsonl"), "cursor:abc");
  EXPECT_EQ(CursorSessionID("/r/p/agent-transcripts/a.b.txt"), "cursor:a.b");
  EXPECT_EQ(CursorSessionID("/r/p/agent-transcripts/noext"), "cursor:noext");

  TempTree t;
  t.File("a/twin.txt");
  t.File("a/twin.jsonl");
  t.File("a/alone.txt");
  t.File("a/linked-target.jsonl");
  t.File("a/linked.txt");
  // linked.txt's twin is a link, which IsRegularFile does not follow, so it is no twin.
  t.Symlink(t.Path("a/linked-target.jsonl"), "a/linked.jsonl");
  t.File("a/dirtwin.txt");
  // A directory named like the twin is not a regular file, so dirtwin.txt is not passed over.
  t.Dir("a/dirtwin.jsonl");
  struct Case {
    const char* rel;
    bool want;
  } cases[] = {
      {"a/twin.txt", true},       {"a/twin.jsonl", false},  {"a/alone.txt", false},
      {"a/linked.txt", false},    // a link is no twin
      {"a/dirtwin.txt", false},
  };
  // The sync passes such a ".txt" over through the agent table.
  const PassOverFn passOver = AgentByType(AgentCursor)->PassOverFunc;
  // The test stops here if the Cursor entry has no pass-over function.
  ASSERT_TRUE(passOver);
  for (const Case& c : cases) EXPECT_EQ(passOver(t.Path(c.rel)), c.want) << c.rel;
}

// The sync reaches the parser through the agent table, which refuses a
// transcript whose real location lies outside the configured directory.
TEST(CursorRow, RefusesTranscriptsReachedThroughLinksOutOfTheDirectory) {
  TempTree t;
  const std::string root = t.Dir("cursor");
  t.File("elsewhere/agent-transcripts/c.txt", "user:\nhi\n");
  // cursor/proj links out to elsewhere, so viaLink's real location lies outside the root.
  t.Symlink(t.Path("elsewhere"), "cursor/proj");
  const std::string inside = t.File("cursor/home-u-app/agent-transcripts/d.txt", "user:\nhi\n");
  const std::string viaLink = t.Path("cursor/proj/agent-transcripts/c.txt");
  // Only root can hold the two transcripts; the error below names root as the directory escaped.
  const std::vector<std::string> dirs = {"", t.Path("other"), root};

  const AgentDef* row = AgentByType(AgentCursor);
  ASSERT_NE(row, nullptr);
  util::Result<std::vector<ParseResult>> r = row->ParseFunc(viaLink, "proj", "host", {.ConfiguredDirs = &dirs});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "containment check: " + viaLink + " escapes " + root);

  r = row->ParseFunc(inside, "app", "host", {.ConfiguredDirs = &dirs});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // One transcript gives one session.
  EXPECT_EQ(r->size(), 1u);
  // Without configured directories there is nothing to check against.
  r = row->ParseFunc(viaLink, "proj", "host", {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->size(), 1u);
}

}  // namespace
}  // namespace quorlant::parser
