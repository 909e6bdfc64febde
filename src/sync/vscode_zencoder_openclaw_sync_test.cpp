// VS Code Copilot chats, Zencoder sessions and OpenClaw sessions through the
// engine: a full pass stores them under the projects discovery gives,
// changed paths are taken as discovery lists them, and a session synced by
// id keeps the project a full pass gives it.
#include <gtest/gtest.h>

#include <filesystem>

#include "sync/engine.h"
#include "sync/test_env.h"

namespace quorlant::sync {
namespace {

using testing::json;
using testing::SyncEnv;

// A chat document as VS Code writes it: `turns` requests, each a prompt
// and an answer that runs one terminal command.
json VSCodeChat(const std::string& id, int turns) {
  // Each of the `turns` requests gets ids and text numbered from 1, and a timestamp 1000 ms after
  // the one before it. With turns = 3 that gives r1..r3 and "Step 1".."Step 3". The tests below
  // expect two messages per request, so three requests count as 6.
  json requests = json::array();
  for (int i = 0; i < turns; ++i) {
    const std::string n = std::to_string(i + 1);
    requests.push_back({{"requestId", "r" + n},
                        {"message", {{"text", "Step " + n}}},
                        {"timestamp", 1758362400000 + 1000 * i},
                        {"response", json::array({{{"kind", "toolInvocationSerialized"},
                                                   {"toolId", "run_in_terminal"},
                                                   {"toolCallId", "c" + n},
                                                   {"toolSpecificData", {{"command", "make"}}}},
                                                  {{"value", "Done " + n}}})}});
  }
  // The creation date equals the first request's timestamp, so a chat's start matches its first
  // prompt.
  return {
      {"version", 3}, {"sessionId", id}, {"creationDate", 1758362400000}, {"requests", requests}};
}

// The same chat as an operation log: the first request in the initial
// document, the others pushed.
std::string VSCodeLog(const std::string& id, int turns) {
  // The full chat is built first, so the requests in the log are exactly the ones the plain
  // document would hold.
  json chat = VSCodeChat(id, turns);
  json initial = chat;
  // The initial document keeps only request 0. For turns = 1 the log is this single kind-0 line.
  initial["requests"] = json::array({chat["requests"][0]});
  std::string out = json({{"kind", 0}, {"v", initial}}).dump() + "\n";
  // Each later request becomes a kind-2 line with key path ["requests"], one request per line:
  // turns = 3 gives one kind-0 line and two kind-2 lines.
  for (int i = 1; i < turns; ++i) {
    out +=
        json({{"kind", 2}, {"k", {"requests"}}, {"v", json::array({chat["requests"][i]})}}).dump() +
        "\n";
  }
  return out;
}

std::string ZencoderSession(const std::string& id, const std::string& dir) {
  // A header line with the id, then a system line naming the working directory. The test stores
  // these sessions under 'zen', the last part of "/nonexistent/work/zen".
  std::string out = json({{"id", id}, {"createdAt", "2025-11-02T09:00:00Z"}}).dump() + "\n";
  out += json({{"role", "system"}, {"content", "Working directory: " + dir}}).dump() + "\n";
  out += json({{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "Hello"}}})}})
             .dump() +
         "\n";
  out +=
      json({{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "Hi"}}})}})
          .dump() +
      "\n";
  return out;
}

std::string OpenClawSession(const std::string& id, const std::string& text) {
  // The session line's cwd ends in "claw", which the tests expect as the project. The user text
  // becomes first_message, which tells the live file apart from its archived copies.
  return json({{"type", "session"}, {"id", id}, {"cwd", "/nonexistent/work/claw"}}).dump() + "\n" +
         json({{"type", "message"}, {"message", {{"role", "user"}, {"content", text}}}}).dump() +
         "\n" +
         json({{"type", "message"}, {"message", {{"role", "assistant"}, {"content", "ok"}}}})
             .dump() +
         "\n";
}

TEST(VSCodeZencoderOpenClawSyncTest, FullPassAndChangedPaths) {
  SyncEnv env;
  const std::string V = env.Dir(parser::AgentVSCodeCopilot), Z = env.Dir(parser::AgentZencoder),
                    O = env.Dir(parser::AgentOpenClaw);
  // workspace.json maps folder h1 to the project 'web-app' for every chat stored under it.
  env.Write(V + "/workspaceStorage/h1/workspace.json", R"({"folder":"file:///home/me/web-app"})");
  env.Write(V + "/workspaceStorage/h1/chatSessions/v1.json", VSCodeChat("v1-old", 1).dump());
  env.Write(V + "/workspaceStorage/h1/chatSessions/v1.jsonl", VSCodeLog("v1", 3));
  env.Write(V + "/globalStorage/emptyWindowChatSessions/v2.json", VSCodeChat("v2", 1).dump());
  // "requests" is a number rather than an array, so this is the one failure the pass counts.
  env.Write(V + "/workspaceStorage/h1/chatSessions/broken.json", R"({"requests":7})");
  env.Write(Z + "/z1.jsonl", ZencoderSession("z1", "/nonexistent/work/zen"));
  env.Write(O + "/main/sessions/o1.jsonl", OpenClawSession("o1", "Hello"));
  env.Write(O + "/main/sessions/o1.jsonl.reset.2025-01-01T00-00-00Z", OpenClawSession("o1", "old"));
  env.Write(O + "/main/sessions/o2.jsonl.deleted.2025-01-01T00-00-00Z",
            OpenClawSession("o2", "gone"));

  SyncStats stats = env.Sync();
  EXPECT_EQ(stats.Failed, 1) << "the document of the wrong shape";
  auto count = [&](const std::string& where) {
    return env.QueryInt("SELECT COUNT(*) FROM sessions WHERE " + where);
  };
  EXPECT_EQ(count("id = 'vscode-copilot:v1' AND project = 'web-app' AND message_count = 6"), 1);
  EXPECT_EQ(count("id = 'vscode-copilot:v1-old'"), 0) << "the document beside its log is not read";
  EXPECT_EQ(count("id = 'vscode-copilot:v2' AND project = 'empty-window'"), 1);
  EXPECT_EQ(count("id = 'zencoder:z1' AND project = 'zen' AND agent = 'zencoder'"), 1);
  EXPECT_EQ(count("id = 'openclaw:main:o1' AND project = 'claw' AND first_message = 'Hello'"), 1);
  EXPECT_EQ(count("id = 'openclaw:main:o2' AND first_message = 'gone'"), 1);
  // v1's log has 3 requests and v2 has 1, each running one terminal command: 3 + 1 = 4 calls,
  // filed under the category Bash.
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM tool_calls WHERE tool_name = 'run_in_terminal' "
                         "AND category = 'Bash'"),
            4);

  // Changed files come in as discovery lists them: a pushed request, a new
  // Zencoder session, and a live OpenClaw file taking over from its archive.
  env.Append(V + "/workspaceStorage/h1/chatSessions/v1.jsonl",
             json({{"kind", 2},
                   {"k", {"requests"}},
                   {"v", json::array({VSCodeChat("x", 4)["requests"][3]})}})
                     .dump() +
                 "\n");
  // The append above pushes a fourth request onto v1's log, so v1 now holds 4 × 2 = 8 messages.
  env.Write(Z + "/z2.jsonl", ZencoderSession("z2", "/nonexistent/work/zen"));
  const std::string live = env.Write(O + "/main/sessions/o2.jsonl", OpenClawSession("o2", "back"));
  env.Eng().SyncPaths({V + "/workspaceStorage/h1/chatSessions/v1.jsonl",
                       V + "/workspaceStorage/h1/chatSessions/v1.json",  // beside its log
                       Z + "/z2.jsonl", live,
                       O + "/main/sessions/o1.jsonl.reset.2025-01-01T00-00-00Z"});
  EXPECT_EQ(count("id = 'vscode-copilot:v1' AND message_count = 8 AND project = 'web-app'"), 1);
  EXPECT_EQ(count("id = 'vscode-copilot:v1-old'"), 0);
  EXPECT_EQ(count("id = 'zencoder:z2'"), 1);
  EXPECT_EQ(count("id = 'openclaw:main:o2' AND first_message = 'back'"), 1);
  EXPECT_EQ(count("id = 'openclaw:main:o1' AND first_message = 'Hello'"), 1);
}

TEST(VSCodeZencoderOpenClawSyncTest, SessionsSyncedByIdKeepTheirProjects) {
  SyncEnv env;
  const std::string V = env.Dir(parser::AgentVSCodeCopilot), Z = env.Dir(parser::AgentZencoder),
                    O = env.Dir(parser::AgentOpenClaw);
  // The workspace mapping must exist before the first pass so that v1 starts out in 'web-app'.
  env.Write(V + "/workspaceStorage/h1/workspace.json", R"({"folder":"file:///home/me/web-app"})");
  const std::string chat =
      env.Write(V + "/workspaceStorage/h1/chatSessions/v1.json", VSCodeChat("v1", 1).dump());
  env.Sync();
  ASSERT_EQ(
      env.QueryInt(
          "SELECT COUNT(*) FROM sessions WHERE id = 'vscode-copilot:v1' AND project = 'web-app'"),
      1);

  // Re-synced by id, the chat stays in its workspace's project.
  env.Write(chat, VSCodeChat("v1", 2).dump());
  // The chat is rewritten with 2 requests. Synced by id alone, it still holds 2 × 2 = 4 messages
  // and stays in 'web-app'.
  util::Error err = env.Eng().SyncSingleSession("vscode-copilot:v1");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 'vscode-copilot:v1' "
                         "AND project = 'web-app' AND message_count = 4"),
            1);

  // Never stored before: found by id alone, filed as a full pass files it.
  env.Write(V + "/globalStorage/transferredChatSessions/v3.jsonl", VSCodeLog("v3", 1));
  // None of these three files was present at the last full pass, so each must be found through its
  // id.
  env.Write(Z + "/z1.jsonl", ZencoderSession("z1", "/nonexistent/work/zen"));
  env.Write(O + "/ops/sessions/o1.jsonl.deleted.2025-01-01T00-00-00Z", OpenClawSession("o1", "hi"));
  // OpenClaw ids carry the agent folder between the prefix and the session, here "ops".
  for (const char* id : {"vscode-copilot:v3", "zencoder:z1", "openclaw:ops:o1"}) {
    err = env.Eng().SyncSingleSession(id);
    EXPECT_TRUE(err.ok()) << id << ": " << err.message();
  }
  // transferredChatSessions has no workspace, so v3 is filed under 'empty-window' like the global
  // empty-window chats.
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 'vscode-copilot:v3' AND project "
                         "= 'empty-window'"),
            1);
  EXPECT_EQ(
      env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 'zencoder:z1' AND project = 'zen'"),
      1);
  // A session read from a deleted-suffix archive still takes its project from the session line's
  // cwd.
  EXPECT_EQ(env.QueryInt(
                "SELECT COUNT(*) FROM sessions WHERE id = 'openclaw:ops:o1' AND project = 'claw'"),
            1);
  // Ids whose file cannot be found return an error rather than ok.
  EXPECT_FALSE(env.Eng().SyncSingleSession("vscode-copilot:none").ok());
  EXPECT_FALSE(env.Eng().SyncSingleSession("openclaw:ops:none").ok());
}

}  // namespace
}  // namespace quorlant::sync
