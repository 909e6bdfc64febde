// The live session watch: the monitor's schedule on a real file, and the
// event stream over loopback with a real archive and sync engine.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "server/api_test_env.h"
#include "server/session_monitor.h"
#include "server/test_support.h"

namespace quorlant::server {
namespace {

using namespace testing;
using server::testing::Eventually;
using server::testing::RawConn;

// A monitor over a real transcript file with a scripted store: the version
// is whatever the test (or the fake sync) sets.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = env.root() + "/transcript.jsonl";
    env.Write(path, "line\n");
  }
  // With `withEngine` false, findSource and syncSession stay empty, as watchDeps leaves them when
  // the server has no engine. The version then reports only what the test sets through `count` and
  // `found`.
  monitorDeps Deps(bool withEngine = true) {
    monitorDeps d;
    d.version = [this](const std::string&) -> std::optional<store::SessionVersion> {
      std::lock_guard<std::mutex> lk(mu);
      if (!found) return std::nullopt;
      return store::SessionVersion{count, 0};
    };
    if (withEngine) {
      d.findSource = [this](const std::string&) {
        return std::filesystem::exists(path) ? path : std::string();
      };
      // The fake sync records when it ran and bumps `count`. The next version poll then differs,
      // which is what makes the monitor signal.
      d.syncSession = [this](const std::string&) {
        std::lock_guard<std::mutex> lk(mu);
        syncTimes.push_back(Clock::now());
        count++;  // the sync stored an appended message
        return util::Error();
      };
    }
    return d;
  }
  void SetCount(int c) {
    std::lock_guard<std::mutex> lk(mu);
    count = c;
  }
  size_t Syncs() {
    std::lock_guard<std::mutex> lk(mu);
    return syncTimes.size();
  }
  // Signals taken within `d`.
  int Drain(sessionMonitor& m, Clock::duration d) {
    int n = 0;
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      // Waits in slices of at most 20ms so the loop ends close to `end`. Only kSignal is counted;
      // timeouts just go round again.
      if (m.Next(std::min(end, Clock::now() + 20ms)) == sessionMonitor::Event::kSignal) n++;
    }
    return n;
  }

  sync::testing::SyncEnv env;
  std::string path;
  std::mutex mu;
  bool found = true;
  int count = 2;
  std::vector<Clock::time_point> syncTimes;
  // The 30s heartbeat is longer than any monitor test here runs. SyncDelay is the 400ms the sync
  // tests measure against.
  WatchTimings timings{100ms, 400ms, 30s};
};

TEST_F(MonitorTest, OneAppendGivesOneSyncAfterTheDelayAndOneSignal) {
  sessionMonitor m("s", util::Context::WithCancel(util::Context()), Deps(), timings);
  // The monitor's first look at the file is not a change, so nothing is signalled yet.
  EXPECT_EQ(Drain(m, 250ms), 0);
  const auto appended = Clock::now();
  env.Append(path, "more\n");
  ASSERT_TRUE(Eventually([&] { return Syncs() == 1; }, 5s));
  // The sync must come at least SyncDelay after the append.
  EXPECT_GE(syncTimes[0] - appended, timings.SyncDelay) << "synced before the change was pending long enough";
  // The one signal comes from the version bump made by the fake sync.
  EXPECT_EQ(Drain(m, 1s), 1);
  EXPECT_EQ(Syncs(), 1u) << "an unchanged file is not synced again";
}

TEST_F(MonitorTest, AFileThatKeepsGrowingIsSyncedWhileItGrows) {
  sessionMonitor m("s", util::Context::WithCancel(util::Context()), Deps(), timings);
  Drain(m, 250ms);
  const auto end = Clock::now() + 2500ms;
  int signals = 0;
  while (Clock::now() < end) {
    env.Append(path, "more\n");
    signals += Drain(m, 50ms);
  }
  // The file is appended to about every 50ms for 2.5s. If each write restarted the 400ms delay,
  // the sync would never come while the file grows. At least two syncs show the delay counts from
  // the first pending change.
  EXPECT_GE(Syncs(), 2u) << "later writes must not postpone the pending sync";
  signals += Drain(m, 1s);
  // Each sync bumps the version once and each bump must give exactly one signal, so the totals
  // match.
  EXPECT_EQ(static_cast<size_t>(signals), Syncs());
}

TEST_F(MonitorTest, AnOutsideSyncIsSignalledWithoutSyncingAgain) {
  sessionMonitor m("s", util::Context::WithCancel(util::Context()), Deps(), timings);
  Drain(m, 150ms);
  // A version change made outside the monitor, with no append, is signalled once. It is not
  // synced, because the file did not change.
  SetCount(3);
  EXPECT_EQ(Drain(m, 300ms), 1);
  EXPECT_EQ(Drain(m, 800ms), 0);
  EXPECT_EQ(Syncs(), 0u);
}

TEST_F(MonitorTest, AVanishedFileIsSyncedAtOnceWhenFoundAgain) {
  timings.SyncDelay = 3s;  // far longer than the wait below
  sessionMonitor m("s", util::Context::WithCancel(util::Context()), Deps(), timings);
  Drain(m, 150ms);
  std::filesystem::remove(path);
  // While the file is missing, nothing is synced and nothing is signalled.
  EXPECT_EQ(Drain(m, 400ms), 0);
  EXPECT_EQ(Syncs(), 0u);
  const auto back = Clock::now();
  env.Write(path, "line\nmore\n");
  ASSERT_TRUE(Eventually([&] { return Syncs() == 1; }, 2s));
  // The sync after the file returns comes well inside the 3s delay.
  EXPECT_LT(syncTimes[0] - back, timings.SyncDelay);
  EXPECT_EQ(Drain(m, 300ms), 1);
}

TEST_F(MonitorTest, WithoutAnEngineOnlyTheStoreIsPolled) {
  sessionMonitor m("s", util::Context::WithCancel(util::Context()), Deps(false), timings);
  env.Append(path, "more\n");
  // With no engine, the append itself goes unseen; only a version change counts.
  EXPECT_EQ(Drain(m, 400ms), 0);
  SetCount(7);
  EXPECT_EQ(Drain(m, 400ms), 1);
  {
    std::lock_guard<std::mutex> lk(mu);
    found = false;  // a session that is not found changes nothing
  }
  // Once the version lookup finds nothing, no signal follows.
  EXPECT_EQ(Drain(m, 400ms), 0);
}

TEST_F(MonitorTest, EndsWithItsContext) {
  util::Context ctx = util::Context::WithCancel(util::Context());
  sessionMonitor m("s", ctx, Deps(), timings);
  ctx.Cancel();
  // Next returns kClosed at once after the cancel, long before its 2s limit.
  EXPECT_EQ(m.Next(Clock::now() + 2s), sessionMonitor::Event::kClosed);
}

TEST_F(MonitorTest, AnIdleWatchSleepsUntilItsContextEnds) {
  timings = {1h, 5s, 1h};  // no tick and no heartbeat while the test runs
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline passed");
    const util::Context bg = util::Context::Background();
    util::Context ctx =
        cancel ? util::Context::WithCancel(bg) : util::Context::WithTimeout(bg, 600ms);
    sessionMonitor m("s", ctx, Deps(), timings);
    // Starts as kSignal, so kClosed can only have come from Next.
    std::atomic<sessionMonitor::Event> got{sessionMonitor::Event::kSignal};
    // As the watch handler waits for its next heartbeat.
    std::thread handler([&] { got = m.Next(Clock::now() + 30s); });
    std::this_thread::sleep_for(300ms);
    // Runs twice: once ended by Cancel, once by the 600ms deadline. An hour-long tick means any
    // wakeup before then was not needed.
    EXPECT_EQ(m.Wakeups(), 0) << "an idle watch woke up";
    if (cancel) ctx.Cancel();
    handler.join();
    EXPECT_EQ(got.load(), sessionMonitor::Event::kClosed);
  }
}

// A real archive and engine, a Claude Code transcript in the agent folder,
// and a server whose watch runs on short intervals.
class WatchAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file is named after the session id and synced once, so the session has a version before
    // any watch starts.
    file = env.Write(env.ClaudeFile("proj", "c0ffee-1.jsonl"),
                     sync::testing::Cat({lines.User("start the work"), lines.Assistant("on it")}));
    ASSERT_EQ(env.Sync().Synced, 1);
    ASSERT_TRUE(env.db->GetSessionVersion(id).has_value());
  }
  void Start(WatchTimings t) {
    api = std::make_unique<ApiServer>(
        env.db.get(), &env.Eng(),
        std::vector<Option>{WithWatchTimings(t), WithSessionSyncFunc([this](const std::string& sid) {
                              syncs++;
                              return env.Eng().SyncSingleSession(sid);
                            })});
  }
  // Sends a raw HTTP/1.1 request over loopback and checks the response head for 200 before handing
  // back the connection.
  std::unique_ptr<RawConn> Watch(const std::string& sid) {
    auto c = std::make_unique<RawConn>(api->port());
    c->Send("GET /api/v1/sessions/" + sid + "/watch HTTP/1.1\r\nHost: 127.0.0.1:" +
            std::to_string(api->port()) + "\r\n\r\n");
    EXPECT_NE(c->ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos) << c->received();
    return c;
  }
  static int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    // Searching again from at + 1 also counts overlapping matches.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
  }

  sync::testing::SyncEnv env;
  sync::testing::ClaudeLines lines{"c0ffee-1"};
  const std::string id = "c0ffee-1";
  std::string file;
  std::atomic<int> syncs{0};
  std::unique_ptr<ApiServer> api;
};

TEST_F(WatchAPI, OneAppendGivesOneSyncAndOneSessionUpdated) {
  Start({100ms, 300ms, 60s});
  auto c = Watch(id);
  // ActiveWatches reaching 1 shows the handler's Count guard is in place, so the watch is running.
  ASSERT_TRUE(Eventually([&] { return api->srv().ActiveWatches() == 1; }));
  std::this_thread::sleep_for(300ms);  // the monitor has read the file's time
  EXPECT_EQ(c->received().find("event:"), std::string::npos) << "nothing is sent when the stream opens";

  env.Append(file, sync::testing::Cat({lines.User("and one more thing"), lines.Assistant("done")}));
  const std::string got = c->ReadUntil("event: session_updated\ndata: " + id + "\n\n");
  ASSERT_NE(got.find("event: session_updated\ndata: " + id + "\n\n"), std::string::npos) << got;
  // Two messages from SetUp plus the two appended give 4 after the sync.
  EXPECT_EQ(env.db->GetSessionVersion(id)->MessageCount, 4);
  // Waits 1.5s for a text that never comes, only to collect any further events.
  c->ReadUntil("never", 1500ms);
  EXPECT_EQ(Count(c->received(), "event: session_updated"), 1) << c->received();
  EXPECT_EQ(syncs.load(), 1);
}

TEST_F(WatchAPI, HeartbeatsCarryTheLocalTime) {
  Start({100ms, 300ms, 150ms});
  auto c = Watch("no-such-session");  // not looked up: heartbeats all the same
  const std::string got = c->ReadUntil("event: heartbeat\ndata: ", 5s);
  c->ReadUntil("\n\n", 2s);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(c->received(), m,
                                std::regex("event: heartbeat\ndata: (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d))\n\n")))
      << c->received();
  // Heartbeats alone never start a sync.
  EXPECT_EQ(syncs.load(), 0);
}

TEST_F(WatchAPI, AClientThatLeavesEndsTheMonitor) {
  Start({100ms, 300ms, 60s});
  auto c = Watch(id);
  ASSERT_TRUE(Eventually([&] { return api->srv().ActiveWatches() == 1; }));
  c->Close();
  // ActiveWatches returns to 0 only once the handler has returned and its Count guard has been
  // destroyed.
  EXPECT_TRUE(Eventually([&] { return api->srv().ActiveWatches() == 0; }, 5s));
}

// The first failed write ends the watch although the request's context
// never ends (a client that is gone but was not noticed as gone).
TEST_F(WatchAPI, AFailedWriteEndsTheWatch) {
  Start({100ms, 300ms, 50ms});
  // The handler is called directly with an in-memory writer whose writes fail. With a 50ms
  // heartbeat, the first heartbeat write fails soon after the stream opens.
  server::Handler h = api->srv().Handler();
  Request r;
  r.method = "GET";
  r.raw_path = r.path = "/api/v1/sessions/" + id + "/watch";
  r.host = "127.0.0.1:" + std::to_string(api->port());
  r.remote_addr = "127.0.0.1:40000";
  r.proto = "HTTP/1.1";
  server::testing::MemoryWriter w(/*can_flush=*/true);
  w.fail_writes = true;
  std::atomic<bool> done{false};
  std::thread t([&] {
    h(w, r);
    done = true;
  });
  const bool ended = Eventually([&] { return done.load(); }, 5s);
  if (!ended) r.ctx.Cancel();  // free the thread before failing
  t.join();
  EXPECT_TRUE(ended);
  // The stream opened with status 200 before the failing write.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(api->srv().ActiveWatches(), 0);
}

TEST_F(WatchAPI, WithoutAnEngineTheStoreIsPolled) {
  // A read-only store over the same archive and no engine: the watch can only poll the version.
  ReadOnlyStore ro(*env.db);
  ApiServer srv(&ro, nullptr, {WithWatchTimings({100ms, 300ms, 60s})});
  RawConn c(srv.port());
  c.Send("GET /api/v1/sessions/" + id + "/watch HTTP/1.1\r\nHost: 127.0.0.1:" +
         std::to_string(srv.port()) + "\r\n\r\n");
  c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return srv.srv().ActiveWatches() == 1; }));
  std::this_thread::sleep_for(200ms);
  env.Append(file, lines.User("more"));
  ASSERT_EQ(env.Sync().Synced, 1);  // as the file watcher would
  const std::string got = c.ReadUntil("event: session_updated\ndata: " + id + "\n\n");
  EXPECT_NE(got.find("event: session_updated"), std::string::npos) << got;
}

}  // namespace
}  // namespace quorlant::server
