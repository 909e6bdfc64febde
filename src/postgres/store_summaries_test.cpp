// Totals, filter menus and the session timeline of the read-only store,
// over rows written straight into the mirror.
#include <gtest/gtest.h>

#include "postgres/mirror_rows_testing.h"
#include "postgres/store.h"
#include "postgres/store_testing.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorlant::postgres {
namespace {

using testing::InsertMessage;
using testing::InsertSession;
using testing::MirrorMessage;
using testing::MirrorSession;

// Fixture over the shared store test base. Rows go straight into the mirror tables through the
// admin pool, so each test sets fields such as relationship, deleted_at or is_automated directly.
class StoreSummariesTest : public testing::PgStoreTest {
 protected:
  // Wrapped in ASSERT_NO_FATAL_FAILURE so that a failed assertion inside the insert helper also
  // ends the calling test step.
  void Add(const MirrorSession& s) { ASSERT_NO_FATAL_FAILURE(InsertSession(*admin_, s)); }
  // Inserts the messages one at a time in list order under the given session id. The first failing
  // insert stops the loop.
  void AddMessages(const std::string& id, const std::vector<MirrorMessage>& msgs) {
    for (const MirrorMessage& m : msgs) ASSERT_NO_FATAL_FAILURE(InsertMessage(*admin_, id, m));
  }
};

// Reduces each menu entry to its Name and SessionCount in the store's own order, so a whole menu
// compares against one expected vector, order included.
template <typename Info>
std::vector<std::pair<std::string, int>> Pairs(const std::vector<Info>& infos) {
  std::vector<std::pair<std::string, int>> out;
  for (const Info& i : infos) out.emplace_back(i.Name, i.SessionCount);
  return out;
}

// With no rows at all, every count is zero and the earliest start is unset rather than empty text.
// All three menus still succeed and come back empty.
TEST_F(StoreSummariesTest, EmptyMirrorAnswersZerosAndEmptyLists) {
  util::Result<store::Stats> st = store_->GetStats(Ctx(), false, false);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->SessionCount, 0);
  EXPECT_EQ(st->MessageCount, 0);
  EXPECT_EQ(st->ProjectCount, 0);
  EXPECT_EQ(st->MachineCount, 0);
  EXPECT_FALSE(st->EarliestSession.has_value());
  auto projects = store_->GetProjects(Ctx(), false, false);
  auto agents = store_->GetAgents(Ctx(), false, false);
  auto machines = store_->GetMachines(Ctx(), false, false);
  ASSERT_TRUE(projects.ok() && agents.ok() && machines.ok());
  EXPECT_TRUE(projects->empty());
  EXPECT_TRUE(agents->empty());
  EXPECT_TRUE(machines->empty());
}

TEST_F(StoreSummariesTest, TotalsAndMenusFollowTheFlags) {
  // Only the first four rows count toward totals and the project and agent menus. The subagent,
  // fork, zero-message and trashed rows check what is left out.
  const std::vector<MirrorSession> rows = {
      {.id = "full",
       .project = "p1",
       .machine = "m1",
       .agent = "claude",
       .started_at = "2024-05-02T00:00:00Z",
       .message_count = 10,
       .user_message_count = 3},
      {.id = "oneshot",
       .project = "p2",
       .machine = "m2",
       .agent = "codex",
       .started_at = "2024-05-03T00:00:00Z",
       .message_count = 2,
       .user_message_count = 1},
      // Dated by its creation only, with a fraction of a second.
      {.id = "auto",
       .project = "p3",
       .machine = "m3",
       .agent = "gemini",
       .created_at = "2024-04-01T00:00:00.5Z",
       .started_at = std::nullopt,
       .message_count = 3,
       .user_message_count = 1,
       .is_automated = true},
      {.id = "noagent",
       .project = "p1",
       .machine = "m1",
       .agent = "",
       .started_at = "2024-05-04T00:00:00Z",
       .message_count = 4,
       .user_message_count = 2},
      // Counted in no total and no project or agent list; their machines
      // are still named.
      {.id = "sub",
       .project = "p9",
       .machine = "m9",
       .agent = "amp",
       .started_at = "2020-01-01T00:00:00Z",
       .relationship = "subagent"},
      {.id = "sub-anon", .project = "p9", .machine = "", .relationship = "subagent"},
      {.id = "fork", .project = "p9", .machine = "m9", .relationship = "fork"},
      {.id = "empty", .project = "p7", .machine = "m7", .agent = "kimi", .message_count = 0},
      {.id = "trashed", .project = "p8", .machine = "m8", .deleted_at = "2024-05-05T00:00:00Z"},
  };
  for (const MirrorSession& r : rows) ASSERT_NO_FATAL_FAILURE(Add(r));

  using Pairs_ = std::vector<std::pair<std::string, int>>;
  using Names = std::vector<std::string>;
  // One flag pair, with the totals, earliest start and the three menus the store must return for
  // it.
  struct Case {
    bool one_shot, automated;
    int sessions;
    int64_t messages;
    int projects, machines;
    const char* earliest;
    Pairs_ project_list, agent_list;
    Names machine_list;
  };
  // Unfiltered, "full", "oneshot", "auto" and "noagent" count, giving 10+2+3+4 = 19 messages over
  // p1 (two sessions), p2 and p3. "noagent" adds to p1 but to no agent entry. The earliest start
  // is the creation time of "auto", not the 2020 subagent. In every case the machine menu keeps
  // m7, m9 and the blank name but never m8 of the trashed row.
  const Case cases[] = {
      {false,
       false,
       4,
       19,
       3,
       3,
       "2024-04-01T00:00:00.5Z",
       {{"p1", 2}, {"p2", 1}, {"p3", 1}},
       {{"claude", 1}, {"codex", 1}, {"gemini", 1}},
       {"", "m1", "m2", "m3", "m7", "m9"}},
      // Hiding one-shots keeps automated sessions with one user message.
      {true,
       false,
       3,
       17,
       2,
       2,
       "2024-04-01T00:00:00.5Z",
       {{"p1", 2}, {"p3", 1}},
       {{"claude", 1}, {"gemini", 1}},
       {"", "m1", "m3", "m7", "m9"}},
      {false,
       true,
       3,
       16,
       2,
       2,
       "2024-05-02T00:00:00Z",
       {{"p1", 2}, {"p2", 1}},
       {{"claude", 1}, {"codex", 1}},
       {"", "m1", "m2", "m7", "m9"}},
      {true,
       true,
       2,
       14,
       1,
       1,
       "2024-05-02T00:00:00Z",
       {{"p1", 2}},
       {{"claude", 1}},
       {"", "m1", "m7", "m9"}},
  };
  // Each flag pair goes to all four reads with the same arguments, so totals and menus must filter
  // alike.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "one-shot " << c.one_shot << ", automated " << c.automated);
    util::Result<store::Stats> st = store_->GetStats(Ctx(), c.one_shot, c.automated);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->SessionCount, c.sessions);
    EXPECT_EQ(st->MessageCount, c.messages);
    EXPECT_EQ(st->ProjectCount, c.projects);
    EXPECT_EQ(st->MachineCount, c.machines);
    // Compares the optional text with the expected string, and fails when the value is unset.
    EXPECT_EQ(st->EarliestSession, c.earliest);
    auto projects = store_->GetProjects(Ctx(), c.one_shot, c.automated);
    ASSERT_TRUE(projects.ok()) << projects.error().message();
    EXPECT_EQ(Pairs(*projects), c.project_list);
    auto agents = store_->GetAgents(Ctx(), c.one_shot, c.automated);
    ASSERT_TRUE(agents.ok()) << agents.error().message();
    EXPECT_EQ(Pairs(*agents), c.agent_list);
    auto machines = store_->GetMachines(Ctx(), c.one_shot, c.automated);
    ASSERT_TRUE(machines.ok()) << machines.error().message();
    // The machine menu is a plain name list, compared in full with its order.
    EXPECT_EQ(*machines, c.machine_list);
  }
}

// Example with a span of 7200 s: the last message lies at 11:30:00.7, so covering it from 09:30:00
// takes 25 buckets of 300 s, and the last bucket ends at 11:35:00.
TEST_F(StoreSummariesTest, TimelineWidthFollowsTheSpan) {
  // The first message lies 0.7 s into its second: buckets start on the
  // whole second before it.
  const std::string first = "2024-03-01T09:30:00.7Z";
  // In the largest case, 49 buckets of 17633 s cover 864017 s, so the last bucket ends 17 s past
  // 09:30 ten days later.
  struct Case {
    int span;  // seconds to the last message; -1 for a single message
    int64_t width;
    size_t buckets;
    const char* last_end;
  } cases[] = {
      {-1, 60, 1, "2024-03-01T09:31:00Z"},
      {7200, 300, 25, "2024-03-01T11:35:00Z"},
      {36000, 900, 41, "2024-03-01T19:45:00Z"},
      {6300, 300, 22, "2024-03-01T11:20:00Z"},      // a thirtieth is as near 120 as 300
      {864000, 17633, 49, "2024-03-11T09:30:17Z"},  // 50 buckets of 7200 would be too many
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span);
    // Each case gets a fresh session, so one case's messages never widen another's span.
    const std::string id = "span" + std::to_string(c.span);
    ASSERT_NO_FATAL_FAILURE(Add({.id = id}));
    std::vector<MirrorMessage> msgs = {{.ordinal = 0, .role = "user", .timestamp = first}};
    // The second message goes in by raw SQL so the server computes its timestamp as first plus
    // span seconds, keeping the 0.7 s fraction.
    if (c.span >= 0) {
      ASSERT_TRUE(admin_
                      ->Exec(Ctx(),
                             "INSERT INTO messages (session_id, ordinal, role, content, timestamp) "
                             "VALUES ($1, 1, 'assistant', 'late', $2::timestamptz + $3 * "
                             "interval '1 second')",
                             {id, first, std::to_string(c.span)})
                      .ok());
    }
    ASSERT_NO_FATAL_FAILURE(AddMessages(id, msgs));
    util::Result<store::SessionActivityResponse> r = store_->GetSessionActivity(Ctx(), id);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->IntervalSeconds, c.width);
    // ASSERT rather than EXPECT, because front() and back() below need a non-empty list.
    ASSERT_EQ(r->Buckets.size(), c.buckets);
    EXPECT_EQ(r->Buckets.front().StartTime, "2024-03-01T09:30:00Z");
    EXPECT_EQ(r->Buckets.front().UserCount, 1);
    EXPECT_EQ(r->Buckets.back().EndTime, c.last_end);
    // With a single message the first bucket is also the last, so its assistant count is zero.
    EXPECT_EQ(r->Buckets.back().AssistantCount, c.span >= 0 ? 1 : 0);
    EXPECT_EQ(r->TotalMessages, c.span >= 0 ? 2 : 1);
  }
}

// Buckets count only user and assistant messages, yet TotalMessages counts all seven.
TEST_F(StoreSummariesTest, TimelineCountsConversationOnly) {
  ASSERT_NO_FATAL_FAILURE(Add({.id = "mix"}));
  // The span runs from 10:00:00 to 10:10:00, with the undated and system messages left out. At 60
  // s this gives 600/60 + 1 = 11 buckets; the +1 is there because the last message falls exactly
  // on a bucket start. The command text counts as harness-written even with the blank and tab
  // before its tag.
  ASSERT_NO_FATAL_FAILURE(AddMessages(
      "mix", {
                 {0, "user", "hi", "2024-05-01T10:00:00Z"},
                 {1, "assistant", "ok", "2024-05-01T10:00:30Z"},
                 {2, "user", "\n\t<command-name>/clear</command-name>", "2024-05-01T10:01:00Z"},
                 {3, "assistant", "system text", "2024-05-01T12:00:00Z", /*is_system=*/true},
                 {4, "user", "undated"},
                 {5, "tool", "output", "2024-05-01T10:09:10Z"},
                 {6, "user", "bye", "2024-05-01T10:10:00Z"},
             }));
  util::Result<store::SessionActivityResponse> r = store_->GetSessionActivity(Ctx(), "mix");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->TotalMessages, 7);
  EXPECT_EQ(r->IntervalSeconds, 60);  // the system message at 12:00 does not stretch the span
  ASSERT_EQ(r->Buckets.size(), 11u);
  // Expected counts for one bucket. first is the ordinal the bucket links to: the harness-written
  // command in bucket 1 gives none, while the tool output in bucket 9 does.
  struct Want {
    size_t bucket;
    int user, assistant;
    std::optional<int> first;
  } wants[] = {
      {0, 1, 1, 0},
      {1, 0, 0, std::nullopt},  // only the harness-written message
      {5, 0, 0, std::nullopt},  // a gap
      {9, 0, 0, 5},             // another role: the bucket exists, counted in neither
      {10, 1, 0, 6},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.bucket);
    const store::SessionActivityBucket& b = r->Buckets[w.bucket];
    EXPECT_EQ(b.UserCount, w.user);
    EXPECT_EQ(b.AssistantCount, w.assistant);
    EXPECT_EQ(b.FirstOrdinal, w.first);
  }
  // Bucket 10 starts ten 60 s widths after 10:00:00 and spans one width.
  EXPECT_EQ(r->Buckets[10].StartTime, "2024-05-01T10:10:00Z");
  EXPECT_EQ(r->Buckets[10].EndTime, "2024-05-01T10:11:00Z");

  // Nothing timed that counts: no buckets, no width, every message counted.
  ASSERT_NO_FATAL_FAILURE(Add({.id = "quiet"}));
  // Each message here is undated, a system message or hook feedback, so none of them places a
  // bucket.
  ASSERT_NO_FATAL_FAILURE(
      AddMessages("quiet", {{0, "user", "undated"},
                            {1, "assistant", "system", "2024-05-01T10:00:00Z", /*is_system=*/true},
                            {2, "user", "Stop hook feedback: no", "2024-05-01T10:00:00Z"}}));
  // r is reused for the second session.
  r = store_->GetSessionActivity(Ctx(), "quiet");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->TotalMessages, 3);
  EXPECT_EQ(r->IntervalSeconds, 0);
  EXPECT_TRUE(r->Buckets.empty());
}

// Against an unreachable server, each read's error begins with the name of the read that failed.
TEST_F(StoreSummariesTest, FailuresNameTheirRead) {
  std::unique_ptr<Store> offline = testing::UnreachableStore();
  struct Case {
    util::Error err;
    std::string prefix;
  } cases[] = {
      {offline->GetStats(Ctx(), false, false).error(), "fetching stats: "},
      {offline->GetProjects(Ctx(), true, false).error(), "querying projects: "},
      {offline->GetAgents(Ctx(), false, true).error(), "querying agents: "},
      {offline->GetSessionActivity(Ctx(), "s").error(), "counting messages: "},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.err.message().starts_with(c.prefix)) << c.err.message();
  }
  // For the machine menu only the failure is checked; no prefix is asserted.
  EXPECT_FALSE(offline->GetMachines(Ctx(), false, false).ok());
}

}  // namespace
}  // namespace quorlant::postgres
