// One full pass over a tree holding one session of every agent of the agent
// table, each laid out and written as that agent writes it: every agent
// lands in the archive, under its own agent key.
#include <gtest/gtest.h>

#include <filesystem>

#include "parser/opencode_testing.h"
#include "sync/engine.h"
#include "sync/test_env.h"

namespace quorlant::sync {
namespace {

using testing::Cat;
using testing::ClaudeLines;
using testing::CodexLines;
using testing::json;
using testing::SyncEnv;

// Joins the JSON values into JSONL: each value is dumped compactly and followed by a newline, so
// an empty list yields an empty string.
std::string Lines(std::initializer_list<json> lines) {
  std::string out;
  for (const json& l : lines) out += l.dump() + "\n";
  return out;
}

// Builds a content array holding a single text block, the block-list form that several formats
// below expect instead of a bare string.
json TextBlocks(const std::string& text) {
  return json::array({{{"type", "text"}, {"text", text}}});
}

// Writes one session of every file-based agent; returns the agent of each file.
std::map<parser::AgentType, std::string> WriteEveryAgent(SyncEnv& env) {
  // Fixed ids and two timestamps one second apart, so every session orders its user message before
  // its assistant reply.
  const std::string uuid = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string t0 = "2025-10-01T10:00:00Z", t1 = "2025-10-01T10:00:01Z";
  // Adds a trailing slash to the agent's directory so the relative paths below can be appended
  // directly.
  auto dir = [&](const parser::AgentType& a) { return env.Dir(a) + "/"; };
  // Holds the path that env.Write returns for each agent; the test later compares it with the
  // stored file_path, so the key and the path must match what was written.
  std::map<parser::AgentType, std::string> files;

  // Every session below carries one user "Hello" and one assistant "Hi", which is what the test's
  // message_count >= 2 check relies on.
  ClaudeLines claude("s1");
  files[parser::AgentClaude] =
      env.Write(env.ClaudeFile("-work-app", "s1.jsonl"),
                Cat({claude.User("Hello"), claude.Assistant(TextBlocks("Hi"))}));
  CodexLines codex;
  files[parser::AgentCodex] = env.Write(
      env.CodexFile(uuid),
      Cat({codex.Meta(uuid), codex.Message("user", "Hello"), codex.Message("assistant", "Hi")}));
  // The session.start event comes first and supplies the session id ahead of the two message
  // events.
  files[parser::AgentCopilot] = env.Write(
      dir(parser::AgentCopilot) + "session-state/cp1/events.jsonl",
      Lines({{{"type", "session.start"}, {"data", {{"sessionId", "cp1"}}}, {"timestamp", t0}},
             {{"type", "user.message"}, {"data", {{"content", "Hello"}}}, {"timestamp", t0}},
             {{"type", "assistant.message"}, {"data", {{"content", "Hi"}}}, {"timestamp", t1}}}));
  // Written as a single JSON document rather than JSONL, with the messages nested in one array.
  files[parser::AgentGemini] = env.Write(
      dir(parser::AgentGemini) + "tmp/app/chats/session-2025-10-01T10-00-ab12cd34.json",
      json({{"sessionId", "ab12cd34-0000-4000-8000-000000000000"},
            {"startTime", t0},
            {"lastUpdated", t1},
            {"messages",
             json::array(
                 {{{"id", "m0"}, {"timestamp", t0}, {"type", "user"}, {"content", "Hello"}},
                  {{"id", "m1"}, {"timestamp", t1}, {"type", "gemini"}, {"content", "Hi"}}})}})
          .dump());
  // A plain-text transcript rather than JSON: role headers on their own lines, with the user text
  // wrapped in user_query tags.
  files[parser::AgentCursor] =
      env.Write(dir(parser::AgentCursor) + "Users-dev-Code-shop/agent-transcripts/c1.txt",
                "user:\n<user_query>\nHello\n</user_query>\nassistant:\nHi\n");
  // One JSON object whose created field is numeric, unlike the string timestamps used by the other
  // agents.
  files[parser::AgentAmp] = env.Write(
      dir(parser::AgentAmp) + "T-abc123.json",
      json({{"v", 1},
            {"id", "T-abc123"},
            {"created", 1759312800000},
            {"messages", json::array({{{"role", "user"}, {"content", TextBlocks("Hello")}},
                                      {{"role", "assistant"}, {"content", TextBlocks("Hi")}}})}})
          .dump());
  files[parser::AgentZencoder] =
      env.Write(dir(parser::AgentZencoder) + "z1.jsonl",
                Lines({{{"id", "z1"}, {"createdAt", t0}},
                       {{"role", "user"}, {"createdAt", t0}, {"content", TextBlocks("Hello")}},
                       {{"role", "assistant"}, {"createdAt", t1}, {"content", TextBlocks("Hi")}}}));
  // The two records are chained: the first has a null parentUuid and the second points back to u1.
  files[parser::AgentIflow] =
      env.Write(dir(parser::AgentIflow) + "-work-app/session-i1.jsonl",
                Lines({{{"type", "user"},
                        {"uuid", "u1"},
                        {"parentUuid", nullptr},
                        {"sessionId", "session-i1"},
                        {"cwd", "/work/app"},
                        {"timestamp", t0},
                        {"message", {{"role", "user"}, {"content", "Hello"}}}},
                       {{"type", "assistant"},
                        {"uuid", "a1"},
                        {"parentUuid", "u1"},
                        {"sessionId", "session-i1"},
                        {"cwd", "/work/app"},
                        {"timestamp", t1},
                        {"message", {{"role", "assistant"}, {"content", TextBlocks("Hi")}}}}}));
  // A single line carries one request, and that request holds both the user text and its response,
  // so one record yields both messages.
  files[parser::AgentVSCodeCopilot] = env.Write(
      dir(parser::AgentVSCodeCopilot) + "workspaceStorage/h1/chatSessions/v1.jsonl",
      Lines({{{"kind", 0},
              {"v",
               {{"sessionId", "v1"},
                {"requests", json::array({{{"message", {{"text", "Hello"}}},
                                           {"timestamp", 1759312800000},
                                           {"response", json::array({{{"value", "Hi"}}})}}})}}}}}));
  files[parser::AgentPi] = env.Write(
      dir(parser::AgentPi) + "--work-app--/s.jsonl",
      Lines({{{"type", "session"}, {"id", "pi1"}, {"timestamp", t0}, {"cwd", "/work/app"}},
             {{"type", "message"},
              {"timestamp", t0},
              {"message", {{"role", "user"}, {"content", "Hello"}}}},
             {{"type", "message"},
              {"timestamp", t1},
              {"message", {{"role", "assistant"}, {"content", TextBlocks("Hi")}}}}}));
  // Only the session header has a timestamp; the message records carry none.
  files[parser::AgentOpenClaw] =
      env.Write(dir(parser::AgentOpenClaw) + "main/sessions/o1.jsonl",
                Lines({{{"type", "session"}, {"id", "o1"}, {"timestamp", t0}},
                       {{"type", "message"}, {"message", {{"role", "user"}, {"content", "Hello"}}}},
                       {{"type", "message"},
                        {"message", {{"role", "assistant"}, {"content", TextBlocks("Hi")}}}}}));
  // Wraps each event as a numeric timestamp plus a typed payload, so the three events below differ
  // only in their time, type and payload.
  auto kimi = [](double t, const std::string& type, const json& payload) {
    return json({{"timestamp", t}, {"message", {{"type", type}, {"payload", payload}}}});
  };
  // The TurnBegin, ContentPart and TurnEnd events bracket one exchange; TurnEnd needs no data, so
  // its payload is an empty object.
  files[parser::AgentKimi] =
      env.Write(dir(parser::AgentKimi) + "proj/sess/wire.jsonl",
                Lines({kimi(1759312800, "TurnBegin", {{"user_input", TextBlocks("Hello")}}),
                       kimi(1759312801, "ContentPart", {{"type", "text"}, {"text", "Hi"}}),
                       kimi(1759312802, "TurnEnd", json::object())}));
  return files;
}

TEST(EveryAgentSyncTest, FullPassStoresEveryAgentOfTheTable) {
  SyncEnv env;
  const std::map<parser::AgentType, std::string> files = WriteEveryAgent(env);

  // OpenCode keeps its sessions in a database of its own.
  const std::string openCodeDir = env.root() + "/opencode";
  // The directory must exist before the test database file is created inside it.
  std::filesystem::create_directories(openCodeDir);
  parser::testing::OpenCodeTestDB oc(openCodeDir + "/opencode.db");
  // Builds one project, one session and two messages, each holding one text part, so this agent's
  // single session also holds a user and an assistant message.
  oc.Project("prj_1", "/work/oc-app");
  oc.Session("ses_1", "prj_1", "Hello", 1759312800000, 1759312801000);
  oc.User("m1", "ses_1", 1759312800000);
  oc.Text("p1", "m1", "ses_1", "Hello", 1759312800001);
  oc.Assistant("m2", "ses_1", 1759312800500);
  oc.Text("p2", "m2", "ses_1", "Hi", 1759312800501);

  AgentDirs dirs = env.Dirs();
  // Points the OpenCode entry at the directory that holds the database, replacing whatever
  // env.Dirs() supplied for it.
  dirs[parser::AgentOpenCode] = {openCodeDir};
  std::unique_ptr<Engine> engine = NewEngine(env.db.get(), dirs, "local", {});
  // One full pass over every configured directory; any session that fails to parse would raise
  // Failed above zero.
  SyncStats stats = engine->SyncAll(util::Context::Background());
  EXPECT_EQ(stats.Failed, 0);

  for (const parser::AgentDef& row : parser::Registry()) {
    // Labels each failing expectation with the agent's type string so the failing row is visible.
    SCOPED_TRACE(row.Type.str());
    if (row.FileBased) {
      // ASSERT aborts the whole test on a missing entry, which also keeps files.at below from
      // throwing.
      ASSERT_TRUE(files.count(row.Type)) << "no session written for this agent";
      // Exactly one session per file-based agent, matched by agent key, exact path and at least
      // two messages.
      EXPECT_EQ(
          env.QueryInt("SELECT COUNT(*) FROM sessions WHERE agent = '" + row.Type.str() +
                       "' AND file_path = '" + files.at(row.Type) + "' AND message_count >= 2"),
          1);
    } else {
      // Agents that are not file-based have no path to match, so only the per-agent count is
      // checked.
      EXPECT_EQ(
          env.QueryInt("SELECT COUNT(*) FROM sessions WHERE agent = '" + row.Type.str() + "'"), 1);
    }
    // The stored id must begin with the prefix that the table declares for that agent.
    EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE agent = '" + row.Type.str() +
                           "' AND id LIKE '" + row.IDPrefix + "%'"),
              1);
  }
  // The total equals the table size, so no agent stored a duplicate or extra session beyond the
  // one per row checked above.
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions"),
            static_cast<int64_t>(parser::Registry().size()));
}

}  // namespace
}  // namespace quorlant::sync
