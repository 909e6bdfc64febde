// Contract tests that every Store implementation must pass, as a
// parameterised GoogleTest suite. A test executable includes this header in
// exactly one .cpp and instantiates the suite with its factories (it needs
// no database library of its own). The macro pastes the suite's name into
// identifiers, so bring it in unqualified:
//
//   using store::StoreContractTest;
//   INSTANTIATE_TEST_SUITE_P(Postgres, StoreContractTest,
//                            ::testing::Values(store::StoreFactory{"postgres", MakePgHarness}),
//                            store::StoreFactoryName);
//
// A harness gives the store under test and a way to put sessions and their
// messages into its backing storage by whatever route that store has (the
// local archive writes through the Store itself; a read-only mirror store
// is seeded through its own push).
#pragma once

// Tests build records with designated initializers naming only the fields
// that matter; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/json.h"
#include "store/store.h"

namespace quorlant::store {

// What a factory hands each test: the store under test plus a seeding route. seed must put the
// session and its messages into the backing storage even when the store itself refuses writes.
struct StoreHarness {
  std::shared_ptr<Store> store;
  std::function<util::Error(const Session&, const std::vector<Message>&)> seed;
  // The machine name the store answers for a seeded session's Machine; the
  // name itself when unset. A mirror names the machine that pushed the
  // session, and cannot push under every name a local archive holds.
  std::function<std::string(const std::string&)> machine_name;
};

// One parameter of the suite; through StoreFactoryName, name becomes the suffix of each
// instantiated test's name.
struct StoreFactory {
  std::string name;
  std::function<StoreHarness()> make;
};

inline std::string StoreFactoryName(const ::testing::TestParamInfo<StoreFactory>& info) {
  return info.param.name;
}

class StoreContractTest : public ::testing::TestWithParam<StoreFactory> {
 protected:
  // make runs once per test, so each test gets its own harness. A fatal failure in SetUp keeps the
  // test body from running, so a null store stops the test before store() is dereferenced.
  void SetUp() override {
    h_ = GetParam().make();
    ASSERT_TRUE(h_.store);
  }
  Store& store() { return *h_.store; }
  std::string MachineName(const std::string& seeded) {
    return h_.machine_name ? h_.machine_name(seeded) : seeded;
  }
  // An ASSERT inside a void helper returns only from the helper, so a failed seed marks the test
  // failed but the calling test keeps running.
  void Seed(const Session& s, const std::vector<Message>& msgs) {
    util::Error err = h_.seed(s, msgs);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // Defaults the tests build on: MessageCount 2 makes the session count as having messages, and
  // project "proj" and machine "local" are what the list and stats checks expect unless a test
  // changes them.
  static Session NewSession(const std::string& id) {
    Session s;
    s.ID = id;
    s.Project = "proj";
    s.Machine = "local";
    s.Agent = "claude";
    s.FirstMessage = "first";
    s.StartedAt = "2024-05-01T09:00:00Z";
    s.EndedAt = "2024-05-01T10:00:00Z";
    s.MessageCount = 2;
    s.UserMessageCount = 2;
    return s;
  }
  // Ordinals run 0..n-1, with even ones user and odd ones assistant, all sharing one timestamp;
  // ContentLength is the byte length of the text, e.g. 9 for "content 0".
  static std::vector<Message> NewMessages(const std::string& id, int n) {
    std::vector<Message> out;
    for (int i = 0; i < n; ++i) {
      Message m;
      m.SessionID = id;
      m.Ordinal = i;
      m.Role = i % 2 ? "assistant" : "user";
      m.Content = "content " + std::to_string(i);
      m.ContentLength = static_cast<int>(m.Content.size());
      m.Timestamp = "2024-05-01T09:00:00Z";
      out.push_back(m);
    }
    return out;
  }

  StoreHarness h_;
};

TEST_P(StoreContractTest, ReadOnlyIsConstantAndDecidesEveryWrite) {
  const bool ro = store().ReadOnly();
  EXPECT_EQ(store().ReadOnly(), ro);
  // Seeding goes through the harness, so even a read-only store holds a session with two messages
  // for the writes to aim at.
  Seed(NewSession("seeded"), NewMessages("seeded", 2));
  Session s = NewSession("seeded");
  // A braced list evaluates its elements left to right, so the writes run in the order shown.
  // SoftDeleteSession targets "other", a missing id that is no error, so "seeded" is never trashed
  // by this test.
  std::vector<util::Error> errs = {
      store().BulkStarSessions({"seeded"}),
      store().DeleteInsight(1),
      store().DeleteSessionIfTrashed("seeded").error(),
      store().EmptyTrash().error(),
      store().InsertInsight(Insight{.Type = "t", .DateFrom = "d", .DateTo = "d", .Agent = "a",
                                    .Content = "c"})
          .error(),
      store().PinMessage("seeded", 1, std::nullopt).error(),
      store().RenameSession("seeded", "name"),
      store().ReplaceSessionMessages("seeded", NewMessages("seeded", 1)),
      store().RestoreSession("seeded").error(),
      store().SoftDeleteSession("other"),
      store().StarSession("seeded").error(),
      store().UnpinMessage("seeded", 1),
      store().UnstarSession("seeded"),
      store().UpsertSession(s),
  };
  // Fourteen writes, one for each method in Store's write group, so a new write method needs a new
  // entry here and a new count.
  ASSERT_EQ(errs.size(), 14u);
  for (size_t i = 0; i < errs.size(); ++i) {
    SCOPED_TRACE(i);
    // On a writable store no write may fail with ErrReadOnly, though it may fail in other ways; on
    // a read-only store every write must.
    EXPECT_EQ(errs[i].Is(ErrReadOnly), ro) << errs[i].message();
  }
  if (ro) {
    // Nothing changed.
    util::Result<std::vector<Message>> msgs = store().GetAllMessages(util::Context(), "seeded");
    ASSERT_TRUE(msgs.ok());
    EXPECT_EQ(msgs->size(), 2u);
  }
}

TEST_P(StoreContractTest, AbsentRecordsAreEmptyNotErrors) {
  util::Context ctx;
  util::Result<std::optional<Session>> s = store().GetSession(ctx, "missing");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->has_value());
  s = store().GetSessionFull(ctx, "missing");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->has_value());
  // GetSessionVersion has no error channel, so a missing session shows only as an empty optional.
  EXPECT_FALSE(store().GetSessionVersion("missing").has_value());
  util::Result<std::vector<Message>> m = store().GetMessages(ctx, "missing", 0, 10, true);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->empty());
  m = store().GetAllMessages(ctx, "missing");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->empty());
  util::Result<std::vector<Session>> kids = store().GetChildSessions(ctx, "missing");
  ASSERT_TRUE(kids.ok());
  EXPECT_TRUE(kids->empty());
  // With nothing seeded, a null earliest start keeps "no data" apart from a real date.
  util::Result<Stats> st = store().GetStats(ctx, false, false);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->SessionCount, 0);
  EXPECT_FALSE(st->EarliestSession.has_value());
}

TEST_P(StoreContractTest, SessionsKeepNullAndEmptyApart) {
  if (store().ReadOnly()) {
    GTEST_SKIP() << "a read-only mirror stores empty texts and times as null, keeps no file "
                    "fields, and versions a session by its push time, not its file time";
  }
  Session nulls = NewSession("nulls");
  nulls.FirstMessage = std::nullopt;
  nulls.StartedAt = std::nullopt;
  nulls.EndedAt = std::nullopt;
  // Empty strings, unlike the nulls above, must come back as empty strings and not as null.
  Session empties = NewSession("empties");
  empties.FirstMessage = "";
  empties.DisplayName = "";
  empties.StartedAt = "";
  empties.EndedAt = "";
  Session full = NewSession("full");
  full.DisplayName = "named";
  full.ParentSessionID = "nulls";
  full.RelationshipType = "continuation";
  full.FilePath = "/x.jsonl";
  full.FileSize = 10;
  // The value exceeds 2^53, so it round-trips only if it is kept as a 64-bit integer and never
  // passes through a double.
  full.FileMtime = 1714550400123456789;
  full.TotalOutputTokens = 99;
  full.HasTotalOutputTokens = true;
  for (const Session& in : {nulls, empties, full}) {
    SCOPED_TRACE(in.ID);
    // Seeded with no messages; GetSessionFull must still find each one.
    Seed(in, {});
    util::Result<std::optional<Session>> got = store().GetSessionFull(util::Context(), in.ID);
    ASSERT_TRUE(got.ok() && got->has_value());
    const Session& g = **got;
    EXPECT_EQ(g.FirstMessage, in.FirstMessage);
    EXPECT_EQ(g.DisplayName, in.DisplayName);
    EXPECT_EQ(g.StartedAt, in.StartedAt);
    EXPECT_EQ(g.EndedAt, in.EndedAt);
    EXPECT_EQ(g.ParentSessionID, in.ParentSessionID);
    EXPECT_EQ(g.RelationshipType, in.RelationshipType);
    EXPECT_EQ(g.FilePath, in.FilePath);
    EXPECT_EQ(g.FileMtime, in.FileMtime);
    EXPECT_EQ(g.TotalOutputTokens, in.TotalOutputTokens);
    EXPECT_EQ(g.HasTotalOutputTokens, in.HasTotalOutputTokens);
    EXPECT_FALSE(g.CreatedAt.empty());
    std::optional<SessionVersion> v = store().GetSessionVersion(in.ID);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->MessageCount, in.MessageCount);
    // A missing mtime is versioned as 0, so nulls and empties expect 0 and full expects its own
    // mtime.
    EXPECT_EQ(v->FileMtime, in.FileMtime.value_or(0));
  }
  // Only full named "nulls" as its parent, so it alone comes back as a child.
  util::Result<std::vector<Session>> kids = store().GetChildSessions(util::Context(), "nulls");
  ASSERT_TRUE(kids.ok());
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ((*kids)[0].ID, "full");
}

TEST_P(StoreContractTest, TranscriptsPageAndKeepToolCalls) {
  // 1005 messages exceed the largest page of 1000, so both the limit clamp and a short last page
  // can be seen.
  std::vector<Message> msgs = NewMessages("t", 1005);
  msgs[3].HasToolUse = true;
  ToolCall call{.ToolName = "Bash", .Category = "Bash", .ToolUseID = "tu", .InputJSON = "{}"};
  call.ResultEvents = {ToolResultEvent{.Source = "s", .Status = "ok", .Content = "abc"},
                       ToolResultEvent{.Source = "s", .Status = "done", .Content = "de", .ContentLength = 2}};
  msgs[3].ToolCalls = {ToolCall{.ToolName = "Read", .Category = "Read"}, call};
  Session s = NewSession("t");
  s.MessageCount = 1005;
  Seed(s, msgs);

  struct Case {
    int from, limit;
    bool asc;
    int first, count;
  };
  // Worked cases: limits 0 and 1001 fall outside 1..1000 and become 100; from 1000 ascending with
  // limit 10 finds only ordinals 1000..1004, so 5; from INT_MAX descending starts at the last
  // ordinal and gives 1004 and 1003.
  const Case cases[] = {
      {0, 0, true, 0, 100},     {0, 1000, true, 0, 1000}, {0, 1001, true, 0, 100},
      {1000, 10, true, 1000, 5}, {2147483647, 2, false, 1004, 2}, {5, 3, false, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << "/" << c.limit << "/" << c.asc);
    util::Result<std::vector<Message>> got = store().GetMessages(util::Context(), "t", c.from, c.limit, c.asc);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(static_cast<int>(got->size()), c.count);
    for (int i = 0; i < c.count; ++i) EXPECT_EQ((*got)[i].Ordinal, c.asc ? c.first + i : c.first - i);
    // The streamed page is the same messages, calls and events included.
    std::vector<Message> streamed;
    util::Error err = store().StreamMessages(util::Context(), "t", c.from, c.limit, c.asc,
                                             [&](const Message& m) {
                                               streamed.push_back(m);
                                               return util::Error();
                                             });
    ASSERT_TRUE(err.ok()) << err.message();
    // Comparing the JSON forms checks every field that to_json writes, nested tool calls and
    // result events included.
    EXPECT_TRUE(nlohmann::ordered_json(streamed) == nlohmann::ordered_json(*got));
  }
  // A failure of the receiver ends the stream and comes back as it is.
  const util::Error stop = util::Error::Sentinel("stop");
  int seen = 0;
  util::Error err = store().StreamMessages(util::Context(), "t", 0, 1000, true, [&](const Message&) {
    // Returning stop on the second message must end the stream after exactly two calls.
    return ++seen == 2 ? stop : util::Error();
  });
  EXPECT_TRUE(err.Is(stop)) << err.message();
  EXPECT_EQ(seen, 2);
  util::Result<std::vector<Message>> all = store().GetAllMessages(util::Context(), "t");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1005u);
  const Message& m3 = (*all)[3];
  ASSERT_EQ(m3.ToolCalls.size(), 2u);
  EXPECT_EQ(m3.ToolCalls[0].ToolName, "Read");
  EXPECT_TRUE(m3.ToolCalls[0].ResultEvents.empty());
  const ToolCall& c = m3.ToolCalls[1];
  EXPECT_EQ(c.ToolUseID, "tu");
  ASSERT_EQ(c.ResultEvents.size(), 2u);
  EXPECT_EQ(c.ResultEvents[0].Content, "abc");
  EXPECT_EQ(c.ResultEvents[0].ContentLength, 3);
  // Neither event set a ToolUseID; both must take the one of their call.
  EXPECT_EQ(c.ResultEvents[0].ToolUseID, "tu");
  EXPECT_EQ(c.ResultEvents[1].Status, "done");
  // EventIndex follows position within the call, so the second event gets 1.
  EXPECT_EQ(c.ResultEvents[1].EventIndex, 1);
}

TEST_P(StoreContractTest, CursorsVerifyOnlyUnderTheirKey) {
  std::string c = store().EncodeCursor("2024-05-01T10:00:00Z", "id-1", 42);
  util::Result<SessionCursor> back = store().DecodeCursor(c);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->EndedAt, "2024-05-01T10:00:00Z");
  EXPECT_EQ(back->ID, "id-1");
  EXPECT_EQ(back->Total, 42);
  std::string altered = c;
  // Flips one character after the first dot between A and B, so the cursor keeps its shape but no
  // longer verifies.
  size_t sig = altered.find('.') + 5;
  altered[sig] = altered[sig] == 'A' ? 'B' : 'A';
  // Three cursors that must fail: the valid one with an extra part appended, the altered one, and
  // a short two-part string.
  for (const std::string& bad : {c + ".x", altered, std::string("a.b")}) {
    util::Result<SessionCursor> r = store().DecodeCursor(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().Is(ErrInvalidCursor)) << r.error().message();
  }
  store().SetCursorSecret("a new key");
  util::Result<SessionCursor> stale = store().DecodeCursor(c);
  ASSERT_FALSE(stale.ok());
  // After the key changes, a cursor that once verified fails with exactly this message: the
  // sentinel's text followed by its cause.
  EXPECT_EQ(stale.error().message(), "invalid cursor: signature mismatch");
  EXPECT_TRUE(store().DecodeCursor(store().EncodeCursor("e", "i")).ok());
}

TEST_P(StoreContractTest, StatsCountVisibleSessions) {
  Session a = NewSession("a");
  Session b = NewSession("b");
  b.Project = "other";
  b.StartedAt = "2023-01-01T00:00:00Z";
  Session sub = NewSession("sub");
  sub.RelationshipType = "subagent";
  Session empty = NewSession("empty");
  empty.MessageCount = 0;
  // sub is a subagent and empty has MessageCount 0, so only a and b count: 2 sessions, 2+2 = 4
  // messages, the projects proj and other, one machine, and b's 2023 start as the earliest.
  for (const Session& s : {a, b, sub, empty}) Seed(s, {});
  util::Result<Stats> st = store().GetStats(util::Context(), false, false);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->SessionCount, 2);
  EXPECT_EQ(st->MessageCount, 4);
  EXPECT_EQ(st->ProjectCount, 2);
  EXPECT_EQ(st->MachineCount, 1);
  EXPECT_EQ(st->EarliestSession, "2023-01-01T00:00:00Z");
}

TEST_P(StoreContractTest, CancelledContextIsReported) {
  // The context is cancelled before any call, so each read must fail with an error that
  // Is(ErrCanceled) instead of answering not found.
  util::Context ctx = util::Context::WithCancel(util::Context::Background());
  ctx.Cancel();
  util::Result<std::vector<Message>> m = store().GetAllMessages(ctx, "x");
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(util::ErrCanceled)) << m.error().message();
  util::Result<std::optional<Session>> s = store().GetSession(ctx, "x");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(util::ErrCanceled)) << s.error().message();
}

TEST_P(StoreContractTest, ListSessionsPagesByActivityWithoutGaps) {
  // Two sessions share an activity time; one is dated by its start only.
  const char* ended[] = {"2024-05-03T10:00:00Z", "2024-05-02T10:00:00Z", "2024-05-02T10:00:00Z",
                         "", "2024-05-01T10:00:00Z"};
  for (int i = 0; i < 5; ++i) {
    Session s = NewSession("l" + std::to_string(i));
    s.EndedAt = ended[i];
    if (i == 3) s.StartedAt = "2024-05-01T12:00:00Z";
    Seed(s, NewMessages(s.ID, 2));
  }
  // The subagent child stays out of the default list, so Total is 5, not 6.
  Session sub = NewSession("l-sub");
  sub.RelationshipType = "subagent";
  sub.ParentSessionID = "l0";
  Seed(sub, NewMessages(sub.ID, 2));

  // Expected order: l0 (May 3); then l2 and l1, tied on May 2, with the higher id first; then l3,
  // dated by its 12:00 start on May 1 because its end is empty; then l4 at 10:00 that day.
  const std::vector<std::string> want = {"l0", "l2", "l1", "l3", "l4"};
  // Limits 1, 2, 5 and 6 cover single pages, a split with a short last page, an exact fit and a
  // limit beyond the total; each must join up into the same order with no gap or repeat.
  for (int limit : {1, 2, 5, 6}) {
    SCOPED_TRACE(limit);
    SessionFilter f{.Limit = limit};
    std::vector<std::string> got;
    // Ten pages bound the loop, so a cursor chain that never ends fails the comparison instead of
    // looping forever.
    for (int pages = 0; pages < 10; ++pages) {
      util::Result<SessionPage> p = store().ListSessions(util::Context(), f);
      ASSERT_TRUE(p.ok()) << p.error().message();
      EXPECT_EQ(p->Total, 5);
      EXPECT_LE(static_cast<int>(p->Sessions.size()), limit);
      for (const Session& s : p->Sessions) got.push_back(s.ID);
      if (p->NextCursor.empty()) break;
      f.Cursor = p->NextCursor;
    }
    EXPECT_EQ(got, want);
  }
  // Filtering by project with IncludeChildren brings the subagent in, giving Total 6.
  util::Result<SessionPage> kids =
      store().ListSessions(util::Context(), SessionFilter{.Project = "proj", .IncludeChildren = true});
  ASSERT_TRUE(kids.ok());
  EXPECT_EQ(kids->Total, 6);

  util::Result<SessionPage> first = store().ListSessions(util::Context(), SessionFilter{.Limit = 2});
  ASSERT_TRUE(first.ok());
  std::string tampered = first->NextCursor;
  // Alters the second character of a real cursor; ListSessions must reject it with
  // ErrInvalidCursor.
  tampered[1] = tampered[1] == 'A' ? 'B' : 'A';
  util::Result<SessionPage> bad =
      store().ListSessions(util::Context(), SessionFilter{.Cursor = tampered});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrInvalidCursor)) << bad.error().message();
}

TEST_P(StoreContractTest, ListsAreEmptyNotFailures) {
  util::Context ctx;
  util::Result<std::vector<ProjectInfo>> projects = store().GetProjects(ctx, true, false);
  util::Result<std::vector<AgentInfo>> agents = store().GetAgents(ctx, true, false);
  util::Result<std::vector<std::string>> machines = store().GetMachines(ctx, true, false);
  util::Result<std::vector<Session>> trash = store().ListTrashedSessions(ctx);
  util::Result<std::vector<PinnedMessage>> pins = store().ListPinnedMessages(ctx, "");
  util::Result<std::vector<std::string>> stars = store().ListStarredSessionIDs(ctx);
  util::Result<std::vector<Insight>> insights = store().ListInsights(ctx, InsightFilter{});
  util::Result<std::optional<Insight>> insight = store().GetInsight(ctx, 12345);
  util::Result<SessionPage> page = store().ListSessions(ctx, SessionFilter{});
  util::Result<SessionActivityResponse> activity = store().GetSessionActivity(ctx, "missing");
  // Every call first runs against an empty store; each must succeed and answer empty.
  ASSERT_TRUE(projects.ok() && agents.ok() && machines.ok() && trash.ok() && pins.ok() &&
              stars.ok() && insights.ok() && insight.ok() && page.ok() && activity.ok());
  EXPECT_TRUE(projects->empty() && agents->empty() && machines->empty() && trash->empty() &&
              pins->empty() && stars->empty() && insights->empty());
  EXPECT_FALSE(insight->has_value());
  EXPECT_TRUE(page->Sessions.empty());
  EXPECT_EQ(page->Total, 0);
  EXPECT_TRUE(page->NextCursor.empty());
  EXPECT_TRUE(activity->Buckets.empty());

  Session s = NewSession("m1");
  s.Machine = "desk";
  Seed(s, NewMessages("m1", 2));
  Session sub = NewSession("m-sub");
  sub.Project = "hidden";
  sub.RelationshipType = "subagent";
  // The subagent is seeded into its own project "hidden", which must not appear in GetProjects.
  Seed(sub, NewMessages("m-sub", 2));
  projects = store().GetProjects(ctx, false, false);
  ASSERT_TRUE(projects.ok());
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ((*projects)[0].Name, "proj");
  EXPECT_EQ((*projects)[0].SessionCount, 1);
  machines = store().GetMachines(ctx, false, false);
  ASSERT_TRUE(machines.ok());
  // "local" comes only from the subagent, so GetMachines, unlike GetProjects, counts subagent
  // sessions; the expected names pass through MachineName and are sorted to match the store's
  // order.
  std::vector<std::string> want = {MachineName("desk"), MachineName("local")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*machines, want);
}

TEST_P(StoreContractTest, SearchAnswersOneHitPerSession) {
  if (!store().HasFTS()) GTEST_SKIP() << "no full-text search";
  std::vector<Message> msgs = NewMessages("hits", 4);
  for (Message& m : msgs) m.Content = "the zebra crossing " + std::to_string(m.Ordinal);
  Seed(NewSession("hits"), msgs);
  std::vector<Message> harness = NewMessages("harness", 1);
  // A harness-written message holding the word must not produce a hit for its session.
  harness[0].Content = "<command-name>zebra</command-name>";
  Seed(NewSession("harness"), harness);
  util::Result<SearchPage> p = store().Search(util::Context(), SearchFilter{.Query = "zebra", .Sort = "relevance", .Limit = 10});
  ASSERT_TRUE(p.ok()) << p.error().message();
  // Four matching messages in "hits" still give one result, and its snippet must hold the word.
  ASSERT_EQ(p->Results.size(), 1u);
  EXPECT_EQ(p->Results[0].SessionID, "hits");
  EXPECT_NE(p->Results[0].Snippet.find("zebra"), std::string::npos);
  // An upper-case query against lower-case text: ASCII case folding finds "crossing 2" only in
  // ordinal 2.
  util::Result<std::vector<int>> ords = store().SearchSession(util::Context(), "hits", "CROSSING 2");
  ASSERT_TRUE(ords.ok());
  EXPECT_EQ(*ords, std::vector<int>{2});
}

TEST_P(StoreContractTest, SessionActivityBucketsByTime) {
  std::vector<Message> msgs = NewMessages("act", 3);
  msgs[0].Timestamp = "2024-05-01T09:00:00Z";
  msgs[1].Timestamp = "2024-05-01T10:00:00Z";
  msgs[2].Timestamp = "2024-05-01T10:30:00Z";
  Seed(NewSession("act"), msgs);
  util::Result<SessionActivityResponse> r = store().GetSessionActivity(util::Context(), "act");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->TotalMessages, 3);
  // From 09:00 to 10:30 is 5400 seconds; at 120-second buckets that is 45 intervals plus the last
  // bucket, so 46. The 10:00 message falls 3600/120 = 30 buckets in, and bucket 1 holds no
  // message, so its FirstOrdinal is empty.
  EXPECT_EQ(r->IntervalSeconds, 120);
  ASSERT_EQ(r->Buckets.size(), 46u);
  EXPECT_EQ(r->Buckets[0].StartTime, "2024-05-01T09:00:00Z");
  EXPECT_EQ(r->Buckets[0].UserCount, 1);
  EXPECT_EQ(r->Buckets[30].AssistantCount, 1);
  EXPECT_EQ(r->Buckets[30].FirstOrdinal, 1);
  EXPECT_FALSE(r->Buckets[1].FirstOrdinal.has_value());
}

}  // namespace quorlant::store
