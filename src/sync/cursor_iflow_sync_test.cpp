// Cursor transcripts and iFlow sessions through the engine: a full pass
// stores both (the ".jsonl" twin of a Cursor chat, iFlow bursts merged and
// projects named from the working directory), changed paths and sessions
// synced by id reach them, and the session list shows them by default.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "sync/engine.h"
#include "sync/hash.h"
#include "sync/test_env.h"
#include "util/context.h"

namespace quorlant::sync {
namespace {

using testing::Dump;
using testing::json;
using testing::SyncEnv;

constexpr const char* kShop = "Users-dev-Code-shop";  // project "shop"
constexpr const char* kApp = "-nonexistent-work-app";  // iFlow's folder of /nonexistent/work/app

std::string CursorJSONL() {
  std::string out;
  for (const json& line : {
           json{{"role", "user"},
                {"message", {{"content", json::array({{{"type", "text"}, {"text", "<user_query>Add a cart</user_query>"}}})}}}},
           json{{"role", "assistant"},
                {"message", {{"content", json::array({{{"type", "text"}, {"text", "Adding it."}},
                                                      {{"type", "tool_use"}, {"id", "e1"}, {"name", "Edit"},
                                                       {"input", {{"file_path", "/w/cart.go"}}}}})}}}},
           json{{"role", "user"}, {"message", {{"content", "<user_query>And tests</user_query>"}}}},
           json{{"role", "assistant"}, {"message", {{"content", "Done."}}}},
       }) {
    out += line.dump() + "\n";
  }
  return out;
}

constexpr const char* kCursorText =
    "user:\n<user_query>\nRename the module\n</user_query>\nassistant:\n[Tool call] Shell\n"
    "  command: go mod edit\nRenamed.\n";

// iFlow lines of session `file` (its lines name session `owner`), working in
// /nonexistent/work/app.
class IflowLines {
 public:
  explicit IflowLines(std::string owner) : owner_(std::move(owner)) {}
  std::string Line(const std::string& type, const std::string& uuid, const std::string& parent,
                   const std::string& time, const json& content) {
    json j = {{"type", type},
              {"uuid", uuid},
              {"parentUuid", parent.empty() ? json(nullptr) : json(parent)},
              {"sessionId", "session-" + owner_},
              {"cwd", "/nonexistent/work/app"},
              {"gitBranch", "main"},
              {"timestamp", "2025-09-20T10:00:" + time + "Z"},
              {"message", {{"role", type}, {"content", content}}}};
    return j.dump() + "\n";
  }

 private:
  std::string owner_;
};

const json kMake = {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "make"}}}};

std::string IflowMain() {
  IflowLines l("i1");
  return l.Line("user", "u1", "", "00.000", "Fix the build") +
         // One answer written as a burst of two lines.
         l.Line("assistant", "a1", "u1", "00.300", json::array({kMake})) +
         l.Line("assistant", "a2", "u1", "00.600", json::array({kMake, {{"type", "text"}, {"text", "Running make."}}})) +
         l.Line("user", "u2", "a2", "02.000",
                json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}}})) +
         l.Line("assistant", "a3", "u2", "03.000", json::array({{{"type", "text"}, {"text", "Build fixed."}}})) +
         l.Line("user", "u3", "a3", "04.000", "Thanks");
}

// A session continued from i1: its lines still carry i1's id.
std::string IflowContinued() {
  IflowLines l("i1");
  return l.Line("user", "v1", "", "10.000", "Continue") +
         l.Line("assistant", "b1", "v1", "11.000", json::array({{{"type", "text"}, {"text", "Continuing."}}}));
}

struct Files {
  std::string c1txt, c1, c2, c3, i1, i2;
};

Files WriteAll(SyncEnv& env) {
  const std::string C = env.Dir(parser::AgentCursor) + "/", I = env.Dir(parser::AgentIflow) + "/";
  const std::string T = C + kShop + "/agent-transcripts/";
  Files f;
  f.c1txt = env.Write(T + "c1.txt", "user:\nAdd a cart\n");
  f.c1 = env.Write(T + "c1.jsonl", CursorJSONL());
  f.c2 = env.Write(T + "c2/c2.txt", kCursorText);
  f.c3 = env.Write(C + "home-dev-work-api/agent-transcripts/c3.txt", "user:\n" + std::string(11 << 20, 'x'));
  f.i1 = env.Write(I + kApp + "/session-i1.jsonl", IflowMain());
  f.i2 = env.Write(I + kApp + "/session-i2.jsonl", IflowContinued());
  return f;
}

std::string Size(const std::string& path) { return std::to_string(std::filesystem::file_size(path)); }

TEST(CursorIflowSyncTest, FullPassStoresBoth) {
  SyncEnv env;
  const Files f = WriteAll(env);
  SyncStats st = env.Sync();
  ASSERT_EQ(st.failures.size(), 1u);
  EXPECT_EQ(st.failures[0].Path, f.c3);
  EXPECT_EQ(st.failures[0].Reason, "skip " + f.c3 + ": file too large (read 10485761 bytes, max 10485760)");
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions"), 4);

  EXPECT_EQ(Dump(*env.db, "cursor:c1"),
            "session cursor:c1 project=shop agent=cursor msgs=4 users=2 started=2023-11-14T22:13:22.123456789Z "
            "ended=2023-11-14T22:13:22.123456789Z out=0/0 peak=0/0 size=" + Size(f.c1) + " rel= parent=-\n"
            "0 user \"Add a cart\" t= model= ctx=0/0 out=0/0 sys=0\n"
            "1 assistant \"Adding it.\\n[Edit: /w/cart.go]\" t= model= ctx=0/0 out=0/0 sys=0\n"
            "  call e1 Edit Edit {\"file_path\":\"/w/cart.go\"} result=0:\"\"\n"
            "2 user \"And tests\" t= model= ctx=0/0 out=0/0 sys=0\n"
            "3 assistant \"Done.\" t= model= ctx=0/0 out=0/0 sys=0\n");
  // A text transcript in its chat folder; its tool call has no id.
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM tool_calls WHERE session_id = 'cursor:c2' AND tool_name = 'Shell' "
                         "AND category = 'Bash'"),
            1);
  EXPECT_EQ(env.QueryInt("SELECT user_message_count FROM sessions WHERE id = 'cursor:c2' AND project = 'shop' "
                         "AND file_path = '" + f.c2 + "'"),
            1);
  EXPECT_EQ(Dump(*env.db, "iflow:i1"),
            "session iflow:i1 project=app agent=iflow msgs=4 users=2 started=2025-09-20T10:00:00Z "
            "ended=2025-09-20T10:00:04Z out=0/0 peak=0/0 size=" + Size(f.i1) + " rel= parent=-\n"
            "0 user \"Fix the build\" t=2025-09-20T10:00:00Z model= ctx=0/0 out=0/0 sys=0\n"
            "1 assistant \"[Bash]\\n$ make\\nRunning make.\" t=2025-09-20T10:00:00.6Z model= ctx=0/0 out=0/0 sys=0\n"
            "  call t1 Bash Bash {\"command\":\"make\"} result=2:\"ok\"\n"
            "3 assistant \"Build fixed.\" t=2025-09-20T10:00:03Z model= ctx=0/0 out=0/0 sys=0\n"
            "4 user \"Thanks\" t=2025-09-20T10:00:04Z model= ctx=0/0 out=0/0 sys=0\n");
  const std::string i2 = Dump(*env.db, "iflow:i2");
  EXPECT_EQ(i2.substr(0, i2.find('\n')),
            "session iflow:i2 project=app agent=iflow msgs=2 users=1 started=2025-09-20T10:00:10Z "
            "ended=2025-09-20T10:00:11Z out=0/0 peak=0/0 size=" + Size(f.i2) +
                " rel=continuation parent=iflow:i1");

  // The Cursor parser hashes what it read; the sync hashes iFlow files.
  for (const auto& [id, path] : {std::pair{"cursor:c1", f.c1}, std::pair{"iflow:i1", f.i1}}) {
    util::Result<std::string> want = ComputeFileHash(path);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = '" + std::string(id) +
                           "' AND file_hash = '" + *want + "'"),
              1)
        << id;
  }

  // Unchanged files are passed over, the one too large included.
  st = env.Sync();
  EXPECT_EQ(st.Synced, 0);
  EXPECT_EQ(st.Failed, 0);
  EXPECT_EQ(st.Skipped, 5);
}

TEST(CursorIflowSyncTest, ChangedPathsAndSessionsByID) {
  SyncEnv env;
  const Files f = WriteAll(env);
  // By id into an empty archive: the files are looked up, and named as
  // discovery names them.
  ASSERT_FALSE(env.Eng().SyncSingleSession("cursor:c2"));
  ASSERT_FALSE(env.Eng().SyncSingleSession("cursor:c1"));
  ASSERT_FALSE(env.Eng().SyncSingleSession("iflow:i1"));
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE project = 'shop' AND agent = 'cursor'"), 2);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 'cursor:c1' AND file_path = '" + f.c1 + "'"), 1);
  EXPECT_EQ(env.QueryInt("SELECT message_count FROM sessions WHERE id = 'iflow:i1' AND project = 'app'"), 4);

  // Changed paths: the text twin of a chat with a ".jsonl" is not taken.
  env.Write(f.c2, std::string(kCursorText) + "user:\nAnd the imports\n");
  env.Append(f.i1, IflowLines("i1").Line("assistant", "a4", "u3", "05.000",
                                         json::array({{{"type", "text"}, {"text", "You're welcome."}}})));
  env.Write(f.c1txt, "user:\nRewritten text twin\n");
  env.Eng().SyncPaths({f.c2, f.i1, f.c1txt});
  EXPECT_EQ(env.QueryInt("SELECT message_count FROM sessions WHERE id = 'cursor:c2'"), 3);
  EXPECT_EQ(env.QueryInt("SELECT message_count FROM sessions WHERE id = 'iflow:i1'"), 5);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 'cursor:c1' AND file_path = '" + f.c1 + "'"), 1);
  EXPECT_EQ(env.QueryInt("SELECT message_count FROM sessions WHERE id = 'cursor:c1'"), 4);
}

// The session list's default filter leaves out one-shot sessions; a Cursor
// or iFlow conversation of several prompts is not one.
TEST(CursorIflowSyncTest, ConversationsShowInTheDefaultSessionList) {
  SyncEnv env;
  WriteAll(env);
  env.Sync();
  util::Result<store::SessionPage> page =
      env.db->ListSessions(util::Context::Background(), [] {
        store::SessionFilter f;
        f.ExcludeOneShot = true;  // as the server lists by default
        return f;
      }());
  ASSERT_TRUE(page.ok()) << page.error().message();
  std::set<std::string> ids;
  for (const store::Session& s : page->Sessions) ids.insert(s.ID);
  EXPECT_EQ(ids.count("cursor:c1"), 1u);
  EXPECT_EQ(ids.count("iflow:i1"), 1u);
  EXPECT_EQ(ids.count("cursor:c2"), 0u);  // a single prompt
}

}  // namespace
}  // namespace quorlant::sync
