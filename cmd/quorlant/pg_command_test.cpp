/*
 * Runs the quorlant binary through runQuorlant in a scratch World and checks the exit status and
 * output of the pg commands. The first test needs no server: bad command lines and a missing URL
 * end early, and only pg status reaches the local archive. The second uses the PgTest fixture's
 * server with a fresh schema, passing URL, schema and machine name through QUORLANT_PG_*
 * environment variables.
 */
#include "quorlant/pg_command.h"

#include <gtest/gtest.h>

#include "postgres/pg_testing.h"
#include "quorlant/test_support.h"

namespace quorlant::cmd {
namespace {

using RunResult = testing::Finished;
using testing::runQuorlant;
using testing::World;

// Unknown flags give 2, -h gives 0, and a usage error, an unknown sub-command or a fatal gives 1;
// "extra" is ignored by pg status, which then fails on the URL like the others.
TEST(PGCommand, CommandLineErrors) {
  World w;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // expected within standard error
  } cases[] = {
      {{"pg"}, 1, "usage: quorlant pg <push|status|serve>\n"},
      {{"pg", "Push"}, 1, "unknown pg command: Push\n"},
      {{"pg", "push", "-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"pg", "push", "-h"}, 0, "Force full local resync and PG push"},
      {{"pg", "status", "-h"}, 0, "Usage of pg status:"},
      {{"pg", "push"}, 1, "fatal: pg push: url not configured\n"},
      {{"pg", "serve"}, 1, "fatal: pg serve: url not configured\n"},
      {{"pg", "status", "extra"}, 1, "fatal: pg status: url not configured\n"},
  };
  for (const Case& c : cases) {
    RunResult r = runQuorlant(w, c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args.back() << ": " << r.err;
    // None of these reach the local archive but the last: pg status opens
    // it before it looks at the URL.
    if (c.args != std::vector<std::string>{"pg", "status", "extra"}) {
      EXPECT_FALSE(testing::exists(w.dataDir() + "/sessions.db")) << c.args.back();
    }
  }
}

class PGCommandServer : public postgres::testing::PgTest {};

// Status before any push reports "never" and zeros; the first push syncs both transcripts and
// pushes them; a second push finds nothing new and pushes 0; status then shows the totals and a
// push time; finally the machine name "local" is refused as reserved.
TEST_F(PGCommandServer, PushSyncsThenPushesAndStatusReports) {
  World w;
  World::writeFile(w.claudeProject("-work-app") + "/alpha.jsonl",
                   testing::claudeTranscript("alpha", "explain main"));
  World::writeFile(w.claudeProject("-work-app") + "/beta.jsonl",
                   testing::claudeTranscript("beta", "write a test"));
  const std::map<std::string, std::string> env = {{"QUORLANT_PG_URL", server_->URL()},
                                                  {"QUORLANT_PG_SCHEMA", FreshSchema()},
                                                  {"QUORLANT_PG_MACHINE", "alpha-host"}};

  RunResult never = runQuorlant(w, {"pg", "status"}, env);
  EXPECT_EQ(never.status, 0) << never.err;
  EXPECT_EQ(never.out,
            "Machine:     alpha-host\nLast push:   never\nPG sessions: 0\nPG messages: 0\n");

  RunResult push = runQuorlant(w, {"pg", "push"}, env);
  EXPECT_EQ(push.status, 0) << push.err;
  EXPECT_NE(push.out.find("Database: 2 sessions, 6 messages\n"), std::string::npos) << push.out;
  EXPECT_NE(push.out.find("\nPushed 2 sessions, 6 messages in "), std::string::npos) << push.out;
  EXPECT_EQ(push.out.find("Deleted"), std::string::npos) << push.out;

  RunResult again = runQuorlant(w, {"pg", "push"}, env);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("\nPushed 0 sessions, 0 messages in "), std::string::npos) << again.out;

  RunResult status = runQuorlant(w, {"pg", "status"}, env);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("PG sessions: 2\nPG messages: 6\n"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("never"), std::string::npos) << status.out;

  std::map<std::string, std::string> reserved = env;
  reserved["QUORLANT_PG_MACHINE"] = "local";
  RunResult refused = runQuorlant(w, {"pg", "push"}, reserved);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("fatal: pg push: machine name \"local\" is reserved; choose a "
                             "different pg.machine_name\n"),
            std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace quorlant::cmd
