// Copilot CLI logs, Kimi wire logs and Pi sessions through the engine: a
// full pass stores all three beside files it cannot use, changed paths and
// the watcher bring appended events in, and a session synced by id is found
// and filed as a full pass files it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "sync/classify.h"
#include "sync/engine.h"
#include "sync/test_env.h"
#include "sync/watcher.h"
#include "util/log.h"

namespace quorlant::sync {
namespace {

using testing::Dump;
using testing::json;
using testing::SyncEnv;

std::string At(int s) { return "2025-10-01T10:00:" + std::string(s < 10 ? "0" : "") + std::to_string(s) + "Z"; }

// A Copilot CLI log: its start, then per round a prompt, a shell call, its
// result and an answer.
std::string CopilotLog(const std::string& id, int rounds) {
  std::string out;
  auto event = [&](const std::string& type, const json& data, int s) {
    out += json({{"type", type}, {"data", data}, {"id", "e" + std::to_string(s)}, {"timestamp", At(s)}}).dump() + "\n";
  };
  if (!id.empty()) {
    event("session.start", {{"sessionId", id}, {"context", {{"cwd", "/nonexistent/work/app"}}}}, 0);
  }
  for (int r = 0; r < rounds; ++r) {
    const std::string n = std::to_string(r + 1), call = "call-" + n;
    event("user.message", {{"content", "Step " + n}}, 4 * r + 1);
    event("assistant.message",
          {{"content", ""},
           {"toolRequests", json::array({{{"toolCallId", call}, {"name", "bash"}, {"arguments", {{"command", "make"}}}}})}},
          4 * r + 2);
    event("tool.execution_complete", {{"toolCallId", call}, {"result", {{"content", "ok " + n}}}}, 4 * r + 3);
    event("assistant.message", {{"content", "Done " + n}}, 4 * r + 4);
  }
  return out;
}

// A Kimi wire log: the metadata line, then per round a turn with text, a
// shell call, its result and the turn's token figures.
std::string KimiWire(int rounds) {
  std::string out = R"({"type":"metadata","protocol_version":"1.1"})" "\n";
  auto line = [&](double t, const std::string& type, const json& payload) {
    out += json({{"timestamp", t}, {"message", {{"type", type}, {"payload", payload}}}}).dump() + "\n";
  };
  for (int r = 0; r < rounds; ++r) {
    const double t = 1759312800 + 10 * r;  // 2025-10-01T10:00:00Z
    const std::string n = std::to_string(r + 1), call = "call_" + n;
    line(t, "TurnBegin", {{"user_input", json::array({{{"type", "text"}, {"text", "Step " + n}}})}});
    line(t + 1, "ContentPart", {{"type", "text"}, {"text", "Building."}});
    line(t + 2, "ToolCall", {{"id", call}, {"function", {{"name", "Bash"}, {"arguments", R"({"command":"make"})"}}}});
    line(t + 3, "ToolResult", {{"tool_call_id", call}, {"return_value", {{"is_error", false}, {"output", "ok " + n}}}});
    line(t + 4, "StatusUpdate", {{"token_usage", {{"output", 10}}}, {"context_tokens", 100 * (r + 1)}});
    line(t + 5, "TurnEnd", json::object());
  }
  return out;
}

// A Pi session: its header, then per round a prompt, a call, its result and
// an answer.
std::string PiSession(const std::string& id, int rounds, const std::string& branchedFrom = "") {
  json header = {{"type", "session"}, {"id", id}, {"timestamp", At(0)}, {"cwd", "/nonexistent/work/app"}};
  if (!branchedFrom.empty()) header["branchedFrom"] = branchedFrom;
  std::string out = header.dump() + "\n";
  auto entry = [&](const json& message, int s) {
    out += json({{"type", "message"}, {"timestamp", At(s)}, {"message", message}}).dump() + "\n";
  };
  for (int r = 0; r < rounds; ++r) {
    const std::string n = std::to_string(r + 1), call = "tc" + n;
    entry({{"role", "user"}, {"content", "Step " + n}}, 4 * r + 1);
    entry({{"role", "assistant"},
           {"content", json::array({{{"type", "toolCall"}, {"id", call}, {"name", "bash"}, {"arguments", {{"command", "make"}}}}})}},
          4 * r + 2);
    entry({{"role", "toolResult"}, {"toolCallId", call}, {"content", json::array({{{"type", "text"}, {"text", "ok " + n}}})}},
          4 * r + 3);
    entry({{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "Done " + n}}})}}, 4 * r + 4);
  }
  return out;
}

struct Dirs {
  std::string copilot, kimi, pi;
  explicit Dirs(const SyncEnv& env)
      : copilot(env.Dir(parser::AgentCopilot)), kimi(env.Dir(parser::AgentKimi)), pi(env.Dir(parser::AgentPi)) {}
};

TEST(CopilotKimiPiSyncTest, FullPassStoresAllThreeAndKeepsGoingPastBadFiles) {
  SyncEnv env;
  const Dirs d(env);
  const std::string folderLog = env.Write(d.copilot + "/session-state/s-1/events.jsonl", CopilotLog("s-1", 1));
  env.Write(d.copilot + "/session-state/s-1.jsonl", CopilotLog("s-1", 3));  // the folder wins
  env.Write(d.copilot + "/session-state/flat-2.jsonl", CopilotLog("", 2));
  env.Write(d.copilot + "/session-state/results-only.jsonl",
            R"({"type":"tool.execution_complete","data":{"toolCallId":"c","result":"x"}})" "\n");
  const std::string wire = env.Write(d.kimi + "/my-app/s-1/wire.jsonl", KimiWire(1) + "{not json\n");
  const std::string pi = env.Write(d.pi + "/--w-app--/2025-10-01_p-1.jsonl", PiSession("p-1", 1, "/x/p-0.jsonl"));
  const std::string broken = env.Write(d.pi + "/--w-app--/broken.jsonl", R"({"type":"session",)" "\n");
  env.Write(d.pi + "/--w-app--/notes.jsonl", "{}\n");

  util::LogCapture log;
  SyncStats st = env.Sync();
  EXPECT_EQ(st.Synced, 4);
  EXPECT_EQ(st.Failed, 1);
  ASSERT_EQ(st.failures.size(), 1u);
  EXPECT_EQ(st.failures[0].Path, broken);
  EXPECT_EQ(st.failures[0].Reason, "not a pi session: invalid JSON header in " + broken);
  EXPECT_EQ(st.fileWarnings, std::vector<std::string>{"skipped 1 line in " + wire + ": 1 not valid JSON"});
  EXPECT_TRUE(log.Contains("warning: skipped 1 line in " + wire));

  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions"), 4);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 'copilot:flat-2' AND project = 'unknown' "
                         "AND message_count = 6"),
            1);
  // Each stored session, its file's size written as <size>.
  struct Stored {
    std::string id, file, want;
  } stored[] = {
      {"copilot:s-1", folderLog,
       "session copilot:s-1 project=app agent=copilot msgs=3 users=1 started=2025-10-01T10:00:00Z "
       "ended=2025-10-01T10:00:04Z out=0/0 peak=0/0 size=<size> rel= parent=-\n"
       "0 user \"Step 1\" t=2025-10-01T10:00:01Z model= ctx=0/0 out=0/0 sys=0\n"
       "1 assistant \"[Bash: bash]\" t=2025-10-01T10:00:02Z model= ctx=0/0 out=0/0 sys=0\n"
       "  call call-1 bash Bash {\"command\":\"make\"} result=18:\"\"\n"
       "3 assistant \"Done 1\" t=2025-10-01T10:00:04Z model= ctx=0/0 out=0/0 sys=0\n"},
      {"kimi:my-app:s-1", wire,
       "session kimi:my-app:s-1 project=my-app agent=kimi msgs=2 users=1 started=2025-10-01T10:00:00Z "
       "ended=2025-10-01T10:00:05Z out=10/1 peak=100/1 size=<size> rel= parent=-\n"
       "0 user \"Step 1\" t=2025-10-01T10:00:00Z model= ctx=0/0 out=0/0 sys=0\n"
       "1 assistant \"Building.\\n[Bash]\\n$ make\" t=2025-10-01T10:00:01Z model= ctx=0/0 out=0/0 sys=0\n"
       "  call call_1 Bash Bash {\"command\":\"make\"} result=4:\"ok 1\"\n"},
      {"pi:p-1", pi,
       "session pi:p-1 project=app agent=pi msgs=3 users=1 started=2025-10-01T10:00:00Z "
       "ended=2025-10-01T10:00:04Z out=0/0 peak=0/0 size=<size> rel=continuation parent=pi:p-0\n"
       "0 user \"Step 1\" t=2025-10-01T10:00:01Z model= ctx=0/0 out=0/0 sys=0\n"
       "1 assistant \"[Bash]\\n$ make\" t=2025-10-01T10:00:02Z model= ctx=0/0 out=0/0 sys=0\n"
       "  call tc1 bash Bash {\"command\":\"make\"} result=4:\"ok 1\"\n"
       "3 assistant \"Done 1\" t=2025-10-01T10:00:04Z model= ctx=0/0 out=0/0 sys=0\n"},
  };
  for (const Stored& s : stored) {
    std::string want = s.want;
    want.replace(want.find("<size>"), 6, std::to_string(std::filesystem::file_size(s.file)));
    EXPECT_EQ(Dump(*env.db, s.id), want);
  }

  // Unchanged files are passed over; the log without a session and the
  // broken file are not read again either.
  st = env.Sync();
  EXPECT_EQ(st.Synced, 0);
  EXPECT_EQ(st.Failed, 0);
  EXPECT_EQ(st.Skipped, 6);
}

TEST(CopilotKimiPiSyncTest, ChangedPathsAreClassifiedAsDiscoveryListsThem) {
  SyncEnv env;
  const Dirs d(env);
  const std::string flat = env.Write(d.copilot + "/session-state/s-1.jsonl", CopilotLog("s-1", 1));
  const std::string wire = env.Write(d.kimi + "/my-app/s-1/wire.jsonl", KimiWire(1));
  const std::string pi = env.Write(d.pi + "/--w--/p-1.jsonl", PiSession("p-1", 1));
  const std::string notPi = env.Write(d.pi + "/--w--/notes.jsonl", "{}\n");

  auto classified = [&](const std::vector<std::string>& paths) {
    std::vector<std::string> got;
    for (const parser::DiscoveredFile& f : classifyPaths(env.Dirs(), paths)) {
      got.push_back(f.Agent.str() + " " + f.Project + " " + f.Path);
    }
    return got;
  };
  EXPECT_EQ(classified({flat, wire, pi, notPi, d.kimi + "/my-app/wire.jsonl", d.copilot + "/s-1.jsonl"}),
            (std::vector<std::string>{"copilot  " + flat, "kimi my-app " + wire, "pi  " + pi}));
  env.Eng().SyncPaths({flat, wire, pi});
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id IN ('copilot:s-1', 'kimi:my-app:s-1', 'pi:p-1')"), 3);

  // The session moves into its folder: the flat copy is no longer taken, the
  // folder's log is, and replaces what the flat copy gave.
  const std::string folderLog = env.Write(d.copilot + "/session-state/s-1/events.jsonl", CopilotLog("s-1", 2));
  EXPECT_EQ(classified({flat, folderLog}), std::vector<std::string>{"copilot  " + folderLog});
  env.Eng().SyncPaths({flat, folderLog});
  EXPECT_EQ(env.QueryInt("SELECT message_count FROM sessions WHERE id = 'copilot:s-1'"), 6);
}

// Each agent appends to its session file as the session goes on; the
// watcher hands every change to the changed-path sync.
TEST(CopilotKimiPiSyncTest, WatcherPicksUpAppendedEvents) {
  SyncEnv env;
  const Dirs d(env);
  std::filesystem::create_directories(d.copilot + "/session-state/s-1");
  std::filesystem::create_directories(d.kimi + "/my-app/s-1");
  std::filesystem::create_directories(d.pi + "/--w--");
  util::Result<std::unique_ptr<Watcher>> w = NewWatcher(
      std::chrono::milliseconds(50), [&](const std::vector<std::string>& paths) { env.Eng().SyncPaths(paths); }, {});
  ASSERT_TRUE(w.ok()) << w.error().message();
  (*w)->WatchRecursive(d.copilot + "/session-state");
  (*w)->WatchRecursive(d.kimi);
  (*w)->WatchRecursive(d.pi);
  (*w)->Start();
  auto waitFor = [&](const std::string& id, int64_t want) {
    const std::string sql = "SELECT message_count FROM sessions WHERE id = '" + id + "'";
    for (int i = 0; i < 500 && env.QueryInt(sql) != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return env.QueryInt(sql);
  };

  struct Session {
    std::string id, path;
    std::function<std::string(int rounds)> content;
    int64_t perRound;  // stored messages: a result is kept with its call
  } sessions[] = {
      {"copilot:s-1", d.copilot + "/session-state/s-1/events.jsonl", [](int n) { return CopilotLog("s-1", n); }, 3},
      {"kimi:my-app:s-1", d.kimi + "/my-app/s-1/wire.jsonl", [](int n) { return KimiWire(n); }, 2},
      {"pi:p-1", d.pi + "/--w--/p-1.jsonl", [](int n) { return PiSession("p-1", n); }, 3},
  };
  for (const Session& s : sessions) {
    SCOPED_TRACE(s.id);
    std::ofstream(s.path) << s.content(1);
    EXPECT_EQ(waitFor(s.id, s.perRound), s.perRound);
    // The second round is appended to what the first wrote.
    const std::string two = s.content(2);
    std::ofstream(s.path, std::ios::app) << two.substr(s.content(1).size());
    EXPECT_EQ(waitFor(s.id, 2 * s.perRound), 2 * s.perRound);
  }
  (*w)->Stop();
}

// The live view syncs one session by id: found by the agent's lookup when
// not stored yet, and filed under the project a full pass gives it.
TEST(CopilotKimiPiSyncTest, SessionSyncedByID) {
  SyncEnv env;
  const Dirs d(env);
  env.Write(d.copilot + "/session-state/s-9/events.jsonl", CopilotLog("s-9", 1));
  const std::string wire = env.Write(d.kimi + "/other-app/s-2/wire.jsonl", KimiWire(2));
  env.Write(d.pi + "/--w--/p-2.jsonl", PiSession("p-2", 1));

  struct Case {
    std::string id, project;
    int64_t messages;
  } cases[] = {
      {"copilot:s-9", "app", 3},
      {"kimi:other-app:s-2", "other-app", 4},
      {"pi:p-2", "app", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    util::Error err = env.Eng().SyncSingleSession(c.id);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(env.QueryInt("SELECT message_count FROM sessions WHERE id = '" + c.id + "' AND project = '" + c.project + "'"),
              c.messages);
  }
  EXPECT_EQ(env.Eng().FindSourceFile("kimi:other-app:s-2"), wire);
  for (const char* missing : {"copilot:none", "kimi:other-app:none", "kimi:no-colon", "pi:none", "pi:../x"}) {
    EXPECT_FALSE(env.Eng().SyncSingleSession(missing).ok()) << missing;
  }
}

}  // namespace
}  // namespace quorlant::sync
