// The analytics of the PostgreSQL store against a real server: the same
// sessions pushed from a local archive answer every analytics call as the
// local archive does, and the cases only a shared mirror has (rows of other
// machines, long margins of the widened window) answer sensibly.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "postgres/mirror_rows_testing.h"
#include "postgres/store_testing.h"
#include "store/analytics_json.h"
#include "util/time.h"

// Filters are built with designated initializers naming only the fields
// that matter; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorlant::postgres {
namespace {

using nlohmann::ordered_json;
using store::AnalyticsFilter;
using store::Message;
using store::Session;

template <typename T>
std::string Dump(const util::Result<T>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  ordered_json j = *r;
  return j.dump();
}

std::string At(const std::string& start, int64_t seconds) {
  return util::Time::ParseRFC3339(start)->Add(std::chrono::seconds(seconds)).FormatRFC3339Nano();
}

// Every analytics answer of a store for one filter, as the API's JSON.
std::vector<std::pair<std::string, std::string>> AllAnswers(store::Store& s,
                                                            const AnalyticsFilter& f) {
  const util::Context ctx = util::Context::Background();
  return {
      {"summary", Dump(s.GetAnalyticsSummary(ctx, f))},
      {"projects", Dump(s.GetAnalyticsProjects(ctx, f))},
      {"activity day", Dump(s.GetAnalyticsActivity(ctx, f, ""))},
      {"activity week", Dump(s.GetAnalyticsActivity(ctx, f, "week"))},
      {"activity month", Dump(s.GetAnalyticsActivity(ctx, f, "month"))},
      {"heatmap messages", Dump(s.GetAnalyticsHeatmap(ctx, f, ""))},
      {"heatmap sessions", Dump(s.GetAnalyticsHeatmap(ctx, f, "sessions"))},
      {"heatmap tokens", Dump(s.GetAnalyticsHeatmap(ctx, f, "output_tokens"))},
      {"hour of week", Dump(s.GetAnalyticsHourOfWeek(ctx, f))},
      {"session shape", Dump(s.GetAnalyticsSessionShape(ctx, f))},
      {"tools", Dump(s.GetAnalyticsTools(ctx, f))},
      {"velocity", Dump(s.GetAnalyticsVelocity(ctx, f))},
      {"top messages", Dump(s.GetAnalyticsTopSessions(ctx, f, "messages"))},
      {"top duration", Dump(s.GetAnalyticsTopSessions(ctx, f, "duration"))},
      {"top tokens", Dump(s.GetAnalyticsTopSessions(ctx, f, "output_tokens"))},
  };
}

class PgAnalyticsTest : public testing::PgStoreTest {
 protected:
  // The ids the top-sessions answer lists by message count, in order.
  std::vector<std::string> TopIDs(const AnalyticsFilter& f, store::Store& s) {
    auto r = s.GetAnalyticsTopSessions(Ctx(), f, "messages");
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> ids;
    if (r.ok()) {
      for (const store::TopSession& t : r->Sessions) ids.push_back(t.ID);
    }
    return ids;
  }

  // A session of n messages, user and assistant in turn, one every `gap`
  // seconds from its start.
  void SeedAt(const std::string& id, const std::string& start, int n, int gap = 60,
              const std::string& relationship = "") {
    Session s = NewSession(id);
    s.StartedAt = start;
    s.EndedAt = At(start, static_cast<int64_t>(n) * gap);
    s.RelationshipType = relationship;
    if (!relationship.empty()) s.ParentSessionID = "parent";
    std::vector<Message> msgs = NewMessages(id, n);
    for (int i = 0; i < n; ++i) msgs[i].Timestamp = At(start, static_cast<int64_t>(i) * gap);
    ASSERT_NO_FATAL_FAILURE(Seed(s, msgs));
  }
};

// Which sessions a filter keeps: the local start day in the filter's zone
// (the SQL window is 14 hours wider each way), the weekday and hour of one
// single message, and never subagents, forks or the trash. Each case is
// asked of both stores.
TEST_F(PgAnalyticsTest, ScopeByLocalDayWeekdayAndHour) {
  // Around 2024-03-10: Kiritimati is UTC+14, Los Angeles UTC-7 after its
  // spring change that morning, New York UTC-5 before 07:00Z and UTC-4 after.
  SeedAt("kiri-in", "2024-03-09T10:30:00Z", 2);   // 00:30 on the 10th at +14
  SeedAt("kiri-out", "2024-03-09T09:59:00Z", 2);  // 23:59 on the 9th at +14
  SeedAt("la-in", "2024-03-11T05:00:00Z", 2);     // 22:00 on the 10th in LA
  SeedAt("la-out", "2024-03-11T08:00:00Z", 2);    // 01:00 on the 11th in LA
  // Monday 2024-03-04 09:00Z, then its second message Tuesday 10:00Z.
  SeedAt("two-days", "2024-03-04T09:00:00Z", 2, 25 * 3600);
  // New York: 01:30 EST and 03:30 EDT on Sunday the 10th (02:xx never exists).
  SeedAt("ny", "2024-03-10T06:30:00Z", 2, 3600);
  SeedAt("child", "2024-03-10T12:00:00Z", 4, 60, "subagent");
  SeedAt("forked", "2024-03-10T12:00:00Z", 4, 60, "fork");
  SeedAt("continued", "2024-03-10T12:00:00Z", 3, 60, "continuation");
  SeedAt("trashed", "2024-03-10T12:00:00Z", 5);
  ASSERT_TRUE(local_->SoftDeleteSession("trashed").ok());
  ASSERT_NO_FATAL_FAILURE(Push());

  struct Case {
    const char* name;
    AnalyticsFilter f;
    std::vector<std::string> want;  // by message count, then id
  } cases[] = {
      // ny (06:30Z) is 20:30 there; continued (12:00Z) is already the 11th.
      {"Kiritimati",
       {.From = "2024-03-10", .To = "2024-03-10", .Timezone = "Pacific/Kiritimati"},
       {"kiri-in", "ny"}},
      {"Los Angeles",
       {.From = "2024-03-10", .To = "2024-03-10", .Timezone = "America/Los_Angeles"},
       {"continued", "la-in"}},  // ny (06:30Z) is 22:30 on the 9th there
      {"UTC", {.From = "2024-03-10", .To = "2024-03-10"}, {"continued", "ny"}},
      {"unknown zone is UTC",
       {.From = "2024-03-10", .To = "2024-03-10", .Timezone = "Mars/Olympus"},
       {"continued", "ny"}},
      {"Monday 10:00 is no single message",
       {.From = "2024-03-01", .To = "2024-03-31", .DayOfWeek = 0, .Hour = 10},
       {}},
      {"Tuesday 10:00",
       {.From = "2024-03-01", .To = "2024-03-31", .DayOfWeek = 1, .Hour = 10},
       {"two-days"}},
      {"New York 03:00 on the change day",
       {.From = "2024-03-10",
        .To = "2024-03-10",
        .Timezone = "America/New_York",
        .DayOfWeek = 6,
        .Hour = 3},
       {"ny"}},
      {"New York 02:00 does not exist",
       {.From = "2024-03-10", .To = "2024-03-10", .Timezone = "America/New_York", .Hour = 2},
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TopIDs(c.f, *store_), c.want) << c.name;
    EXPECT_EQ(TopIDs(c.f, *local_), c.want) << c.name << " (local archive)";
  }

  // The grid places New York's two messages at 01:00 and 03:00 of Sunday.
  auto grid = store_->GetAnalyticsHourOfWeek(
      Ctx(), {.From = "2024-03-10",
              .To = "2024-03-10",
              .Timezone = "America/New_York",
              .DayOfWeek = 0});  // the grid ignores the weekday filter
  ASSERT_TRUE(grid.ok()) << grid.error().message();
  ASSERT_EQ(grid->Cells.size(), 168u);
  std::vector<std::string> busy;
  for (const store::HourOfWeekCell& c : grid->Cells) {
    if (c.Messages > 0) {
      busy.push_back(std::to_string(c.DayOfWeek) + "@" + std::to_string(c.Hour) + "=" +
                     std::to_string(c.Messages));
    }
  }
  // ny at 1 and 3; continued's three messages at 08:00-08:02 EDT.
  EXPECT_EQ(busy, (std::vector<std::string>{"6@1=1", "6@3=1", "6@8=3"}));
}

// A seeded archive of varied sessions (several agents and projects, system
// and thinking messages, tool calls, missing and backward times, subagents,
// forks, continuations, the trash, one-shot and automated sessions) over
// six weeks that hold both spring clock changes; more than 500 sessions, so
// that every id list runs in several chunks. Pushed, it must answer every
// analytics call as the local archive does, for every filter below.
TEST_F(PgAnalyticsTest, AnswersAsTheLocalArchiveDoes) {
  const char* agents[] = {"claude", "codex", "gemini"};
  const char* projects[] = {"alpha", "beta", "gamma", ""};
  const char* categories[] = {"Read", "Edit", "Bash", "Task"};
  const util::Time base = *util::Time::ParseRFC3339("2024-02-28T00:00:00Z");
  for (int i = 0; i < 560; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "g%04d", i);
    const util::Time start = base.Add(std::chrono::minutes(i * 113 + (i % 7) * 13));
    Session s = NewSession(id);
    s.Agent = agents[i % 3];
    s.Project = projects[i % 4];
    s.StartedAt = start.FormatRFC3339Nano();
    // Distinct lengths, so that ranking by duration has no ties.
    s.EndedAt = start.Add(std::chrono::seconds((i * 7 % 523) * 60 + i)).FormatRFC3339Nano();
    if (i % 41 == 0) s.EndedAt = start.Add(-std::chrono::minutes(5)).FormatRFC3339Nano();
    if (i % 43 == 0) s.EndedAt.reset();
    if (i % 23 == 0) s.RelationshipType = "subagent";
    if (i % 29 == 0) s.RelationshipType = "fork";
    if (i % 31 == 0) s.RelationshipType = "continuation";
    if (!s.RelationshipType.empty()) s.ParentSessionID = "g0000";
    s.IsAutomated = i % 11 == 0;
    s.HasTotalOutputTokens = i % 3 == 0;
    s.TotalOutputTokens = s.HasTotalOutputTokens ? i * 10 : 0;

    const int n = i % 17 == 0 ? 130 : 1 + (i * 7) % 40;
    std::vector<Message> msgs;
    int64_t at = 0;
    int users = 0;
    for (int k = 0; k < n; ++k) {
      Message m;
      m.SessionID = id;
      m.Ordinal = k;
      // Mostly turns; every fifth message repeats the role before it.
      m.Role = (k % 5 == 4 ? (k - 1) % 2 : k % 2) == 0 ? "user" : "assistant";
      m.Content = "m" + std::to_string(k);
      m.ContentLength = 10 + (i * k) % 700;
      at += (k * 37 + i) % 400;  // gaps from 0 to over five minutes
      m.Timestamp = start.Add(std::chrono::seconds(at)).FormatRFC3339Nano();
      if (i % 13 == 0 && k == 2) m.Timestamp = "";
      m.IsSystem = m.Role == "user" && k == 2 && i % 5 == 0;
      m.HasThinking = m.Role == "assistant" && k % 4 == 1;
      if (m.Role == "assistant" && k % 3 == 1) {
        for (int c = 0; c <= (i + k) % 3; ++c) {
          store::ToolCall tc;
          tc.ToolName = categories[(i + k + c) % 4];
          tc.Category = tc.ToolName;
          tc.ToolUseID = "t" + std::to_string(k) + "_" + std::to_string(c);
          m.ToolCalls.push_back(tc);
        }
        m.HasToolUse = true;
      }
      if (m.Role == "user" && !m.IsSystem) users++;
      msgs.push_back(std::move(m));
    }
    s.UserMessageCount = users;
    ASSERT_NO_FATAL_FAILURE(Seed(s, msgs));
    if (i % 37 == 0) {
      ASSERT_TRUE(local_->SoftDeleteSession(id).ok());
    }
  }
  ASSERT_NO_FATAL_FAILURE(Push());

  struct Case {
    const char* name;
    AnalyticsFilter f;
  } cases[] = {
      {"everything in UTC", {.From = "2024-02-01", .To = "2024-05-31"}},
      {"New York around its change",
       {.From = "2024-03-09", .To = "2024-03-11", .Timezone = "America/New_York"}},
      {"one day at +14",
       {.From = "2024-03-10", .To = "2024-03-10", .Timezone = "Pacific/Kiritimati"}},
      {"two weeks at +13",
       {.From = "2024-03-05", .To = "2024-03-18", .Timezone = "Pacific/Tongatapu"}},
      {"Sundays in Berlin",
       {.From = "2024-02-01", .To = "2024-05-31", .Timezone = "Europe/Berlin", .DayOfWeek = 6}},
      {"New York 02:00",
       {.From = "2024-02-01", .To = "2024-05-31", .Timezone = "America/New_York", .Hour = 2}},
      {"Mondays 09:00 at +5:45",
       {.From = "2024-02-01",
        .To = "2024-05-31",
        .Timezone = "Asia/Kathmandu",
        .DayOfWeek = 0,
        .Hour = 9}},
      {"agents, project and prompts",
       {.From = "2024-02-01",
        .To = "2024-05-31",
        .Project = "beta",
        .Agent = "claude,codex",
        .MinUserMessages = 3}},
      {"one agent without one-shots",
       {.From = "2024-02-01", .To = "2024-05-31", .Agent = "gemini", .ExcludeOneShot = true}},
      {"neither one-shot nor automated",
       {.From = "2024-02-01",
        .To = "2024-05-31",
        .ExcludeOneShot = true,
        .ExcludeAutomated = true}},
      {"active since",
       {.From = "2024-02-01", .To = "2024-05-31", .ActiveSince = "2024-03-20T12:00:00Z"}},
      {"unknown zone", {.From = "2024-03-01", .To = "2024-03-14", .Timezone = "Mars/Olympus"}},
      {"a year ending after the data", {.From = "2023-06-01", .To = "2024-06-01"}},
      {"nothing in range", {.From = "2023-01-01", .To = "2023-01-31"}},
  };
  for (const Case& c : cases) {
    auto want = AllAnswers(*local_, c.f);
    auto got = AllAnswers(*store_, c.f);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].second, want[i].second) << c.name << ": " << want[i].first;
      EXPECT_EQ(got[i].second.rfind("error", 0), std::string::npos) << c.name;
    }
  }
  // The broad filter really holds more than one chunk of sessions.
  auto summary = store_->GetAnalyticsSummary(Ctx(), cases[0].f);
  ASSERT_TRUE(summary.ok());
  EXPECT_GT(summary->TotalSessions, 500);
}

// Rows the push of this machine never writes: sessions of other machines
// and a long margin of the widened window. Written straight into the mirror.
class PgAnalyticsMirrorTest : public PgAnalyticsTest {};

TEST_F(PgAnalyticsMirrorTest, MachineFilterNamesThePushingMachine) {
  testing::MirrorSession a{.id = "a", .machine = "m1", .message_count = 4};
  testing::MirrorSession b{.id = "b", .machine = "m2", .message_count = 6};
  testing::MirrorSession c{.id = "c", .machine = "m2", .message_count = 2};
  for (const auto& s : {a, b, c}) ASSERT_NO_FATAL_FAILURE(testing::InsertSession(*admin_, s));
  struct Case {
    std::string machine;
    std::vector<std::string> want;
  } cases[] = {{"", {"b", "a", "c"}}, {"m2", {"b", "c"}}, {"m1", {"a"}}, {"m3", {}}};
  for (const Case& c : cases) {
    AnalyticsFilter f{.From = "2024-05-01", .To = "2024-05-01", .Machine = c.machine};
    EXPECT_EQ(TopIDs(f, *store_), c.want) << c.machine;
  }
}

// Ranking reads on past rows whose local day falls outside the range: a
// thousand bigger sessions in the widened window's margin do not crowd out
// the sessions of the day itself.
TEST_F(PgAnalyticsMirrorTest, TopSessionsReadPastTheWindowMargin) {
  util::Error err = admin_->Exec(
      Ctx(),
      "INSERT INTO sessions (id, project, machine, agent, started_at, ended_at, message_count)"
      " SELECT 'margin' || n, 'p', 'm1', 'claude', '2024-05-01T18:00:00Z',"
      " '2024-05-01T19:00:00Z', 500 FROM generate_series(1, 1005) AS n");
  ASSERT_TRUE(err.ok()) << err.message();
  for (const char* id : {"d1", "d2", "d3"}) {
    testing::MirrorSession s{.id = id,
                             .started_at = "2024-05-02T09:00:00Z",
                             .ended_at = "2024-05-02T10:30:02.400Z",
                             .message_count = 5};
    ASSERT_NO_FATAL_FAILURE(testing::InsertSession(*admin_, s));
  }
  AnalyticsFilter f{.From = "2024-05-02", .To = "2024-05-02"};
  EXPECT_EQ(TopIDs(f, *store_), (std::vector<std::string>{"d1", "d2", "d3"}));
  // By duration too: equal lengths are listed by id, rounded to 90.0.
  auto top = store_->GetAnalyticsTopSessions(Ctx(), f, "duration");
  ASSERT_TRUE(top.ok()) << top.error().message();
  ASSERT_EQ(top->Sessions.size(), 3u);
  EXPECT_EQ(top->Sessions[0].ID, "d1");
  EXPECT_EQ(top->Sessions[2].ID, "d3");
  EXPECT_DOUBLE_EQ(top->Sessions[0].DurationMin, 90.0);
}

// A cancelled request ends every answer with an error that names its step;
// nothing partial comes back.
TEST_F(PgAnalyticsMirrorTest, CancelledContextFailsEveryAnswer) {
  ASSERT_NO_FATAL_FAILURE(testing::InsertSession(*admin_, {.id = "a"}));
  const util::Context ctx = util::Context::WithCancel(Ctx());
  ctx.Cancel();
  const AnalyticsFilter f{.From = "2024-05-01", .To = "2024-05-01"};
  AnalyticsFilter hour = f;
  hour.Hour = 9;
  struct Case {
    const char* want;
    util::Error err;
  } cases[] = {
      {"querying analytics summary: ", store_->GetAnalyticsSummary(ctx, f).error()},
      {"querying analytics projects: ", store_->GetAnalyticsProjects(ctx, f).error()},
      {"querying analytics activity: ", store_->GetAnalyticsActivity(ctx, f, "day").error()},
      {"querying analytics heatmap: ", store_->GetAnalyticsHeatmap(ctx, f, "").error()},
      {"querying hour-of-week: ", store_->GetAnalyticsHourOfWeek(ctx, f).error()},
      {"querying session shape: ", store_->GetAnalyticsSessionShape(ctx, f).error()},
      {"querying tool sessions: ", store_->GetAnalyticsTools(ctx, f).error()},
      {"querying velocity sessions: ", store_->GetAnalyticsVelocity(ctx, f).error()},
      {"querying top sessions: ", store_->GetAnalyticsTopSessions(ctx, f, "").error()},
      {"querying filtered session IDs: ", store_->GetAnalyticsSummary(ctx, hour).error()},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.want;
    EXPECT_EQ(c.err.message().rfind(c.want, 0), 0u) << c.err.message();
    EXPECT_TRUE(c.err.Is(ctx.Err())) << c.err.message();
  }
}

}  // namespace
}  // namespace quorlant::postgres
