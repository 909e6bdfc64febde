// OpenClaw sessions: which names are session files, which of a session's
// live, archived and backup files stands for it, and the parse of one file.
#include "parser/openclaw_parser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "parser/discovery.h"
#include "parser/parsed_test_util.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using nlohmann::json;
using testing::TempTree;

// Sets both the access and modification times to `sec` whole seconds, so the modification-time
// tie-break that discovery uses for s5 has fixed inputs.
void SetMtime(const std::string& path, int64_t sec) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = sec;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  // AT_SYMLINK_NOFOLLOW changes the named entry itself. A failing call aborts the calling test,
  // because ASSERT inside a void helper only returns from it and records the failure.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(OpenClawNames, SessionFilesAndIds) {
  struct Case {
    const char* name;
    bool session;
    const char* id;
    const char* archived;  // the archive time, "" for none
  } cases[] = {
      {"abc.jsonl", true, "abc", ""},
      {"abc.jsonl.deleted.2025-01-02T10-11-12.345Z", true, "abc", "2025-01-02T10:11:12.345Z"},
      {"abc.jsonl.reset.2025-01-02T10-11-12Z", true, "abc", "2025-01-02T10:11:12Z"},
      {"abc.jsonl.reset.2025-01-02T10:11:12Z", true, "abc", "2025-01-02T10:11:12Z"},
      {"abc.jsonl.deleted.", true, "abc", ""},
      {"abc.jsonl.reset.yesterday", true, "abc", ""},
      {"abc.jsonl.deleted.2025-01-02T10-11-12", true, "abc", ""},  // no zone
      {"abc.jsonl.full.bak", true, "abc", ""},
      {"abc.jsonl.full.bak2", false, "abc", ""},
      {"abc.jsonl.lock", false, "abc", ""},
      {"abc.jsonl.tmp", false, "abc", ""},
      {".jsonl.deleted.2025-01-02T10-11-12Z", false, ".jsonl.deleted.2025-01-02T10-11-12Z", ""},
      {".jsonl", true, "", ""},
      {"a.jsonl.jsonl", true, "a", ""},
      {"notes.txt", false, "notes.txt", ""},
  };
  // Dashes in the time part of an archive stamp read back as colons:
  // "deleted.2025-01-02T10-11-12.345Z" gives 2025-01-02T10:11:12.345Z. A stamp without its zone,
  // or a word such as "yesterday", still names a session file, just with no archive time.
  for (const Case& c : cases) {
    EXPECT_EQ(IsOpenClawSessionFile(c.name), c.session) << c.name;
    EXPECT_EQ(OpenClawSessionID(c.name), c.id) << c.name;
    const util::Time t = openClawArchiveTime(c.name);
    // A zero time is compared as "", so names without a stamp need no separate check.
    EXPECT_EQ(t.IsZero() ? "" : t.FormatRFC3339Nano(), c.archived) << c.name;
  }
}

// One tree covers each selection rule. The same expectations are checked three ways:
// DiscoverOpenClawSessions lists the files, FindOpenClawSourceFile looks them up by "agent:id",
// and MatchOpenClawPath decides for a changed path.
TEST(OpenClawDiscovery, OneStandingFilePerSession) {
  TempTree t;
  // Live file beside its archives: the live file.
  t.File("root/main/sessions/s1.jsonl");
  // The reset archive of s1 exists but is not listed, because the live s1.jsonl stands for the
  // session.
  t.File("root/main/sessions/s1.jsonl.reset.2025-01-09T00-00-00Z");
  // Archives only: the later stamp; equal stamps keep the name sorting first.
  t.File("root/main/sessions/s2.jsonl.deleted.2025-01-01T00-00-00Z");
  // 2025-01-05 is later than 2025-01-01, so s2's reset archive is expected.
  t.File("root/main/sessions/s2.jsonl.reset.2025-01-05T00-00-00Z");
  t.File("root/main/sessions/s3.jsonl.deleted.2025-01-05T00-00-00Z");
  // Both s3 stamps are 2025-01-05, and "s3.jsonl.deleted..." sorts before "s3.jsonl.reset...", so
  // the deleted copy is expected.
  t.File("root/main/sessions/s3.jsonl.reset.2025-01-05T00-00-00Z");
  // A backup loses to an archive with a readable stamp ...
  t.File("root/main/sessions/s4.jsonl.full.bak");
  // Even an archive stamped in 2024 beats the backup, whose name carries no stamp at all.
  t.File("root/main/sessions/s4.jsonl.deleted.2024-01-01T00-00-00Z");
  // ... and against an unreadable stamp the later modification time wins.
  SetMtime(t.File("root/main/sessions/s5.jsonl.full.bak"), 1700000200);
  // The backup at 1700000200 is 100 seconds newer than the archive whose "someday" stamp does not
  // read, so the backup is expected.
  SetMtime(t.File("root/main/sessions/s5.jsonl.reset.someday"), 1700000100);
  // Lock files and other names are no sessions.
  t.File("root/main/sessions/s6.jsonl.lock");
  t.File("root/main/sessions/sessions.json", "{}");
  // A folder named like a session file is not listed, and neither is sessions.json.
  t.Dir("root/main/sessions/s7.jsonl");
  // Agent folders: links to folders count, names other than ids do not.
  t.File("outside/sessions/l1.jsonl");
  // The linked agent folder is listed under its link name, "linked/sessions/l1.jsonl", not under
  // "outside".
  t.Symlink(t.Path("outside"), "root/linked");
  // "bad.name" and "has space" are agent folders the expected list leaves out; main/x.jsonl sits
  // outside a sessions folder, and root/empty has none.
  t.File("root/bad.name/sessions/x.jsonl");
  t.File("root/has space/sessions/y.jsonl");
  t.File("root/main/x.jsonl");
  t.Dir("root/empty");
  const std::string root = t.Path("root");

  std::vector<std::string> got;
  for (const DiscoveredFile& f : DiscoverOpenClawSessions(root).Files) {
    // Cutting the root and its slash leaves paths such as "main/sessions/s1.jsonl", comparable
    // with `want`.
    got.push_back(f.Path.substr(root.size() + 1));
    // Discovery gives no project, so ParseOpenClawSession falls back to the working directory or
    // "openclaw".
    EXPECT_EQ(f.Project, "");
    EXPECT_EQ(f.Agent, AgentOpenClaw);
  }
  // The vectors are compared in order, so this also fixes the listing order: "linked" before
  // "main", then s1 to s5.
  const std::vector<std::string> want = {
      "linked/sessions/l1.jsonl",
      "main/sessions/s1.jsonl",
      "main/sessions/s2.jsonl.reset.2025-01-05T00-00-00Z",
      "main/sessions/s3.jsonl.deleted.2025-01-05T00-00-00Z",
      "main/sessions/s4.jsonl.deleted.2024-01-01T00-00-00Z",
      "main/sessions/s5.jsonl.full.bak",
  };
  EXPECT_EQ(got, want);

  // Lookup answers what discovery lists.
  for (const std::string& rel : want) {
    // For "main/sessions/s2.jsonl.reset.2025-01-05T00-00-00Z" the agent is "main" and
    // OpenClawSessionID of the base name gives "s2", so the key is "main:s2".
    const std::string agent = rel.substr(0, rel.find('/'));
    const std::string name = rel.substr(rel.rfind('/') + 1);
    EXPECT_EQ(FindOpenClawSourceFile(root, agent + ":" + OpenClawSessionID(name)),
              root + "/" + rel);
  }
  // These keys are rejected: a session with only a lock file, an unknown id, no colon, an empty id
  // or agent, an agent name that is not allowed, and an extra segment.
  for (const char* id :
       {"main:s6", "main:none", "main", "main:", ":s1", "bad.name:x", "main:s1:x"}) {
    EXPECT_EQ(FindOpenClawSourceFile(root, id), "") << id;
  }
  EXPECT_EQ(FindOpenClawSourceFile("", "main:s1"), "");
  // A missing root gives an empty listing, not an error.
  EXPECT_TRUE(DiscoverOpenClawSessions(t.Path("missing")).Files.empty());

  // A changed path is taken exactly when discovery would list it.
  PathRuleCache cache;
  struct Case {
    std::string rel;
    bool taken;
  } cases[] = {
      {"main/sessions/s1.jsonl", true},
      {"main/sessions/s1.jsonl.reset.2025-01-09T00-00-00Z", false},  // the live file exists
      {"main/sessions/s2.jsonl.reset.2025-01-05T00-00-00Z", true},
      {"main/sessions/s2.jsonl.deleted.2025-01-01T00-00-00Z", false},
      {"main/sessions/s4.jsonl.full.bak", false},
      {"main/sessions/s6.jsonl.lock", false},
      {"bad.name/sessions/x.jsonl", false},
      {"main/x.jsonl", false},
      {"main/sessions/new.jsonl", true},  // a live file before it is even written
  };
  // One cache serves every case, so a cached answer must not leak from one path into the next.
  for (const Case& c : cases) {
    EXPECT_EQ(MatchOpenClawPath(root, c.rel, cache).has_value(), c.taken) << c.rel;
  }
}

// One compact JSON object per line, ending in a newline, as the JSON-lines reader expects.
std::string Line(const json& j) { return j.dump() + "\n"; }

TEST(OpenClawParser, MessagesByRole) {
  TempTree t;
  // The lines, in order: a session line with an empty id (its 09:59 time is still used), one with
  // id s-42 and a cwd, one ignored because both are already set, a model_change at 11:00, then
  // user, assistant, a t1 result, a result without id, a blank user text, a system message, a
  // message line without a message object, a user text with a late bracket, and a line that is not
  // JSON.
  const std::string content =
      Line({{"type", "session"}, {"id", ""}, {"timestamp", "2025-03-01T09:59:00Z"}}) +
      Line({{"type", "session"}, {"id", "s-42"}, {"cwd", "/home/me/src/claw-app"}}) +
      Line({{"type", "session"}, {"id", "later"}, {"cwd", "/elsewhere"}}) +
      Line({{"type", "model_change"}, {"timestamp", "2025-03-01T11:00:00Z"}}) +
      Line({{"type", "message"},
            {"timestamp", "2025-03-01T10:00:00Z"},
            {"message",
             {{"role", "user"},
              {"content",
               json::array({{{"type", "text"},
                             {"text", "[Sat 2025-03-01 10:00 UTC] Fix\nthe tests "}}})}}}}) +
      Line({{"type", "message"},
            {"message",
             {{"role", "assistant"},
              {"timestamp", "2025-03-01T10:00:05Z"},
              {"content", json::array({{{"type", "thinking"}, {"thinking", "hm"}},
                                       {{"type", "tool_use"},
                                        {"id", "t1"},
                                        {"name", "Bash"},
                                        {"input", {{"command", "make"}}}}})}}}}) +
      Line({{"type", "message"},
            {"message",
             {{"role", "toolResult"},
              {"toolCallId", "t1"},
              {"timestamp", "2025-03-01T10:00:06Z"},
              {"content", json::array({{{"type", "text"}, {"text", "ok"}},
                                       {{"type", "image"}},
                                       {{"type", "text"}, {"text", "done"}}})}}}}) +
      Line({{"type", "message"}, {"message", {{"role", "toolResult"}, {"content", "no id"}}}}) +
      Line({{"type", "message"}, {"message", {{"role", "user"}, {"content", "  "}}}}) +
      Line({{"type", "message"}, {"message", {{"role", "system"}, {"content", "x"}}}}) +
      Line({{"type", "message"}, {"timestamp", "2025-03-01T10:00:09Z"}}) +
      Line({{"type", "message"},
            {"message",
             {{"role", "user"},
              {"content", "[this bracket closes far too late to be a date] keep"}}}}) +
      "not json\n";
  // The file sits in agents/ops/sessions, so the agent part of the id is "ops".
  const std::string path = t.File("agents/ops/sessions/file-id.jsonl", content);
  util::Result<std::optional<ParseResult>> r = ParseOpenClawSession(path, "", "host");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const ParsedSession& s = (*r)->Session;
  EXPECT_EQ(s.ID, "openclaw:ops:s-42");
  // No project is given, so it comes from the cwd "/home/me/src/claw-app".
  EXPECT_EQ(s.Project, "claw_app");
  // The cwd only feeds the project; Cwd itself stays empty.
  EXPECT_EQ(s.Cwd, "");
  EXPECT_EQ(s.Machine, "host");
  EXPECT_EQ(s.Agent, AgentOpenClaw);
  // The preview drops the bracketed date, turns the line break into a space and loses the trailing
  // space.
  EXPECT_EQ(s.FirstMessage, "Fix the tests");
  // 09:59 comes from the first session line, earlier than any message; 11:00 comes from the
  // model_change line, later than every message.
  EXPECT_EQ(s.StartedAt.FormatRFC3339Nano(), "2025-03-01T09:59:00Z");
  EXPECT_EQ(s.EndedAt.FormatRFC3339Nano(), "2025-03-01T11:00:00Z");
  // Four messages: the first user text, the assistant, the t1 result and the last user text; the
  // other lines add none.
  EXPECT_EQ(s.MessageCount, 4);
  // The t1 result also has RoleUser but does not count, because only the user-role text branch
  // increments the count.
  EXPECT_EQ(s.UserMessageCount, 2);
  EXPECT_EQ((*r)->Warnings.LinesNotJSON, 1);

  const std::vector<ParsedMessage>& m = (*r)->Messages;
  ASSERT_EQ(m.size(), 4u);
  // The user's text is stored whole; only the preview loses the date.
  EXPECT_EQ(m[0].Content, "[Sat 2025-03-01 10:00 UTC] Fix\nthe tests");
  EXPECT_EQ(m[0].Timestamp.FormatRFC3339Nano(), "2025-03-01T10:00:00Z");
  EXPECT_EQ(m[1].Role, RoleAssistant);
  EXPECT_TRUE(m[1].HasThinking);
  EXPECT_TRUE(m[1].HasToolUse);
  ASSERT_EQ(m[1].ToolCalls.size(), 1u);
  EXPECT_EQ(m[1].ToolCalls[0].ToolUseID, "t1");
  EXPECT_EQ(m[1].Timestamp.FormatRFC3339Nano(), "2025-03-01T10:00:05Z");
  // A result keeps its length, not its text.
  EXPECT_EQ(m[2].Role, RoleUser);
  EXPECT_EQ(m[2].Content, "");
  // 7 is "ok" plus a newline plus "done"; the image item adds nothing.
  EXPECT_EQ(m[2].ContentLength, 7);
  ASSERT_EQ(m[2].ToolResults.size(), 1u);
  EXPECT_EQ(m[2].ToolResults[0].ToolUseID, "t1");
  EXPECT_EQ(m[2].ToolResults[0].ContentLength, 7);
  EXPECT_EQ(m[2].ToolResults[0].ContentRaw, "");
  // The "]" sits at index 46, past the 40-byte limit, so even the preview would keep the bracket.
  EXPECT_EQ(m[3].Content, "[this bracket closes far too late to be a date] keep");
  // Ordinals run 0 to 3 without gaps from the skipped lines.
  for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].Ordinal, static_cast<int>(i));
}

// The assistant's own call blocks ("toolCall" with "arguments"), as the agent
// writes them: each becomes a call in its place among the texts, and the
// result entry that follows pairs with it by id.
TEST(OpenClawParser, ToolCallBlocksOfTheAgent) {
  TempTree t;
  // `extra` merges keys such as toolCallId or stopReason into the message object; the timestamp is
  // set at line level.
  auto entry = [](const char* role, json content, const char* at, json extra = json::object()) {
    json message = {{"role", role}, {"content", std::move(content)}};
    message.update(extra);
    return Line({{"type", "message"}, {"timestamp", at}, {"message", message}});
  };
  // "arguments" is written only when given, so call_b has none.
  auto call = [](const char* id, const char* name, json args = nullptr) {
    json block = {{"type", "toolCall"}, {"id", id}, {"name", name}};
    if (!args.is_null()) block["arguments"] = std::move(args);
    return block;
  };
  const std::string content =
      entry("user", "Wie spät ist es?", "2025-06-05T10:00:01Z") +
      entry("assistant",
            json::array({{{"type", "thinking"}, {"thinking", "check"}},
                         call("call_a", "bash", {{"command", "date"}}),
                         {{"type", "text"}, {"text", "Einen Moment."}},
                         call("call_b", "exec")}),
            "2025-06-05T10:00:02Z", {{"stopReason", "toolUse"}}) +
      entry("toolResult", json::array({{{"type", "text"}, {"text", "12:00"}}}),
            "2025-06-05T10:00:03Z", {{"toolCallId", "call_a"}}) +
      entry("assistant", json::array({call("call_c", "read", {{"path", "a.txt"}})}),
            "2025-06-05T10:00:04Z") +
      // A user entry's blocks are never calls.
      entry("user", json::array({call("u", "x")}), "2025-06-05T10:00:05Z");
  const std::string path = t.File("agents/main/sessions/s.jsonl", content);
  util::Result<std::optional<ParseResult>> r = ParseOpenClawSession(path, "", "host");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const std::vector<ParsedMessage>& m = (*r)->Messages;
  // The fifth entry is a user entry holding only a "toolCall" block; it is not rewritten and
  // yields no message.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1].Content,
            "[Thinking]\ncheck\n[/Thinking]\n[Bash]\n$ date\nEinen Moment.\n[Tool: exec]");
  EXPECT_TRUE(m[1].HasThinking);
  EXPECT_TRUE(m[1].HasToolUse);
  ASSERT_EQ(m[1].ToolCalls.size(), 2u);
  EXPECT_EQ(m[1].ToolCalls[0].ToolUseID, "call_a");
  EXPECT_EQ(m[1].ToolCalls[0].ToolName, "bash");
  // The tool name "bash" is normalized to the category "Bash".
  EXPECT_EQ(m[1].ToolCalls[0].Category, "Bash");
  // InputJSON is the raw "arguments" text, copied unchanged.
  EXPECT_EQ(m[1].ToolCalls[0].InputJSON, R"({"command":"date"})");
  EXPECT_EQ(m[1].ToolCalls[1].ToolUseID, "call_b");
  EXPECT_EQ(m[1].ToolCalls[1].InputJSON, "");
  EXPECT_EQ(m[2].ToolResults.at(0).ToolUseID, "call_a");
  // A message of calls alone is kept.
  EXPECT_EQ(m[3].Content, "[Read: a.txt]");
  ASSERT_EQ(m[3].ToolCalls.size(), 1u);
  EXPECT_EQ(m[3].ToolCalls[0].Category, "Read");
  EXPECT_EQ((*r)->Session.MessageCount, 4);
}

TEST(OpenClawParser, IdsProjectsAndEmptyFiles) {
  TempTree t;
  const std::string user =
      Line({{"type", "message"}, {"message", {{"role", "user"}, {"content", "hi"}}}});
  // Without a session line: the id from the file name, the project given or "openclaw".
  const std::string archived = t.File("a/main/sessions/s9.jsonl.reset.2025-01-05T00-00-00Z", user);
  // With no session line the id comes from the archived file's name, and with no cwd or given
  // project the project is "openclaw".
  util::Result<std::optional<ParseResult>> r = ParseOpenClawSession(archived, "", "m");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->Session.ID, "openclaw:main:s9");
  EXPECT_EQ((*r)->Session.Project, "openclaw");
  r = ParseOpenClawSession(archived, "given", "m");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->Session.Project, "given");
  // The file sits directly in the temporary tree, so the agent part depends on the temporary
  // folder's name and only the prefix is checked.
  r = ParseOpenClawSession(t.File("s.jsonl", user), "", "m");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->Session.ID.rfind("openclaw:", 0), 0u);

  const std::string onlySession =
      t.File("a/main/sessions/e.jsonl", Line({{"type", "session"}, {"id", "e"}, {"cwd", "/w/x"}}));
  // A session line alone makes no message: the call succeeds with an empty optional.
  r = ParseOpenClawSession(onlySession, "", "m");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());

  // A file that does not exist fails when opening, with an error starting "stat ".
  r = ParseOpenClawSession(t.Path("a/main/sessions/gone.jsonl"), "", "m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("stat ", 0), 0u) << r.error().message();
}

TEST(OpenClawParser, SmallReaders) {
  EXPECT_EQ(openClawAgentIDFromPath("/r/ops/sessions/a.jsonl"), "ops");
  // Climbing two folders from these paths ends at "." or "/", both of which map to "unknown".
  EXPECT_EQ(openClawAgentIDFromPath("a.jsonl"), "unknown");
  EXPECT_EQ(openClawAgentIDFromPath("/a.jsonl"), "unknown");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[Mon 2025-01-06 10:00 UTC]  hello ", "hello"},
      {"[" + std::string(39, 'x') + "] at 40", "at 40"},
      {"[" + std::string(40, 'x') + "] at 41", "[" + std::string(40, 'x') + "] at 41"},
      {"[no space]after", "[no space]after"},
      {"[", "["},
      {"plain", "plain"},
  };
  // "[" plus 39 x's puts "]" at index 40 and strips; 40 x's put it at 41 and keep the text. "[no
  // space]after" has no "] ", and "[" alone is too short to strip.
  for (const Case& c : cases) EXPECT_EQ(stripOpenClawDatePrefix(c.in), c.want) << c.in;
  struct Result {
    std::string raw, want;
  } results[] = {
      {R"("text")", "text"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":""},{"type":"x","text":"b"},{"type":"text","text":"c"}])",
       "a\nc"},
      {R"({"text":"a"})", ""},
      {"", ""},
  };
  // In the array case, the empty text and the item typed "x" are skipped, leaving "a\nc"; an
  // object and an empty raw value both give "".
  for (const Result& c : results) {
    EXPECT_EQ(extractToolResultText(util::JsonValue::Of(c.raw)), c.want) << c.raw;
  }
}

}  // namespace
}  // namespace quorlant::parser
