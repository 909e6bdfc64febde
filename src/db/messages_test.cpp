/*
 * Tests how the message archive stores, replaces, pages, streams and fingerprints session
 * transcripts, including their tool calls and tool result events. Every test runs on the archive
 * that dbtest::ArchiveTest provides, and SetUp first upserts session "s1". Results are checked two
 * ways: through the db API, and through raw SQL counts with QueryInt and MustExec that look at
 * tables such as tool_calls, tool_result_events, messages_fts, stats and pinned_messages.
 * StreamedMessagesTest builds a transcript of large texts and compares StreamMessages against
 * GetMessages for the same page. Several tests also check that a failed insert or replace leaves
 * the earlier rows, pins and stats as they were.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/db.h"
#include "db/test_util.h"
#include "store/json.h"
#include "util/log.h"

namespace quorlant::db {
namespace {

using dbtest::MakeMessage;
using dbtest::MakeMessages;
using dbtest::MakeSession;
using dbtest::MustExec;
using dbtest::QueryInt;

// Shared fixture: the archive from ArchiveTest plus session "s1", with helpers that turn message
// lists into ordinal lists for comparison.
class MessagesTest : public dbtest::ArchiveTest {
 protected:
  // ASSERT_NO_FATAL_FAILURE stops this SetUp when the base SetUp failed, so the upsert never runs
  // against an unprepared db_.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ArchiveTest::SetUp());
    ASSERT_TRUE(db_->UpsertSession(MakeSession("s1")).ok());
  }
  // Keeps the order of msgs, so a comparison with an expected list also checks the order a page
  // came back in.
  std::vector<int> Ordinals(const std::vector<Message>& msgs) {
    std::vector<int> out;
    for (const auto& m : msgs) out.push_back(m.Ordinal);
    return out;
  }
  // Both ends are inclusive and the sign of step picks the direction: Range(0, 99) gives 100
  // values, Range(5, 3, -1) gives 5, 4, 3.
  std::vector<int> Range(int from, int to, int step = 1) {
    std::vector<int> out;
    for (int i = from; step > 0 ? i <= to : i >= to; i += step) out.push_back(i);
    return out;
  }
};

// The stored ordinals are 0 and 1. The batch writes 2 and 3 and then hits the duplicate 1, so
// every row written before the failure must be undone.
TEST_F(MessagesTest, InsertRollsBackWholeListOnDuplicateOrdinal) {
  ASSERT_TRUE(db_->InsertMessages(MakeMessages("s1", 2)).ok());
  std::vector<Message> batch = {MakeMessage("s1", 2, "zebraword in a new message"),
                                MakeMessage("s1", 3), MakeMessage("s1", 1), MakeMessage("s1", 4)};
  // The tool call and its event hang on the first message of the batch, so the rollback has to
  // remove tool_calls and tool_result_events rows too, not only messages.
  ToolCall tc;
  tc.ToolName = "Bash";
  tc.Category = "Bash";
  tc.ResultEvents.push_back(ToolResultEvent{.Source = "s", .Status = "ok", .Content = "out"});
  batch[0].ToolCalls.push_back(tc);

  util::Error err = db_->InsertMessages(batch);
  // The error names the ordinal that failed and wraps SQLite's constraint message.
  EXPECT_EQ(err.message(),
            "inserting message ord=1: UNIQUE constraint failed: messages.session_id, "
            "messages.ordinal");
  EXPECT_EQ(*db_->MaxOrdinal("s1"), 1);
  EXPECT_EQ(*db_->MessageCount("s1"), 2);
  EXPECT_EQ(*db_->ToolCallCount("s1"), 0);
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM tool_result_events"), 0);
  // Only the rolled-back message contains 'zebraword', so a zero count shows the full-text index
  // kept none of its text, and the stats counter stays at the two committed messages.
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'zebraword'"), 0);
  EXPECT_EQ(QueryInt(*db_, "SELECT value FROM stats WHERE key = 'message_count'"), 2);
}

TEST_F(MessagesTest, ToolCallsAndEventsAreStoredByTheirRules) {
  Message m = MakeMessage("s1", 0);
  ToolCall plain;  // empty optional texts and a zero length are stored as NULL
  plain.MessageID = 999;       // replaced by the message's new row id
  plain.SessionID = "other";   // replaced by the message's session
  plain.ToolName = "Read";
  plain.Category = "Read";
  ToolCall withEvents;
  withEvents.ToolName = "Task";
  withEvents.Category = "Task";
  withEvents.ToolUseID = "tu-1";
  withEvents.SubagentSessionID = "sub-1";
  withEvents.ResultContentLength = 12;
  withEvents.ResultContent = "result text!";
  withEvents.InputJSON = R"({"a":1})";
  withEvents.SkillName = "skill";
  withEvents.ResultEvents = {
      // Length 0 is computed from the content; ids come from the call.
      ToolResultEvent{.Source = "agent", .Status = "running", .Content = "abc", .EventIndex = 7},
      ToolResultEvent{.ToolUseID = "own", .AgentID = "ag", .SubagentSessionID = "sub-own",
                      .Source = "agent", .Status = "done", .Content = "x", .ContentLength = 10,
                      .Timestamp = "2024-05-01T09:00:00Z"},
  };
  // List order sets call positions: plain becomes call 0 and withEvents call 1, and events later
  // attach by that position.
  m.ToolCalls = {plain, withEvents};
  ASSERT_TRUE(db_->InsertMessages({m}).ok());

  util::Result<std::vector<Message>> got = db_->GetAllMessages(util::Context(), "s1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const Message& g = (*got)[0];
  ASSERT_EQ(g.ToolCalls.size(), 2u);
  // The row's message and session ids come from the owning message, not from the values set on the
  // call.
  EXPECT_EQ(g.ToolCalls[0].MessageID, g.ID);
  EXPECT_EQ(g.ToolCalls[0].SessionID, "s1");
  EXPECT_EQ(g.ToolCalls[0].ToolUseID, "");
  EXPECT_EQ(g.ToolCalls[0].ResultContentLength, 0);
  // Only plain leaves all of these fields empty, so exactly one row with every column NULL shows
  // that empty texts and a zero length are stored as NULL.
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM tool_calls WHERE tool_use_id IS NULL AND "
                           "input_json IS NULL AND skill_name IS NULL AND result_content IS NULL "
                           "AND result_content_length IS NULL AND subagent_session_id IS NULL"),
            1);
  const ToolCall& w = g.ToolCalls[1];
  EXPECT_EQ(w.ToolUseID, "tu-1");
  EXPECT_EQ(w.InputJSON, R"({"a":1})");
  EXPECT_EQ(w.SkillName, "skill");
  EXPECT_EQ(w.ResultContentLength, 12);
  EXPECT_EQ(w.ResultContent, "result text!");
  EXPECT_EQ(w.SubagentSessionID, "sub-1");
  ASSERT_EQ(w.ResultEvents.size(), 2u);
  // The first event has empty content length, tool use id and subagent session, so it gets 3 from
  // "abc" and the call's "tu-1" and "sub-1".
  EXPECT_EQ(w.ResultEvents[0].ContentLength, 3);
  EXPECT_EQ(w.ResultEvents[0].ToolUseID, "tu-1");
  EXPECT_EQ(w.ResultEvents[0].SubagentSessionID, "sub-1");
  EXPECT_EQ(w.ResultEvents[0].EventIndex, 0);  // position, not the event's own index
  EXPECT_EQ(w.ResultEvents[0].Timestamp, "");
  // The second event keeps the values it set itself: length 10 is stored even though its content
  // "x" is one byte.
  EXPECT_EQ(w.ResultEvents[1].ContentLength, 10);
  EXPECT_EQ(w.ResultEvents[1].ToolUseID, "own");
  EXPECT_EQ(w.ResultEvents[1].AgentID, "ag");
  EXPECT_EQ(w.ResultEvents[1].SubagentSessionID, "sub-own");
  EXPECT_EQ(w.ResultEvents[1].EventIndex, 1);
  EXPECT_EQ(w.ResultEvents[1].Timestamp, "2024-05-01T09:00:00Z");

  // An event that points past its message's calls is dropped on reading.
  MustExec(*db_, "INSERT INTO tool_result_events (session_id, tool_call_message_ordinal, "
                 "call_index, source, status, content) VALUES ('s1', 0, 2, 'x', 'y', 'z'), "
                 "('s1', 0, -1, 'x', 'y', 'z')");
  got = db_->GetAllMessages(util::Context(), "s1");
  ASSERT_TRUE(got.ok());
  // The row with index -1 does not land on call 0 and the row with index 2 does not land on call
  // 1, so each call keeps only the events inserted with it.
  EXPECT_EQ((*got)[0].ToolCalls[0].ResultEvents.size(), 0u);
  EXPECT_EQ((*got)[0].ToolCalls[1].ResultEvents.size(), 2u);
}

TEST_F(MessagesTest, MessageFieldsRoundTripWithEmptyValues) {
  Message full = MakeMessage("s1", 0);
  full.HasThinking = true;
  full.HasToolUse = true;
  full.IsSystem = true;
  full.Model = "claude-x";
  full.TokenUsage = R"({"input_tokens":5})";
  // The value is larger than a 32-bit integer holds, so the round trip shows token counts are kept
  // at 64 bits.
  full.ContextTokens = 1234567890123;
  full.OutputTokens = 42;
  full.HasContextTokens = true;
  full.HasOutputTokens = true;
  Message bare = MakeMessage("s1", 1);
  // An empty timestamp has to come back empty, and must not be replaced by a default.
  bare.Timestamp = "";
  ASSERT_TRUE(db_->InsertMessages({full, bare}).ok());
  util::Result<std::vector<Message>> got = db_->GetAllMessages(util::Context(), "s1");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Message& want = i == 0 ? full : bare;
    const Message& g = (*got)[i];
    EXPECT_GT(g.ID, 0);
    EXPECT_EQ(g.SessionID, want.SessionID);
    EXPECT_EQ(g.Ordinal, want.Ordinal);
    EXPECT_EQ(g.Role, want.Role);
    EXPECT_EQ(g.Content, want.Content);
    EXPECT_EQ(g.Timestamp, want.Timestamp);
    EXPECT_EQ(g.HasThinking, want.HasThinking);
    EXPECT_EQ(g.HasToolUse, want.HasToolUse);
    EXPECT_EQ(g.ContentLength, want.ContentLength);
    EXPECT_EQ(g.IsSystem, want.IsSystem);
    EXPECT_EQ(g.Model, want.Model);
    EXPECT_EQ(g.TokenUsage, want.TokenUsage);
    EXPECT_EQ(g.ContextTokens, want.ContextTokens);
    EXPECT_EQ(g.OutputTokens, want.OutputTokens);
    EXPECT_EQ(g.HasContextTokens, want.HasContextTokens);
    EXPECT_EQ(g.HasOutputTokens, want.HasOutputTokens);
    EXPECT_TRUE(g.ToolCalls.empty());
  }
  // The by-ordinal lookup reads the same row; an ordinal never stored is no error.
  util::Result<std::optional<Message>> one = db_->GetMessageByOrdinal("s1", 0);
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->TokenUsage, full.TokenUsage);
  // Ordinal 9 was never stored: the result is ok and holds an empty optional.
  one = db_->GetMessageByOrdinal("s1", 9);
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(one->has_value());
}

TEST_F(MessagesTest, ReplaceKeepsPinsByOrdinal) {
  ASSERT_TRUE(db_->InsertMessages(MakeMessages("s1", 6)).ok());
  // A later row of another session, so the replaced rows get new ids.
  ASSERT_TRUE(db_->UpsertSession(MakeSession("s2")).ok());
  ASSERT_TRUE(db_->InsertMessages(MakeMessages("s2", 1)).ok());
  // Two pins: ordinal 4 has a note and a fixed created_at, ordinal 1 has a NULL note. Each pin
  // records both the row id and the ordinal.
  MustExec(*db_, R"sql(
    INSERT INTO pinned_messages (session_id, message_id, ordinal, note, created_at)
      SELECT session_id, id, ordinal, 'remember', '2024-01-02T03:04:05.678Z'
      FROM messages WHERE session_id = 's1' AND ordinal = 4;
    INSERT INTO pinned_messages (session_id, message_id, ordinal, note, created_at)
      SELECT session_id, id, ordinal, NULL, '2024-01-03T00:00:00.000Z'
      FROM messages WHERE session_id = 's1' AND ordinal = 1;)sql");
  int64_t old_id4 = QueryInt(*db_, "SELECT id FROM messages WHERE session_id = 's1' AND ordinal = 4");

  std::vector<Message> fresh = MakeMessages("s1", 6);
  for (auto& m : fresh) m.Content = "rewritten " + m.Content;
  // The replace gives ordinal 4 a new row id, and its pin must follow it by ordinal while keeping
  // the note and created_at.
  ASSERT_TRUE(db_->ReplaceSessionMessages("s1", fresh).ok());
  int64_t new_id4 = QueryInt(*db_, "SELECT id FROM messages WHERE session_id = 's1' AND ordinal = 4");
  EXPECT_NE(new_id4, old_id4);
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM pinned_messages WHERE ordinal = 4 AND "
                           "note = 'remember' AND created_at = '2024-01-02T03:04:05.678Z' AND "
                           "message_id = " + std::to_string(new_id4)),
            1);
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM pinned_messages WHERE ordinal = 1 AND note IS NULL"), 1);

  // A failing replace (duplicate ordinal in the new list) leaves the old
  // transcript and its pins as they were.
  std::vector<Message> bad = MakeMessages("s1", 3);
  // The list holds ordinals 0, 1, 2 and then 2 again, so the insert of the second 2 fails partway
  // through the replace.
  bad.push_back(MakeMessage("s1", 2));
  util::Error err = db_->ReplaceSessionMessages("s1", bad);
  // rfind with position 0 returns 0 only when the message starts with the prefix, so this is a
  // prefix check.
  EXPECT_EQ(err.message().rfind("inserting message ord=2: UNIQUE constraint failed", 0), 0u)
      << err.message();
  EXPECT_EQ(*db_->MessageCount("s1"), 6);
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM pinned_messages"), 2);
  // All six rows still carry the "rewritten" texts of the last successful replace.
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM messages WHERE content LIKE 'rewritten%'"), 6);

  // With only three messages, the pin on ordinal 4 has nothing to point at.
  ASSERT_TRUE(db_->ReplaceSessionMessages("s1", MakeMessages("s1", 3)).ok());
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM pinned_messages WHERE ordinal = 4"), 0);
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM pinned_messages WHERE ordinal = 1"), 1);
}

// Replacing with an empty list removes the session's messages together with their calls and
// events, and MaxOrdinal then reports -1 as for a session that never had any.
TEST_F(MessagesTest, ReplaceWithEmptyListClearsTheTranscript) {
  std::vector<Message> msgs = MakeMessages("s1", 3);
  msgs[1].ToolCalls.push_back(ToolCall{.ToolName = "Read", .Category = "Read"});
  msgs[1].ToolCalls[0].ResultEvents.push_back(ToolResultEvent{.Source = "a", .Status = "b", .Content = "c"});
  ASSERT_TRUE(db_->InsertMessages(msgs).ok());
  ASSERT_TRUE(db_->ReplaceSessionMessages("s1", {}).ok());
  EXPECT_EQ(*db_->MessageCount("s1"), 0);
  EXPECT_EQ(*db_->ToolCallCount("s1"), 0);
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM tool_result_events"), 0);
  EXPECT_EQ(*db_->MaxOrdinal("s1"), -1);
}

TEST_F(MessagesTest, PagesInBothDirections) {
  // 1205 messages, each with a call and an event, so attaching runs over
  // several batches of 500 ids and ordinals.
  std::vector<Message> msgs = MakeMessages("s1", 1205);
  for (auto& m : msgs) {
    ToolCall tc{.ToolName = "Read", .Category = "Read", .ToolUseID = "t" + std::to_string(m.Ordinal)};
    tc.ResultEvents.push_back(ToolResultEvent{.Source = "a", .Status = "b", .Content = "c"});
    m.ToolCalls.push_back(tc);
  }
  ASSERT_TRUE(db_->InsertMessages(msgs).ok());

  // from is the first ordinal, counted inclusively; limit is the page size; asc picks the
  // direction from there.
  struct Case {
    int from, limit;
    bool asc;
    std::vector<int> want;
  };
  // Limits of 0, -1 and 5000 all give the default of 100 rows, while 1000 is kept as given. A
  // descending read from INT_MAX starts at the last ordinal, 1204. A start past the end, or a page
  // that runs off it, returns fewer rows or none.
  const std::vector<Case> cases = {
      {0, 0, true, Range(0, 99)},
      {0, -1, true, Range(0, 99)},
      {0, 5000, true, Range(0, 99)},
      {0, 1000, true, Range(0, 999)},
      {10, 3, true, {10, 11, 12}},
      {10, 3, false, {10, 9, 8}},
      {2147483647, 3, false, {1204, 1203, 1202}},
      {1203, 10, true, {1203, 1204}},
      {5000, 10, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << "/" << c.limit << "/" << c.asc);
    util::Result<std::vector<Message>> got = db_->GetMessages(util::Context(), "s1", c.from, c.limit, c.asc);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Ordinals(*got), c.want);
    // Each message must carry the call inserted for its own ordinal, which shows that attaching
    // calls across batches keeps them lined up with the right messages.
    for (const Message& m : *got) {
      ASSERT_EQ(m.ToolCalls.size(), 1u);
      EXPECT_EQ(m.ToolCalls[0].ToolUseID, "t" + std::to_string(m.Ordinal));
      EXPECT_EQ(m.ToolCalls[0].ResultEvents.size(), 1u);
    }
  }
  util::Result<std::vector<Message>> all = db_->GetAllMessages(util::Context(), "s1");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Ordinals(*all), Range(0, 1204));
  size_t events = 0;
  // Each message has exactly one call with one event, so 1205 events in total means none was lost
  // or duplicated across batches.
  for (const Message& m : *all) events += m.ToolCalls.at(0).ResultEvents.size();
  EXPECT_EQ(events, 1205u);

  // An unknown session is no error: the page comes back empty.
  util::Result<std::vector<Message>> none = db_->GetMessages(util::Context(), "nope", 0, 10, true);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A transcript of about 2.7 MB, so that a streamed page is read in several
// slices: large texts, calls with large results, and events on both calls
// of one message.
class StreamedMessagesTest : public MessagesTest {
 protected:
  // Thirty messages of 61,440 bytes each (60 << 10), one letter per message, with the letters
  // wrapping at i = 26. Each odd message gets two calls: a Read call whose event holds 30 KiB, and
  // a Bash call with a 90 KiB result and a one-byte event.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MessagesTest::SetUp());
    std::vector<Message> msgs;
    for (int i = 0; i < 30; ++i) {
      Message m = MakeMessage("s1", i, std::string(60 << 10, static_cast<char>('a' + i % 26)));
      if (i % 2 == 1) {
        ToolCall first{.ToolName = "Read", .Category = "Read", .ToolUseID = "r" + std::to_string(i)};
        ToolCall second{.ToolName = "Bash", .Category = "Bash",
                        .ResultContent = std::string(90 << 10, 'r')};
        first.ResultEvents.push_back(ToolResultEvent{.Source = "s", .Status = "ok",
                                                     .Content = std::string(30 << 10, 'e')});
        second.ResultEvents.push_back(ToolResultEvent{.Source = "s", .Status = "done", .Content = "x"});
        m.ToolCalls = {first, second};
      }
      msgs.push_back(std::move(m));
    }
    ASSERT_TRUE(db_->InsertMessages(msgs).ok());
  }

  // Collects every message handed to the callback into out. Returning an empty Error lets the
  // stream go on.
  util::Error Stream(const util::Context& ctx, int from, int limit, bool asc,
                     std::vector<Message>* out) {
    return db_->StreamMessages(ctx, "s1", from, limit, asc, [&](const Message& m) {
      out->push_back(m);
      return util::Error();
    });
  }
};

// Each case streams a page and also reads it whole. The counts follow the paging rules: limit 0
// falls back to the default, which is above 30; from 29 ascending has only the last message left;
// a start of 100 ascending, or of -5 descending, finds nothing.
TEST_F(StreamedMessagesTest, PagesAcrossSlicesEqualTheWholePage) {
  struct Case {
    int from, limit;
    bool asc;
    size_t count;
  } cases[] = {
      {0, 1000, true, 30}, {2147483647, 1000, false, 30}, {7, 12, true, 12},
      {20, 9, false, 9},   {0, 0, true, 30},             {29, 5, true, 1},
      {100, 5, true, 0},   {-5, 3, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << "/" << c.limit << "/" << c.asc);
    std::vector<Message> streamed;
    util::Error err = Stream(util::Context(), c.from, c.limit, c.asc, &streamed);
    ASSERT_TRUE(err.ok()) << err.message();
    util::Result<std::vector<Message>> whole =
        db_->GetMessages(util::Context(), "s1", c.from, c.limit, c.asc);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(streamed.size(), c.count);
    // The ordered_json comparison covers every serialized field in order, calls and events
    // included, so the slices must join into exactly the whole page.
    EXPECT_TRUE(nlohmann::ordered_json(streamed) == nlohmann::ordered_json(*whole));
  }
}

TEST_F(StreamedMessagesTest, StopsAtTheFirstFailure) {
  // The callback fails on the third message. The stream must return that wrapped error, which Is
  // matches through the wrap, and must hand on no further message.
  const util::Error stop = util::Error::Sentinel("stop here");
  int seen = 0;
  util::Error err = db_->StreamMessages(util::Context(), "s1", 0, 1000, true, [&](const Message&) {
    return ++seen == 3 ? util::Error::Wrap("writing", stop) : util::Error();
  });
  EXPECT_TRUE(err.Is(stop)) << err.message();
  EXPECT_EQ(seen, 3);

  // A context cancelled while a slice is handed on ends the read before the
  // next slice.
  util::Context ctx = util::Context::WithCancel(util::Context());
  std::vector<Message> got;
  err = db_->StreamMessages(ctx, "s1", 0, 1000, true, [&](const Message& m) {
    got.push_back(m);
    // Cancelling on every message: got holding more than one shows the rest of the current slice
    // is still handed on, and fewer than 30 shows no later slice is read.
    ctx.Cancel();
    return util::Error();
  });
  EXPECT_TRUE(err.Is(util::ErrCanceled)) << err.message();
  EXPECT_GT(got.size(), 1u);
  EXPECT_LT(got.size(), 30u);
}

// While a page is handed on, none of the four read connections is held: six
// pages streamed inside one another all finish.
TEST_F(StreamedMessagesTest, HoldsNoReadConnectionWhileHandingOn) {
  // The timeout puts a 20-second bound on the whole nesting.
  const util::Context ctx = util::Context::WithTimeout(util::Context(), std::chrono::seconds(20));
  int innermost = 0;
  // Each level streams a two-message page and, only on its first message, opens the next level.
  // The entered flag limits this to one descent per level, so six streams are open at once and
  // exactly one reaches depth 6.
  std::function<util::Error(int)> nest = [&](int depth) -> util::Error {
    bool entered = false;
    return db_->StreamMessages(ctx, "s1", 0, 2, true, [&](const Message&) -> util::Error {
      if (entered) return util::Error();
      entered = true;
      if (depth == 6) {
        innermost++;
        return util::Error();
      }
      return nest(depth + 1);
    });
  };
  util::Error err = nest(1);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(innermost, 1);
}

// The first check gives -1 for a session with no messages. After the connections are closed, the
// read must fail rather than fall back to -1, and Reopen restores the stored value of 7.
TEST_F(MessagesTest, MaxOrdinalReportsFailureInsteadOfEmpty) {
  EXPECT_EQ(*db_->MaxOrdinal("s1"), -1);
  ASSERT_TRUE(db_->InsertMessages({MakeMessage("s1", 0), MakeMessage("s1", 7)}).ok());
  EXPECT_EQ(*db_->MaxOrdinal("s1"), 7);
  ASSERT_TRUE(db_->CloseConnections().ok());
  util::Result<int> r = db_->MaxOrdinal("s1");
  ASSERT_FALSE(r.ok());  // never -1: a caller would append duplicates
  EXPECT_EQ(r.error().message(), "reading max ordinal: database is closed");
  ASSERT_TRUE(db_->Reopen().ok());
  EXPECT_EQ(*db_->MaxOrdinal("s1"), 7);
}

TEST_F(MessagesTest, FingerprintsHaveExactTexts) {
  // Empty session.
  EXPECT_EQ(*db_->SystemMessageFingerprint("s1"), "");
  // An empty session gives the zero fingerprint, an empty system list and an empty token text.
  EXPECT_EQ(*db_->MessageContentFingerprint("s1"), (ContentFingerprint{0, 0, 0}));
  EXPECT_EQ(*db_->ToolCallCount("s1"), 0);
  EXPECT_EQ(*db_->ToolCallContentFingerprint("s1"), 0);
  EXPECT_EQ(*db_->MessageTokenFingerprint("s1"), "");

  std::vector<Message> msgs = MakeMessages("s1", 4);
  msgs[0].IsSystem = true;
  msgs[2].IsSystem = true;
  msgs[0].ContentLength = 5;
  msgs[1].ContentLength = 10;
  msgs[2].ContentLength = 3;
  msgs[3].ContentLength = 4;
  msgs[1].Model = "модель";  // 12 bytes
  msgs[3].Model = "m1";
  msgs[3].TokenUsage = "{}";
  msgs[3].ContextTokens = 10;
  msgs[3].OutputTokens = 5;
  msgs[3].HasContextTokens = true;
  msgs[3].HasOutputTokens = false;
  msgs[1].ToolCalls = {ToolCall{.ToolName = "A", .Category = "A", .ResultContentLength = 7},
                       ToolCall{.ToolName = "B", .Category = "B"}};  // length 0 stored as NULL
  ASSERT_TRUE(db_->InsertMessages(msgs).ok());

  // The system messages are ordinals 0 and 2, joined with a comma.
  EXPECT_EQ(*db_->SystemMessageFingerprint("s1"), "0,2");
  // The expected values match the sum of the four lengths (5 + 10 + 3 + 4 = 22), the largest (10)
  // and the smallest (3).
  EXPECT_EQ(*db_->MessageContentFingerprint("s1"), (ContentFingerprint{22, 10, 3}));
  EXPECT_EQ(*db_->ToolCallCount("s1"), 2);
  // Only call A has a length, 7. Call B's zero is stored as NULL and adds nothing.
  EXPECT_EQ(*db_->ToolCallContentFingerprint("s1"), 7);
  // There is one entry per message: the ordinal, then the model and the usage, each prefixed with
  // its byte length, then the two counts and the two flags. The Cyrillic model counts as 12 bytes,
  // since each letter takes two bytes in UTF-8. Message 3 shows false for output even though its
  // count is 5, because the flag is stored as set.
  EXPECT_EQ(*db_->MessageTokenFingerprint("s1"),
            "0|0:|0:|0|0|false|false;"
            "1|12:модель|0:|0|0|false|false;"
            "2|0:|0:|0|0|false|false;"
            "3|2:m1|2:{}|10|5|true|false;");
}

TEST_F(MessagesTest, SlowWritesAreLogged) {
  util::LogCapture log;
  // Hold the write lock for a while so the insert waits for it; the wait
  // counts toward the slow-write log.
  std::promise<void> locked;
  // The promise makes sure the insert starts only after the holder thread is inside Update, so the
  // insert has to wait out the roughly 200 ms sleep.
  std::thread holder([&] {
    db_->Update([&](Conn&) {
      locked.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return util::Error();
    });
  });
  locked.get_future().wait();
  ASSERT_TRUE(db_->InsertMessages(MakeMessages("s1", 2)).ok());
  // Joining before reading the log means the holder's Update has finished before the lines are
  // counted.
  holder.join();
  ASSERT_EQ(log.Lines().size(), 1u);
  const std::string line = log.Lines()[0];
  // The log line starts with the operation and its message count and ends with the duration in
  // milliseconds.
  EXPECT_EQ(line.rfind("db: InsertMessages (2 msgs): ", 0), 0u) << line;
  EXPECT_TRUE(line.size() > 2 && line.compare(line.size() - 2, 2, "ms") == 0) << line;
}

}  // namespace
}  // namespace quorlant::db

namespace quorlant::db {
namespace {

// Token presence of stored messages comes back from the archive's own
// columns: the usage keys, non-zero counts and stored flags each decide it.
TEST_F(MessagesTest, TokenPresenceOfStoredMessages) {
  // Presence can come from a usage key even when its value is zero, from a non-zero count
  // (negative counts included), or from the stored flags. Usage text that is not JSON contributes
  // nothing.
  struct Case {
    std::string usage;
    int64_t context, output;
    bool flag_context, flag_output;
    bool want_context, want_output;
  } cases[] = {
      {"", 0, 0, false, false, false, false},
      {R"({"input_tokens":0})", 0, 0, false, false, true, false},
      {R"({"output_tokens":0})", 0, 0, false, false, false, true},
      {"", 7, 0, false, false, true, false},
      {"", 0, -3, false, false, false, true},
      {"", 0, 0, true, true, true, true},
      {"not json", 0, 0, false, false, false, false},
  };
  std::vector<Message> msgs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Message m = MakeMessage("s1", static_cast<int>(i));
    m.TokenUsage = cases[i].usage;
    m.ContextTokens = cases[i].context;
    m.OutputTokens = cases[i].output;
    m.HasContextTokens = cases[i].flag_context;
    m.HasOutputTokens = cases[i].flag_output;
    msgs.push_back(m);
  }
  ASSERT_TRUE(db_->InsertMessages(msgs).ok());
  util::Result<std::vector<Message>> got = db_->GetAllMessages(util::Context(), "s1");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // TokenPresence is computed on the message as read back, so these results come from the
    // columns the archive stored.
    parser::TokenFlags f = (*got)[i].TokenPresence();
    EXPECT_EQ(f.HasContext, cases[i].want_context) << "case " << i;
    EXPECT_EQ(f.HasOutput, cases[i].want_output) << "case " << i;
  }
}

}  // namespace
}  // namespace quorlant::db
