/*
 * Tests the sync conversion helpers: summarising result events, pairing tool results with their
 * calls, dropping messages that only carried results, normalising blocked category names, and
 * counting stored messages. Ev, Msg and Call build store rows with only the fields these checks
 * read. Each test builds its input, runs one function and compares fields. Table cases carry a
 * name that is streamed into each failure message.
 */
#include "sync/convert.h"

#include <gtest/gtest.h>

namespace quorlant::sync {
namespace {

// Agent ids are passed as given, so ids with spaces such as " a " test whether ids are trimmed.
store::ToolResultEvent Ev(const std::string& agent, const std::string& content) {
  store::ToolResultEvent e;
  e.AgentID = agent;
  e.Content = content;
  return e;
}

// Expected: blank contents are skipped. A lone agent's id is left out. Several agents get "id:"
// labels, in order of their first event, with their latest content. Blocks are joined by blank
// lines, with plain content last.
TEST(SummarizeToolResultEventsTest, Cases) {
  struct Case {
    const char* name;
    std::vector<store::ToolResultEvent> events;
    std::string want;
  };
  std::vector<Case> cases = {
      {"none", {}, ""},
      {"plain only: the latest counts", {Ev("", "first"), Ev(" ", "second")}, "second"},
      {"blank contents are ignored", {Ev("", "kept"), Ev("", "  \n"), Ev("a", " ")}, "kept"},
      {"one agent: its latest content, without its id", {Ev("a", "a1"), Ev(" a ", "a2")}, "a2"},
      {"one agent and plain", {Ev("a", "a1"), Ev("", "p")}, "a1\n\np"},
      {"agents in order of their first event, then plain",
       {Ev("a", "a1"), Ev("b", "b1"), Ev("", "p"), Ev("a", "a2")},
       "a:\na2\n\nb:\nb1\n\np"},
      {"contents are used as they are", {Ev("a", " x "), Ev("b", "y\n")}, "a:\n x \n\nb:\ny\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summarizeToolResultEvents(c.events), c.want) << c.name;
  }
}

// Every message belongs to session "s"; ordinals are explicit so the test can see that filtering
// keeps the gaps.
store::Message Msg(int ordinal, const std::string& role, const std::string& content) {
  store::Message m;
  m.SessionID = "s";
  m.Ordinal = ordinal;
  m.Role = role;
  m.Content = content;
  return m;
}

// The category doubles as the tool name, so blocking by category needs no separate mapping here.
store::ToolCall Call(const std::string& id, const std::string& category) {
  store::ToolCall c;
  c.ToolUseID = id;
  c.ToolName = category;
  c.Category = category;
  return c;
}

TEST(PairAndFilterTest, ResultsMoveToTheirCallsAndCarrierMessagesGo) {
  std::vector<store::Message> msgs;
  msgs.push_back(Msg(0, "user", "read two files"));
  msgs.push_back(Msg(1, "assistant", "[Read: a]"));
  msgs.back().ToolCalls = {Call("r1", "Read"), Call("", "Bash")};
  msgs.push_back(Msg(2, "user", "  \n"));
  msgs.back().ToolResults = {{"r1", 5, R"("first")"}, {"missing", 3, R"("zzz")"}};
  msgs.push_back(Msg(3, "assistant", "[Glob: *]"));
  msgs.back().ToolCalls = {Call("g1", "Glob"), Call("r1", "Read")};  // a later call with the same id
  msgs.push_back(Msg(4, "user", "here it is"));
  // The g1 result is a JSON array of text blocks and is expected back as "a.go"; the plain results
  // are JSON strings and are expected unquoted.
  msgs.back().ToolResults = {{"g1", 7, R"([{"type":"text","text":"a.go"}])"}, {"r1", 6, R"("second")"}};

  struct Case {
    const char* name;
    BlockedSet blocked;
    std::string globContent, laterReadContent;
  };
  for (const Case& c : std::vector<Case>{{"nothing blocked", {}, "a.go", "second"},
                                         {"Read blocked", {"Read"}, "a.go", ""}}) {
    // A fresh copy per case, since pairAndFilter rewrites its argument in place.
    std::vector<store::Message> got = msgs;
    pairAndFilter(got, c.blocked);
    // The blank user message that only carried results is gone; ordinals keep their gaps.
    std::vector<int> ordinals;
    for (const store::Message& m : got) ordinals.push_back(m.Ordinal);
    EXPECT_EQ(ordinals, (std::vector<int>{0, 1, 3, 4})) << c.name;
    // The later of two calls with one id holds it; the last result wins.
    EXPECT_EQ(got[1].ToolCalls[0].ResultContentLength, 0) << c.name;
    EXPECT_EQ(got[1].ToolCalls[0].ResultContent, "") << c.name;
    EXPECT_EQ(got[2].ToolCalls[0].ResultContent, c.globContent) << c.name;
    EXPECT_EQ(got[2].ToolCalls[0].ResultContentLength, 7) << c.name;
    // With Read blocked the content is emptied, but the length of 6 is still kept.
    EXPECT_EQ(got[2].ToolCalls[1].ResultContent, c.laterReadContent) << c.name;
    EXPECT_EQ(got[2].ToolCalls[1].ResultContentLength, 6) << c.name;
  }
}

// The summary replaces the raw "raw" result; blocking empties the content and drops the events.
TEST(PairAndFilterTest, EventSummariesWinAndBlockedCallsDropTheirEvents) {
  for (bool blocked : {false, true}) {
    std::vector<store::Message> msgs;
    msgs.push_back(Msg(0, "assistant", "[Task: x]"));
    store::ToolCall c = Call("t1", "Task");
    c.ResultEvents = {Ev("a", "a1"), Ev("b", "b1"), Ev("a", "a2"), Ev("", "plain")};
    msgs.back().ToolCalls = {c};
    msgs.push_back(Msg(1, "user", ""));
    msgs.back().ToolResults = {{"t1", 3, R"("raw")"}};
    pairAndFilter(msgs, blocked ? BlockedSet{"Task"} : BlockedSet{});
    ASSERT_EQ(msgs.size(), 1u);
    const store::ToolCall& got = msgs[0].ToolCalls[0];
    const std::string summary = "a:\na2\n\nb:\nb1\n\nplain";
    // The length is taken from the summary (19 bytes here), not from the raw result's 3, whether
    // or not the call is blocked.
    EXPECT_EQ(got.ResultContentLength, static_cast<int>(summary.size()));
    EXPECT_EQ(got.ResultContent, blocked ? "" : summary);
    EXPECT_EQ(got.ResultEvents.size(), blocked ? 0u : 4u);
  }
}

TEST(BlockedCategorySetTest, NormalisesNames) {
  EXPECT_TRUE(blockedCategorySet({}).empty());
  // Expected: names trimmed and recased, blanks dropped.
  EXPECT_EQ(blockedCategorySet({" read ", "GLOB", "", "  "}), (BlockedSet{"Glob", "Read"}));
}

TEST(ToDBMessagesTest, CountsFollowTheStoredMessages) {
  pendingWrite pw;
  pw.sess.ID = "s";
  auto add = [&](const char* role, const char* content, bool system) {
    parser::ParsedMessage m;
    m.Ordinal = static_cast<int>(pw.msgs.size());
    m.Role = parser::RoleType(std::string(role));
    m.Content = content;
    m.IsSystem = system;
    pw.msgs.push_back(std::move(m));
  };
  add("user", "hi", false);
  add("user", "<system reminder>", true);
  add("assistant", "[Bash]\n$ ls", false);
  pw.msgs.back().ToolCalls.push_back({"b1", "Bash", "Bash", "{}", "", "", {}});
  add("user", " ", false);
  pw.msgs.back().ToolResults.push_back({"b1", 2, R"("ok")"});
  // The session is converted first because toDBMessages moves the texts out of pw.msgs.
  store::Session s = toDBSession(pw);
  std::vector<store::Message> stored = toDBMessages({}, pw);
  setMessageCounts(s, stored);
  // Four parsed messages, minus the blank result carrier, leave 3. The system one is then left out
  // of the user count, so it is 1.
  EXPECT_EQ(s.MessageCount, 3);
  EXPECT_EQ(s.UserMessageCount, 1);
  // The JSON string "ok" is stored unquoted, and the call takes the session's id.
  EXPECT_EQ(stored[2].ToolCalls[0].ResultContent, "ok");
  EXPECT_EQ(stored[2].ToolCalls[0].SessionID, "s");
}

}  // namespace
}  // namespace quorlant::sync
