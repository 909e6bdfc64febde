// The bulk path: the first pass into an empty archive and the pass of a full
// resync store their rows without the full-text and secondary indexes and
// build them once at the end; later syncs write row by row.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "sync/engine.h"
#include "sync/test_env.h"

namespace quorlant::sync {
namespace {

using testing::Cat;
using testing::ClaudeLines;
using testing::json;
using testing::SyncEnv;

const util::Context kBg = util::Context::Background();

std::string ClaudeSession(ClaudeLines& c, const std::string& prompt) {
  return Cat({c.User(prompt),
              c.ToolRound("toolu_" + prompt.substr(0, 4), "Bash", {{"command", "ls"}}, "a b"),
              c.Assistant(json::array({{{"type", "text"}, {"text", "done with " + prompt}}}),
                          {{"input_tokens", 900}, {"output_tokens", 40}})});
}

// Writes `n` sessions named <prefix><i>, each mentioning "wombat" twice.
void WriteSessions(SyncEnv& env, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string id = prefix + std::to_string(i);
    ClaudeLines c(id);
    env.Write(env.ClaudeFile("-work-app", id + ".jsonl"), ClaudeSession(c, "wombat task " + id));
  }
}

std::set<std::string> Indexes(SyncEnv& env) {
  std::set<std::string> names;
  util::Result<db::Pool::Lease> lease = env.db->Reader()->Acquire();
  EXPECT_TRUE(lease.ok());
  if (!lease.ok()) return names;
  util::Result<db::Stmt> st =
      (*lease)->Prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  EXPECT_TRUE(st.ok());
  while (st.ok() && *st->Step()) names.insert(st->Text(0));
  return names;
}

// What a pass into an archive whose load was finished leaves: every index,
// and a full-text index that agrees with every stored message.
void ExpectIndexed(SyncEnv& env) {
  SyncEnv fresh;
  EXPECT_EQ(Indexes(env), Indexes(fresh));
  EXPECT_TRUE(env.db->HasFTS());
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM stats WHERE key = 'bulk_load_pending'"), 0);
  // Fails when a row is missing from the index or the index holds one too many.
  env.Exec("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')");
}

int64_t Matches(SyncEnv& env, const std::string& word) {
  return env.QueryInt("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '" + word + "'");
}

// What the progress reports of a pass show about the load.
struct LoadWatch {
  int building = 0;              // reports that start building the indexes
  int writesWithTrigger = 0;     // file reports seen while the full-text trigger existed
  int writesWithoutTrigger = 0;  // ... and while it was dropped
  int filesBeforeBuilding = -1;  // SessionsDone when the building began
  bool buildingBeforeDone = false;

  ProgressFunc Func(SyncEnv& env) {
    return [this, &env](Progress p) {
      if (p.BuildingSearchIndex) {
        ++building;
        filesBeforeBuilding = p.SessionsDone;
        return;
      }
      if (p.Phase == PhaseDone) {
        buildingBeforeDone = building > 0;
        return;
      }
      if (p.SessionsDone == 0) return;
      bool trigger =
          env.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages_ai'") == 1;
      ++(trigger ? writesWithTrigger : writesWithoutTrigger);
    };
  }
};

TEST(BulkLoadTest, FirstPassIntoAnEmptyArchiveLoadsInBulk) {
  SyncEnv env;
  WriteSessions(env, "s", 6);

  LoadWatch first;
  SyncStats st = env.Eng().SyncAll(kBg, first.Func(env));
  EXPECT_EQ(st.Synced, 6);
  EXPECT_FALSE(st.indexesPending);
  EXPECT_EQ(first.building, 1);
  EXPECT_EQ(first.filesBeforeBuilding, 6);  // after every file
  EXPECT_TRUE(first.buildingBeforeDone);
  EXPECT_EQ(first.writesWithTrigger, 0);
  EXPECT_EQ(first.writesWithoutTrigger, 6);
  ExpectIndexed(env);
  EXPECT_EQ(Matches(env, "wombat"), 12);

  // The archive has sessions now: the next pass writes row by row, with
  // the index kept current as it goes.
  WriteSessions(env, "t", 2);
  LoadWatch second;
  st = env.Eng().SyncAll(kBg, second.Func(env));
  EXPECT_EQ(st.Synced, 2);
  EXPECT_EQ(second.building, 0);
  EXPECT_EQ(second.writesWithoutTrigger, 0);
  ExpectIndexed(env);
  EXPECT_EQ(Matches(env, "wombat"), 16);
}

// A pass cancelled during its load leaves the indexes to be built; whatever
// sync comes next builds them before it writes a row.
TEST(BulkLoadTest, ACancelledLoadIsFinishedBeforeTheNextWrites) {
  struct Case {
    const char* name;
    std::function<void(SyncEnv&, const std::vector<std::string>&)> next;
  };
  const std::vector<Case> cases = {
      {"full pass", [](SyncEnv& env, const std::vector<std::string>&) { env.Sync(); }},
      {"changed paths",
       [](SyncEnv& env, const std::vector<std::string>& paths) { env.Eng().SyncPaths(paths); }},
      {"one session",
       [](SyncEnv& env, const std::vector<std::string>&) {
         EXPECT_TRUE(env.Eng().SyncSingleSession("late0").ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncEnv env;
    WriteSessions(env, "s", 30);
    util::Context ctx = util::Context::WithCancel(kBg);
    SyncStats st = env.Eng().SyncAll(ctx, [&](Progress p) {
      if (p.SessionsDone == 3) ctx.Cancel();
    });
    ASSERT_TRUE(st.Aborted);
    EXPECT_TRUE(st.indexesPending);
    EXPECT_FALSE(env.db->HasFTS());
    const int64_t stored = env.QueryInt("SELECT COUNT(*) FROM sessions");
    ASSERT_GT(stored, 0);

    WriteSessions(env, "late", 1);
    c.next(env, {env.ClaudeFile("-work-app", "late0.jsonl")});
    EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM sessions WHERE id = 'late0'"), 1);
    ExpectIndexed(env);
    EXPECT_EQ(Matches(env, "wombat"),
              2 * env.QueryInt("SELECT COUNT(*) FROM sessions WHERE first_message LIKE 'wombat%'"));
  }
}

TEST(BulkLoadTest, FullResyncLoadsTheFreshArchiveInBulk) {
  SyncEnv env;
  WriteSessions(env, "s", 4);
  ASSERT_EQ(env.Sync().Synced, 4);
  ASSERT_TRUE(env.db->StarSession("s1").ok());

  LoadWatch watch;
  SyncStats st = env.Eng().ResyncAll(kBg, watch.Func(env));
  ASSERT_FALSE(st.Aborted) << (st.Warnings.empty() ? "" : st.Warnings.front());
  EXPECT_EQ(watch.building, 1);
  // The live archive keeps serving, index and all, while the fresh one loads.
  EXPECT_EQ(watch.writesWithTrigger, 4);
  ExpectIndexed(env);
  EXPECT_EQ(Matches(env, "wombat"), 8);
  EXPECT_EQ(env.QueryInt("SELECT COUNT(*) FROM starred_sessions"), 1);

  // The replaced archive takes later writes row by row.
  WriteSessions(env, "t", 1);
  env.Sync();
  ExpectIndexed(env);
  EXPECT_EQ(Matches(env, "wombat"), 10);
}

}  // namespace
}  // namespace quorlant::sync
