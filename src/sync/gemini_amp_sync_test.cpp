// Gemini CLI chats and Amp threads through the engine: a full pass stores
// both, changed paths and the watcher bring rewritten documents in, and a
// session synced by id is filed under the project discovery gives it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// The project of "/nonexistent/work/app" is "app"; Gemini names its folder
// by the path's SHA-256 or by the short name projects.json gives it.
constexpr const char* kAppHash = "ebd7e0a55d993bf46205e526d7c73ff5d8092a8dc45348bb6fab0b582aaffa89";
// Under this map a tmp folder named "app-short" resolves to the same path as kAppHash, so chats in
// either folder are filed under project "app".
constexpr const char* kProjects = R"({"projects":{"/nonexistent/work/app":"app-short"}})";

// Pads the seconds to two digits: Second(2) gives "2025-09-20T10:00:02.000Z". The callers here
// pass 0 up to a reply count.
std::string Second(int s) { return "2025-09-20T10:00:" + std::string(s < 10 ? "0" : "") + std::to_string(s) + ".000Z"; }

// A chat as Gemini CLI writes it (on one line here): a prompt, then
// `replies` answers each reading one file, and an info message.
std::string GeminiChat(const std::string& id, int replies) {
  // The order is the user prompt, then the replies numbered 1 upward, then the info message. The
  // dumps list the stored messages in this order.
  json messages = json::array();
  messages.push_back({{"id", "m0"}, {"timestamp", Second(0)}, {"type", "user"}, {"content", "Fix the build"}});
  for (int i = 1; i <= replies; ++i) {
    const std::string n = std::to_string(i);
    // The response id repeats the call id "read-n", which pairs the result with its call. The dump
    // shows it as result=10:"contents 1", where 10 is the output's length.
    json response = {{"id", "read-" + n}, {"name", "read_file"}, {"response", {{"output", "contents " + n}}}};
    json result = json::array({{{"functionResponse", response}}});
    messages.push_back({{"id", "m" + n},
                        {"timestamp", Second(i)},
                        {"type", "gemini"},
                        {"content", "Step " + n},
                        {"thoughts", json::array({{{"subject", "Reading"}, {"description", "file " + n}}})},
                        {"tokens", {{"input", 100 * i}, {"output", 10}, {"cached", 5}, {"total", 100 * i + 15}}},
                        {"model", "gemini-2.5-pro"},
                        {"toolCalls", json::array({{{"id", "read-" + n},
                                                    {"name", "read_file"},
                                                    {"args", {{"file_path", "/w/f" + n}}},
                                                    {"result", result},
                                                    {"status", "success"}}})}});
  }
  // The info message is not stored: a chat with 2 replies dumps msgs=3, and with 3 replies
  // message_count is 4.
  messages.push_back({{"id", "info"}, {"type", "info"}, {"content", "Saved."}});
  // lastUpdated is the time of the last reply, Second(replies).
  return json({{"sessionId", id},
               {"projectHash", kAppHash},
               {"startTime", Second(0)},
               {"lastUpdated", Second(replies)},
               {"messages", messages}})
      .dump();
}

// A thread as Amp writes it: a prompt, a Bash call and its result (which the
// archive keeps with the call, not as a message), an answer.
std::string AmpThread(const std::string& id, const std::string& tree) {
  // The third entry holds only the tool_result. The dump has no message 2, and the result appears
  // on call toolu_1 as result=2:"ok".
  json messages = json::array(
      {{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "Run the tests"}}})}},
       {{"role", "assistant"},
        {"content", json::array({{{"type", "tool_use"},
                                  {"id", "toolu_1"},
                                  {"name", "Bash"},
                                  {"input", {{"cmd", "make test"}}}}})}},
       {{"role", "user"},
        {"content", json::array({{{"type", "tool_result"},
                                  {"toolUseID", "toolu_1"},
                                  {"run", {{"status", "done"}, {"result", {{"output", "ok"}, {"exitCode", 0}}}}}}})}},
       {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "All green."}}})}}});
  // The tree's displayName becomes the session's project ("client-lib", "server"). The dump's
  // started time comes from created, and its ended time from the trace's endTime.
  return json({{"v", 7},
               {"id", id},
               {"created", 1758362400000},
               {"messages", messages},
               {"env", {{"initial", {{"trees", json::array({{{"displayName", tree}}})}}}}},
               {"meta", {{"traces", json::array({{{"endTime", "2025-09-20T10:03:00Z"}}})}}}})
      .dump();
}

// The two ids differ in their first 8 characters, which is all ChatPath puts in the file name.
const std::string kG1 = "aaaa1111-2222-4333-8444-555566667777";
const std::string kG2 = "bbbb1111-2222-4333-8444-555566667777";

// Only the id's first 8 characters enter the file name. FindSourceFile still finds kG2's chat from
// its full id.
std::string ChatPath(const std::string& geminiDir, const std::string& folder, const std::string& id) {
  return geminiDir + "/tmp/" + folder + "/chats/session-2025-09-20T10-00-" + id.substr(0, 8) + ".json";
}

TEST(GeminiAmpSyncTest, FullPassStoresBothAndKeepsGoingPastBadFiles) {
  SyncEnv env;
  const std::string G = env.Dir(parser::AgentGemini), A = env.Dir(parser::AgentAmp);
  env.Write(G + "/projects.json", kProjects);
  env.Write(ChatPath(G, kAppHash, kG1), GeminiChat(kG1, 2));
  env.Write(ChatPath(G, "app-short", kG2), GeminiChat(kG2, 1));
  // Cut to 300 characters, the chat is not valid JSON. It becomes the pass's single failure,
  // reported under the path Write returned.
  const std::string cut = env.Write(ChatPath(G, "other-tool", "cccc1111"), GeminiChat("cccc1111", 1).substr(0, 300));
  const std::string odd = ChatPath(G, "other-tool", "dddd1111");
  // The number 7 in messages is not an object, so it is skipped with a warning and the user
  // message is kept. The folder "other-tool" is stored as project "other_tool".
  env.Write(odd, R"({"sessionId":"dddd1111","messages":[7,{"type":"user","content":"hi"}]})");
  env.Write(A + "/T-a1.json", AmpThread("T-a1", "client-lib"));
  // A thread with no messages adds no session and no failure.
  env.Write(A + "/T-empty.json", R"({"id":"T-empty","messages":[]})");

  // Captures log lines while in scope, so the test can check that the skipped-message warning is
  // also logged.
  util::LogCapture log;
  SyncStats st = env.Sync();
  EXPECT_EQ(st.Failed, 1);
  ASSERT_EQ(st.failures.size(), 1u);
  EXPECT_EQ(st.failures[0].Path, cut);
  EXPECT_EQ(st.failures[0].Reason, "invalid JSON in " + cut);
  EXPECT_EQ(st.fileWarnings, std::vector<std::string>{"skipped 1 message in " + odd + ": 1 not a JSON object"});
  EXPECT_TRUE(log.Contains("warning: skipped 1 message in " + odd));

  // The four sessions are the two app chats, the dddd1111 chat and T-a1. The cut chat failed and
  // T-empty stored nothing.
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions"), 4);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE agent = 'gemini' AND project = 'app'"), 2);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 'gemini:dddd1111' AND project = 'other_tool'"), 1);
  // Reply 1 dumps ctx=105 and reply 2 dumps ctx=205, so peak is the larger value, 205. out=20 sums
  // the two output counts of 10. Thoughts are wrapped in a [Thinking] block, and each read adds
  // "[Read: path]".
  EXPECT_EQ(Dump(*env.db, "gemini:" + kG1),
            "session gemini:" + kG1 +
                " project=app agent=gemini msgs=3 users=1 started=2025-09-20T10:00:00Z "
                "ended=2025-09-20T10:00:02Z out=20/1 peak=205/1 size=" +
                std::to_string(std::filesystem::file_size(ChatPath(G, kAppHash, kG1))) +
                " rel= parent=-\n"
                "0 user \"Fix the build\" t=2025-09-20T10:00:00Z model= ctx=0/0 out=0/0 sys=0\n"
                "1 assistant \"[Thinking]\\nReading\\nfile 1\\n[/Thinking]\\n\\nStep 1\\n\\n[Read: /w/f1]\" "
                "t=2025-09-20T10:00:01Z model=gemini-2.5-pro ctx=105/1 out=10/1 sys=0\n"
                "  call read-1 read_file Read {\"file_path\":\"/w/f1\"} result=10:\"contents 1\"\n"
                "2 assistant \"[Thinking]\\nReading\\nfile 2\\n[/Thinking]\\n\\nStep 2\\n\\n[Read: /w/f2]\" "
                "t=2025-09-20T10:00:02Z model=gemini-2.5-pro ctx=205/1 out=10/1 sys=0\n"
                "  call read-2 read_file Read {\"file_path\":\"/w/f2\"} result=10:\"contents 2\"\n");
  // With no token counts or per-message timestamps in the thread, out and peak are 0/0 and every
  // t= is empty.
  EXPECT_EQ(Dump(*env.db, "amp:T-a1"),
            "session amp:T-a1 project=client-lib agent=amp msgs=3 users=1 started=2025-09-20T10:00:00Z "
            "ended=2025-09-20T10:03:00Z out=0/0 peak=0/0 size=" +
                std::to_string(std::filesystem::file_size(A + "/T-a1.json")) +
                " rel= parent=-\n"
                "0 user \"Run the tests\" t= model= ctx=0/0 out=0/0 sys=0\n"
                "1 assistant \"[Bash]\\n$ make test\" t= model= ctx=0/0 out=0/0 sys=0\n"
                "  call toolu_1 Bash Bash {\"cmd\":\"make test\"} result=2:\"ok\"\n"
                "3 assistant \"All green.\" t= model= ctx=0/0 out=0/0 sys=0\n");

  // Unchanged files are passed over; the thread without messages and the
  // broken chat are not parsed again either.
  st = env.Sync();
  EXPECT_EQ(st.Synced, 0);
  EXPECT_EQ(st.Failed, 0);
  // Six files are skipped: the two app chats, the cut and odd chats, T-a1 and T-empty.
  // projects.json is not among them.
  EXPECT_EQ(st.Skipped, 6);
}

TEST(GeminiAmpSyncTest, ChangedPathsResolveProjectsAsDiscoveryDoes) {
  SyncEnv env;
  const std::string G = env.Dir(parser::AgentGemini), A = env.Dir(parser::AgentAmp);
  env.Write(G + "/projects.json", kProjects);
  const std::string byHash = env.Write(ChatPath(G, kAppHash, kG1), GeminiChat(kG1, 1));
  const std::string byName = env.Write(ChatPath(G, "app-short", kG2), GeminiChat(kG2, 1));
  const std::string thread = env.Write(A + "/T-a1.json", AmpThread("T-a1", "client-lib"));

  // Six paths are passed, but only three chat or thread files come back. projects.json, the
  // app-short folder and the .jsonl name are dropped, even though .jsonl shares the thread's stem.
  const std::vector<parser::DiscoveredFile> files =
      classifyPaths(env.Dirs(), {G + "/projects.json", byHash, G + "/tmp/app-short", byName, thread,
                                 A + "/T-a1.jsonl"});
  std::vector<std::string> got;
  for (const parser::DiscoveredFile& f : files) got.push_back(f.Agent.str() + " " + f.Project + " " + f.Path);
  // The Amp entry's project is empty ("amp  " has two spaces). It is set when the thread is
  // parsed, as the later query for 'client-lib' shows.
  EXPECT_EQ(got, (std::vector<std::string>{"gemini app " + byHash, "gemini app " + byName, "amp  " + thread}));

  env.Eng().SyncPaths({byHash, byName, thread});
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE project = 'app'"), 2);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 'amp:T-a1' AND project = 'client-lib'"), 1);
}

// The live view syncs one session by id; the chat keeps the project a full
// pass gives it, and a thread its own.
TEST(GeminiAmpSyncTest, SessionSyncedByIdKeepsItsProject) {
  SyncEnv env;
  const std::string G = env.Dir(parser::AgentGemini), A = env.Dir(parser::AgentAmp);
  env.Write(G + "/projects.json", kProjects);
  const std::string chat = env.Write(ChatPath(G, kAppHash, kG1), GeminiChat(kG1, 1));
  env.Sync();
  ASSERT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE project = 'app'"), 1);

  // The rewrite has 3 replies, so the user prompt plus the replies make message_count 4, still
  // under project 'app'.
  env.Write(chat, GeminiChat(kG1, 3));
  util::Error err = env.Eng().SyncSingleSession("gemini:" + kG1);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(env.QueryInt("SELECT message_count FROM sessions WHERE id = 'gemini:" + kG1 + "' AND project = 'app'"), 4);

  // Never stored before: found by its id alone.
  const std::string other = env.Write(ChatPath(G, "app-short", kG2), GeminiChat(kG2, 1));
  // kG2 was never stored, so FindSourceFile must locate the chat from the id alone.
  EXPECT_EQ(env.Eng().FindSourceFile("gemini:" + kG2), other);
  err = env.Eng().SyncSingleSession("gemini:" + kG2);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 'gemini:" + kG2 + "' AND project = 'app'"), 1);

  env.Write(A + "/T-b2.json", AmpThread("T-b2", "server"));
  err = env.Eng().SyncSingleSession("amp:T-b2");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 'amp:T-b2' AND project = 'server'"), 1);
  // No file exists for T-none, so the call returns an error.
  EXPECT_FALSE(env.Eng().SyncSingleSession("amp:T-none").ok());
}

// Gemini rewrites a chat whole at every turn; the watcher on its tmp folder
// hands each rewrite to the changed-path sync.
TEST(GeminiAmpSyncTest, WatcherPicksUpRewrittenChats) {
  SyncEnv env;
  const std::string G = env.Dir(parser::AgentGemini);
  env.Write(G + "/projects.json", kProjects);
  // The chats folder is created before WatchRecursive, so the first write lands in a folder that
  // is already watched.
  std::filesystem::create_directories(G + "/tmp/" + kAppHash + "/chats");
  // Each batch of changed paths the watcher reports goes straight to SyncPaths.
  util::Result<std::unique_ptr<Watcher>> w = NewWatcher(
      std::chrono::milliseconds(50), [&](const std::vector<std::string>& paths) { env.Eng().SyncPaths(paths); }, {});
  ASSERT_TRUE(w.ok()) << w.error().message();
  (*w)->WatchRecursive(G + "/tmp");
  (*w)->Start();
  // Polls up to 500 times, 10 ms apart, and returns the final value, so a failed EXPECT shows the
  // count actually reached.
  auto waitFor = [&](const std::string& sql, int64_t want) {
    for (int i = 0; i < 500 && env.QueryInt(sql) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return env.QueryInt(sql);
  };
  const std::string count = "SELECT message_count FROM sessions WHERE id = 'gemini:" + kG1 + "' AND project = 'app'";

  const std::string chat = ChatPath(G, kAppHash, kG1);
  std::ofstream(chat) << GeminiChat(kG1, 1);
  EXPECT_EQ(waitFor(count, 2), 2);
  // The rewrite truncates and replaces the whole file, as Gemini does at every turn. Two replies
  // raise the count from 2 to 3.
  std::ofstream(chat, std::ios::trunc) << GeminiChat(kG1, 2);
  EXPECT_EQ(waitFor(count, 3), 3);

  // A chat in a project folder made after the watch began.
  std::filesystem::create_directories(G + "/tmp/app-short/chats");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the new folders are watched
  // The chat in the new "app-short" folder is still filed under 'app' via projects.json.
  std::ofstream(ChatPath(G, "app-short", kG2)) << GeminiChat(kG2, 1);
  EXPECT_EQ(waitFor("SELECT COUNT(*) FROM sessions WHERE id = 'gemini:" + kG2 + "' AND project = 'app'", 1), 1);
  (*w)->Stop();
}

}  // namespace
}  // namespace quorlant::sync
