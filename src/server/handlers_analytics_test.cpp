// The analytics endpoints against a real archive over loopback: what the
// query string may hold, and that each view answers the store's record.
#include <gtest/gtest.h>

#include "server/api_test_env.h"
#include "store/analytics_json.h"
#include "util/log.h"

namespace quorlant::server {
namespace {

using namespace testing;
using nlohmann::ordered_json;

// Formats the date from the same civil time the handlers use for their default to, so the "today"
// session lies inside the default 30-day range.
std::string Today() {
  const util::CivilTime c = util::Time::Now().Civil();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month,
                c.day);
  return buf;
}

// "today" starts today (UTC); "late" at 16:00 UTC on 2024-03-01, which is
// 01:00 on the 2nd in Tokyo; "oneshot" (one user message) on 2024-03-01.
// Every message is timestamped Wednesday 2024-05-01 09:00 UTC.
class AnalyticsAPI : public ::testing::Test {
 protected:
  // Three sessions give distinct results for the date, time zone and one-shot checks. The fourth
  // and fifth MakeSession arguments appear only for "oneshot".
  void SetUp() override {
    Seed(*env.db, MakeSession("today", Today() + "T00:30:00Z"), MakeMessages("today", 4));
    Seed(*env.db, MakeSession("late", "2024-03-01T16:00:00Z"), MakeMessages("late", 4));
    Seed(*env.db, MakeSession("oneshot", "2024-03-01T10:00:00Z", 2, 1), MakeMessages("oneshot", 2));
    api = std::make_unique<ApiServer>(env.db.get(), nullptr);
  }

  sync::testing::SyncEnv env;
  std::unique_ptr<ApiServer> api;
};

// Several cases carry more than one bad parameter. The expected error is the one from the earliest
// check, in this order: timezone, date format, date order, dow, hour, min_user_messages,
// active_since, then the view's own parameter. For example, "granularity=year&dow=8" reports dow
// because the filter is checked before the view's parameter.
TEST_F(AnalyticsAPI, ValidationFirstFailingCheckWins) {
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"summary?timezone=Mars/Olympus&from=bad", "invalid timezone: Mars/Olympus"},
      {"summary?from=2024-02-30", "invalid date format: use YYYY-MM-DD"},
      {"summary?from=2024-3-01&to=2024-03-31", "invalid date format: use YYYY-MM-DD"},
      {"summary?to=yesterday", "invalid date format: use YYYY-MM-DD"},
      {"summary?from=2024-03-02&to=2024-03-01&dow=9", "from must not be after to"},
      {"summary?dow=7", "dow must be 0-6 (Mon=0, Sun=6)"},
      {"summary?dow=-1", "dow must be 0-6 (Mon=0, Sun=6)"},
      {"summary?dow=x&hour=99", "dow must be 0-6 (Mon=0, Sun=6)"},
      {"summary?hour=24", "hour must be 0-23"},
      {"summary?hour=1.5", "hour must be 0-23"},
      {"summary?min_user_messages=two", "invalid min_user_messages parameter"},
      {"summary?active_since=2024-03-01", "invalid active_since: use RFC3339 timestamp"},
      {"activity?granularity=Week", "invalid granularity: must be day, week, or month"},
      {"activity?granularity=year&dow=8", "dow must be 0-6 (Mon=0, Sun=6)"},
      {"heatmap?metric=duration", "invalid metric: must be messages or sessions"},
      {"heatmap?metric=output_tokens", "invalid metric: must be messages or sessions"},
      {"top-sessions?metric=sessions", "invalid metric: must be messages or duration"},
      {"top-sessions?metric=output_tokens", "invalid metric: must be messages or duration"},
  };
  for (const Case& c : cases) {
    Reply r = Get(*api, "/api/v1/analytics/" + c.path);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
}

// Each case reads total_sessions from the summary. Only "late" lies on 2024-03-01 unless
// include_one_shot is exactly "true"; the flag is case-sensitive, so TRUE counts as absent. In
// Tokyo the late session falls on 03-02, so the day 03-01 is empty there. The default from is to
// minus 30 days: 2024-03-31 gives 2024-03-01 and includes "late", while 2024-04-01 gives
// 2024-03-02. An empty dow counts as absent.
TEST_F(AnalyticsAPI, QueryReachesTheStore) {
  struct Case {
    std::string query;
    int sessions;
  } cases[] = {
      {"", 1},  // the last 30 days to today (UTC), one-shot sessions left out
      {"?from=2024-03-01&to=2024-03-01", 1},
      {"?from=2024-03-01&to=2024-03-01&include_one_shot=true", 2},
      {"?from=2024-03-01&to=2024-03-01&include_one_shot=TRUE", 1},
      {"?from=2024-03-01&to=2024-03-01&timezone=Asia/Tokyo", 0},
      {"?from=2024-03-02&to=2024-03-02&timezone=Asia/Tokyo", 1},
      {"?to=2024-03-31", 1},    // from 2024-03-01
      {"?to=2024-04-01", 0},    // from 2024-03-02
      {"?from=2024-01-01", 2},  // to today
      {"?from=2024-03-01&to=2024-03-01&dow=2", 1},
      {"?from=2024-03-01&to=2024-03-01&dow=0", 0},  // 0 is Monday, not "any day"
      {"?from=2024-03-01&to=2024-03-01&dow=&hour=9", 1},
      {"?from=2024-03-01&to=2024-03-01&hour=0", 0},
      {"?from=2024-03-01&to=2024-03-01&min_user_messages=3", 0},
      {"?from=2024-03-01&to=2024-03-01&agent=codex", 0},
      {"?from=2024-03-01&to=2024-03-01&project=proj&machine=box", 1},
      {"?from=2024-03-01&to=2024-03-01&active_since=2024-03-01T17:00:00%2B02:00", 0},
  };
  for (const Case& c : cases) {
    Reply r = Get(*api, "/api/v1/analytics/summary" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(r.value["total_sessions"], c.sessions) << c.query;
  }
}

// The filter here matches what the query builds: to defaults to today and one-shot sessions are
// excluded by default. Each view's HTTP body must then equal the store's record serialized by
// ReferenceJSON.
TEST_F(AnalyticsAPI, EachViewAnswersItsStoreRecord) {
  store::AnalyticsFilter f{
      .From = "2024-01-01", .To = Today(), .Timezone = "Asia/Tokyo", .ExcludeOneShot = true};
  const util::Context ctx;
  auto body = [](const auto& res) {
    EXPECT_TRUE(res.ok());
    return res.ok() ? ReferenceJSON(ordered_json(*res)) : std::string();
  };
  store::Store& db = *env.db;
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"summary", body(db.GetAnalyticsSummary(ctx, f))},
      {"activity", body(db.GetAnalyticsActivity(ctx, f, "day"))},
      {"activity?granularity=", body(db.GetAnalyticsActivity(ctx, f, "day"))},
      {"activity?granularity=month", body(db.GetAnalyticsActivity(ctx, f, "month"))},
      {"heatmap", body(db.GetAnalyticsHeatmap(ctx, f, "messages"))},
      {"heatmap?metric=sessions", body(db.GetAnalyticsHeatmap(ctx, f, "sessions"))},
      {"projects", body(db.GetAnalyticsProjects(ctx, f))},
      {"hour-of-week", body(db.GetAnalyticsHourOfWeek(ctx, f))},
      {"sessions", body(db.GetAnalyticsSessionShape(ctx, f))},
      {"velocity", body(db.GetAnalyticsVelocity(ctx, f))},
      {"tools", body(db.GetAnalyticsTools(ctx, f))},
      {"top-sessions", body(db.GetAnalyticsTopSessions(ctx, f, "messages"))},
      {"top-sessions?metric=duration", body(db.GetAnalyticsTopSessions(ctx, f, "duration"))},
  };
  for (const Case& c : cases) {
    // Paths that already carry a query get the shared parameters appended with & instead of ?.
    const std::string sep = c.path.find('?') == std::string::npos ? "?" : "&";
    Reply r =
        Get(*api, "/api/v1/analytics/" + c.path + sep + "from=2024-01-01&timezone=Asia/Tokyo");
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.want) << c.path;
  }
}

TEST_F(AnalyticsAPI, StoreFailureIsLoggedNotShown) {
  // Closing the store makes the query fail with an error that is neither cancellation nor
  // deadline, which takes the logged 500 path.
  env.db->Close();
  util::LogCapture log;
  Reply r = Get(*api, "/api/v1/analytics/velocity");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error(), "internal server error");
  EXPECT_TRUE(log.Contains("analytics error: ")) << r.body;
}

}  // namespace
}  // namespace quorlant::server
