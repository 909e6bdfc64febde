/*
 * Tests for the Claude transcript parser: full parses, the incremental read from a byte offset,
 * and the project hints. Each test builds JSON Lines text with the Transcript helper or the raw
 * Line builder, writes it into a TempTree, and checks the parsed sessions, messages, warnings or
 * error texts. MustParse always passes project "proj" and machine "host". Contents, SessionIDs and
 * Describe turn results into strings so that a whole list can be checked in one comparison.
 * Stored, Sync and FullSync copy the sync engine's choice between an incremental read and a full
 * parse, which the property test at the end relies on.
 */
#include "parser/claude_parser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "parser/claude_entries.h"
#include "parser/claude_test_util.h"
#include "parser/jsonl.h"
#include "parser/test_tree.h"
#include "util/log.h"

namespace quorlant::parser {
namespace {

using nlohmann::json;
using testing::TempTree;
using testing::Transcript;

// Uses EXPECT rather than ASSERT because it returns a value. On failure it returns an empty
// vector, so the caller's size assertion fails instead of reading an error result.
std::vector<ParseResult> MustParse(const std::string& path) {
  auto r = ParseClaudeSession(path, "proj", "host");
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return {};
  return std::move(*r);
}

// Each message becomes "role:content", so an empty content shows as "user:" and one EXPECT_EQ
// compares the whole list.
std::vector<std::string> Contents(const std::vector<ParsedMessage>& msgs) {
  std::vector<std::string> out;
  for (const ParsedMessage& m : msgs) out.push_back(m.Role.str() + ":" + m.Content);
  return out;
}

// Each session becomes "id<parent", so a session with no parent shows as "s<".
std::vector<std::string> SessionIDs(const std::vector<ParseResult>& rs) {
  std::vector<std::string> out;
  for (const ParseResult& r : rs) out.push_back(r.Session.ID + "<" + r.Session.ParentSessionID);
  return out;
}

TEST(ParseClaudeSession, LinearChain) {
  TempTree tree;
  Transcript t("s1");
  t.Add(json{{"type", "file-history-snapshot"}, {"snapshot", {{"timestamp", "2025-03-01T09:59:00Z"}}}});
  t.User("u1", "", "Fix the login bug\nplease");
  // The usage gives a ContextTokens of 115, which is input 10 plus cache creation 5 plus cache
  // read 100. OutputTokens is the 7 from output_tokens.
  t.Assistant("a1", "u1",
              json::array({{{"type", "thinking"}, {"thinking", "hmm"}}, {{"type", "text"}, {"text", "Looking"}}}),
              {{"input_tokens", 10}, {"cache_creation_input_tokens", 5}, {"cache_read_input_tokens", 100},
               {"output_tokens", 7}});
  // Adds an assistant tool call (a2) and the user entry carrying its result (u2), which become
  // messages 2 and 3.
  t.ToolRound("a2", "a1", "u2", "toolu_1", "Read", {{"file_path", "/x.go"}}, "package x");
  t.Assistant("a3", "u2", "Done.");
  std::string path = tree.File("p/s1.jsonl", t.Text());

  std::vector<ParseResult> rs = MustParse(path);
  ASSERT_EQ(rs.size(), 1u);
  const ParsedSession& s = rs[0].Session;
  const auto& m = rs[0].Messages;
  EXPECT_EQ(Contents(m), (std::vector<std::string>{"user:Fix the login bug\nplease",
                                                    "assistant:[Thinking]\nhmm\n[/Thinking]\nLooking",
                                                    "assistant:[Read: /x.go]", "user:", "assistant:Done."}));
  // buildSession numbers messages by their position in the session, so ordinals run 0, 1, 2, …
  // with no gaps.
  for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m[i].Ordinal, static_cast<int>(i));
  EXPECT_TRUE(m[1].HasThinking);
  EXPECT_EQ(m[1].ContextTokens, 115);
  EXPECT_EQ(m[1].OutputTokens, 7);
  EXPECT_EQ(m[1].Model, "claude-test-1");
  EXPECT_EQ(json::parse(m[1].TokenUsage)["cache_read_input_tokens"], 100);
  EXPECT_TRUE(m[2].HasToolUse);
  ASSERT_EQ(m[2].ToolCalls.size(), 1u);
  EXPECT_EQ(m[2].ToolCalls[0].ToolUseID, "toolu_1");
  EXPECT_EQ(m[2].ToolCalls[0].Category, "Read");
  ASSERT_EQ(m[3].ToolResults.size(), 1u);
  EXPECT_EQ(m[3].ToolResults[0].ContentRaw, "\"package x\"");
  EXPECT_EQ(m[0].Model, "");  // users carry no model or tokens
  EXPECT_EQ(m[0].Timestamp, *util::Time::ParseRFC3339("2025-03-01T10:00:00Z"));

  EXPECT_EQ(s.ID, "s1");
  EXPECT_EQ(s.Agent, AgentClaude);
  EXPECT_EQ(s.Project, "proj");
  EXPECT_EQ(s.Machine, "host");
  EXPECT_EQ(s.ParentSessionID, "");
  // buildSession turns each newline of the first user text into a space before truncating, so
  // "bug\nplease" becomes "bug please".
  EXPECT_EQ(s.FirstMessage, "Fix the login bug please");
  EXPECT_EQ(s.MessageCount, 5);
  // Only user messages with non-empty Content are counted, and the tool-result entry's Content is
  // empty.
  EXPECT_EQ(s.UserMessageCount, 1);  // the tool-result entry has no text
  // TotalOutputTokens sums OutputTokens over every message, so 10 is a1's 7 plus what the later
  // assistant entries carry.
  EXPECT_EQ(s.TotalOutputTokens, 10);
  EXPECT_EQ(s.PeakContextTokens, 115);
  // The main session takes the earlier of the file-wide earliest time and its first entry's time,
  // so the snapshot line, which is not an entry, still sets StartedAt.
  EXPECT_EQ(s.StartedAt, *util::Time::ParseRFC3339("2025-03-01T09:59:00Z"));  // the snapshot line
  EXPECT_EQ(s.EndedAt, *util::Time::ParseRFC3339("2025-03-01T10:00:04Z"));
  EXPECT_EQ(s.File.Path, path);
  EXPECT_EQ(s.File.Size, static_cast<int64_t>(t.Text().size()));
  EXPECT_GT(s.File.Mtime, 0);
  // The parse fills only Path, Size and Mtime of the file info.
  EXPECT_EQ(s.File.Hash, "");
}

// A user entry with two children: u1 -> a1 -> {u2 ..., u9 -> a9}.
std::string ForkTranscript(int usersBelowFirstChild) {
  // a1 gets two children in file order: f0 (or u9 when the count is zero) and u9. The user entries
  // under f0 number exactly usersBelowFirstChild, which decides the fork threshold of 4.
  Transcript t("s");
  t.User("u1", "", "start");
  t.Assistant("a1", "u1", "ok");
  std::string parent = "a1";
  for (int i = 0; i < usersBelowFirstChild; ++i) {
    std::string u = "f" + std::to_string(i), a = "g" + std::to_string(i);
    t.User(u, parent, "first branch " + std::to_string(i));
    t.Assistant(a, u, "reply " + std::to_string(i));
    parent = a;
  }
  t.User("u9", "a1", "second branch");
  t.Assistant("a9", "u9", "second reply");
  return t.Text();
}

// With 4 user entries under f0, users[f0] reaches kMinForkUserEntries, so u9 becomes a fork and
// the main branch keeps the f/g chain.
TEST(ParseClaudeSession, SubstantialSideBranchBecomesFork) {
  TempTree tree;
  std::vector<ParseResult> rs = MustParse(tree.File("s.jsonl", ForkTranscript(4)));
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Session.ID, "s");
  // The main session has u1 and a1 plus four f/g pairs: 2 + 8 = 10 messages.
  EXPECT_EQ(rs[0].Session.MessageCount, 10);
  EXPECT_EQ(rs[0].Session.RelationshipType, RelNone);
  const ParsedSession& fork = rs[1].Session;
  // A fork's id is the stem, a dash and the uuid of its first entry. Its parent is the id of the
  // branch it left.
  EXPECT_EQ(fork.ID, "s-u9");
  EXPECT_EQ(fork.ParentSessionID, "s");
  EXPECT_EQ(fork.RelationshipType, RelFork);
  EXPECT_EQ(Contents(rs[1].Messages), (std::vector<std::string>{"user:second branch", "assistant:second reply"}));
  EXPECT_EQ(rs[1].Messages[0].Ordinal, 0);
  EXPECT_EQ(fork.FirstMessage, "second branch");
  // A fork's times are its own entries' times.
  EXPECT_EQ(fork.StartedAt, rs[1].Messages[0].Timestamp);
  EXPECT_EQ(fork.EndedAt, rs[1].Messages[1].Timestamp);
  // A fork does not use file-wide times, so it starts at u9 and later than the main session.
  EXPECT_LT(rs[0].Session.StartedAt, fork.StartedAt);
}

// With only 3 user entries under f0, the walk at a1 follows the last child u9 and the whole f/g
// chain is dropped.
TEST(ParseClaudeSession, SmallSideBranchFollowsLastChild) {
  TempTree tree;
  std::vector<ParseResult> rs = MustParse(tree.File("s.jsonl", ForkTranscript(3)));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(Contents(rs[0].Messages), (std::vector<std::string>{"user:start", "assistant:ok", "user:second branch",
                                                                "assistant:second reply"}));
  // The main session keeps the file-wide times.
  EXPECT_EQ(rs[0].Session.EndedAt, rs[0].Messages.back().Timestamp);
}

// r has children mu0, x and z. users[mu0] is 4, so x and z are queued as forks. x's first child
// xmu0 also has 4, so y forks inside x. y's frame completes first, then x, then z. The main
// session is listed first only because buildSession output puts it there.
TEST(ParseClaudeSession, ForksInsideForksAreRecordedFirst) {
  TempTree tree;
  Transcript t("s");
  auto chain = [&](const std::string& prefix, std::string parent, int users) {
    for (int i = 0; i < users; ++i) {
      std::string u = prefix + "u" + std::to_string(i);
      t.User(u, parent, u);
      parent = u;
    }
    return parent;
  };
  t.User("r", "", "root");
  chain("m", "r", 4);          // main: first child of r
  t.User("x", "r", "x");       // fork s-x
  chain("xm", "x", 4);         // first child of x
  t.User("y", "x", "y");       // fork s-y inside s-x
  t.User("z", "r", "z");       // fork s-z, after s-x
  std::vector<ParseResult> rs = MustParse(tree.File("s.jsonl", t.Text()));
  EXPECT_EQ(SessionIDs(rs), (std::vector<std::string>{"s<", "s-y<s-x", "s-x<s", "s-z<s"}));
}

// Each case makes parseDAG fall back to file order. A dangling parent misses the uuid map, a
// missing uuid clears allHaveUuid, and a second root makes the root count 2.
TEST(ParseClaudeSession, MalformedTreesAreReadInFileOrder) {
  struct Case {
    const char* name;
    std::function<void(Transcript&)> extra;
  };
  const Case cases[] = {
      {"dangling parent", [](Transcript& t) { t.User("u5", "system-line-uuid", "after a system line"); }},
      {"entry without uuid", [](Transcript& t) { t.User("", "a2", "no uuid"); }},
      {"second root", [](Transcript& t) { t.User("u5", "", "after compaction"); }},
  };
  for (const Case& c : cases) {
    TempTree tree;
    Transcript t("s");
    t.User("u1", "", "one");
    t.Assistant("a1", "u1", "two");
    // Under a tree walk u1 would have children a1 and a2. users[a1] is 0, so the walk would take
    // a2. Message 1 being "two" shows the entries were kept in file order.
    t.Assistant("a2", "u1", "three");  // a small branch: a tree walk would skip a1
    c.extra(t);
    std::vector<ParseResult> rs = MustParse(tree.File("s.jsonl", t.Text()));
    ASSERT_EQ(rs.size(), 1u) << c.name;
    EXPECT_EQ(rs[0].Messages.size(), 4u) << c.name;
    // All four entries survive because the linear parse takes every position in order.
    EXPECT_EQ(rs[0].Messages[1].Content, "two") << c.name;
  }
}

// The entries' sessionId "parent-session" differs from the file stem "agent-abc". So the first
// such sessionId becomes ParentSessionID while the id stays the stem.
TEST(ParseClaudeSession, SubagentTranscriptNamesItsParentSession) {
  TempTree tree;
  Transcript t("parent-session");
  t.User("u1", "", "Explore the repo");
  t.Assistant("a1", "u1", "Found it");
  std::vector<ParseResult> rs = MustParse(tree.File("p/parent-session/subagents/agent-abc.jsonl", t.Text()));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Session.ID, "agent-abc");
  EXPECT_EQ(rs[0].Session.ParentSessionID, "parent-session");
  EXPECT_EQ(rs[0].Session.RelationshipType, RelNone);  // completed by the consumers
}

// Each user entry hangs from the one before, so the chain stays a tree. Dropping entries is then
// decided per entry, not by the walk.
TEST(ParseClaudeSession, DropsEntriesThatAreNotConversation) {
  TempTree tree;
  Transcript t("s");
  std::string prev = "";
  int n = 0;
  auto user = [&](json content, json extra = json::object()) {
    std::string id = "u" + std::to_string(n++);
    json j = t.Entry("user", id, prev, std::move(content));
    j.update(extra);
    t.Add(j);
    prev = id;
  };
  user("kept 1");
  // isMeta counts as set for true, "true", "t" and 1. The false and "no" entries below are kept.
  user("meta", {{"isMeta", true}});
  user("meta string", {{"isMeta", "true"}});
  user("meta t", {{"isMeta", "t"}});
  user("meta number", {{"isMeta", 1}});
  user("kept 2", {{"isMeta", false}});
  user("kept 3", {{"isMeta", "no"}});
  user("summary", {{"isCompactSummary", true}});
  user(" [Request interrupted by user]");
  user("\xef\xbb\xbfThis session is being continued from a previous conversation");
  user("<local-command-stdout>ok</local-command-stdout>");
  user("Stop hook feedback: nope");
  user("<task-notification>done</task-notification>");
  user("   ");
  user("<command-name></command-name>");  // an envelope without a name
  user("<command-message>review</command-message>");
  // An envelope with a name keeps the command as "/model". Blank args add nothing.
  user(json::array({{{"type", "text"}, {"text", "<command-name>/model</command-name>\n<command-args>  </command-args>"}}}));
  t.Assistant("a", prev, "<command-name>not for assistants</command-name>");
  json metaAssistant = t.Entry("assistant", "b", "a", "assistant meta kept");
  metaAssistant["isMeta"] = true;
  t.Add(metaAssistant);
  std::vector<ParseResult> rs = MustParse(tree.File("s.jsonl", t.Text()));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(Contents(rs[0].Messages),
            (std::vector<std::string>{"user:kept 1", "user:kept 2", "user:kept 3", "user:/review", "user:/model",
                                      "assistant:<command-name>not for assistants</command-name>",
                                      "assistant:assistant meta kept"}));
  // The five kept user messages are kept 1, 2, 3, /review and /model. The assistant entries pass
  // no filter.
  EXPECT_EQ(rs[0].Session.UserMessageCount, 5);
  for (const ParsedMessage& m : rs[0].Messages) EXPECT_FALSE(m.IsSystem);
}

// extractCommandText gives "/" plus the command name, adding the slash when missing, followed by
// the trimmed args. It returns nullopt when the name is empty or the text is no envelope.
TEST(ClaudeEntries, CommandEnvelopes) {
  struct Case {
    const char* text;
    std::optional<std::string> command;
    bool envelope;
  };
  // A text counts as an envelope only when, after a byte-order mark and spaces, it starts with a
  // command tag and nothing follows the tags. An args tag alone is not one.
  const Case cases[] = {
      {"<command-name>/model</command-name>\n<command-message>model</command-message>\n<command-args>  </command-args>",
       "/model", true},
      {"<command-message>review</command-message>", "/review", true},
      {"<command-name>commit</command-name><command-args> -m fix </command-args>", "/commit -m fix", true},
      {"\xef\xbb\xbf  <command-name>/x</command-name>", "/x", true},
      {"<command-name></command-name>", std::nullopt, true},
      {"<command-name>/a</command-message>", std::nullopt, true},  // closing tags may differ
      {"<command-name>/x</command-name> and more", std::nullopt, false},
      {"hello <command-name>/x</command-name>", std::nullopt, false},
      {"<command-args>a</command-args>", std::nullopt, false},
      {"plain text", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractCommandText(c.text), c.command) << c.text;
    EXPECT_EQ(isCommandEnvelope(c.text), c.envelope) << c.text;
  }
}

TEST(ClaudeEntries, SystemMessagesAndTruncate) {
  // The markers are matched at the start after leading whitespace or a byte-order mark, and case
  // matters. That is why the lowercase "stop hook feedback" fails.
  EXPECT_TRUE(isClaudeSystemMessage("\n [Request interrupted by user for tool use]"));
  EXPECT_TRUE(isClaudeSystemMessage("\xef\xbb\xbf<task-notification>"));
  EXPECT_FALSE(isClaudeSystemMessage("Please [Request interrupted"));
  EXPECT_FALSE(isClaudeSystemMessage("stop hook feedback: x"));

  // truncate trims the text and cuts by characters, not bytes. It appends "..." only when
  // something was cut, so "abcdef" at 3 gives "abc...".
  EXPECT_EQ(truncate("  abc \n", 5), "abc");
  EXPECT_EQ(truncate("abcdef", 3), "abc...");
  EXPECT_EQ(truncate("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9...");
  EXPECT_EQ(truncate("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9\xc3\xa9");  // 4 bytes, 2 characters

  util::Time a = *util::Time::ParseRFC3339("2025-01-01T00:00:00Z"), b = a.Add(std::chrono::seconds(1));
  // A zero Time counts as no value, so earlierTime and laterTime return the other argument.
  EXPECT_EQ(earlierTime(util::Time(), a), a);
  EXPECT_EQ(earlierTime(b, a), a);
  EXPECT_EQ(laterTime(a, util::Time()), a);
  EXPECT_EQ(laterTime(a, b), b);
}

TEST(ParseClaudeSession, FirstMessageIsOneTruncatedLine) {
  TempTree tree;
  Transcript t("s");
  std::string prompt;
  // Ten groups of 49 letters plus a newline make 500 characters.
  for (int i = 0; i < 10; ++i) prompt += std::string(49, 'a' + i) + "\n";  // 500 characters
  // The first user entry holds only a tool result, so its Content is empty and FirstMessage comes
  // from u2.
  t.User("u1", "", json::array({{{"type", "tool_result"}, {"tool_use_id", "x"}, {"content", "r"}}}));
  t.User("u2", "u1", prompt);
  std::vector<ParseResult> rs = MustParse(tree.File("s.jsonl", t.Text()));
  std::string want;
  // Newlines become spaces, and 300 characters are six 50-character groups. The cut falls right
  // after the sixth group's space.
  for (int i = 0; i < 6; ++i) want += std::string(49, 'a' + i) + " ";  // exactly 300 characters
  want += "...";
  EXPECT_EQ(rs[0].Session.FirstMessage, want);
}

TEST(ParseClaudeSession, LinksTaskCallsToSubagents) {
  TempTree tree;
  Transcript t("s");
  auto call = [](const char* id, const char* name) {
    return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", {{"description", "d"}}}};
  };
  t.User("u1", "", "go");
  t.Assistant("a1", "u1",
              json::array({call("toolu_T1", "Task"), call("toolu_T2", "Agent"), call("toolu_T3", "run_subagent"),
                           call("toolu_T4", "Bash"), call("toolu_T5", "Task")}));
  // The enqueue content is JSON, so tool_use_id and task_id are read directly, which gives
  // agent-t1.
  t.Raw({{"type", "queue-operation"}, {"operation", "enqueue"},
         {"content", json{{"tool_use_id", "toolu_T1"}, {"task_id", "t1"}}.dump()}});
  // This content is not JSON, so the ids come from the tag pairs, which gives agent-t2.
  t.Raw({{"type", "queue-operation"}, {"operation", "enqueue"},
         {"content", "<task-id>t2</task-id> <tool-use-id>toolu_T2</tool-use-id>"}});
  // An agent_progress line maps its parentToolUseID to "agent-" plus agentId, which gives
  // agent-a3.
  t.Raw({{"type", "progress"}, {"parentToolUseID", "toolu_T3"}, {"data", {{"type", "agent_progress"}, {"agentId", "a3"}}}});
  t.Raw({{"type", "progress"}, {"parentToolUseID", "toolu_T4"}, {"data", {{"type", "agent_progress"}, {"agentId", "a4"}}}});
  // readQueuedTask returns early on anything other than "enqueue", so the dequeue adds no link for
  // toolu_T5.
  t.Raw({{"type", "queue-operation"}, {"operation", "dequeue"},
         {"content", json{{"tool_use_id", "toolu_T5"}, {"task_id", "t5"}}.dump()}});
  std::vector<ParseResult> rs = MustParse(tree.File("s.jsonl", t.Text()));
  const auto& calls = rs[0].Messages[1].ToolCalls;
  ASSERT_EQ(calls.size(), 5u);
  std::vector<std::string> got;
  for (const ParsedToolCall& c : calls) got.push_back(c.SubagentSessionID);
  // The Bash call stays unlinked even though a progress line mapped its id.
  EXPECT_EQ(got, (std::vector<std::string>{"agent-t1", "agent-t2", "agent-a3", "", ""}));
}

TEST(ParseClaudeSession, TranscriptWithoutConversation) {
  TempTree tree;
  Transcript t("s");
  t.Raw({{"type", "summary"}, {"summary", "x"}, {"timestamp", "2025-03-01T08:00:00Z"}});
  t.Add({{"type", "file-history-snapshot"}, {"snapshot", {{"timestamp", "2025-03-01T09:00:00Z"}}}});
  // The trailing "not json" line and the blank line are passed over without failing the parse.
  std::string text = t.Text() + "not json\n\n";
  std::vector<ParseResult> rs = MustParse(tree.File("s.jsonl", text));
  ASSERT_EQ(rs.size(), 1u);
  // With no conversation entries, parseLinear still builds one session from the empty order. Its
  // times come only from the file-wide earliest and latest.
  EXPECT_TRUE(rs[0].Messages.empty());
  EXPECT_EQ(rs[0].Session.MessageCount, 0);
  EXPECT_EQ(rs[0].Session.StartedAt, *util::Time::ParseRFC3339("2025-03-01T08:00:00Z"));
  EXPECT_EQ(rs[0].Session.EndedAt, *util::Time::ParseRFC3339("2025-03-01T09:00:00Z"));
}

TEST(ParseClaudeSession, UnparseableTimesAreLogged) {
  TempTree tree;
  std::string path = tree.File("s.jsonl", R"({"type":"user","uuid":"u","timestamp":"yesterday","message":{"content":"x"}})"
                                          "\n");
  util::LogCapture logs;
  std::vector<ParseResult> rs = MustParse(path);
  // The unreadable timestamp leaves the message time zero, and the parse logs it instead of
  // failing.
  EXPECT_TRUE(rs[0].Messages[0].Timestamp.IsZero());
  EXPECT_TRUE(logs.Contains("unparseable timestamp \"yesterday\""));
}

// Runs `fn` on another thread; if it does not finish, writes to the FIFO to
// release it and fails.
template <typename Fn>
void ExpectNoBlock(const std::string& fifo, Fn fn) {
  // std::async's future waits in its destructor, so a blocked call would also hang the test unless
  // it is released.
  auto fut = std::async(std::launch::async, fn);
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on a FIFO";
    // Opening the write end lets a reader blocked in open proceed. Closing it right away then
    // gives that reader end of file. With no reader, open fails and nothing is done.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  fut.get();
}

TEST(ParseClaudeSession, Errors) {
  TempTree tree;
  auto r = ParseClaudeSession(tree.Path("missing.jsonl"), "p", "m");
  ASSERT_FALSE(r.ok());
  // A missing file fails at the stat step, before any open.
  EXPECT_EQ(r.error().message(), "stat " + tree.Path("missing.jsonl") + ": No such file or directory");

  std::string dir = tree.Dir("dir.jsonl");
  r = ParseClaudeSession(dir, "p", "m");
  ASSERT_FALSE(r.ok());
  // A directory passes stat and is rejected by OpenRegularFile.
  EXPECT_TRUE(util::StartsWith(r.error().message(), "open " + dir + ": ")) << r.error().message();

  std::string fifo = tree.Fifo("x.jsonl");
  ExpectNoBlock(fifo, [&] {
    auto fr = ParseClaudeSession(fifo, "p", "m");
    ASSERT_FALSE(fr.ok());
    // The FIFO is refused at open, so the call returns without waiting for a writer.
    EXPECT_EQ(fr.error().message(), "open " + fifo + ": not a regular file");
    auto inc = ParseClaudeSessionFrom(fifo, 10, 1);
    ASSERT_FALSE(inc.ok());
    // The incremental read wraps the open error in its own "reading claude … from offset …"
    // prefix.
    EXPECT_EQ(inc.error().message(),
              "reading claude " + fifo + " from offset 10: open " + fifo + ": not a regular file");
    ClaudeProjectHints h = ExtractClaudeProjectHints(fifo);
    EXPECT_EQ(h.Cwd, "");
  });
}

// ---- hostile input ---------------------------------------------------------

std::string Line(const char* type, const std::string& uuid, const std::string& parent, const std::string& text) {
  // Writes one entry as raw JSON, with an empty parent written as null. uuid and text are pasted
  // in unescaped, so they must not contain quotes or backslashes.
  return std::string("{\"type\":\"") + type + "\",\"uuid\":\"" + uuid + "\",\"parentUuid\":" +
         (parent.empty() ? std::string("null") : "\"" + parent + "\"") + ",\"message\":{\"content\":\"" + text +
         "\"}}\n";
}

TEST(ParseClaudeSession, DuplicateUuidsCannotLoop) {
  TempTree tree;
  // b hangs from a, and a second "a" hangs from b: following uuids would loop.
  std::string text = Line("user", "a", "", "A") + Line("assistant", "b", "a", "B") + Line("user", "a", "b", "C") +
                     Line("assistant", "d", "d", "self") + Line("user", "x", "y", "X") + Line("user", "y", "x", "Y");
  // The breadth-first pass from the single root reaches positions 0, 1 and 2 once each and skips
  // the already-reached b. d, x and y are never reached.
  std::vector<ParseResult> rs = MustParse(tree.File("s.jsonl", text));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(Contents(rs[0].Messages), (std::vector<std::string>{"user:A", "assistant:B", "user:C"}));
  // The three entries that hang in loops (d, x, y) are reported as cut off.
  EXPECT_EQ(rs[0].Warnings.EntriesInCycle, 3);
}

TEST(ParseClaudeSession, ReportsTheLinesItPassesOver) {
  TempTree tree;
  Transcript t("s");
  t.User("u1", "", "one");
  t.Assistant("a1", "u1", "two");
  t.User("u2", "a1", "three");
  // The line with the invalid byte \xff is counted as not JSON along with "not json". The
  // unterminated last line is not counted.
  std::string text = t.Text(0, 1) + "not json\n" + t.Text(1, 2) + "{\"type\":\"user\",\"x\":\"\xff\"}\n" +
                     t.Text(2) + "{\"type\":\"assistant\",\"mess";  // the last line is still being written
  std::vector<ParseResult> rs = MustParse(tree.File("s.jsonl", text));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(Contents(rs[0].Messages), (std::vector<std::string>{"user:one", "assistant:two", "user:three"}));
  EXPECT_EQ(rs[0].Warnings.LinesNotJSON, 2);
  EXPECT_EQ(rs[0].Warnings.LinesOverLimit, 0);
  EXPECT_EQ(rs[0].Warnings.EntriesInCycle, 0);
}

// A 200000-entry chain runs through the breadth-first pass and the explicit stack without
// recursing.
TEST(ParseClaudeSession, LongChainNeedsNoRecursion) {
  TempTree tree;
  constexpr int kEntries = 200000;
  std::string text;
  text.reserve(kEntries * 80);
  for (int i = 0; i < kEntries; ++i) {
    text += Line(i % 2 ? "assistant" : "user", "e" + std::to_string(i), i ? "e" + std::to_string(i - 1) : "",
                 "m" + std::to_string(i));
  }
  std::vector<ParseResult> rs = MustParse(tree.File("s.jsonl", text));
  ASSERT_EQ(rs.size(), 1u);
  ASSERT_EQ(rs[0].Messages.size(), static_cast<size_t>(kEntries));
  EXPECT_EQ(rs[0].Messages.back().Content, "m199999");
  EXPECT_EQ(rs[0].Messages.back().Ordinal, kEntries - 1);
}

TEST(ParseClaudeSession, DeeplyNestedForksNeedNoRecursion) {
  // x0 is the root; each xi has a first child with four user entries below it
  // and a second child x(i+1), which therefore starts a fork inside the fork
  // of xi.
  TempTree tree;
  constexpr int kDepth = 20000;
  std::string text;
  // Each xi below kDepth gets a first child fi_0 with four user entries in its chain, so
  // users[fi_0] is 4. The next x hangs beside it as a second child.
  for (int i = 0; i <= kDepth; ++i) {
    std::string x = "x" + std::to_string(i);
    text += Line("user", x, i ? "x" + std::to_string(i - 1) : "", x);
    std::string parent = x;
    for (int k = 0; k < 4 && i < kDepth; ++k) {
      std::string f = "f" + std::to_string(i) + "_" + std::to_string(k);
      text += Line("user", f, parent, f);
      parent = f;
    }
  }
  std::vector<ParseResult> rs = MustParse(tree.File("s.jsonl", text));
  ASSERT_EQ(rs.size(), static_cast<size_t>(kDepth + 1));
  EXPECT_EQ(rs[0].Session.ID, "s");
  // The main session holds x0 and f0_0 to f0_3, which is 5 messages.
  EXPECT_EQ(rs[0].Messages.size(), 5u);
  // The fork of x20000 has no children, so it completes before every frame under it on the stack
  // and is recorded first.
  EXPECT_EQ(rs[1].Session.ID, "s-x" + std::to_string(kDepth));  // the deepest fork first
  EXPECT_EQ(rs[1].Session.ParentSessionID, "s-x" + std::to_string(kDepth - 1));
  EXPECT_EQ(rs.back().Session.ID, "s-x1");
  EXPECT_EQ(rs.back().Session.ParentSessionID, "s");
  EXPECT_EQ(rs.back().Messages.size(), 5u);
}

// Each s(i−1) gets s(i) as its first child and l(i) as its second. users[s(i)] is kSpine − i, so
// it reaches 4 while i ≤ kSpine − 4.
TEST(ParseClaudeSession, BushySpineGivesOneForkPerLeaf) {
  // s0 -> s1 -> ... with a leaf beside every spine entry: each spine entry's
  // first child carries the whole rest of the spine, so every leaf is a fork.
  TempTree tree;
  constexpr int kSpine = 30000;
  std::string text = Line("user", "s0", "", "s0");
  for (int i = 1; i < kSpine; ++i) {
    std::string prev = "s" + std::to_string(i - 1);
    text += Line("user", "s" + std::to_string(i), prev, "s");
    text += Line("assistant", "l" + std::to_string(i), prev, "leaf");
  }
  std::vector<ParseResult> rs = MustParse(tree.File("s.jsonl", text));
  // A fork at every spine entry whose first child still has more than 3
  // user entries below it; near the end the walk follows the last child.
  EXPECT_EQ(rs.size(), static_cast<size_t>(1 + kSpine - 4));
  // The main branch is s0 to s(kSpine−4), which is kSpine − 3 entries. At that last entry, users
  // of the first child is 3, so the walk ends on the leaf: kSpine − 2 messages.
  ASSERT_EQ(rs[0].Messages.size(), static_cast<size_t>(kSpine - 2));
  EXPECT_EQ(rs[0].Messages.back().Content, "leaf");
  // At s0, l1 is queued as a fork. As a leaf it completes at once, so it is the first fork
  // recorded, with parent "s".
  EXPECT_EQ(rs[1].Session.ID, "s-l1");
  EXPECT_EQ(rs[1].Session.ParentSessionID, "s");
}

// ---- incremental reads ------------------------------------------------------

class ClaudeIncremental : public ::testing::Test {
 protected:
  // A chain u1 -> a1 -> u2 -> a2 whose last entry is large (read back across
  // several 64 KiB steps), followed by progress lines, written with CRLF.
  void SetUp() override {
    t.User("u1", "", "one");
    t.Assistant("a1", "u1", "two");
    t.User("u2", "a1", "three");
    t.Assistant("a2", "u2", std::string(200000, 'z'));
    t.Raw({{"type", "progress"}, {"uuid", "p1"}, {"parentUuid", "a2"}});
    base = t.Text();
    // The carriage return goes before the final newline, so the last base line ends in CRLF and
    // the offset counts it.
    base.insert(base.size() - 1, "\r");
    path = tree.File("s.jsonl", base);
  }

  util::Result<IncrementalResult> Append(const std::string& text) {
    tree.Append("s.jsonl", text);
    // The base holds four messages (u1, a1, u2, a2) with ordinals 0 to 3, so new ones start at 4.
    return ParseClaudeSessionFrom(path, static_cast<int64_t>(base.size()), 4);
  }

  TempTree tree;
  Transcript t{"s"};
  std::string base, path;
};

TEST_F(ClaudeIncremental, AppendedChainContinues) {
  Transcript more("s");
  more.User("u3", "a2", "four");
  more.Assistant("a3", "u3", "five", {{"output_tokens", 2}});
  std::string text = more.Text();
  auto r = Append(text + "{\"type\":\"user\",\"uuid\":\"u4\",\"parentUuid\":\"a3\",\"mess");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Contents(r->Messages), (std::vector<std::string>{"user:four", "assistant:five"}));
  EXPECT_EQ(r->Messages[0].Ordinal, 4);
  EXPECT_EQ(r->Messages[1].Ordinal, 5);
  EXPECT_EQ(r->Messages[1].OutputTokens, 2);
  // Consumed covers only complete lines. The half-written u4 line is left to be read again once it
  // is finished.
  EXPECT_EQ(r->Consumed, static_cast<int64_t>(text.size()));  // the half-written line is left
  EXPECT_EQ(r->EndedAt, r->Messages[1].Timestamp);
}

TEST_F(ClaudeIncremental, CountsOnlyLinesBeforeTheLastValidOne) {
  Transcript more("s");
  more.User("u3", "a2", "four");
  more.Assistant("a3", "u3", "five");
  // A bad line between the new entries is gone for good; one after the last
  // of them is read again by the next read, and counted then.
  std::string read = more.Text(0, 1) + "not json\n" + more.Text(1);
  auto r = Append(read + "also bad\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Contents(r->Messages), (std::vector<std::string>{"user:four", "assistant:five"}));
  // Consumed stops at the end of a3's line, so "also bad" lies beyond it. Only the bad line
  // between the entries is counted.
  EXPECT_EQ(r->Consumed, static_cast<int64_t>(read.size()));
  EXPECT_EQ(r->Warnings.LinesNotJSON, 1);
}

TEST_F(ClaudeIncremental, Refusals) {
  struct Case {
    const char* name;
    std::string appended;
  };
  const Case cases[] = {
      {"rewind to an older entry", Line("user", "u3", "a1", "rewound")},
      {"new root", Line("user", "u3", "", "fresh")},
      {"branch among appended", Line("user", "u3", "a2", "x") + Line("assistant", "a3", "u3", "y") +
                                    Line("user", "u4", "u3", "z")},
      {"entry without uuid", Line("user", "", "", "legacy") + Line("user", "u3", "a2", "x")},
      {"parent is a non-conversation line", Line("user", "u3", "p1", "x")},
  };
  for (const Case& c : cases) {
    tree.File("s.jsonl", base);
    auto r = Append(c.appended);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(errIncrementalDAG)) << c.name;
    EXPECT_EQ(r.error().message(), "incremental parse: DAG uuid detected") << c.name;
  }
}

TEST_F(ClaudeIncremental, NothingButProgress) {
  std::string text = R"({"type":"progress","timestamp":"2025-03-01T11:00:00Z"})" "\n"
                     R"({"type":"progress","timestamp":"2025-03-01T10:30:00Z"})" "\n";
  auto r = Append(text);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Messages.empty());
  // EndedAt takes the latest time even though that line came first. Consumed covers both lines
  // although no message was read.
  EXPECT_EQ(r->EndedAt, *util::Time::ParseRFC3339("2025-03-01T11:00:00Z"));
  EXPECT_EQ(r->Consumed, static_cast<int64_t>(text.size()));
}

TEST(ClaudeIncrementalReadBack, SkipsLinesThatAreNotEntries) {
  // Before the offset: the entry u1, then an over-long line, many progress
  // lines and an unterminated fragment of garbage.
  TempTree tree;
  std::string base = Line("user", "u1", "", "one");
  // This line exceeds kMaxLineLength, so reading back from the offset has to pass it, the progress
  // lines and the garbage to find u1.
  base += "{\"type\":\"user\",\"uuid\":\"long\",\"message\":{\"content\":\"" +
          std::string(lineReader::kMaxLineLength, 'x') + "\"}}\n";
  for (int i = 0; i < 3000; ++i) base += R"({"type":"progress","uuid":"p","parentUuid":"u1"})" "\n";
  base += "not json\n";
  std::string path = tree.File("s.jsonl", base);
  for (const auto& [parent, accepted] : std::vector<std::pair<std::string, bool>>{{"u1", true}, {"long", false}}) {
    // The file is truncated back to the base before each append, so the two cases see the same
    // prefix.
    std::filesystem::resize_file(path, base.size());
    tree.Append("s.jsonl", Line("assistant", "a1", parent, "two"));
    auto r = ParseClaudeSessionFrom(path, static_cast<int64_t>(base.size()), 1);
    // A parent of u1 is accepted. A parent of "long" is refused because the over-long line is
    // never read as an entry.
    EXPECT_EQ(r.ok(), accepted) << parent;
  }
}

TEST(ClaudeIncrementalLegacy, FileWithoutUuidsIsReadInFileOrder) {
  TempTree tree;
  std::string base = Line("user", "", "", "one") + Line("assistant", "", "", "two");
  std::string path = tree.File("s.jsonl", base);
  // With no uuids before the offset, the appended entries are taken in file order, even "x" with
  // its unknown parent.
  tree.Append("s.jsonl", Line("user", "", "", "three") + Line("assistant", "x", "nowhere", "four"));
  auto r = ParseClaudeSessionFrom(path, static_cast<int64_t>(base.size()), 2);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Contents(r->Messages), (std::vector<std::string>{"user:three", "assistant:four"}));

  auto missing = ParseClaudeSessionFrom(tree.Path("gone.jsonl"), 5, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "reading claude " + tree.Path("gone.jsonl") + " from offset 5: open " +
                                           tree.Path("gone.jsonl") + ": No such file or directory");
}

// ---- full parse == partial parse + incremental reads -------------------------

// One message as text, every field the archive keeps. SubagentSessionID is
// left out: linking calls to subagents needs the whole file's task map, so
// only full parses fill it.
std::string Describe(const ParsedMessage& m) {
  // Prints each field the archive keeps except SubagentSessionID, so full parses and incremental
  // reads can be compared field by field.
  std::string s = util::Sprintf("#%d %s %s t=%s think=%d tool=%d len=%lld model=%s usage=%s ctx=%lld out=%lld",
                                m.Ordinal, m.Role.str().c_str(), util::Quote(m.Content).c_str(),
                                m.Timestamp.FormatRFC3339Nano().c_str(), m.HasThinking, m.HasToolUse,
                                static_cast<long long>(m.ContentLength), m.Model.c_str(), m.TokenUsage.c_str(),
                                static_cast<long long>(m.ContextTokens), static_cast<long long>(m.OutputTokens));
  for (const ParsedToolCall& c : m.ToolCalls) {
    s += " call(" + c.ToolUseID + "," + c.ToolName + "," + c.Category + "," + c.InputJSON + "," + c.SkillName + ")";
  }
  for (const ParsedToolResult& r : m.ToolResults) {
    s += util::Sprintf(" result(%s,%lld,%s)", r.ToolUseID.c_str(), static_cast<long long>(r.ContentLength),
                       r.ContentRaw.c_str());
  }
  return s;
}

std::vector<std::string> Describe(const std::vector<ParsedMessage>& msgs) {
  std::vector<std::string> out;
  for (const ParsedMessage& m : msgs) out.push_back(Describe(m));
  return out;
}

// What the sync engine keeps of a transcript between syncs.
struct Stored {
  // Only the main session's messages are kept. size is the number of bytes they cover, and
  // sessions counts what the last full parse returned.
  std::vector<ParsedMessage> messages;
  int64_t size = 0;
  size_t sessions = 0;
};

struct SyncCounts {
  int incremental = 0;
  int refused = 0;
};

Stored FullSync(const std::string& path) {
  Stored s;
  std::vector<ParseResult> rs = MustParse(path);
  if (rs.empty()) return s;
  s.sessions = rs.size();
  // The full parse's file size becomes the stored offset for the next incremental read.
  s.size = rs[0].Session.File.Size;
  s.messages = std::move(rs[0].Messages);
  return s;
}

// One sync of a grown file, the way the sync engine does it: an incremental
// read when exactly one session with messages is stored, else (or when the
// read refuses) a full parse.
void Sync(const std::string& path, int64_t fileSize, Stored* s, SyncCounts* counts) {
  // An unchanged size means nothing was appended.
  if (s->size == fileSize) return;
  // An incremental read is tried only when a single session with messages is stored and the file
  // grew beyond a nonzero stored size.
  if (s->sessions == 1 && !s->messages.empty() && s->size > 0 && s->size < fileSize) {
    // The next ordinal follows the last stored one, so the appended messages continue the
    // numbering.
    auto r = ParseClaudeSessionFrom(path, s->size, s->messages.back().Ordinal + 1);
    if (r.ok()) {
      ++counts->incremental;
      for (ParsedMessage& m : r->Messages) s->messages.push_back(std::move(m));
      // Adding Consumed rather than the file size leaves any half-written tail for the next sync.
      s->size += r->Consumed;
      return;
    }
    ++counts->refused;
  }
  *s = FullSync(path);
}

// Realistic transcripts: tool rounds, thinking, progress and system lines,
// rewinds (small and substantial), compaction, legacy entries.
std::vector<std::pair<std::string, std::vector<std::string>>> PropertyTranscripts() {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  {
    Transcript t("s");
    // A summary line holds no conversation entry and only adds nothing or a time.
    t.Raw({{"type", "summary"}, {"summary", "Login work"}, {"leafUuid", "x"}});
    t.User("u1", "", "Fix login");
    t.Assistant("a1", "u1", json::array({{{"type", "thinking"}, {"thinking", "plan"}}, {{"type", "text"}, {"text", "On it"}}}),
                {{"input_tokens", 100}, {"output_tokens", 20}});
    t.ToolRound("a2", "a1", "r2", "toolu_2", "Bash", {{"command", "go test"}, {"description", "Run tests"}}, "FAIL");
    t.Raw({{"type", "progress"}, {"data", {{"type", "hook_progress"}}}});
    t.ToolRound("a3", "r2", "r3", "toolu_3", "Edit", {{"file_path", "/a.go"}}, "ok");
    // An envelope-only user entry is kept as the "/clear" command.
    t.User("u4", "r3", json::array({{{"type", "text"}, {"text", "<command-name>/clear</command-name>"}}}));
    t.Assistant("a4", "u4", "Cleared", {{"output_tokens", 1}});
    t.ToolRound("a5", "a4", "r5", "toolu_5", "Task", {{"description", "explore"}}, "found");
    t.Raw({{"type", "progress"}, {"parentToolUseID", "toolu_5"}, {"data", {{"type", "agent_progress"}, {"agentId", "q"}}}});
    t.User("u6", "r5", "thanks");
    t.Assistant("a6", "u6", "Welcome");
    out.emplace_back("linear", t.lines());
  }
  {
    // A rewind after a long first branch: the first branch stays the main
    // session and the new branch becomes a fork.
    Transcript t("s");
    t.User("u1", "", "start");
    t.Assistant("a1", "u1", "ok");
    t.ToolRound("b1", "a1", "c1", "toolu_b1", "Read", {{"file_path", "/1"}}, "1");
    t.ToolRound("b2", "c1", "c2", "toolu_b2", "Read", {{"file_path", "/2"}}, "2");
    t.User("u2", "c2", "more");
    t.Assistant("a2", "u2", "sure");
    t.User("u3", "a2", "again");
    // a1 now has children b1 and v1. users[b1] counts c1, c2, u2 and u3, which is 4, so v1 becomes
    // a fork.
    t.User("v1", "a1", "let's do it differently");  // rewind to a1
    t.Assistant("w1", "v1", "ok, differently");
    t.User("v2", "w1", "and then");
    t.Assistant("w2", "v2", "done");
    out.emplace_back("substantial rewind", t.lines());
  }
  {
    // A rewind after a short first branch: the main session follows the new
    // branch, and later appends continue it.
    Transcript t("s");
    t.User("u1", "", "start");
    t.Assistant("a1", "u1", "ok");
    t.User("u2", "a1", "try A");
    t.Assistant("a2", "u2", "A done");
    // a1's first child u2 has only one user entry under it, so the walk takes the last child, v2
    // here and x2 once it is added.
    t.User("v2", "a1", "try B instead");  // rewind to a1
    t.Assistant("w2", "v2", "B done");
    t.User("v3", "w2", "more B");
    t.Assistant("w3", "v3", "more B done");
    t.User("x2", "a1", "try C");  // and again
    t.Assistant("y2", "x2", "C done");
    t.User("x3", "y2", "more C");
    out.emplace_back("small rewinds", t.lines());
  }
  {
    // Compaction starts a second root; a system line sits in the chain.
    Transcript t("s");
    t.User("u1", "", "start");
    t.Assistant("a1", "u1", "ok");
    // The system line has a uuid but is no conversation entry, so u2's parent dangles and the
    // parse falls back to file order.
    t.Raw({{"type", "system"}, {"uuid", "sys1"}, {"parentUuid", "a1"}, {"content", "hook ran"}});
    t.User("u2", "sys1", "after the hook");
    t.Assistant("a2", "u2", "fine");
    t.User("c1", "", "This session is being continued from a previous conversation");
    t.User("u3", "c1", "next");
    t.Assistant("a3", "u3", "next done");
    out.emplace_back("compaction", t.lines());
  }
  {
    Transcript t("s");
    // Entries without a uuid make the whole file parse in file order.
    t.User("", "", "legacy one");
    t.Assistant("", "", "legacy two");
    t.User("u1", "", "new style");
    t.Assistant("a1", "u1", "reply");
    t.Assistant("a2", "u1", "second reply to the same");
    out.emplace_back("legacy", t.lines());
  }
  return out;
}

TEST(ClaudeIncrementalProperty, FullParseEqualsPartialParsePlusAppends) {
  for (const auto& [name, lines] : PropertyTranscripts()) {
    TempTree tree;
    std::string whole;
    for (const std::string& l : lines) whole += l + "\n";
    const std::string path = tree.File("s.jsonl", whole);
    // The reference is the main session of one full parse of the whole transcript.
    const std::vector<std::string> want = Describe(FullSync(path).messages);

    SyncCounts counts;
    // k runs to lines.size() inclusive. The last round appends nothing and only checks that the
    // full parse matches itself.
    for (size_t k = 0; k <= lines.size(); ++k) {
      // From a parse of the first k lines, append the rest one line at a time
      // with a sync after each, and then all at once with one sync.
      for (bool oneByOne : {true, false}) {
        std::string text;
        for (size_t i = 0; i < k; ++i) text += lines[i] + "\n";
        // Rewrites the file with just the first k lines before the starting full parse.
        tree.File("s.jsonl", text);
        Stored s = FullSync(path);
        for (size_t i = k; i < lines.size(); ++i) {
          text += lines[i] + "\n";
          // One by one syncs after every appended line. Otherwise a single sync runs after the
          // last line.
          if (oneByOne || i + 1 == lines.size()) {
            tree.File("s.jsonl", text);
            Sync(path, static_cast<int64_t>(text.size()), &s, &counts);
          }
        }
        // Whatever mix of incremental reads and fallbacks happened, the stored messages must match
        // the reference.
        ASSERT_EQ(Describe(s.messages), want) << name << ": first " << k << " lines"
                                              << (oneByOne ? ", then one by one" : ", then the rest at once");
      }
    }
    EXPECT_GT(counts.incremental, 0) << name;  // the property is not met by full parses alone
    if (name != "linear") {
      EXPECT_GT(counts.refused, 0) << name;
    }
  }
}

// ---- project hints -----------------------------------------------------------

TEST(ExtractClaudeProjectHints, FirstValueOfEachField) {
  TempTree tree;
  // Only user entries supply hints, so the assistant line's values are ignored. The garbage line
  // is skipped.
  std::string text =
      R"({"type":"assistant","cwd":"/not/this","gitBranch":"nope"})" "\n"
      R"({"type":"user","cwd":"/work/app"})" "\n"
      "garbage\n"
      R"({"type":"user","cwd":"/work/other","gitBranch":"feature/x"})" "\n"
      R"({"type":"user","cwd":"/work/third","gitBranch":"third"})" "\n";
  ClaudeProjectHints h = ExtractClaudeProjectHints(tree.File("s.jsonl", text));
  EXPECT_EQ(h.Cwd, "/work/app");
  // cwd comes from the first user line. That line lacks gitBranch, so gitBranch comes from the
  // next one.
  EXPECT_EQ(h.GitBranch, "feature/x");

  // A missing file gives empty hints instead of an error.
  h = ExtractClaudeProjectHints(tree.Path("missing.jsonl"));
  EXPECT_EQ(h.Cwd, "");
  EXPECT_EQ(h.GitBranch, "");
}

}  // namespace
}  // namespace quorlant::parser
