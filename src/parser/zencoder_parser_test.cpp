// Zencoder sessions: the header's continuation, the working directory of
// the system prompt, skills and tagged texts kept as system messages, tool
// results that link a child session, and files that hold no session.
#include "parser/zencoder_parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "parser/discovery.h"
#include "parser/parsed_test_util.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using nlohmann::json;
using testing::TempTree;

// Builds one line per message: the shared test description, then " sys" for system messages and "
// child=<id>" for each tool call that links a child session. One string comparison then checks
// roles, flags and links together.
std::vector<std::string> Describe(const std::vector<ParsedMessage>& ms) {
  std::vector<std::string> out;
  for (const ParsedMessage& m : ms) {
    std::string line = testing::DescribeMessage(m) + (m.IsSystem ? " sys" : "");
    for (const ParsedToolCall& c : m.ToolCalls) {
      if (!c.SubagentSessionID.empty()) line += " child=" + c.SubagentSessionID;
    }
    out.push_back(line);
  }
  return out;
}

// Writes each JSON value on its own line, with a final newline, which is the JSON-lines form the
// parser reads.
std::string Lines(std::initializer_list<json> lines) {
  std::string out;
  for (const json& l : lines) out += l.dump() + "\n";
  return out;
}

// The second s must be a single digit, 0 to 9; a larger value appends a third digit and the text
// is no longer a valid time.
std::string At(int s) { return "2025-11-02T09:00:0" + std::to_string(s) + "Z"; }

// Its summarizedContinuation reason makes z-1 the parent. Its createdAt and updatedAt also widen
// the session's span, so updatedAt becomes EndedAt in WholeSession.
const json kHeader = {{"id", "z-2"},
                      {"parentId", "z-1"},
                      {"creationReason", "summarizedContinuation"},
                      {"createdAt", "2025-11-02T08:59:00Z"},
                      {"updatedAt", "2025-11-02T09:30:00Z"}};

// Covers every role: two system prompts naming different directories, and a user message mixing
// typed, tagged, skill and image parts. It adds an assistant message with reasoning and two tool
// calls, and tool results where one array holds a child session id and a tagged note. It ends with
// a finish line and an unknown role dated before everything else.
std::string Session() {
  return Lines({
      kHeader,
      {{"role", "system"},
       {"createdAt", At(1)},
       {"content", "You are Zencoder.\nWorking directory:   /home/me/src/zen-app  \nOS: linux"}},
      {{"role", "system"},
       {"createdAt", At(1)},
       {"content", "Working directory: /tmp/other-place"}},
      {{"role", "user"},
       {"createdAt", At(2)},
       {"content",
        json::array(
            {{{"type", "text"}, {"text", "Split the\nparser"}, {"tag", "user-input"}},
             {{"type", "text"}, {"text", "<repo-info>main</repo-info>"}, {"tag", "context"}},
             {{"type", "skill"}, {"name", "tdd"}, {"content", "Write the test first."}},
             {{"type", "skill"}, {"name", ""}, {"content", "dropped"}},
             {{"type", "image"}, {"url", "x"}}})}},
      {{"role", "assistant"},
       {"createdAt", At(3)},
       {"content", json::array({{{"type", "reasoning"}, {"text", "Plan it"}},
                                {{"type", "text"}, {"text", "Delegating."}},
                                {{"type", "tool-call"},
                                 {"toolName", "subagent__ZencoderSubagent"},
                                 {"toolCallId", "call-1"},
                                 {"input", {{"task", "split"}}}},
                                {{"type", "tool-call"},
                                 {"toolName", "read_file"},
                                 {"toolCallId", "call-2"},
                                 {"input", {{"path", "/w/p.go"}}}}})}},
      {{"role", "tool"},
       {"createdAt", At(4)},
       {"content",
        json::array(
            {{{"type", "tool-result"},
              {"toolCallId", "call-1"},
              {"content",
               json::array({{{"type", "text"}, {"text", "done <session-id>z-9</session-id>"}},
                            {{"type", "text"}, {"text", "note"}, {"tag", "system-note"}},
                            {{"type", "text"}, {"text", "tail"}}})}},
             {{"type", "tool-result"},
              {"toolCallId", "call-2"},
              {"content", "plain <session-id>z-8</session-id>"}},
             {{"type", "tool-result"}, {"toolCallId", ""}, {"content", json::array()}}})}},
      {{"role", "finish"}, {"createdAt", At(5)}},
      {{"role", "observer"}, {"createdAt", "2025-11-02T08:00:00Z"}},
  });
}

TEST(ZencoderParser, WholeSession) {
  TempTree t;
  // The trailing unparsable line is counted in LinesNotJSON instead of failing the parse.
  const std::string path = t.File("z-2.jsonl", Session() + "{broken\n");
  util::Result<std::optional<ParseResult>> r = ParseZencoderSession(path, "box");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const ParsedSession& s = (*r)->Session;
  EXPECT_EQ(s.ID, "zencoder:z-2");
  EXPECT_EQ(s.ParentSessionID, "zencoder:z-1");
  EXPECT_EQ(s.RelationshipType, RelContinuation);
  // The first directory named stays the session's; the last one that names
  // a project names it.
  EXPECT_EQ(s.Cwd, "/home/me/src/zen-app");
  EXPECT_EQ(s.Project, "other_place");
  EXPECT_EQ(s.Machine, "box");
  EXPECT_EQ(s.Agent, AgentZencoder);
  // The newline inside the typed text becomes a space in FirstMessage.
  EXPECT_EQ(s.FirstMessage, "Split the parser");
  // Any line's time widens the span, an unknown role's too.
  EXPECT_EQ(s.StartedAt.FormatRFC3339Nano(), "2025-11-02T08:00:00Z");
  EXPECT_EQ(s.EndedAt.FormatRFC3339Nano(), "2025-11-02T09:30:00Z");
  // There are 8 messages: two system prompts, the typed text, the tagged-and-skill system message,
  // the assistant, the tool results, the note pulled out of a result and the finish line. Only the
  // typed text counts as a user message, and the observer line makes none.
  EXPECT_EQ(s.MessageCount, 8);
  EXPECT_EQ(s.UserMessageCount, 1);
  EXPECT_EQ((*r)->Warnings.LinesNotJSON, 1);

  // Reasoning is wrapped in Thinking markers and each tool call becomes a category line: the
  // subagent call is Task, and read_file is Read with its path.
  const std::string assistant =
      "[Thinking]\nPlan it\n[/Thinking]\nDelegating.\n[Task]\n[Read: /w/p.go]";
  // The first system prompt is kept verbatim, blanks around the directory included, while Cwd
  // holds the trimmed path.
  const std::string sys1 =
      "You are Zencoder.\nWorking directory:   /home/me/src/zen-app  \nOS: linux";
  // Message 3 joins the context text and the tdd skill with "\n", so 27 + 1 + 12 + 1 + 21 + 1 + 8
  // = 71 bytes; the unnamed skill and the image leave nothing. Message 5 carries the results:
  // call-1's array gives up its tagged note, which becomes message 6, and keeps 33 + 4 = 37 text
  // bytes. Call-2's string result counts 0 and links nothing, and the result without a call id is
  // dropped. The finish line names no reason, so it reads unknown.
  EXPECT_EQ(
      Describe((*r)->Messages),
      (std::vector<std::string>{
          "0 user " + json(sys1).dump() + " len=" + std::to_string(sys1.size()) +
              " t=2025-11-02T09:00:01Z think=0 tool=0 model= usage= ctx=0 out=0 sys",
          "1 user \"Working directory: /tmp/other-place\" len=35 t=2025-11-02T09:00:01Z "
          "think=0 tool=0 model= usage= ctx=0 out=0 sys",
          "2 user \"Split the\\nparser\" len=16 t=2025-11-02T09:00:02Z think=0 tool=0 model= "
          "usage= ctx=0 out=0",
          "3 user \"<repo-info>main</repo-info>\\n[Skill: tdd]\\nWrite the test "
          "first.\\n[/Skill]\" len=71 t=2025-11-02T09:00:02Z think=0 tool=0 model= usage= "
          "ctx=0 out=0 sys",
          "4 assistant " + json(assistant).dump() + " len=" + std::to_string(assistant.size()) +
              " t=2025-11-02T09:00:03Z think=1 tool=1 model= usage= ctx=0 out=0"
              " call{call-1,subagent__ZencoderSubagent,Task,{\"task\":\"split\"}}"
              " call{call-2,read_file,Read,{\"path\":\"/w/p.go\"}} child=zencoder:z-9",
          "5 user \"\" len=37 t=2025-11-02T09:00:04Z think=0 tool=0 model= usage= ctx=0 out=0"
          " result{call-1,37,[{\"text\":\"done <session-id>z-9</session-id>\",\"type\":\"text\"},"
          "{\"text\":\"tail\",\"type\":\"text\"}]}"
          " result{call-2,0,\"plain <session-id>z-8</session-id>\"}",
          "6 user \"note\" len=4 t=2025-11-02T09:00:04Z think=0 tool=0 model= usage= ctx=0 "
          "out=0 sys",
          "7 user \"[Turn finished: unknown]\" len=24 t=2025-11-02T09:00:05Z think=0 tool=0 "
          "model= usage= ctx=0 out=0 sys",
      }));
}

// Each case writes a different first line, then a line that looks like a header, then a plain user
// message. It checks id, parent, relationship and start time.
TEST(ZencoderParser, HeaderDecidesIdAndContinuation) {
  TempTree t;
  const json user = {{"role", "user"},
                     {"createdAt", At(2)},
                     {"content", json::array({{{"type", "text"}, {"text", "hi"}}})}};
  struct Case {
    const char* name;
    std::string header;  // the file's first line
    std::string id, parent;
    const char* started;
  } cases[] = {
      {"direct continuation", R"({"id":"a","parentId":"p","creationReason":"directContinuation"})",
       "zencoder:a", "zencoder:p", "2025-11-02T09:00:02Z"},
      {"summarization request",
       R"({"id":"a","parentId":"p","creationReason":"summarizationRequest"})", "zencoder:a",
       "zencoder:p", "2025-11-02T09:00:02Z"},
      {"another reason", R"({"id":"a","parentId":"p","creationReason":"newChat"})", "zencoder:a",
       "", "2025-11-02T09:00:02Z"},
      {"no parent", R"({"id":"a","creationReason":"directContinuation"})", "zencoder:a", "",
       "2025-11-02T09:00:02Z"},
      {"no id", R"({"createdAt":"2025-11-02T08:00:00Z"})", "zencoder:file-name", "",
       "2025-11-02T08:00:00Z"},
      // A first line that is not JSON is no header; the next line is not one either.
      {"blank first line", "   ", "zencoder:file-name", "", "2025-11-02T09:00:02Z"},
      {"broken first line", "{\"id\":", "zencoder:file-name", "", "2025-11-02T09:00:02Z"},
  };
  // The same file name is written every round, so a header without an id falls back to
  // zencoder:file-name.
  for (const Case& c : cases) {
    const std::string path = t.File("file-name.jsonl", c.header + "\n" +
                                                           R"({"id":"not-a-header"})"
                                                           "\n" +
                                                           user.dump() + "\n");
    util::Result<std::optional<ParseResult>> r = ParseZencoderSession(path, "m");
    ASSERT_TRUE(r.ok() && r->has_value()) << c.name;
    const ParsedSession& s = (*r)->Session;
    EXPECT_EQ(s.ID, c.id) << c.name;
    EXPECT_EQ(s.ParentSessionID, c.parent) << c.name;
    // directContinuation and summarizationRequest (and summarizedContinuation in WholeSession)
    // give a parent; newChat gives none even with parentId set.
    EXPECT_EQ(s.RelationshipType, c.parent.empty() ? RelNone : RelContinuation) << c.name;
    // A header's createdAt joins the span, as the no-id case's 08:00 shows; otherwise the user
    // message at 09:00:02 starts it.
    EXPECT_EQ(s.StartedAt.FormatRFC3339Nano(), c.started) << c.name;
    // No system prompt names a directory here, so the project is unknown and Cwd stays empty.
    EXPECT_EQ(s.Project, "unknown");
    EXPECT_EQ(s.Cwd, "");
  }
}

// Each case parses without error but yields no session, because no message has content beyond the
// harness's own.
TEST(ZencoderParser, FilesWithoutSession) {
  TempTree t;
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"only a header", kHeader.dump() + "\n"},
      {"only system and finish lines",
       Lines({kHeader,
              {{"role", "system"}, {"content", "Working directory: /w/a"}},
              {{"role", "finish"}}})},
      {"only tool results",
       Lines(
           {kHeader,
            {{"role", "tool"},
             {"content",
              json::array({{{"type", "tool-result"}, {"toolCallId", "c"}, {"content", "x"}}})}}})},
      {"only tagged user text",
       Lines({kHeader,
              {{"role", "user"},
               {"content", json::array({{{"type", "text"}, {"text", "x"}, {"tag", "env"}}})}}})},
      {"an empty file", ""},
  };
  for (const Case& c : cases) {
    util::Result<std::optional<ParseResult>> r =
        ParseZencoderSession(t.File("s.jsonl", c.content), "m");
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_FALSE(r->has_value()) << c.name;
  }
  // An assistant call without a tool name still makes a message.
  const std::string nameless =
      Lines({kHeader,
             {{"role", "assistant"},
              {"content", json::array({{{"type", "tool-call"}, {"toolName", ""}}})}}});
  util::Result<std::optional<ParseResult>> r =
      ParseZencoderSession(t.File("n.jsonl", nameless), "m");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());  // it has no content, so the file still holds no session
  // A missing file is no error, only no session.
  util::Result<std::optional<ParseResult>> gone = ParseZencoderSession(t.Path("gone.jsonl"), "m");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  // A directory named like a session file fails the parse.
  util::Result<std::optional<ParseResult>> dir = ParseZencoderSession(t.Dir("d.jsonl"), "m");
  EXPECT_FALSE(dir.ok());
}

// A typed user message makes the session exist. The nameless call then shows as an assistant
// message flagged HasToolUse, with no recorded call and no text.
TEST(ZencoderParser, NamelessToolCallStillCountsAsToolUse) {
  TempTree t;
  const std::string content =
      Lines({kHeader,
             {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "go"}}})}},
             {{"role", "assistant"},
              {"content", json::array({{{"type", "tool-call"}, {"toolName", ""}}})}}});
  util::Result<std::optional<ParseResult>> r =
      ParseZencoderSession(t.File("s.jsonl", content), "m");
  ASSERT_TRUE(r.ok() && r->has_value());
  ASSERT_EQ((*r)->Messages.size(), 2u);
  const ParsedMessage& m = (*r)->Messages[1];
  EXPECT_EQ(m.Role, RoleAssistant);
  EXPECT_TRUE(m.HasToolUse);
  EXPECT_TRUE(m.ToolCalls.empty());
  EXPECT_EQ(m.Content, "");
}

// Kept elements are rewritten joined by "," without blanks. The length sums the bytes of their
// text fields: "ab" counts 2 and an element without text counts 0.
TEST(ZencoderParser, ResultArrayFilters) {
  struct Case {
    std::string raw;
    std::set<size_t> drop;
    std::string want;
    int64_t length;
  } cases[] = {
      {R"([{"text":"ab"}, {"text":"c"} ,{"x":1}])", {1}, R"([{"text":"ab"},{"x":1}])", 2},
      {R"([1,2,3])", {0, 2}, "[2]", 0},
      {R"([1])", {0}, "[]", 0},
      {R"("str")", {0}, R"("str")", 0},
  };
  for (const Case& c : cases) {
    const std::string got = filterJSONArrayIndices(util::JsonValue::Of(c.raw), c.drop);
    EXPECT_EQ(got, c.want) << c.raw;
    // The length is taken of the filtered text, so a dropped element's text is not counted. A
    // plain string passes through unchanged and counts 0.
    EXPECT_EQ(zencoderToolResultContentLength(util::JsonValue::Of(got)), c.length) << c.raw;
  }
}

// Only .jsonl files lying directly in the root are found, sorted by name, even one named just
// ".jsonl". The nested file, the .json file and the directory named e.jsonl are not found.
TEST(ZencoderDiscovery, FilesDirectlyInTheRoot) {
  TempTree t;
  t.File("root/b.jsonl", "{}\n");
  t.File("root/a.jsonl", "{}\n");
  t.File("root/.jsonl", "{}\n");
  t.File("root/c.json", "{}\n");
  t.File("root/sub/d.jsonl", "{}\n");
  t.Dir("root/e.jsonl");
  const std::string root = t.Path("root");
  std::vector<std::string> got;
  for (const DiscoveredFile& f : DiscoverZencoderSessions(root).Files) {
    got.push_back(f.Path.substr(root.size() + 1));
    // Discovery names no project for these files.
    EXPECT_EQ(f.Project, "");
    EXPECT_EQ(f.Agent, AgentZencoder);
  }
  EXPECT_EQ(got, (std::vector<std::string>{".jsonl", "a.jsonl", "b.jsonl"}));
  // The lookup maps an id to <root>/<id>.jsonl. It returns empty when that file is absent, when
  // the id reaches into a subfolder, or when no root is given.
  EXPECT_EQ(FindZencoderSourceFile(root, "a"), root + "/a.jsonl");
  EXPECT_EQ(FindZencoderSourceFile(root, "z"), "");
  EXPECT_EQ(FindZencoderSourceFile(root, "sub/d"), "");
  EXPECT_EQ(FindZencoderSourceFile("", "a"), "");
}

}  // namespace
}  // namespace quorlant::parser
