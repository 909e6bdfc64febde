// End-to-end passes over temporary agent directories into a temporary archive.
#include "sync/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <thread>

#include "parser/claude_parser.h"
#include "parser/codex_parser.h"
#include "parser/jsonl.h"
#include "platform/fs_testing.h"
#include "sync/hash.h"
#include "sync/test_env.h"
#include "util/log.h"

namespace quorlant::sync {
namespace {

using testing::Cat;
using testing::ClaudeLines;
using testing::CodexLines;
using testing::ColdDump;
using testing::Dump;
using testing::json;
using testing::SyncEnv;

const util::Context kBg = util::Context::Background();

int64_t FileSize(const std::string& path) { return static_cast<int64_t>(std::filesystem::file_size(path)); }

// A Claude Code session: a prompt, a Read round, an answer with usage, a reply.
std::string ClaudeSession(ClaudeLines& c) {
  return Cat({c.User("fix the bug in main.go"),
              c.ToolRound("toolu_1", "Read", {{"file_path", "/nonexistent/work/app/main.go"}}, "package main"),
              c.Assistant(json::array({{{"type", "text"}, {"text", "Fixed it."}}}),
                          {{"input_tokens", 900}, {"output_tokens", 40}}),
              c.User("thanks")});
}

std::string CodexSession(CodexLines& x) {
  return Cat({x.Meta("c-1"), x.Turn("gpt-5"), x.Message("user", "list the files"),
              x.Call("call_1", "ls", "a\nb"), x.Message("assistant", "There are two files.")});
}

// Counts every row written to sessions and messages from now on.
void CountWrites(SyncEnv& env) {
  env.Exec(
      "CREATE TABLE write_count (n INTEGER); INSERT INTO write_count VALUES (0);"
      "CREATE TRIGGER wc1 AFTER INSERT ON sessions BEGIN UPDATE write_count SET n = n + 1; END;"
      "CREATE TRIGGER wc2 AFTER UPDATE ON sessions BEGIN UPDATE write_count SET n = n + 1; END;"
      "CREATE TRIGGER wc3 AFTER INSERT ON messages BEGIN UPDATE write_count SET n = n + 1; END;"
      "CREATE TRIGGER wc4 AFTER DELETE ON messages BEGIN UPDATE write_count SET n = n + 1; END;");
}

TEST(SyncAllTest, ColdPassStoresWhatTheParsersGive) {
  SyncEnv env;
  ClaudeLines main("s1");
  std::string mainPath = env.Write(env.ClaudeFile("-work-app", "s1.jsonl"), ClaudeSession(main));
  ClaudeLines sub("s1");  // a subagent transcript names its parent session
  env.Write(env.ClaudeFile("-work-app", "s1/subagents/agent-a1.jsonl"),
            Cat({sub.User("look around"), sub.Assistant(json::array({{{"type", "text"}, {"text", "ok"}}}))}));
  ClaudeLines cont("s0");  // continues an earlier session
  env.Write(env.ClaudeFile("-work-app", "s2.jsonl"),
            Cat({cont.User("go on"), cont.Assistant(json::array({{{"type", "text"}, {"text", "on it"}}}))}));
  CodexLines x;
  std::string codexPath = env.Write(env.CodexFile("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), CodexSession(x));

  std::vector<Progress> reports;
  SyncStats st = env.Eng().SyncAll(kBg, [&](Progress p) { reports.push_back(p); });
  EXPECT_EQ(st.TotalSessions, 4);
  EXPECT_EQ(st.Synced, 4);
  EXPECT_EQ(st.Failed, 0);
  EXPECT_EQ(st.Skipped, 0);
  EXPECT_FALSE(st.Aborted);

  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().Phase, PhaseSyncing);
  EXPECT_EQ(reports.front().SessionsTotal, 4);
  EXPECT_EQ(reports.front().SessionsDone, 0);
  EXPECT_EQ(reports.back().Phase, PhaseDone);
  EXPECT_EQ(reports.back().SessionsDone, 4);
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].SessionsDone, reports[i - 1].SessionsDone);
    EXPECT_GE(reports[i].MessagesIndexed, reports[i - 1].MessagesIndexed);
  }

  // Every stored message is the parser's message of that ordinal; the user
  // entry that only carried the Read result is not stored, its result sits
  // on the call.
  util::Result<std::vector<parser::ParseResult>> parsed =
      parser::ParseClaudeSession(mainPath, "app", "local");
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), 1u);
  const std::vector<parser::ParsedMessage>& want = parsed->front().Messages;
  util::Result<std::vector<store::Message>> got = env.db->GetAllMessages(kBg, "s1");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), want.size() - 1);
  int calls = 0;
  for (const store::Message& m : *got) {
    ASSERT_LT(static_cast<size_t>(m.Ordinal), want.size());
    const parser::ParsedMessage& p = want[static_cast<size_t>(m.Ordinal)];
    EXPECT_EQ(m.Content, p.Content) << m.Ordinal;
    EXPECT_EQ(m.Role, p.Role.str()) << m.Ordinal;
    for (const store::ToolCall& c : m.ToolCalls) {
      ++calls;
      EXPECT_EQ(c.ToolUseID, "toolu_1");
      EXPECT_EQ(c.ResultContent, "package main");
      EXPECT_EQ(c.ResultContentLength, 12);
    }
  }
  EXPECT_EQ(calls, 1);
  // A user message counts only when it holds text: 2 of them.
  EXPECT_EQ(env.QueryInt("SELECT user_message_count FROM sessions WHERE id = 's1'"), 2);
  EXPECT_EQ(env.QueryInt("SELECT message_count FROM sessions WHERE id = 's1'"),
            static_cast<int64_t>(want.size() - 1));

  util::Result<std::optional<store::Session>> row = env.db->GetSessionFull(kBg, "s1");
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->Project, "app");
  EXPECT_EQ((*row)->FileSize, FileSize(mainPath));
  EXPECT_EQ((*row)->FileHash, *ComputeFileHash(mainPath));
  EXPECT_EQ((*row)->FileMtime, 1700000001123456789LL);
  EXPECT_TRUE((*row)->HasTotalOutputTokens);

  row = env.db->GetSessionFull(kBg, "agent-a1");
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->RelationshipType, "subagent");
  EXPECT_EQ((*row)->ParentSessionID, "s1");
  row = env.db->GetSessionFull(kBg, "s2");
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->RelationshipType, "continuation");

  row = env.db->GetSessionFull(kBg, "codex:c-1");
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->Agent, "codex");
  EXPECT_EQ((*row)->FileSize, FileSize(codexPath));
  util::Result<std::optional<parser::ParseResult>> cx = parser::ParseCodexSession(codexPath, "local", false);
  ASSERT_TRUE(cx.ok() && *cx);
  EXPECT_EQ((*row)->MessageCount, static_cast<int>((*cx)->Messages.size()));

  EXPECT_FALSE(env.Eng().LastSync().IsZero());
  EXPECT_EQ(env.Eng().LastSyncStats().Synced, 4);
}

TEST(SyncAllTest, UnchangedFilesAreSkippedWithoutWrites) {
  SyncEnv env;
  ClaudeLines c("s1");
  env.Write(env.ClaudeFile("-work-app", "s1.jsonl"), ClaudeSession(c));
  CodexLines x;
  env.Write(env.CodexFile("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), CodexSession(x));
  {
    util::LogCapture log;
    ASSERT_EQ(env.Sync().Synced, 2);
    // Every file-based agent of the table is counted, in table order.
    EXPECT_TRUE(log.Contains("discovered 2 files (1 claude, 1 codex, 0 copilot, 0 gemini, 0 cursor, "
                             "0 amp, 0 zencoder, 0 iflow, 0 vscode-copilot, 0 pi, 0 openclaw, "
                             "0 kimi) in "))
        << ::testing::PrintToString(log.Lines());
  }
  // A session in the trash is not parsed again either.
  env.Exec("UPDATE sessions SET deleted_at = '2025-04-01T00:00:00Z' WHERE id = 's1'");

  CountWrites(env);
  SyncStats st = env.Sync();
  EXPECT_EQ(st.Skipped, 2);
  EXPECT_EQ(st.Synced, 0);
  EXPECT_EQ(st.Failed, 0);
  EXPECT_EQ(env.QueryInt("SELECT n FROM write_count"), 0);
}

// Appended lines are read from the stored offset, and the archive then holds
// exactly what a cold pass over the grown file gives.
TEST(SyncAllTest, AppendedLinesGoThroughTheIncrementalPath) {
  struct Case {
    const char* name;
    std::string path, id, logNeedle;
    std::string first, appended;
  };
  SyncEnv env;
  ClaudeLines c("s1");
  CodexLines x;
  std::vector<Case> cases;
  {
    std::string first = ClaudeSession(c);
    std::string more = Cat({c.User("one more thing"),
                            c.ToolRound("toolu_2", "Bash", {{"command", "go test"}}, "ok"),
                            c.Assistant(json::array({{{"type", "text"}, {"text", "All green."}}}),
                                        {{"input_tokens", 1500}, {"output_tokens", 25}})});
    cases.push_back({"claude", env.ClaudeFile("-work-app", "s1.jsonl"), "s1",
                     "incremental claude s1: 4 new message(s) from offset ", first, more});
  }
  {
    std::string first = CodexSession(x);
    std::string more = Cat({x.Message("user", "and the hidden ones?"), x.Call("call_2", "ls -a", ".\n.."),
                            x.Message("assistant", "Two more.")});
    cases.push_back({"codex", env.CodexFile("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), "codex:c-1",
                     "incremental codex codex:c-1: 3 new message(s) from offset ", first, more});
  }
  for (const Case& k : cases) env.Write(k.path, k.first);
  ASSERT_EQ(env.Sync().Synced, 2);
  std::vector<int64_t> before;
  for (const Case& k : cases) {
    before.push_back(FileSize(k.path));
    env.Append(k.path, k.appended);
  }

  util::LogCapture log;
  SyncStats st = env.Sync();
  EXPECT_EQ(st.Synced, 2);
  EXPECT_EQ(st.Failed, 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(log.Contains(k.logNeedle + std::to_string(before[i]))) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(Dump(*env.db, k.id), ColdDump(env, k.path, k.id));
  }
}

// Appended lines the reader refuses are parsed whole, and the log tells a
// refusal on purpose from a failed read.
TEST(SyncAllTest, RefusedAppendsAreParsedWhole) {
  struct Case {
    const char* name;
    std::string path, id, first, appended, logLine;
  };
  SyncEnv env;
  ClaudeLines c("s1");
  CodexLines x;
  std::vector<Case> cases;
  {
    const std::string path = env.ClaudeFile("-work-app", "s1.jsonl");
    std::string first = ClaudeSession(c);
    // Two entries that do not follow one another: a rewind in progress.
    auto entry = [](const std::string& uuid, const std::string& parent, const std::string& text) {
      return json({{"parentUuid", parent}, {"sessionId", "s1"}, {"type", "user"}, {"uuid", uuid},
                   {"timestamp", "2025-03-01T11:00:00.000Z"},
                   {"message", {{"role", "user"}, {"content", text}}}})
                 .dump() +
             "\n";
    };
    std::string branch = entry("b-1", "u-5", "try again") + entry("b-2", "u-1", "from the top");
    cases.push_back({"claude", path, "s1", first, branch,
                     "incremental claude " + path + ": incremental parse: DAG uuid detected (full parse)"});
  }
  {
    const std::string path = env.CodexFile("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    std::string wait = json({{"timestamp", "2025-03-01T11:01:00.5Z"},
                             {"type", "response_item"},
                             {"payload", {{"type", "function_call"},
                                          {"name", "wait"},
                                          {"call_id", "w1"},
                                          {"arguments", R"({"ids":["agent-A"]})"}}}})
                           .dump() +
                       "\n";
    cases.push_back({"codex", path, "codex:c-1", CodexSession(x), wait,
                     "incremental codex " + path +
                         ": codex subagent event requires full parse (explicit full parse fallback)"});
  }
  for (const Case& k : cases) env.Write(k.path, k.first);
  ASSERT_EQ(env.Sync().Synced, 2);
  for (const Case& k : cases) env.Append(k.path, k.appended);

  util::LogCapture log;
  SyncStats st = env.Sync();
  EXPECT_EQ(st.Synced, 2);
  EXPECT_EQ(st.Failed, 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(log.Contains(k.logLine)) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(Dump(*env.db, k.id), ColdDump(env, k.path, k.id));
  }
}

// After a whole-file parse the stored offset is the end of the last complete
// line: a half-written last line is read once it is finished, not lost and
// not stored twice.
TEST(SyncAllTest, HalfWrittenLastLineIsReadOnceComplete) {
  SyncEnv env;
  ClaudeLines c("s1");
  std::string path = env.ClaudeFile("-work-app", "s1.jsonl");
  std::string body = ClaudeSession(c);
  std::string next = c.User("and the tests?");
  std::string last = c.Assistant(json::array({{{"type", "text"}, {"text", "They pass."}}}));
  size_t cut = next.size() / 2;
  env.Write(path, body + next.substr(0, cut));
  SyncStats first = env.Sync();
  ASSERT_EQ(first.Synced, 1);
  EXPECT_TRUE(first.fileWarnings.empty()) << "a line being written is not a skipped one";
  EXPECT_EQ(env.QueryInt("SELECT file_size FROM sessions WHERE id = 's1'"), static_cast<int64_t>(body.size()));

  env.Append(path, next.substr(cut) + last);
  util::LogCapture log;
  SyncStats st = env.Sync();
  EXPECT_EQ(st.Synced, 1);
  EXPECT_TRUE(st.fileWarnings.empty());
  EXPECT_TRUE(log.Contains("incremental claude s1: 2 new message(s) from offset " + std::to_string(body.size())));
  EXPECT_EQ(Dump(*env.db, "s1"), ColdDump(env, path, "s1"));
}

// A transcript caught before its first message (created empty, then its
// first line half written) stores nothing yet: once complete it is one
// session under the id its lines give, and later appends are read
// incrementally.
TEST(SyncAllTest, FileSeenBeforeItsFirstMessageStoresNothingYet) {
  struct Case {
    const char* name;
    std::string path, id, body, appended, logNeedle;
  };
  SyncEnv env;
  std::vector<Case> cases;
  {
    ClaudeLines c("s1");
    std::string body = ClaudeSession(c);
    cases.push_back({"claude", env.ClaudeFile("-work-app", "s1.jsonl"), "s1", body,
                     c.User("one more"), "incremental claude s1: 1 new message(s)"});
  }
  {
    CodexLines x;
    std::string body = CodexSession(x);
    cases.push_back({"codex", env.CodexFile("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), "codex:c-1",
                     body, x.Message("user", "one more"),
                     "incremental codex codex:c-1: 1 new message(s)"});
  }
  for (const Case& k : cases) env.Write(k.path, "");
  EXPECT_EQ(env.Sync().Synced, 0);
  for (const Case& k : cases) env.Write(k.path, k.body.substr(0, k.body.find('\n') / 2));
  EXPECT_EQ(env.Sync().Synced, 0);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions"), 0);

  for (const Case& k : cases) env.Write(k.path, k.body);
  EXPECT_EQ(env.Sync().Synced, 2);
  for (const Case& k : cases) env.Append(k.path, k.appended);
  util::LogCapture log;
  EXPECT_EQ(env.Sync().Synced, 2);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE file_path = '" + k.path + "'"), 1);
    EXPECT_TRUE(log.Contains(k.logNeedle)) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(Dump(*env.db, k.id), ColdDump(env, k.path, k.id));
  }
}

// A file that became shorter (or was rewritten) is parsed whole and its
// stored messages are replaced, with a warning that names both counts; a
// pin stays on its ordinal.
TEST(SyncAllTest, RewrittenShorterFileReplacesItsMessages) {
  SyncEnv env;
  ClaudeLines c("s1");
  std::string path = env.Write(env.ClaudeFile("-work-app", "s1.jsonl"), ClaudeSession(c));
  ASSERT_EQ(env.Sync().Synced, 1);
  env.Exec(
      "INSERT INTO pinned_messages (session_id, message_id, ordinal, note) "
      "SELECT session_id, id, ordinal, 'keep' FROM messages WHERE session_id = 's1' AND ordinal = 0");

  ClaudeLines d("s1");
  env.Write(path, Cat({d.User("a different start"), d.Assistant(json::array({{{"type", "text"}, {"text", "sure"}}}))}));
  util::LogCapture log;
  SyncStats st = env.Sync();
  EXPECT_EQ(st.Synced, 1);
  const std::string shrank =
      "session s1: " + path + " now gives 2 messages, the archive held 4; the stored ones are replaced";
  EXPECT_EQ(st.fileWarnings, std::vector<std::string>{shrank});
  EXPECT_TRUE(log.Contains("warning: " + shrank));
  EXPECT_EQ(Dump(*env.db, "s1"), ColdDump(env, path, "s1"));
  EXPECT_EQ(env.QueryInt("SELECT MAX(ordinal) FROM messages WHERE session_id = 's1'"), 1);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM pinned_messages p JOIN messages m ON m.id = p.message_id "
                         "WHERE p.session_id = 's1' AND m.ordinal = 0 AND m.content = 'a different start'"),
            1);
}

// A file rewritten in place with other lines that end past the stored
// offset is no append: the lines beyond the offset are not its continuation,
// so it is parsed whole and holds only what the file now holds.
TEST(SyncAllTest, RewrittenLongerFileIsParsedWhole) {
  struct Case {
    const char* name;
    std::string path, id, first, rewritten;
  };
  SyncEnv env;
  std::vector<Case> cases;
  {
    ClaudeLines c("s1"), d("s1");
    std::string rewritten =
        Cat({d.User("start over"), d.Assistant(json::array({{{"type", "text"}, {"text", "ok"}}}))});
    for (int i = 0; i < 6; ++i) rewritten += d.User("again " + std::to_string(i));
    cases.push_back(
        {"claude", env.ClaudeFile("-work-app", "s1.jsonl"), "s1", ClaudeSession(c), rewritten});
  }
  {
    CodexLines x, y;
    std::string rewritten = Cat({y.Meta("c-1"), y.Turn("gpt-5")});
    for (int i = 0; i < 8; ++i) {
      rewritten += y.Message(i % 2 ? "assistant" : "user", "redo " + std::to_string(i));
    }
    cases.push_back({"codex", env.CodexFile("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"), "codex:c-1",
                     CodexSession(x), rewritten});
  }
  for (const Case& k : cases) env.Write(k.path, k.first);
  ASSERT_EQ(env.Sync().Synced, 2);
  for (const Case& k : cases) {
    ASSERT_GT(k.rewritten.size(), k.first.size()) << k.name;
    env.Write(k.path, k.rewritten);
  }
  SyncStats st = env.Sync();
  EXPECT_EQ(st.Failed, 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Dump(*env.db, k.id), ColdDump(env, k.path, k.id));
  }
}

// A write that the archive refuses is counted as failed, stores nothing of
// the file, and is tried again by the next pass.
TEST(SyncAllTest, FailedWritesAreCountedAndRetried) {
  const char* kFailMessages =
      "CREATE TRIGGER fail_writes BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'injected'); END;";
  SyncEnv env;
  ClaudeLines c("s1"), other("s2");
  std::string path = env.Write(env.ClaudeFile("-work-app", "s1.jsonl"), ClaudeSession(c));
  env.Write(env.ClaudeFile("-work-app", "s2.jsonl"), ClaudeSession(other));

  // Whole-file writes: only the file whose write fails is lost.
  env.Exec(
      "CREATE TRIGGER fail_writes BEFORE INSERT ON messages WHEN NEW.session_id = 's1' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  {
    util::LogCapture log;
    SyncStats st = env.Sync();
    EXPECT_EQ(st.Failed, 1);
    EXPECT_EQ(st.Synced, 1);
    EXPECT_TRUE(log.Contains("injected"));
  }
  // The row went with its messages.
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 's1'"), 0);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 's2'"), 1);
  env.Exec("DROP TRIGGER fail_writes");
  SyncStats st = env.Sync();
  EXPECT_EQ(st.Synced, 1);
  EXPECT_EQ(st.Skipped, 1);
  std::string stored = Dump(*env.db, "s1");

  // Incremental write.
  env.Append(path, Cat({c.User("more"), c.Assistant(json::array({{{"type", "text"}, {"text", "done"}}}))}));
  env.Exec(kFailMessages);
  st = env.Sync();
  EXPECT_EQ(st.Failed, 1);
  EXPECT_EQ(st.Synced, 0);
  EXPECT_EQ(st.Skipped, 1);
  EXPECT_EQ(Dump(*env.db, "s1"), stored);  // counters and offset unchanged too
  env.Exec("DROP TRIGGER fail_writes");
  util::LogCapture log;
  st = env.Sync();
  EXPECT_EQ(st.Synced, 1);
  EXPECT_TRUE(log.Contains("incremental claude s1: 2 new message(s)"));
  EXPECT_EQ(Dump(*env.db, "s1"), ColdDump(env, path, "s1"));
}

// Files that failed or held no session are not read again until they change;
// the cache outlives the engine.
TEST(SyncAllTest, FailedAndEmptyFilesAreSkipCached) {
  SyncEnv env;
  // Its stat works, reading it as a transcript fails.
  std::string broken = env.Unreadable(env.ClaudeFile("-work-app", "broken.jsonl"));
  CodexLines x;
  std::string exec = env.Write(env.CodexFile("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"),
                               Cat({x.Meta("c-exec", "codex_exec"), x.Message("user", "run it")}));

  SyncStats st = env.Sync();
  EXPECT_EQ(st.Failed, 1);
  EXPECT_EQ(st.Skipped, 0);
  EXPECT_EQ(st.Synced, 0);

  env.engine = NewEngine(env.db.get(), env.Dirs(), "local", {});  // loads the stored cache
  st = env.Sync();
  EXPECT_EQ(st.Failed, 0);
  EXPECT_EQ(st.Skipped, 2);

  // A change brings both back: the broken file fails again, the rollout now
  // holds a session and leaves the cache.
  env.Bump(broken);
  CodexLines y;
  env.Write(exec, Cat({y.Meta("c-2"), y.Message("user", "hello"), y.Message("assistant", "hi")}));
  st = env.Sync();
  EXPECT_EQ(st.Failed, 1);
  EXPECT_EQ(st.Synced, 1);
  util::Result<std::map<std::string, int64_t>> cache = env.db->LoadSkippedFiles();
  ASSERT_TRUE(cache.ok());
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->count(broken), 1u);
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A path that is no regular file once links are followed has nothing to
// read: it is passed over with a warning in every pass, and a tree that
// holds one is not failing. A file that cannot be read is.
TEST(SyncAllTest, PathsThatAreNoRegularFilesAreSkippedWithAWarning) {
  SyncEnv env;
  ClaudeLines c("good");
  env.Write(env.ClaudeFile("-work-app", "good.jsonl"), ClaudeSession(c));
  auto link = [&](const std::string& target, const std::string& name) {
    std::string path = env.ClaudeFile("-work-app", name);
    std::filesystem::create_symlink(target, path);
    return path;
  };
  std::string dir = env.root() + "/elsewhere.jsonl";
  std::filesystem::create_directories(dir);
  std::string fifo = env.ClaudeFile("-work-app", "pipe.jsonl");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> skipped = Sorted({
      link(env.root() + "/gone.jsonl", "dangling.jsonl") + ": not a regular file (dangling symbolic link)",
      link("loop.jsonl", "loop.jsonl") + ": not a regular file (symbolic link loop)",
      link(dir, "dir.jsonl") + ": not a regular file (directory)",
      fifo + ": not a regular file",
  });
  std::string unreadable = env.Unreadable(env.ClaudeFile("-work-app", "unreadable.jsonl"));

  std::vector<std::string> want;
  for (const std::string& s : skipped) want.push_back("skipped " + s);
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    util::LogCapture log;
    SyncStats st = env.Sync();
    EXPECT_EQ(Sorted(st.fileWarnings), want);
    for (const std::string& w : want) EXPECT_TRUE(log.Contains("warning: " + w)) << w;
    if (pass == 1) {
      EXPECT_EQ(st.Synced, 1);
      EXPECT_EQ(st.Skipped, 4);
      EXPECT_EQ(st.Failed, 1);
      ASSERT_EQ(st.failures.size(), 1u);
      EXPECT_EQ(st.failures[0].Path, unreadable);
      EXPECT_EQ(st.failures[0].Reason, "reading " + unreadable + ": read: Input/output error");
    } else {
      // Unchanged: the good file and the broken one (skip cache) need no work.
      EXPECT_EQ(st.Synced, 0);
      EXPECT_EQ(st.Skipped, 6);
      EXPECT_EQ(st.Failed, 0);
      EXPECT_TRUE(st.failures.empty());
    }
  }
}

// Lines and entries a parse passes over are reported once per file, with
// what and how many, in the log and in the pass's statistics.
TEST(SyncAllTest, WhatAParsePassesOverIsReportedPerFile) {
  SyncEnv env;
  auto claude = [](ClaudeLines& c, const std::string& inserted) {
    std::string first = c.User("fix the bug in main.go");
    return Cat({first, inserted, c.Assistant(json::array({{{"type", "text"}, {"text", "Fixed it."}}}))});
  };
  ClaudeLines clean("clean"), grows("notjson"), utf8("utf8"), cycle("cycle");
  auto entry = [](const std::string& uuid, const std::string& parent) {
    return json({{"parentUuid", parent}, {"sessionId", "cycle"}, {"type", "user"}, {"uuid", uuid},
                 {"timestamp", "2025-03-01T11:00:00.000Z"}, {"message", {{"role", "user"}, {"content", uuid}}}})
               .dump() + "\n";
  };
  CodexLines x;
  // The warning is "skipped <what> in <path>: <why>"; none when what is "".
  struct Case {
    std::string path, content, what, why;
  };
  const std::string over = "\"" + std::string(parser::lineReader::kMaxLineLength, 'x') + "\"\n";
  std::vector<Case> cases = {
      {env.ClaudeFile("-p", "clean.jsonl"), claude(clean, ""), "", ""},
      {env.ClaudeFile("-p", "notjson.jsonl"), claude(grows, "{\"type\":\"user\",\n"), "1 line",
       "1 not valid JSON"},
      {env.ClaudeFile("-p", "utf8.jsonl"), claude(utf8, "{\"type\":\"user\",\"x\":\"\xc3\x28\"}\n"),
       "1 line", "1 not valid JSON"},
      {env.ClaudeFile("-p", "cycle.jsonl"), claude(cycle, entry("x", "y") + entry("y", "x")), "2 entries",
       "2 cut off by a uuid cycle"},
      {env.CodexFile("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"),
       Cat({x.Meta("c-1"), "not json\n", x.Message("user", "hi"), over, "[\n", x.Message("assistant", "hello")}),
       "3 lines", "1 over the line limit, 2 not valid JSON"},
  };
  std::vector<std::string> want;
  for (const Case& k : cases) {
    env.Write(k.path, k.content);
    if (!k.what.empty()) want.push_back("skipped " + k.what + " in " + k.path + ": " + k.why);
  }
  util::LogCapture log;
  SyncStats st = env.Sync();
  EXPECT_EQ(st.Synced, static_cast<int>(cases.size()));
  EXPECT_EQ(Sorted(st.fileWarnings), Sorted(want));
  for (const std::string& w : want) EXPECT_TRUE(log.Contains("warning: " + w)) << w;
  EXPECT_EQ(env.QueryInt("SELECT message_count FROM sessions WHERE id = 'cycle'"), 2);

  // An incremental read reports the lines it passed over among the new ones.
  const Case& notjson = cases[1];
  env.Append(notjson.path, "not json either\n" + grows.User("and the tests?"));
  st = env.Sync();
  EXPECT_EQ(st.Synced, 1);
  EXPECT_EQ(st.fileWarnings,
            std::vector<std::string>{"skipped 1 line in " + notjson.path + ": 1 not valid JSON"});
}

// A folder that discovery cannot list hides the sessions in it: the pass
// says so. (A path longer than the system accepts cannot be opened by
// anyone, root included.)
TEST(SyncAllTest, FoldersThatCannotBeListedAreReported) {
  SyncEnv env;
  platform::testing::TempDir tmp;
  const std::string root = platform::testing::MakeDirChain(tmp.path(), PATH_MAX - 200);
  const std::string project(250, 'p');
  platform::testing::MakeDirAt(root, project);
  ClaudeLines c("s1");
  env.Write(root + "/-work-app/s1.jsonl", ClaudeSession(c));
  AgentDirs dirs = env.Dirs();
  dirs[parser::AgentClaude] = {root};
  env.engine = NewEngine(env.db.get(), dirs, "local", {});

  util::LogCapture log;
  SyncStats st = env.Sync();
  EXPECT_EQ(st.Synced, 1);
  const std::string want =
      "cannot list " + root + "/" + project + ": File name too long; the sessions in it are not synced";
  EXPECT_EQ(st.fileWarnings, std::vector<std::string>{want});
  EXPECT_TRUE(log.Contains("warning: " + want));
}

TEST(SyncAllTest, ExcludedSessionIsNotWrittenAndItsFileIsSkipped) {
  SyncEnv env;
  ClaudeLines c("s1");
  env.Write(env.ClaudeFile("-work-app", "s1.jsonl"), ClaudeSession(c));
  env.Exec("INSERT INTO excluded_sessions (id) VALUES ('s1')");
  SyncStats st = env.Sync();
  EXPECT_EQ(st.Synced, 0);
  EXPECT_EQ(st.Failed, 0);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions"), 0);
  st = env.Sync();
  EXPECT_EQ(st.Skipped, 1);
}

TEST(SyncAllTest, NoFilesStillReportsAndCompletes) {
  SyncEnv env;
  std::vector<Progress> reports;
  SyncStats st = env.Eng().SyncAll(kBg, [&](Progress p) { reports.push_back(p); });
  EXPECT_EQ(st.TotalSessions, 0);
  EXPECT_FALSE(st.Aborted);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Phase, PhaseSyncing);
  EXPECT_EQ(reports[1].Phase, PhaseDone);
  EXPECT_EQ(reports[1].SessionsTotal, 0);
  EXPECT_FALSE(env.Eng().LastSync().IsZero());
}

TEST(SyncAllTest, CancelledBeforeTheCallDoesNothing) {
  SyncEnv env;
  ClaudeLines c("s1");
  env.Write(env.ClaudeFile("-work-app", "s1.jsonl"), ClaudeSession(c));
  util::Context ctx = util::Context::WithCancel(kBg);
  ctx.Cancel();
  int reports = 0;
  SyncStats st = env.Eng().SyncAll(ctx, [&](Progress) { ++reports; });
  EXPECT_TRUE(st.Aborted);
  EXPECT_EQ(st.TotalSessions, 0);
  EXPECT_EQ(reports, 0);
  EXPECT_TRUE(env.Eng().LastSync().IsZero());
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions"), 0);
}

// A pass cancelled midway still writes what was parsed and reports "done",
// but leaves the last-sync record alone; the next pass finishes the work.
TEST(SyncAllTest, CancelledMidwayStopsReadingFiles) {
  SyncEnv env;
  for (int i = 0; i < 40; ++i) {
    ClaudeLines c("s" + std::to_string(i));
    env.Write(env.ClaudeFile("-work-app", "s" + std::to_string(i) + ".jsonl"), ClaudeSession(c));
  }
  util::Context ctx = util::Context::WithCancel(kBg);
  Progress last;
  SyncStats st = env.Eng().SyncAll(ctx, [&](Progress p) {
    if (p.SessionsDone == 5) ctx.Cancel();
    last = p;
  });
  EXPECT_TRUE(st.Aborted);
  EXPECT_EQ(last.Phase, PhaseDone);
  EXPECT_LT(st.Synced, 40);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions"), st.Synced);
  EXPECT_TRUE(env.Eng().LastSync().IsZero());
  st = env.Sync();
  EXPECT_EQ(st.Synced + st.Skipped, 40);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions"), 40);
}

// Syncs never overlap: two callers at once give one pass that writes and
// one that finds everything unchanged.
TEST(SyncAllTest, ConcurrentCallersTakeTurns) {
  SyncEnv env;
  for (int i = 0; i < 20; ++i) {
    ClaudeLines c("s" + std::to_string(i));
    env.Write(env.ClaudeFile("-work-app", "s" + std::to_string(i) + ".jsonl"), ClaudeSession(c));
  }
  Engine& eng = env.Eng();
  SyncStats a, b;
  std::thread t([&] { a = eng.SyncAll(kBg); });
  b = eng.SyncAll(kBg);
  t.join();
  EXPECT_EQ(a.Synced + b.Synced, 20);
  EXPECT_EQ(a.Skipped + b.Skipped, 20);
  EXPECT_EQ(a.Failed + b.Failed, 0);
}

}  // namespace
}  // namespace quorlant::sync
