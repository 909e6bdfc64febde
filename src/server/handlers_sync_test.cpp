// Sync and resync triggers, the sync status, and the counts and filter
// lists, with a real archive and sync engine over loopback.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "server/api_test_env.h"

namespace quorlant::server {
namespace {

using namespace testing;

// A server built with a null engine: both triggers answer 501 with the remote-mode message, and
// the status still answers 200 with an exact body, including writeJSON's trailing newline.
TEST(SyncAPI, WithoutAnEngine) {
  sync::testing::SyncEnv env;
  ApiServer api(env.db.get(), nullptr);
  for (const std::string path : {"/api/v1/sync", "/api/v1/resync"}) {
    Reply r = Call(api, "POST", path);
    EXPECT_EQ(r.status, 501) << path;
    EXPECT_EQ(r.error(), "not available in remote mode") << path;
  }
  EXPECT_EQ(Get(api, "/api/v1/sync/status").body, "{\"last_sync\":\"\",\"stats\":null}\n");
}

class SyncEngineAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three Claude transcripts in one project, each with two user and two assistant lines, so one
    // pass should store three sessions.
    for (int i = 0; i < 3; i++) {
      const std::string name = "sess-" + std::to_string(i);
      sync::testing::ClaudeLines l(name);
      env.Write(env.ClaudeFile("proj", name + ".jsonl"),
                sync::testing::Cat({l.User("question " + std::to_string(i)), l.Assistant("answer"),
                                    l.User("follow-up"), l.Assistant("sure")}));
    }
    // An engine is passed, so the triggers stream events instead of answering 501.
    api = std::make_unique<ApiServer>(env.db.get(), &env.Eng());
  }
  sync::testing::SyncEnv env;
  std::unique_ptr<ApiServer> api;
};

TEST_F(SyncEngineAPI, StatusBeforeAndAfterAPass) {
  Reply r = Get(*api, "/api/v1/sync/status");
  EXPECT_EQ(r.value["last_sync"], "");
  // Before any pass the stats are the engine's empty record, read as zero, not null.
  EXPECT_EQ(r.value["stats"]["synced"], 0);

  r = Call(*api, "POST", "/api/v1/sync");
  ASSERT_EQ(r.status, 200);
  auto events = SSEEvents(r.body);
  // At least one "progress" event and the final "done" event.
  ASSERT_GE(events.size(), 2u) << r.body;
  EXPECT_EQ(events.front().first, "progress");
  EXPECT_EQ(json::parse(events.front().second)["phase"], "syncing");
  EXPECT_EQ(events.back().first, "done");
  json stats = json::parse(events.back().second);
  EXPECT_EQ(stats["synced"], 3);
  // A pass that ran to its end has no "aborted" key in its stats.
  EXPECT_FALSE(stats.contains("aborted"));

  r = Get(*api, "/api/v1/sync/status");
  // last_sync is RFC 3339 to the second, with either Z or a numeric offset.
  EXPECT_TRUE(std::regex_match(r.value["last_sync"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)")))
      << r.body;
  EXPECT_EQ(r.value["stats"]["synced"], 3);
  EXPECT_EQ(Get(*api, "/api/v1/sessions").value["total"], 3);
}

// Two trigger requests at once: each must still get its own stream ending in "done".
TEST_F(SyncEngineAPI, TwoConcurrentSyncsBothEndWithDone) {
  auto post = [&] { return Call(*api, "POST", "/api/v1/sync"); };
  auto a = std::async(std::launch::async, post);
  auto b = std::async(std::launch::async, post);
  std::vector<json> done;
  for (Reply r : {a.get(), b.get()}) {
    ASSERT_EQ(r.status, 200);
    auto events = SSEEvents(r.body);
    ASSERT_FALSE(events.empty()) << r.body;
    EXPECT_EQ(events.back().first, "done") << r.body;
    done.push_back(json::parse(events.back().second));
  }
  // One after the other: the first stores the three sessions, the second
  // finds nothing left to do.
  EXPECT_EQ(done[0]["synced"].get<int>() + done[1]["synced"].get<int>(), 3);
  // Each of the three sessions is skipped exactly once across both passes, by whichever pass ran
  // second.
  EXPECT_EQ(done[0]["skipped"].get<int>() + done[1]["skipped"].get<int>(), 3);
}

TEST_F(SyncEngineAPI, ResyncRebuildsAndKeepsServing) {
  ASSERT_EQ(SSEEvents(Call(*api, "POST", "/api/v1/sync").body).back().first, "done");
  // A star is set before the resync so the rebuild can be checked for keeping it.
  ASSERT_EQ(Call(*api, "PUT", "/api/v1/sessions/sess-1/star").status, 204);
  Reply r = Call(*api, "POST", "/api/v1/resync");
  ASSERT_EQ(r.status, 200);
  auto events = SSEEvents(r.body);
  ASSERT_FALSE(events.empty()) << r.body;
  EXPECT_EQ(events.back().first, "done");
  json stats = json::parse(events.back().second);
  EXPECT_FALSE(stats.contains("aborted")) << stats;
  EXPECT_EQ(stats["synced"], 3);
  EXPECT_EQ(Get(*api, "/api/v1/sessions").value["total"], 3);
  // After the resync rebuilt the sessions, the star on sess-1 is still there.
  EXPECT_EQ(Get(*api, "/api/v1/starred").value["session_ids"], json{"sess-1"});
}

TEST(CountsAPI, EmptyArchiveAndOneShotFlag) {
  sync::testing::SyncEnv env;
  ApiServer api(env.db.get(), nullptr);
  // An empty archive gives empty arrays, a session_count of 0 and a null earliest_session.
  EXPECT_EQ(Get(api, "/api/v1/projects").body, "{\"projects\":[]}\n");
  EXPECT_EQ(Get(api, "/api/v1/machines").body, "{\"machines\":[]}\n");
  EXPECT_EQ(Get(api, "/api/v1/agents").body, "{\"agents\":[]}\n");
  Reply r = Get(api, "/api/v1/stats");
  EXPECT_EQ(r.value["session_count"], 0);
  EXPECT_TRUE(r.value["earliest_session"].is_null()) << r.body;

  Seed(*env.db, MakeSession("full", "2024-05-02T10:00:00Z"), MakeMessages("full", 4));
  // "one" gets another agent and project than "full", so each list shows whether it is counted.
  // The lists below hide it unless include_one_shot is true.
  store::Session one = MakeSession("one", "2024-05-01T10:00:00Z", 2, 1);
  one.Agent = "codex";
  one.Project = "other";
  Seed(*env.db, one, MakeMessages("one", 2));
  EXPECT_EQ(Get(api, "/api/v1/agents").body, "{\"agents\":[{\"name\":\"claude\",\"session_count\":1}]}\n");
  EXPECT_EQ(Get(api, "/api/v1/agents?include_one_shot=true").value["agents"].size(), 2u);
  // "True" with a capital T does not count as the flag, so the one-shot session stays out.
  EXPECT_EQ(Get(api, "/api/v1/agents?include_one_shot=True").value["agents"].size(), 1u);
  EXPECT_EQ(Get(api, "/api/v1/projects?include_one_shot=true").body,
            "{\"projects\":[{\"name\":\"other\",\"session_count\":1},{\"name\":\"proj\",\"session_count\":1}]}\n");
  r = Get(api, "/api/v1/stats?include_one_shot=true");
  EXPECT_EQ(r.value["session_count"], 2);
  // 4 messages from "full" plus 2 from "one" give 6.
  EXPECT_EQ(r.value["message_count"], 6);
  EXPECT_EQ(Get(api, "/api/v1/stats").value["session_count"], 1);
  EXPECT_EQ(Get(api, "/api/v1/machines").body, "{\"machines\":[\"box\"]}\n");
}

}  // namespace
}  // namespace quorlant::server
