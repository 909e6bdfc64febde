// The analytics of one seeded archive, call by call, as the JSON the API
// writes. The archive (written row by row below):
//
//   a1  alpha  claude  Mon 2025-01-13 10:00Z  4 msgs, 3 tool calls, 100 tokens
//   a2  alpha  codex   Wed 2025-01-15 23:30Z  7 msgs (one system), runs past midnight
//   b1  beta   claude  Sun 2025-01-19 12:00Z  2 msgs, 2 tool calls, 50 tokens
//   n1  gamma  claude  Sun 2025-01-12 11:30Z  3 msgs: Monday 00:30 at +13 and +14
//   e1  beta   claude  Wed 2025-01-22 08:00Z  no stored messages
//   subagent, trashed and empty sessions on 2025-01-14, which never count
//   d1, d2: either side of New York's spring change on 2025-03-09
//   h0..h1200: 1,201 sessions of 2024-02-05, two messages and one call each
//   y*: one session on each of 2023-09-01..05 (1..5 messages), and 2022-08-10
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/analytics_scope.h"
#include "db/test_util.h"
#include "store/analytics_json.h"

namespace quorlant::db {
namespace {

using nlohmann::ordered_json;

// Fields after role and timestamp have defaults, so a brace list can stop early. The positional
// order is content length, tool use, thinking, system: {"user", ts, 0, false, false, true} is a
// system message.
struct Msg {
  const char* role;
  const char* ts;
  int content_length = 0;
  bool tool_use = false;
  bool thinking = false;
  bool system = false;
};

// mc and umc are stored as the session's own counts and are not derived from msgs. e1 has mc 1
// with no messages, and the h sessions store thousands but hold two messages. An empty started or
// ended is stored as NULL.
struct Seed {
  std::string id, project, agent, started, ended;
  int mc = 0;
  int umc = 0;
  int64_t tokens = 0;
  bool has_tokens = false;
  std::string relationship;
  bool deleted = false;
  std::optional<std::string> first_message = "hi";
  std::vector<Msg> msgs;
  std::vector<const char*> tool_calls;  // categories, on the first message
};

// Writes the session row, then its messages with ordinal equal to their index and empty content,
// then each tool call, tied to the first message. A failed ASSERT returns from Insert only, and
// the caller goes on.
void Insert(Conn& tx, const Seed& s) {
  // has_tokens is stored as 0 or 1. A deleted seed gets a deleted_at timestamp, which the base
  // filter (deleted_at IS NULL) excludes. An empty relationship is stored as an empty string,
  // which passes NOT IN ('subagent', 'fork').
  std::vector<SqlValue> v = {
      s.id,
      s.project,
      s.agent,
      s.first_message ? SqlValue(*s.first_message) : SqlValue(nullptr),
      s.started.empty() ? SqlValue(nullptr) : SqlValue(s.started),
      s.ended.empty() ? SqlValue(nullptr) : SqlValue(s.ended),
      int64_t{s.mc},
      int64_t{s.umc},
      s.relationship,
      s.tokens,
      int64_t{s.has_tokens},
      s.deleted ? SqlValue(std::string("2025-02-01T00:00:00Z")) : SqlValue(nullptr)};
  util::Error err = tx.Exec(
      "INSERT INTO sessions (id, project, agent, first_message, started_at, ended_at,"
      " message_count, user_message_count, relationship_type, total_output_tokens,"
      " has_total_output_tokens, deleted_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
      v);
  ASSERT_FALSE(err) << err.message();
  int64_t first_msg = 0;
  for (size_t i = 0; i < s.msgs.size(); ++i) {
    const Msg& m = s.msgs[i];
    err = tx.Exec(
        "INSERT INTO messages (session_id, ordinal, role, content, timestamp, content_length,"
        " has_tool_use, has_thinking, is_system) VALUES (?,?,?,'',?,?,?,?,?)",
        {s.id, static_cast<int64_t>(i), std::string(m.role), std::string(m.ts),
         int64_t{m.content_length}, int64_t{m.tool_use}, int64_t{m.thinking}, int64_t{m.system}});
    ASSERT_FALSE(err) << err.message();
    // The rowid is read right after the first message's insert, before later inserts replace it;
    // the tool calls below use it as message_id.
    if (i == 0) first_msg = tx.LastInsertRowid();
  }
  for (const char* cat : s.tool_calls) {
    err = tx.Exec(
        "INSERT INTO tool_calls (message_id, session_id, tool_name, category) VALUES (?,?,'t',?)",
        {first_msg, s.id, std::string(cat)});
    ASSERT_FALSE(err) << err.message();
  }
}

// The fixed archive, one seed per session in the header table. The h sessions are inserted
// separately in SetUpTestSuite.
std::vector<Seed> Archive() {
  std::vector<Seed> out = {
      {.id = "a1",
       .project = "alpha",
       .agent = "claude",
       .started = "2025-01-13T10:00:00Z",
       .ended = "2025-01-13T10:45:00Z",
       .mc = 4,
       .umc = 2,
       .tokens = 100,
       .has_tokens = true,
       .msgs = {{"user", "2025-01-13T10:00:00Z"},
                {"assistant", "2025-01-13T10:00:30Z", 100, true},
                {"user", "2025-01-13T10:05:00Z"},
                {"assistant", "2025-01-13T10:45:00Z", 50, true}},
       .tool_calls = {"Read", "Bash", "Read"}},
      // Tokens that are not reported (flag unset) never count.
      {.id = "a2",
       .project = "alpha",
       .agent = "codex",
       .started = "2025-01-15T23:30:00Z",
       .ended = "2025-01-16T00:10:00Z",
       .mc = 7,
       .umc = 3,
       .tokens = 999,
       .has_tokens = false,
       .msgs = {{"user", "2025-01-15T23:30:00Z"},
                {"assistant", "2025-01-15T23:31:00Z", 200, true, true},
                {"user", "2025-01-15T23:40:00Z", 0, false, false, true},
                {"assistant", "2025-01-15T23:50:00Z", 0, false, true},
                {"user", "2025-01-16T00:05:00Z"},
                {"assistant", "2025-01-16T00:06:00Z", 10},
                {"assistant", "2025-01-16T00:10:00Z", 40}},
       .tool_calls = {"Edit"}},
      {.id = "b1",
       .project = "beta",
       .agent = "claude",
       .started = "2025-01-19T12:00:00Z",
       .ended = "2025-01-19T12:04:59Z",
       .mc = 2,
       .umc = 1,
       .tokens = 50,
       .has_tokens = true,
       .first_message = std::nullopt,
       .msgs = {{"user", "2025-01-19T12:00:00Z"}, {"assistant", "2025-01-19T12:04:59Z", 20, true}},
       .tool_calls = {"Grep", "Bash"}},
      {.id = "n1",
       .project = "gamma",
       .agent = "claude",
       .started = "2025-01-12T11:30:00Z",
       .ended = "2025-01-12T11:40:00Z",
       .mc = 3,
       .umc = 2,
       .tokens = 0,
       .has_tokens = true,
       .msgs = {{"user", "2025-01-12T11:30:00Z"},
                {"assistant", "2025-01-12T11:31:00Z"},
                {"user", "2025-01-12T11:40:00Z"}}},
      {.id = "e1",
       .project = "beta",
       .agent = "claude",
       .started = "2025-01-22T08:00:00Z",
       .ended = "2025-01-22T08:00:00Z",
       .mc = 1,
       .umc = 1},
      {.id = "xsub",
       .project = "alpha",
       .agent = "claude",
       .started = "2025-01-14T10:00:00Z",
       .mc = 2,
       .relationship = "subagent",
       .msgs = {{"user", "2025-01-14T10:00:00Z"}, {"assistant", "2025-01-14T10:00:05Z"}},
       .tool_calls = {"Read"}},
      {.id = "xfork",
       .project = "alpha",
       .agent = "claude",
       .started = "2025-01-14T10:00:00Z",
       .mc = 2,
       .relationship = "fork",
       .msgs = {{"user", "2025-01-14T10:00:00Z"}, {"assistant", "2025-01-14T10:00:05Z"}}},
      {.id = "xdel",
       .project = "alpha",
       .agent = "claude",
       .started = "2025-01-14T10:00:00Z",
       .mc = 2,
       .deleted = true,
       .msgs = {{"user", "2025-01-14T10:00:00Z"}, {"assistant", "2025-01-14T10:00:05Z"}}},
      {.id = "xempty",
       .project = "alpha",
       .agent = "claude",
       .started = "2025-01-14T10:00:00Z",
       .mc = 0},
      // 01:30 EST, then 03:30 EDT after the clocks skip 02:00..03:00.
      {.id = "d1",
       .project = "dst",
       .agent = "claude",
       .started = "2025-03-09T06:30:00Z",
       .mc = 2,
       .msgs = {{"user", "2025-03-09T06:30:00Z"}, {"assistant", "2025-03-09T07:30:00Z"}}},
      // 23:30 EDT on 2025-03-09, already 2025-03-10 in UTC.
      {.id = "d2",
       .project = "dst",
       .agent = "claude",
       .started = "2025-03-10T03:30:00Z",
       .mc = 1,
       .msgs = {{"user", "2025-03-10T03:30:00Z"}}},
      // Before the heatmap's 366 days: read, but no part of its levels.
      {.id = "yold",
       .project = "y",
       .agent = "claude",
       .started = "2022-08-10T12:00:00Z",
       .mc = 100},
  };
  // y1..y5 start on 2023-09-01..05 with 1..5 messages each. They feed the percentile checks and
  // the 400-day heatmap.
  for (int i = 1; i <= 5; ++i) {
    out.push_back({.id = "y" + std::to_string(i),
                   .project = "y",
                   .agent = "claude",
                   .started = "2023-09-0" + std::to_string(i) + "T12:00:00Z",
                   .mc = i});
  }
  return out;
}

// Sessions of 2024-02-05 (a Monday), by message count h0 first. Only h249's
// messages fall on the Tuesday (local midnight has passed in UTC).
constexpr int kMany = 1201;
// Pads to four digits, h0000..h1200, so an id like h0249 is written the same way the tests look it
// up.
std::string ManyID(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "h%04d", i);
  return buf;
}

// The archive is written once for the suite: the tests only read it, but
// for VelocityEdges, which adds sessions of a day no other test reads.
class AnalyticsTest : public ::testing::Test {
 protected:
  // The database is built once and kept in static pointers for every test in the suite. All seeds
  // go in one Update call. Session i stores 5000 − i messages, so counts run from 5000 down to
  // 3800. Only i = 249 starts at 23:00Z and has its messages after midnight UTC.
  static void SetUpTestSuite() {
    dir_ = new dbtest::TempDir();
    db_ = dbtest::MustOpen(*dir_ / "sessions.db").release();
    ASSERT_TRUE(db_);
    util::Error err = db_->Update([&](Conn& tx) -> util::Error {
      for (const Seed& s : Archive()) Insert(tx, s);
      for (int i = 0; i < kMany; ++i) {
        const bool tuesday = i == 249;
        Insert(tx,
               {.id = ManyID(i),
                .project = "many",
                .agent = "claude",
                .started = tuesday ? "2024-02-05T23:00:00Z" : "2024-02-05T10:00:00Z",
                .ended = tuesday ? "2024-02-06T00:30:10Z" : "2024-02-05T10:00:10Z",
                .mc = 5000 - i,
                .umc = 1,
                .msgs = {{"user", tuesday ? "2024-02-06T00:30:00Z" : "2024-02-05T10:00:00Z"},
                         {"assistant", tuesday ? "2024-02-06T00:30:10Z" : "2024-02-05T10:00:10Z"}},
                .tool_calls = {"Read"}});
      }
      return util::Error();
    });
    ASSERT_FALSE(err) << err.message();
  }
  // db_ is deleted before dir_, so the database is closed while its directory still exists.
  static void TearDownTestSuite() {
    delete db_;
    delete dir_;
    db_ = nullptr;
    dir_ = nullptr;
  }

  // Monday 2025-01-13 through Sunday 2025-01-19 in the named zone, UTC by default.
  static AnalyticsFilter Week(const char* zone = "UTC") {
    return {.From = "2025-01-13", .To = "2025-01-19", .Timezone = zone};
  }

  // Converts a result to JSON through its type's JSON conversion. On error it records the failure
  // and returns null instead of dereferencing the result, so the comparison that follows fails
  // with a message rather than crashing.
  template <typename T>
  static ordered_json Json(const util::Result<T>& r) {
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return nullptr;
    return ordered_json(*r);
  }

  static inline dbtest::TempDir* dir_ = nullptr;
  static inline DB* db_ = nullptr;
  // Background context, not cancelled; the last test builds its own cancelled one.
  util::Context ctx_ = util::Context::Background();
};

// Parses into ordered_json, whose objects compare in key order, so the order of keys in the
// expected text must match what the API writes.
ordered_json J(const char* text) { return ordered_json::parse(text); }

// UTC: a1 (4), a2 (7) and b1 (2) give 13 messages and avg 13/3 → 4.3. The median is index 1 of [2,
// 4, 7] (4), and p90 is index trunc(2.7) = 2 (7). Tokens are 100 + 50, since a2's 999 is
// unflagged. At +13, n1 joins (00:30 Monday) and b1 leaves (Monday the 20th), giving 4 + 7 + 3 =
// 14. a1 and n1 share the 13th and a2 lands on the 16th, so there are two active days.
TEST_F(AnalyticsTest, Summary) {
  const char* utc = R"({"total_sessions":3,"total_messages":13,"total_output_tokens":150,
    "token_reporting_sessions":2,"active_projects":2,"active_days":3,"avg_messages":4.3,
    "median_messages":4,"p90_messages":7,"most_active_project":"alpha","concentration":1.0,
    "agents":{"claude":{"sessions":2,"messages":6},"codex":{"sessions":1,"messages":7}}})";
  // At +13 (Auckland's summer) b1 starts on Monday the 20th and n1 on Monday the 13th.
  const char* plus13 = R"({"total_sessions":3,"total_messages":14,"total_output_tokens":100,
    "token_reporting_sessions":2,"active_projects":2,"active_days":2,"avg_messages":4.7,
    "median_messages":4,"p90_messages":7,"most_active_project":"alpha","concentration":1.0,
    "agents":{"claude":{"sessions":2,"messages":7},"codex":{"sessions":1,"messages":7}}})";
  const char* empty = R"({"total_sessions":0,"total_messages":0,"total_output_tokens":0,
    "token_reporting_sessions":0,"active_projects":0,"active_days":0,"avg_messages":0.0,
    "median_messages":0,"p90_messages":0,"most_active_project":"","concentration":0.0,
    "agents":{}})";
  // A partial expectation: the loop below checks only the keys given, because any case without
  // "agents" is compared key by key.
  auto only = [](const char* project, int mc) {
    return ordered_json{
        {"total_sessions", 1}, {"total_messages", mc}, {"most_active_project", project}};
  };
  struct Case {
    const char* name;
    AnalyticsFilter f;
    ordered_json want;  // the whole answer, or some of its keys
  } cases[] = {
      {"utc", Week(), J(utc)},
      {"zone that does not load counts in UTC", Week("Mars/Olympus_Mons"), J(utc)},
      {"+13", Week("Pacific/Auckland"), J(plus13)},
      // At +14 a1 moves to Tuesday: one more active day than at +13.
      {"+14", Week("Pacific/Kiritimati"), {{"total_sessions", 3}, {"active_days", 3}}},
      {"two agents", {.From = "2025-01-13", .To = "2025-01-19", .Agent = "claude,codex"}, J(utc)},
      {"blank after the comma matches nothing",
       {.From = "2025-01-13", .To = "2025-01-19", .Agent = "claude, codex"},
       {{"total_sessions", 2}, {"total_messages", 6}}},
      {"project", {.From = "2025-01-13", .To = "2025-01-19", .Project = "beta"}, only("beta", 2)},
      {"min user messages",
       {.From = "2025-01-13", .To = "2025-01-19", .MinUserMessages = 3},
       only("alpha", 7)},
      {"hour only", {.From = "2025-01-13", .To = "2025-01-19", .Hour = 10}, only("alpha", 4)},
      // a2 started on Wednesday; its last messages ran into Thursday.
      {"weekday of a message, not of the start",
       {.From = "2025-01-13", .To = "2025-01-19", .DayOfWeek = 3},
       only("alpha", 7)},
      {"Monday and hour 0 are filters",
       {.From = "2025-01-13",
        .To = "2025-01-19",
        .Timezone = "Pacific/Auckland",
        .DayOfWeek = 0,
        .Hour = 0},
       only("gamma", 3)},
      {"no session", {.From = "2025-01-20", .To = "2025-01-21"}, J(empty)},
  };
  // A case whose expectation has "agents" is a whole answer and is compared exactly; the others
  // check only their listed keys.
  for (const Case& c : cases) {
    ordered_json got = Json(db_->GetAnalyticsSummary(ctx_, c.f));
    if (c.want.contains("agents")) {
      EXPECT_EQ(got, c.want) << c.name << "\n" << got.dump();
    } else {
      for (auto& [k, v] : c.want.items()) EXPECT_EQ(got[k], v) << c.name << " " << k;
    }
  }
}

// Median index trunc(0.5 × 1201) = 600 gives 3800 + 600 = 4400. The mean of 3800..5000 is 4400 as
// well.
TEST_F(AnalyticsTest, SummaryPercentilesAndConcentration) {
  // The 1,201 sessions of one day: counts 3800..5000.
  AnalyticsFilter f{.From = "2024-02-05", .To = "2024-02-05"};
  ordered_json got = Json(db_->GetAnalyticsSummary(ctx_, f));
  EXPECT_EQ(got["total_sessions"], kMany);
  EXPECT_EQ(got["median_messages"], 4400);
  EXPECT_EQ(got["p90_messages"], 3800 + 1080);  // index trunc(1080.9)
  EXPECT_EQ(got["avg_messages"], 4400.0);
  // The UTC Tuesday session is kept: its start is on the Monday.
  EXPECT_EQ(got["active_days"], 1);

  // Five sessions of 1..5 messages in project y: median 3, p90 the last.
  got = Json(db_->GetAnalyticsSummary(ctx_, {.From = "2023-09-01", .To = "2023-09-05"}));
  // For [1, 2, 3, 4, 5], the median index is 2, giving 3, and p90 is index trunc(4.5) = 4, the
  // last value.
  EXPECT_EQ(got["median_messages"], 3);
  EXPECT_EQ(got["p90_messages"], 5);
  EXPECT_EQ(got["avg_messages"], 3.0);
}

// In UTC, projects come in name order. gamma is absent because n1 starts on Sunday the 12th. At
// +14, beta drops out because b1 starts on the 20th locally.
TEST_F(AnalyticsTest, Projects) {
  const char* utc = R"({"projects":[
    {"name":"alpha","sessions":2,"messages":11,"first_session":"2025-01-13",
     "last_session":"2025-01-15","avg_messages":5.5,"median_messages":5,
     "agents":{"claude":1,"codex":1},"daily_trend":5.5},
    {"name":"beta","sessions":1,"messages":2,"first_session":"2025-01-19",
     "last_session":"2025-01-19","avg_messages":2.0,"median_messages":2,
     "agents":{"claude":1},"daily_trend":2.0}]})";
  // At +14: alpha on the 14th and 16th, gamma on the 13th.
  const char* plus14 = R"({"projects":[
    {"name":"alpha","sessions":2,"messages":11,"first_session":"2025-01-14",
     "last_session":"2025-01-16","avg_messages":5.5,"median_messages":5,
     "agents":{"claude":1,"codex":1},"daily_trend":5.5},
    {"name":"gamma","sessions":1,"messages":3,"first_session":"2025-01-13",
     "last_session":"2025-01-13","avg_messages":3.0,"median_messages":3,
     "agents":{"claude":1},"daily_trend":3.0}]})";
  // Each case is compared as a whole answer, including the empty projects list.
  struct Case {
    const char* name;
    AnalyticsFilter f;
    const char* want;
  } cases[] = {
      {"utc", Week(), utc},
      {"+14", Week("Pacific/Kiritimati"), plus14},
      {"none", {.From = "2025-01-20", .To = "2025-01-21"}, R"({"projects":[]})"},
  };
  for (const Case& c : cases) {
    ordered_json got = Json(db_->GetAnalyticsProjects(ctx_, c.f));
    EXPECT_EQ(got, J(c.want)) << c.name << "\n" << got.dump();
  }
}

// Sessions are bucketed by their local start day, but the message figures come from the stored
// messages. So e1 counts as a session with 0 messages and an empty by_agent, and a2's
// after-midnight messages stay on the 15th. a2 has 2 user messages because its system one is not
// counted as user.
TEST_F(AnalyticsTest, Activity) {
  const char* day = R"({"granularity":"day","series":[
    {"date":"2025-01-13","sessions":1,"messages":4,"user_messages":2,"assistant_messages":2,
     "tool_calls":3,"thinking_messages":0,"by_agent":{"claude":4}},
    {"date":"2025-01-15","sessions":1,"messages":7,"user_messages":2,"assistant_messages":4,
     "tool_calls":1,"thinking_messages":2,"by_agent":{"codex":7}},
    {"date":"2025-01-19","sessions":1,"messages":2,"user_messages":1,"assistant_messages":1,
     "tool_calls":2,"thinking_messages":0,"by_agent":{"claude":2}},
    {"date":"2025-01-22","sessions":1,"messages":0,"user_messages":0,"assistant_messages":0,
     "tool_calls":0,"thinking_messages":0,"by_agent":{}}]})";
  const char* week = R"({"granularity":"week","series":[
    {"date":"2025-01-13","sessions":3,"messages":13,"user_messages":5,"assistant_messages":7,
     "tool_calls":6,"thinking_messages":2,"by_agent":{"claude":6,"codex":7}},
    {"date":"2025-01-20","sessions":1,"messages":0,"user_messages":0,"assistant_messages":0,
     "tool_calls":0,"thinking_messages":0,"by_agent":{}}]})";
  const char* month = R"({"granularity":"month","series":[
    {"date":"2025-01-01","sessions":4,"messages":13,"user_messages":5,"assistant_messages":7,
     "tool_calls":6,"thinking_messages":2,"by_agent":{"claude":6,"codex":7}}]})";
  // An empty granularity is expected to come back as "day"; the loop below rewrites the expected
  // value before comparing.
  const char* many = R"({"granularity":"","series":[
    {"date":"2024-02-05","sessions":1201,"messages":2402,"user_messages":1201,
     "assistant_messages":1201,"tool_calls":1201,"thinking_messages":0,
     "by_agent":{"claude":2402}}]})";
  struct Case {
    AnalyticsFilter f;
    const char* granularity;
    const char* want;
  } cases[] = {
      {{.From = "2025-01-13", .To = "2025-01-22"}, "day", day},
      {{.From = "2025-01-13", .To = "2025-01-22"}, "", day},
      {{.From = "2025-01-13", .To = "2025-01-22"}, "week", week},
      {{.From = "2025-01-13", .To = "2025-01-22"}, "month", month},
      // Tool calls of more sessions than one batch holds.
      {{.From = "2024-02-05", .To = "2024-02-05"}, "day", many},
      {{.From = "2025-01-20", .To = "2025-01-21"},
       "month",
       R"({"granularity":"month","series":[]})"},
  };
  for (const Case& c : cases) {
    ordered_json got = Json(db_->GetAnalyticsActivity(ctx_, c.f, c.granularity));
    ordered_json want = J(c.want);
    if (want["granularity"] == "") want["granularity"] = "day";
    EXPECT_EQ(got, want) << c.granularity << "\n" << got.dump();
  }
}

// The heatmap lists every day of its window, not only active ones. Days with no sessions get value
// 0 and level 0. For values 2, 4 and 7, the levels are 2, 2, 4, 7, so the days rank at levels 1, 2
// and 3.
TEST_F(AnalyticsTest, Heatmap) {
  // Builds the expected entries: n consecutive days from `from`. The listed days get the given
  // value and level, and all others get zero.
  auto days = [](std::vector<std::pair<const char*, int>> nonzero, const char* from, int n,
                 std::vector<int> levels) {
    std::map<std::string, std::pair<int, int>> at;
    for (size_t i = 0; i < nonzero.size(); ++i)
      at[nonzero[i].first] = {nonzero[i].second, levels[i]};
    ordered_json entries = ordered_json::array();
    util::Time d = *analytics::ParseDay(from);
    for (int i = 0; i < n; ++i, d = d.Add(std::chrono::hours(24))) {
      std::string day = analytics::FormatDay(d);
      auto it = at.find(day);
      int v = it == at.end() ? 0 : it->second.first, l = it == at.end() ? 0 : it->second.second;
      entries.push_back({{"date", day}, {"value", v}, {"level", l}});
    }
    return entries;
  };
  auto levels = [](int a, int b, int c, int d) {
    return ordered_json{{"l1", a}, {"l2", b}, {"l3", c}, {"l4", d}};
  };
  // entries_from is the first day listed. For a long range it is 365 days before To, so the window
  // holds 366 days.
  struct Case {
    const char* name;
    AnalyticsFilter f;
    const char* metric;
    ordered_json entries;
    ordered_json levels;
    const char* entries_from;
  } cases[] = {
      // Values 2, 4 and 7: no day above the upper quartile, which is the largest.
      {"messages", Week(), "",
       days({{"2025-01-13", 4}, {"2025-01-15", 7}, {"2025-01-19", 2}}, "2025-01-13", 7, {2, 3, 1}),
       levels(2, 2, 4, 7), "2025-01-13"},
      {"unknown metric counts messages", Week(), "bogus",
       days({{"2025-01-13", 4}, {"2025-01-15", 7}, {"2025-01-19", 2}}, "2025-01-13", 7, {2, 3, 1}),
       levels(2, 2, 4, 7), "2025-01-13"},
      {"sessions", Week(), "sessions",
       days({{"2025-01-13", 1}, {"2025-01-15", 1}, {"2025-01-19", 1}}, "2025-01-13", 7, {1, 1, 1}),
       levels(1, 1, 1, 1), "2025-01-13"},
      // a2 reports no tokens: its day is not in the token table at all.
      {"output tokens", Week(), "output_tokens",
       days({{"2025-01-13", 100}, {"2025-01-19", 50}}, "2025-01-13", 7, {2, 1}),
       levels(50, 50, 100, 100), "2025-01-13"},
      {"output tokens when none reports them",
       {.From = "2025-01-15", .To = "2025-01-15"},
       "output_tokens",
       nullptr,
       levels(0, 0, 0, 0),
       "2025-01-15"},
      {"no active day",
       {.From = "2025-01-20", .To = "2025-01-21"},
       "messages",
       days({}, "2025-01-20", 2, {}),
       levels(1, 2, 3, 4),
       "2025-01-20"},
      // 401 days: the first 35 are read but take no part (the 100 messages
      // of 2022-08-10 would move the upper quartile); values 1..5 give
      // thresholds 1..4, so the day of 5 is level 4.
      {"a range of 400 days",
       {.From = "2022-08-01", .To = "2023-09-05"},
       "messages",
       days({{"2023-09-01", 1},
             {"2023-09-02", 2},
             {"2023-09-03", 3},
             {"2023-09-04", 4},
             {"2023-09-05", 5}},
            "2022-09-05", 366, {1, 1, 2, 3, 4}),
       levels(1, 2, 3, 4),
       "2022-09-05"},
      // New York: d2 starts at 23:30 on the 9th, local time.
      {"across the spring change",
       {.From = "2025-03-09", .To = "2025-03-09", .Timezone = "America/New_York"},
       "sessions",
       days({{"2025-03-09", 2}}, "2025-03-09", 1, {1}),
       levels(2, 2, 2, 2),
       "2025-03-09"},
      {"same day in UTC",
       {.From = "2025-03-09", .To = "2025-03-09"},
       "sessions",
       days({{"2025-03-09", 1}}, "2025-03-09", 1, {1}),
       levels(1, 1, 1, 1),
       "2025-03-09"},
  };
  for (const Case& c : cases) {
    ordered_json got = Json(db_->GetAnalyticsHeatmap(ctx_, c.f, c.metric));
    // An empty metric string is expected back as "messages".
    ordered_json want = {{"metric", *c.metric ? c.metric : "messages"},
                         {"entries", c.entries},
                         {"levels", c.levels},
                         {"entries_from", c.entries_from}};
    EXPECT_EQ(got, want) << c.name << "\n" << got.dump();
  }
}

// The grid always has 7 × 24 cells, day 0 being Monday, and counts messages by local weekday and
// hour. In UTC, a2's four messages before midnight land on Wednesday at 23h and its three after on
// Thursday at 0h. At +13, those shift to Thursday 12h and 13h, and n1's three messages fall on
// Monday 0h.
TEST_F(AnalyticsTest, HourOfWeek) {
  struct Case {
    const char* name;
    AnalyticsFilter f;
    std::map<std::pair<int, int>, int> cells;  // the cells that are not 0
  } cases[] = {
      {"utc", Week(), {{{0, 10}, 4}, {{2, 23}, 4}, {{3, 0}, 3}, {{6, 12}, 2}}},
      // The weekday and hour filter does not narrow the grid.
      {"filter ignored",
       {.From = "2025-01-13", .To = "2025-01-19", .DayOfWeek = 4, .Hour = 4},
       {{{0, 10}, 4}, {{2, 23}, 4}, {{3, 0}, 3}, {{6, 12}, 2}}},
      {"+13", Week("Pacific/Auckland"), {{{0, 0}, 3}, {{0, 23}, 4}, {{3, 12}, 4}, {{3, 13}, 3}}},
      // 01:30 EST, 03:30 EDT, and d2's 23:30 EDT (03:30 UTC on the 10th).
      {"across the spring change",
       {.From = "2025-03-09", .To = "2025-03-09", .Timezone = "America/New_York"},
       {{{6, 1}, 1}, {{6, 3}, 1}, {{6, 23}, 1}}},
      {"nothing in scope", {.From = "2025-01-20", .To = "2025-01-21"}, {}},
  };
  // The expected grid is rebuilt cell by cell in day-then-hour order, because the answer lists all
  // 168 cells in that order.
  for (const Case& c : cases) {
    ordered_json got = Json(db_->GetAnalyticsHourOfWeek(ctx_, c.f));
    ordered_json want = ordered_json::array();
    for (int d = 0; d < 7; ++d) {
      for (int h = 0; h < 24; ++h) {
        auto it = c.cells.find({d, h});
        want.push_back(
            {{"day_of_week", d}, {"hour", h}, {"messages", it == c.cells.end() ? 0 : it->second}});
      }
    }
    EXPECT_EQ(got, ordered_json({{"cells", want}})) << c.name;
  }
}

// Length uses the stored message count and duration uses start and end. Autonomy is tool-using
// assistant messages divided by non-system user prompts. The h sessions store 3800+ messages, so
// they fall in "121+". Their assistant message has no tool use, so each ratio is 0 and lands in
// "<0.5".
TEST_F(AnalyticsTest, SessionShape) {
  struct Case {
    const char* name;
    AnalyticsFilter f;
    const char* want;
  } cases[] = {
      // a1: 4 msgs, 45 min, 2 tool answers / 2 prompts. a2: 7, 40 min, 1 / 2
      // (its system message is no prompt). b1: 2, 4m59s, 1 / 1.
      {"utc", Week(),
       R"({"count":3,"length_distribution":[{"label":"1-5","count":2},{"label":"6-15","count":1}],
        "duration_distribution":[{"label":"<5m","count":1},{"label":"30-60m","count":2}],
        "autonomy_distribution":[{"label":"0.5-1","count":1},{"label":"1-2","count":2}]})"},
      // e1 has no stored message: no prompt, so no autonomy; and a zero duration.
      {"session without messages",
       {.From = "2025-01-22", .To = "2025-01-22"},
       R"({"count":1,"length_distribution":[{"label":"1-5","count":1}],
        "duration_distribution":[{"label":"<5m","count":1}],"autonomy_distribution":[]})"},
      // More sessions than one autonomy batch; h0249 runs 90 minutes.
      {"many",
       {.From = "2024-02-05", .To = "2024-02-05"},
       R"({"count":1201,"length_distribution":[{"label":"121+","count":1201}],
        "duration_distribution":[{"label":"<5m","count":1200},{"label":"1-2h","count":1}],
        "autonomy_distribution":[{"label":"<0.5","count":1201}]})"},
      {"none",
       {.From = "2025-01-20", .To = "2025-01-21"},
       R"({"count":0,"length_distribution":[],"duration_distribution":[],
        "autonomy_distribution":[]})"},
  };
  for (const Case& c : cases) {
    ordered_json got = Json(db_->GetAnalyticsSessionShape(ctx_, c.f));
    EXPECT_EQ(got, J(c.want)) << c.name << "\n" << got.dump();
  }
}

// Rows are ordered by the chosen metric, then by id, and duration is rounded to one decimal: b1's
// 4m59s is 4.98 minutes, shown as 5.0. Output tokens are still shown when the metric is not
// tokens, so a2 shows 999 even though its flag is unset.
TEST_F(AnalyticsTest, TopSessions) {
  auto top = [](const char* id, const char* project, std::optional<const char*> first, int mc,
                int tokens, double minutes) {
    return ordered_json{{"id", id},
                        {"project", project},
                        {"first_message", first ? ordered_json(*first) : ordered_json(nullptr)},
                        {"message_count", mc},
                        {"output_tokens", tokens},
                        {"duration_min", minutes}};
  };
  const ordered_json a1 = top("a1", "alpha", "hi", 4, 100, 45.0);
  const ordered_json a2 = top("a2", "alpha", "hi", 7, 999, 40.0);
  const ordered_json b1 = top("b1", "beta", std::nullopt, 2, 50, 5.0);  // 4m59s
  struct Case {
    const char* name;
    AnalyticsFilter f;
    const char* metric;
    const char* want_metric;
    ordered_json sessions;
  } cases[] = {
      {"messages", Week(), "messages", "messages", {a2, a1, b1}},
      {"default", Week(), "", "messages", {a2, a1, b1}},
      {"unknown metric", Week(), "bogus", "messages", {a2, a1, b1}},
      {"duration", Week(), "duration", "duration", {a1, a2, b1}},
      {"output tokens: only sessions that report them",
       Week(),
       "output_tokens",
       "output_tokens",
       {a1, b1}},
      {"none",
       {.From = "2025-01-20", .To = "2025-01-21"},
       "messages",
       "messages",
       ordered_json::array()},
  };
  for (const Case& c : cases) {
    ordered_json got = Json(db_->GetAnalyticsTopSessions(ctx_, c.f, c.metric));
    EXPECT_EQ(got, ordered_json({{"metric", c.want_metric}, {"sessions", c.sessions}}))
        << c.name << "\n"
        << got.dump();
  }
}

TEST_F(AnalyticsTest, TopSessionsFilterBeforeTheLimit) {
  // Only h0249 has a message on Tuesday; 249 sessions with more messages
  // come before it, and ten per page would never reach it if the weekday
  // test came after a cut of the ordered rows.
  AnalyticsFilter f{.From = "2024-02-05", .To = "2024-02-05", .DayOfWeek = 1};
  ordered_json got = Json(db_->GetAnalyticsTopSessions(ctx_, f, "messages"));
  ASSERT_EQ(got["sessions"].size(), 1u) << got.dump();
  EXPECT_EQ(got["sessions"][0]["id"], "h0249");
  // 90 minutes and 10 seconds is 90.17 minutes, which rounds to 90.2.
  EXPECT_EQ(got["sessions"][0]["duration_min"], 90.2);  // 23:00:00 to 00:30:10

  // Without a filter: the ten largest, equal counts by id.
  f.DayOfWeek.reset();
  got = Json(db_->GetAnalyticsTopSessions(ctx_, f, ""));
  ASSERT_EQ(got["sessions"].size(), 10u);
  // The ten highest stored counts are h0000..h0009, which hold 5000 down to 4991.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got["sessions"][i]["id"], ManyID(i));
}

// Calls come from the tool_calls table by category. Percentages are of the total to one decimal: 2
// of 6 is 33.3, and claude's 2 of 5 is 40.0. n1's day has sessions but no calls, so every list is
// empty.
TEST_F(AnalyticsTest, Tools) {
  struct Case {
    const char* name;
    AnalyticsFilter f;
    const char* want;
  } cases[] = {
      // Equal counts in name order; a1's calls and b1's (a Sunday) in one week.
      {"utc", Week(), R"({"total_calls":6,
        "by_category":[{"category":"Bash","count":2,"pct":33.3},{"category":"Read","count":2,"pct":33.3},
                       {"category":"Edit","count":1,"pct":16.7},{"category":"Grep","count":1,"pct":16.7}],
        "by_agent":[{"agent":"claude","total":5,"categories":[{"category":"Bash","count":2,"pct":40.0},
                       {"category":"Read","count":2,"pct":40.0},{"category":"Grep","count":1,"pct":20.0}]},
                    {"agent":"codex","total":1,"categories":[{"category":"Edit","count":1,"pct":100.0}]}],
        "trend":[{"date":"2025-01-13","by_category":{"Bash":2,"Edit":1,"Grep":1,"Read":2}}]})"},
      {"sessions without calls",
       {.From = "2025-01-12", .To = "2025-01-12"},
       R"({"total_calls":0,"by_category":[],"by_agent":[],"trend":[]})"},
      {"many", {.From = "2024-02-05", .To = "2024-02-05"}, R"({"total_calls":1201,
        "by_category":[{"category":"Read","count":1201,"pct":100.0}],
        "by_agent":[{"agent":"claude","total":1201,"categories":[{"category":"Read","count":1201,"pct":100.0}]}],
        "trend":[{"date":"2024-02-05","by_category":{"Read":1201}}]})"},
  };
  for (const Case& c : cases) {
    ordered_json got = Json(db_->GetAnalyticsTools(ctx_, c.f));
    EXPECT_EQ(got, J(c.want)) << c.name << "\n" << got.dump();
  }
}

// Overall cycles are [30, 60, 60, 299, 600]: p50 is index 2 (60) and p90 is index trunc(4.5) = 4
// (600). First responses are [30, 60, 299], giving 60 and 299. The 13 messages and 420 characters
// over about 36 active minutes give 0.4 and 11.7 a minute.
TEST_F(AnalyticsTest, Velocity) {
  auto overview = [](double tc50, double tc90, double fr50, double fr90, double msgs, double chars,
                     double tools) {
    return ordered_json{{"turn_cycle_sec", {{"p50", tc50}, {"p90", tc90}}},
                        {"first_response_sec", {{"p50", fr50}, {"p90", fr90}}},
                        {"msgs_per_active_min", msgs},
                        {"chars_per_active_min", chars},
                        {"tool_calls_per_active_min", tools}};
  };
  // a1: cycles 30 (2,400 s dropped), first 30, 10 active minutes.
  // a2: cycles 60, 600, 60; first 60; 21 active minutes (gaps capped at 5).
  // b1: cycle 299, first 299, 299 active seconds.
  const ordered_json all = overview(60, 600, 60, 299, 0.4, 11.7, 0.2);
  struct Case {
    const char* name;
    AnalyticsFilter f;
    ordered_json want;
  } cases[] = {
      {"utc",
       Week(),
       {{"overall", all},
        {"by_agent",
         {{{"label", "claude"},
           {"sessions", 2},
           {"overview", overview(299, 299, 299, 299, 0.4, 11.3, 0.3)}},
          {{"label", "codex"},
           {"sessions", 1},
           {"overview", overview(60, 600, 60, 60, 0.3, 11.9, 0.0)}}}},
        {"by_complexity", {{{"label", "1-15"}, {"sessions", 3}, {"overview", all}}}}}},
      // Single-message and message-less sessions count nowhere.
      {"none counted",
       {.From = "2025-01-22", .To = "2025-01-22"},
       {{"overall", overview(0, 0, 0, 0, 0, 0, 0)},
        {"by_agent", ordered_json::array()},
        {"by_complexity", ordered_json::array()}}},
  };
  for (const Case& c : cases) {
    ordered_json got = Json(db_->GetAnalyticsVelocity(ctx_, c.f));
    EXPECT_EQ(got, c.want) << c.name << "\n" << got.dump();
  }

  // Across several message batches: 1,201 sessions of 3,800..5,000 messages
  // (by their count), each a 10-second cycle.
  ordered_json got =
      Json(db_->GetAnalyticsVelocity(ctx_, {.From = "2024-02-05", .To = "2024-02-05"}));
  // All 1,201 sessions store at least 3,800 messages, so they share the one top class.
  ASSERT_EQ(got["by_complexity"].size(), 1u);
  EXPECT_EQ(got["by_complexity"][0]["label"], "61+");
  EXPECT_EQ(got["by_complexity"][0]["sessions"], kMany);
  EXPECT_EQ(got["overall"]["turn_cycle_sec"], ordered_json({{"p50", 10.0}, {"p90", 10.0}}));
  // 2 messages, 1 call and 10 seconds each: 12 messages and 6 calls a minute.
  EXPECT_EQ(got["overall"]["msgs_per_active_min"], 12.0);
  EXPECT_EQ(got["overall"]["tool_calls_per_active_min"], 6.0);
}

// These sessions stay in the shared database for the rest of the suite, on a day no other test
// reads. Class limits by stored count: 15 and notime's 3 are "1-15", 16 and 60 are "16-60", and 61
// is "61+". A cycle counts only when it is above 0 and at most 1,800 seconds.
TEST_F(AnalyticsTest, VelocityEdges) {
  // Complexity classes by message count, cycle limits and timestamp-less
  // sessions, in a range of their own.
  auto two = [](const char* user, const char* assistant) {
    return std::vector<Msg>{{"user", user}, {"assistant", assistant}};
  };
  util::Error err = db_->Update([&](Conn& tx) -> util::Error {
    const char* day = "2021-08-01T10:00:00Z";
    Insert(tx, {.id = "c15",
                .project = "v",
                .agent = "a",
                .started = day,
                .mc = 15,
                .msgs = two("2021-08-01T10:00:00Z", "2021-08-01T10:30:00Z")});  // 1,800 s counts
    Insert(tx,
           {.id = "c16",
            .project = "v",
            .agent = "a",
            .started = day,
            .mc = 16,
            .msgs = two("2021-08-01T10:00:00Z", "2021-08-01T10:30:00.5Z")});  // 1,800.5 s does not
    Insert(tx, {.id = "c60",
                .project = "v",
                .agent = "a",
                .started = day,
                .mc = 60,
                .msgs = two("2021-08-01T10:00:00Z", "2021-08-01T10:00:00Z")});  // 0 s does not
    // The answer is timestamped before the prompt: a first response of 0.
    Insert(tx, {.id = "c61",
                .project = "v",
                .agent = "b",
                .started = day,
                .mc = 61,
                .msgs = two("2021-08-01T10:00:10Z", "2021-08-01T10:00:00Z")});
    Insert(tx, {.id = "notime",
                .project = "v",
                .agent = "b",
                .started = day,
                .mc = 3,
                .msgs = {{"user", ""}, {"assistant", "soon"}, {"user", ""}}});
    return util::Error();
  });
  ASSERT_FALSE(err) << err.message();
  ordered_json got =
      Json(db_->GetAnalyticsVelocity(ctx_, {.From = "2021-08-01", .To = "2021-08-01"}));
  ordered_json labels = ordered_json::array();
  for (auto& b : got["by_complexity"])
    labels.push_back(b["label"].get<std::string>() + ":" + b["sessions"].dump());
  EXPECT_EQ(labels, ordered_json::array({"1-15:2", "16-60:2", "61+:1"}));
  // Cycles: only the 1,800 s one. First responses: 1800, 1800.5, 0, 0.
  EXPECT_EQ(got["overall"]["turn_cycle_sec"], ordered_json({{"p50", 1800.0}, {"p90", 1800.0}}));
  // Sorted first responses are [0, 0, 1800, 1800.5]: the median index 2 gives 1800, and p90 index
  // trunc(3.6) = 3 gives 1800.5.
  EXPECT_EQ(got["overall"]["first_response_sec"], ordered_json({{"p50", 1800.0}, {"p90", 1800.5}}));
  // Agents are listed a then b; b holds c61 and notime.
  ASSERT_EQ(got["by_agent"].size(), 2u);
  EXPECT_EQ(got["by_agent"][1]["label"], "b");
  EXPECT_EQ(got["by_agent"][1]["sessions"], 2);  // "notime" counts without measures
  EXPECT_EQ(got["by_agent"][1]["overview"]["msgs_per_active_min"], 0.0);
}

// Every public analytics call is made with a context cancelled up front, once with a plain filter
// and once with an hour filter. Each must report ErrCanceled rather than a result.
TEST_F(AnalyticsTest, CancelledContextFailsEveryCall) {
  util::Context ctx = util::Context::WithCancel(util::Context::Background());
  ctx.Cancel();
  const AnalyticsFilter f = Week();
  const AnalyticsFilter timed{.From = "2025-01-13", .To = "2025-01-19", .Hour = 10};
  for (const AnalyticsFilter& g : {f, timed}) {
    EXPECT_TRUE(db_->GetAnalyticsSummary(ctx, g).error().Is(util::ErrCanceled));
    EXPECT_TRUE(db_->GetAnalyticsProjects(ctx, g).error().Is(util::ErrCanceled));
    EXPECT_TRUE(db_->GetAnalyticsActivity(ctx, g, "day").error().Is(util::ErrCanceled));
    EXPECT_TRUE(db_->GetAnalyticsHeatmap(ctx, g, "").error().Is(util::ErrCanceled));
    EXPECT_TRUE(db_->GetAnalyticsHourOfWeek(ctx, g).error().Is(util::ErrCanceled));
    EXPECT_TRUE(db_->GetAnalyticsSessionShape(ctx, g).error().Is(util::ErrCanceled));
    EXPECT_TRUE(db_->GetAnalyticsTopSessions(ctx, g, "").error().Is(util::ErrCanceled));
    EXPECT_TRUE(db_->GetAnalyticsTools(ctx, g).error().Is(util::ErrCanceled));
    EXPECT_TRUE(db_->GetAnalyticsVelocity(ctx, g).error().Is(util::ErrCanceled));
  }
}

}  // namespace
}  // namespace quorlant::db
