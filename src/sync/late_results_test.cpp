// A tool call and its result appended to a transcript in different reads:
// the watcher syncs between the agent's writes, so the result arrives in a
// later incremental read than the call it answers.
#include <gtest/gtest.h>

#include "sync/test_env.h"

namespace quorlant::sync {
namespace {

using testing::Cat;
using testing::ColdDump;
using testing::ClaudeLines;
using testing::Dump;
using testing::json;
using testing::SyncEnv;

// A Claude Code session whose Bash call is the last line of the first write;
// its result comes with the append.
struct Split {
  std::string path, withCall, withResult;
};

Split LateSplit(SyncEnv& env) {
  ClaudeLines c("late");
  Split s;
  s.path = env.ClaudeFile("-work-app", "late.jsonl");
  s.withCall = Cat(
      {c.User("run the tests"),
       c.Assistant(json::array({{{"type", "tool_use"},
                                 {"id", "toolu_9"},
                                 {"name", "Bash"},
                                 {"input", {{"command", "go test ./..."}}}}}),
                   {{"input_tokens", 100}, {"output_tokens", 7}})});
  s.withResult = Cat(
      {c.User(json::array(
           {{{"type", "tool_result"}, {"tool_use_id", "toolu_9"}, {"content", "ok  pkg 0.2s"}}})),
       c.Assistant(json::array({{{"type", "text"}, {"text", "All green."}}}))});
  return s;
}

TEST(LateToolResults, ResultAppendedAfterItsCallReachesTheStoredCall) {
  SyncEnv env;
  Split s = LateSplit(env);
  env.Write(s.path, s.withCall);
  ASSERT_EQ(env.Sync().Synced, 1);
  env.Append(s.path, s.withResult);
  ASSERT_EQ(env.Sync().Failed, 0);
  const std::string stored = Dump(*env.db, "late");
  EXPECT_NE(stored.find("result=12:\"ok  pkg 0.2s\""), std::string::npos) << stored;
  EXPECT_EQ(stored, ColdDump(env, s.path, "late"));
}

TEST(LateToolResults, BlockedCategoryKeepsOnlyTheLength) {
  SyncEnv env;
  env.engine = NewEngine(env.db.get(), env.Dirs(), "local", {"bash"});
  Split s = LateSplit(env);
  env.Write(s.path, s.withCall);
  ASSERT_EQ(env.Sync().Synced, 1);
  env.Append(s.path, s.withResult);
  ASSERT_EQ(env.Sync().Failed, 0);
  EXPECT_EQ(env.QueryInt("SELECT result_content_length FROM tool_calls WHERE tool_use_id = "
                         "'toolu_9'"),
            12);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM tool_calls WHERE result_content IS NOT NULL"), 0);
}

}  // namespace
}  // namespace quorlant::sync
