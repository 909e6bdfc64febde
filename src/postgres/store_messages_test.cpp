// Transcript reads of the read-only store against a real PostgreSQL server,
// on sessions that reached it through the real push.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "postgres/store_testing.h"
#include "store/json.h"
#include "util/strings.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorlant::postgres {
namespace {

using store::Message;
using store::ToolCall;
using store::ToolResultEvent;

// Checks the read-only store's transcript reads against a live PostgreSQL server. Each test seeds
// sessions with Seed and copies them over with Push, then reads them back through store_. Results
// are compared with local_'s answer, with expected ordinals, or with rows that admin_ inserts,
// renames or damages after the push. Every read must happen after Push, because before it the
// mirror holds nothing for the session.
class StoreMessagesTest : public testing::PgStoreTest {};

// Keeps only the ordinals in read order, so a case compares page membership and direction and
// ignores every other field.
std::vector<int> Ordinals(const std::vector<Message>& msgs) {
  std::vector<int> out;
  for (const Message& m : msgs) out.push_back(m.Ordinal);
  return out;
}

// Arithmetic sequence of count values; for example Range(1204, 100, -1) gives 1204, 1203, …, 1105,
// the newest page of the 1205-message session.
std::vector<int> Range(int first, int count, int step) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(first + i * step);
  return out;
}

// Takes the vector by value so that zeroing IDs leaves the caller's messages alone; ordered_json
// with indent 1 makes a mismatch show field by field.
std::string Dump(std::vector<Message> msgs) {
  for (Message& m : msgs) m.ID = 0;  // the mirror has no message ids
  nlohmann::ordered_json j = msgs;
  return j.dump(1);
}

// GetMessages resets any limit below 1 or above 1000 to 100, so limits 0, -1 and 1001 read 100
// rows while 1000 is kept. The "other" session is seeded so that a read missing its session filter
// would show foreign ordinals.
TEST_F(StoreMessagesTest, PagesInBothDirectionsWithinTheLimits) {
  Seed(NewSession("long"), NewMessages("long", 1205));
  Seed(NewSession("other"), NewMessages("other", 3));
  Push();
  struct Case {
    int from, limit;
    bool ascending;
    std::vector<int> want;
  } cases[] = {
      {0, 10, true, Range(0, 10, 1)},
      {2147483647, 100, false, Range(1204, 100, -1)},  // the server's last page
      {500, 3, false, {500, 499, 498}},
      {1203, 10, true, {1203, 1204}},
      {-7, 2, true, {0, 1}},
      {0, 0, true, Range(0, 100, 1)},  // out of range limits read 100
      {0, -1, true, Range(0, 100, 1)},
      {0, 1001, true, Range(0, 100, 1)},
      {0, 1000, true, Range(0, 1000, 1)},
      {2147483647, 1000, false, Range(1204, 1000, -1)},
      {1205, 10, true, {}},
      {-1, 10, false, {}},
  };
  // Ascending reads ordinal >= from and descending reads ordinal <= from. So from -7 ascending
  // starts at 0, and from 1205 ascending or -1 descending matches nothing and must return an empty
  // list, not an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(
        util::Sprintf("from %d limit %d %s", c.from, c.limit, c.ascending ? "asc" : "desc"));
    auto got = store_->GetMessages(Ctx(), "long", c.from, c.limit, c.ascending);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Ordinals(*got), c.want);
    for (const Message& m : *got) {
      EXPECT_EQ(m.SessionID, "long");
      // Content is tied to the ordinal, which catches a row whose ordinal and body came from
      // different messages.
      EXPECT_EQ(m.Content, "message " + std::to_string(m.Ordinal));
    }
  }
  // An unknown session yields no rows; readTranscript returns before any tool-call query, so the
  // result is ok and empty.
  auto missing = store_->GetMessages(Ctx(), "missing", 0, 10, true);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  auto all = store_->GetAllMessages(Ctx(), "other");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Ordinals(*all), (std::vector<int>{0, 1, 2}));
  all = store_->GetAllMessages(Ctx(), "missing");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

// Every field the mirror keeps comes back as the local archive answers it.
TEST_F(StoreMessagesTest, TranscriptReadsAsTheLocalArchiveAnswersIt) {
  // Each message varies different columns, so any column that scanPGMessages misreads shows up as
  // a diff in Dump.
  std::vector<Message> msgs = NewMessages("rich", 5);
  msgs[0].Content = "Größe prüfen – ✓";
  msgs[0].ContentLength = 999;  // as the parser measured it, not recomputed
  msgs[0].Timestamp = "2024-05-01T09:30:00.123Z";
  // An empty timestamp must come back empty, because RowTime falling back to "" is what keeps it
  // that way.
  msgs[1].Timestamp = "";
  msgs[1].HasThinking = true;
  msgs[1].Content = "[Thinking]\nplan\n[/Thinking]\nanswer";
  msgs[1].Model = "model-x";
  msgs[1].TokenUsage = R"({"input_tokens":12,"output_tokens":2000000000})";
  msgs[1].ContextTokens = 180000;
  // Two billion sits close to the 32-bit limit, so this value checks that the token counts survive
  // the round trip unchanged.
  msgs[1].OutputTokens = 2000000000;
  msgs[1].HasContextTokens = true;
  msgs[1].HasOutputTokens = true;
  msgs[2].IsSystem = true;
  // Microsecond precision must survive the timestamp formatting without being rounded to
  // milliseconds.
  msgs[2].Timestamp = "2024-05-01T09:31:00.000001Z";
  msgs[3].HasToolUse = true;
  ToolCall full{.ToolName = "Task",
                .Category = "Task",
                .ToolUseID = "tu-1",
                .InputJSON = R"({"prompt":"go"})",
                .SkillName = "review",
                .ResultContentLength = 42,
                .ResultContent = "result text",
                .SubagentSessionID = "agent-1"};
  // The second event leaves ToolUseID, AgentID, SubagentSessionID and Timestamp unset, which
  // exercises the COALESCE defaults and the empty timestamp path for events.
  full.ResultEvents = {
      {.ToolUseID = "tu-1",
       .AgentID = "a1",
       .SubagentSessionID = "agent-1",
       .Source = "subagent",
       .Status = "running",
       .Content = "step",
       .ContentLength = 4,
       .Timestamp = "2024-05-01T09:32:00.5Z",
       .EventIndex = 0},
      {.Source = "tool", .Status = "done", .Content = "", .ContentLength = 0, .EventIndex = 1},
  };
  // A call with only name and category checks that each COALESCE in attachToolCalls yields '' or
  // 0, as the local archive does.
  ToolCall bare{.ToolName = "Bash", .Category = "Bash"};
  msgs[3].ToolCalls = {full, bare};
  Seed(NewSession("rich"), msgs);
  Push();

  auto local = local_->GetAllMessages(Ctx(), "rich");
  ASSERT_TRUE(local.ok());
  auto mirror = store_->GetAllMessages(Ctx(), "rich");
  ASSERT_TRUE(mirror.ok()) << mirror.error().message();
  // Both sides go through Dump, so message IDs, which the mirror lacks, are excluded from the
  // comparison.
  EXPECT_EQ(Dump(*mirror), Dump(*local));
  auto page = store_->GetMessages(Ctx(), "rich", 4, 5, false);
  ASSERT_TRUE(page.ok());
  // A descending page from ordinal 4 with limit 5 covers all five messages newest first, so it
  // must equal the local list reversed.
  std::vector<Message> newest_first(local->rbegin(), local->rend());
  EXPECT_EQ(Dump(*page), Dump(newest_first));
  // Timestamps read the same whatever date style the server writes.
  auto german = Store::NewStore(server_->URL("sslmode=disable&DateStyle=German"), schema_, false);
  // The SHOW check proves the option really reached the server. Without it, matching timestamps
  // would prove nothing about DateStyle independence.
  ASSERT_TRUE(german.ok()) << german.error().message();
  auto style = (*german)->DB().Query(Ctx(), "SHOW DateStyle");
  ASSERT_TRUE(style.ok());
  ASSERT_TRUE(util::StartsWith(style->Text(0, 0), "German")) << style->Text(0, 0);
  auto styled = (*german)->GetAllMessages(Ctx(), "rich");
  ASSERT_TRUE(styled.ok()) << styled.error().message();
  EXPECT_EQ(Dump(*styled), Dump(*local));
  // The mirror has no row ids, so message IDs and tool-call MessageIDs must stay 0 while SessionID
  // is still filled in.
  for (const Message& m : *mirror) {
    EXPECT_EQ(m.ID, 0);
    for (const ToolCall& tc : m.ToolCalls) {
      EXPECT_EQ(tc.MessageID, 0);
      EXPECT_EQ(tc.SessionID, "rich");
    }
  }
}

// Calls belong to the message of their ordinal, in call_index order; events
// to the call at their call_index. Rows that name no message or no call of
// the read are dropped, not attached elsewhere.
TEST_F(StoreMessagesTest, ToolCallsAndEventsFollowOrdinalAndCallIndex) {
  // Message 1 gets two calls and message 3 gets one; messages 0 and 2 get none, so events aimed at
  // 2 have nowhere to go.
  std::vector<Message> msgs = NewMessages("tc", 4);
  auto call = [](const std::string& id, std::vector<std::string> events) {
    ToolCall tc{.ToolName = "Read", .Category = "Read", .ToolUseID = id};
    for (size_t i = 0; i < events.size(); ++i) {
      tc.ResultEvents.push_back({.Source = "tool",
                                 .Status = "ok",
                                 .Content = events[i],
                                 .EventIndex = static_cast<int>(i)});
    }
    return tc;
  };
  msgs[1].ToolCalls = {call("first", {"f0"}), call("second", {"s0", "s1"})};
  msgs[3].ToolCalls = {call("third", {})};
  Seed(NewSession("tc"), msgs);
  Push();
  // What a push never writes but a damaged or hand-edited mirror may hold.
  ASSERT_TRUE(admin_
                  ->Exec(Ctx(),
                         "INSERT INTO tool_result_events (session_id, tool_call_message_ordinal, "
                         "call_index, source, status, content, event_index) VALUES "
                         "('tc', 1, 2, 'tool', 'ok', 'past the calls', 0), "
                         "('tc', 1, -1, 'tool', 'ok', 'negative', 0), "
                         "('tc', 2, 0, 'tool', 'ok', 'message without calls', 0), "
                         "('tc', 9, 0, 'tool', 'ok', 'no such message', 0), "
                         "('tc', 3, 0, 'tool', 'ok', 'late', 7), "
                         "('tc', 3, 0, 'tool', 'ok', 'early', 3)")
                  .ok());

  // Expected outcome of the hand-inserted rows: call_index 2 is past message 1's two calls and -1
  // is below zero, so both are dropped. Message 2 has no calls, ordinal 9 is not in the read, and
  // message 3's events sort by event_index, putting "early" (3) before "late" (7).
  auto all = store_->GetAllMessages(Ctx(), "tc");
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 4u);
  auto shape = [](const Message& m) {
    std::string out;
    for (const ToolCall& tc : m.ToolCalls) {
      out += tc.ToolUseID + "[";
      for (const ToolResultEvent& ev : tc.ResultEvents) out += ev.Content + ";";
      out += "]";
    }
    return out;
  };
  EXPECT_EQ(shape((*all)[0]), "");
  EXPECT_EQ(shape((*all)[1]), "first[f0;]second[s0;s1;]");
  EXPECT_EQ(shape((*all)[2]), "");
  EXPECT_EQ(shape((*all)[3]), "third[early;late;]");

  // A page carries the calls of its own messages only.
  auto page = store_->GetMessages(Ctx(), "tc", 2, 2, false);
  ASSERT_TRUE(page.ok());
  // A descending page from 2 with limit 2 binds only ordinals 2 and 1, so message 3's calls and
  // events are never queried.
  ASSERT_EQ(Ordinals(*page), (std::vector<int>{2, 1}));
  EXPECT_EQ(shape((*page)[0]), "");
  EXPECT_EQ(shape((*page)[1]), "first[f0;]second[s0;s1;]");
}

// Calls and events are read 500 messages at a time: every message on either
// side of a batch edge keeps exactly its own.
TEST_F(StoreMessagesTest, LongTranscriptKeepsEveryCallAcrossBatches) {
  // 1200 messages fill three ordinal batches on a full read: 0–499, 500–999 and 1000–1199.
  std::vector<Message> msgs = NewMessages("big", 1200);
  for (Message& m : msgs) {
    const std::string n = std::to_string(m.Ordinal);
    ToolCall tc{.ToolName = "Read", .Category = "Read", .ToolUseID = "tu" + n};
    tc.ResultEvents.push_back({.Source = "tool", .Status = "ok", .Content = "ev" + n});
    m.ToolCalls.push_back(tc);
    m.HasToolUse = true;
  }
  Seed(NewSession("big"), msgs);
  Push();
  auto check = [](const std::vector<Message>& got, int first, int step) {
    for (size_t i = 0; i < got.size(); ++i) {
      const int want = first + static_cast<int>(i) * step;
      const std::string n = std::to_string(want);
      ASSERT_EQ(got[i].Ordinal, want);
      ASSERT_EQ(got[i].ToolCalls.size(), 1u) << "ordinal " << n;
      EXPECT_EQ(got[i].ToolCalls[0].ToolUseID, "tu" + n);
      ASSERT_EQ(got[i].ToolCalls[0].ResultEvents.size(), 1u) << "ordinal " << n;
      EXPECT_EQ(got[i].ToolCalls[0].ResultEvents[0].Content, "ev" + n);
    }
  };
  auto all = store_->GetAllMessages(Ctx(), "big");
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 1200u);
  check(*all, 0, 1);
  // Batches follow list order, so this descending page binds 1100 down to 601 and then 600 down to
  // 101. Its batch edges differ from those of the full read.
  auto page = store_->GetMessages(Ctx(), "big", 1100, 1000, false);
  ASSERT_TRUE(page.ok()) << page.error().message();
  ASSERT_EQ(page->size(), 1000u);
  check(*page, 1100, -1);
}

// A read that fails part-way answers no messages: the caller never shows a
// transcript without its tool output.
TEST_F(StoreMessagesTest, FailuresFailTheWholeRead) {
  std::vector<Message> msgs = NewMessages("f", 2);
  msgs[1].ToolCalls = {ToolCall{.ToolName = "Read", .Category = "Read"}};
  Seed(NewSession("f"), msgs);
  Push();

  // The canceled context fails the very first query, and the wrapped error must still report
  // ErrCanceled.
  util::Context canceled = util::Context::WithCancel(Ctx());
  canceled.Cancel();
  auto page = store_->GetMessages(canceled, "f", 0, 10, true);
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(page.error().Is(util::ErrCanceled)) << page.error().message();

  // Messages and calls still read, but the events query fails, and readTranscript then discards
  // the messages it already has.
  ASSERT_TRUE(admin_->Exec(Ctx(), "ALTER TABLE tool_result_events RENAME TO moved").ok());
  page = store_->GetMessages(Ctx(), "f", 0, 10, true);
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(util::StartsWith(page.error().message(), "querying tool_result_events: "))
      << page.error().message();
  auto all = store_->GetAllMessages(Ctx(), "f");
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(util::StartsWith(all.error().message(), "querying tool_result_events: "))
      << all.error().message();

  // With tool_calls gone too, the failure now comes one step earlier, before any events query.
  ASSERT_TRUE(admin_->Exec(Ctx(), "ALTER TABLE tool_calls RENAME TO moved_calls").ok());
  page = store_->GetMessages(Ctx(), "f", 0, 10, true);
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(util::StartsWith(page.error().message(), "querying tool_calls: "))
      << page.error().message();

  ASSERT_TRUE(admin_->Exec(Ctx(), "ALTER TABLE messages RENAME TO moved_messages").ok());
  page = store_->GetMessages(Ctx(), "f", 0, 10, true);
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(util::StartsWith(page.error().message(), "querying messages: "))
      << page.error().message();
  // GetAllMessages wraps its own message-query failure with a different prefix from GetMessages.
  all = store_->GetAllMessages(Ctx(), "f");
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(util::StartsWith(all.error().message(), "querying all messages: "))
      << all.error().message();
}

}  // namespace
}  // namespace quorlant::postgres
