/*
 * Tests the sync flag parser in-process and the sync command as a child process run by runQuorlant
 * against a scratch World of agent and data directories. Checks cover console output, archive
 * contents read back through db::DB, exit statuses for different mixes of failures, warnings for
 * paths that are not files, and write refusals forced through an SQLite trigger. Each test builds
 * its own World, so later runs inside one test see the archive the earlier runs left.
 */
#include "quorlant/sync_command.h"

#include <gtest/gtest.h>

#include "config/flags.h"
#include "db/db.h"
#include "quorlant/test_support.h"

namespace quorlant::cmd {
namespace {

using namespace std::chrono_literals;
using RunResult = testing::Finished;
using testing::runQuorlant;
using testing::World;

// Covers the single- and double-dash spellings, explicit boolean values, leftover arguments after
// the flags, and an unknown flag.
TEST(ParseSyncFlags, Table) {
  struct Case {
    std::vector<std::string> args;
    bool full;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, false, ""},
      {{"-full"}, true, ""},
      {{"--full"}, true, ""},
      {{"-full=true"}, true, ""},
      {{"-full=false"}, false, ""},
      {{"extra"}, false, "unexpected arguments: extra"},
      {{"-full", "a", "b"}, false, "unexpected arguments: a b"},
      {{"-nope"}, false, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    auto r = parseSyncFlags(c.args);
    // An empty expected error marks a case that must parse and yield the given value.
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.full);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // -h comes back as the ErrHelp error rather than a value.
  EXPECT_TRUE(parseSyncFlags({"-h"}).error().Is(config::ErrHelp));
}

// Three runs on one World: the first stores both transcripts, the second finds nothing new, and
// the third is a forced full resync.
TEST(SyncCommand, SyncsOnceAndReports) {
  World w;
  World::writeFile(w.claudeProject("-work-app") + "/alpha.jsonl",
                   testing::claudeTranscript("alpha", "explain main"));
  World::writeFile(w.claudeProject("-work-app") + "/beta.jsonl",
                   testing::claudeTranscript("beta", "write a test"));
  // Leftovers of an interrupted resync.
  World::writeFile(w.dataDir() + "/sessions.db-resync", "junk");
  // runLocalSync must delete these before its pass, whatever their content.
  World::writeFile(w.dataDir() + "/sessions.db-resync-wal", "junk");

  RunResult first = runQuorlant(w, {"sync"});
  EXPECT_EQ(first.status, 0) << first.err;
  // rfind with position 0 checks that the output starts with this line.
  EXPECT_EQ(first.out.rfind("Running initial sync...\n", 0), 0u) << first.out;
  EXPECT_NE(first.out.find("\r  2/2 sessions (100%) \u00b7 "), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("\nSync complete: 2 sessions synced in "), std::string::npos)
      << first.out;
  // Each claudeTranscript here yields three messages, so two sessions give 6. The blank line comes
  // from the newline runLocalSync prints before the totals.
  EXPECT_NE(first.out.find("\n\nDatabase: 2 sessions, 6 messages\n"), std::string::npos)
      << first.out;
  EXPECT_FALSE(testing::exists(w.dataDir() + "/sessions.db-resync"));
  EXPECT_FALSE(testing::exists(w.dataDir() + "/sessions.db-resync-wal"));
  EXPECT_EQ(testing::fileMode(w.dataDir() + "/debug.log"), 0600u);

  // The configured blocked categories (Read by default) apply as in serve:
  // the Read result's text is not stored.
  {
    auto opened = db::DB::Open(w.dataDir() + "/sessions.db");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto msgs = (*opened)->GetAllMessages(util::Context::Background(), "alpha");
    ASSERT_TRUE(msgs.ok());
    int reads = 0;
    for (const store::Message& m : *msgs) {
      for (const store::ToolCall& tc : m.ToolCalls) {
        if (tc.ToolName != "Read") continue;
        ++reads;
        EXPECT_EQ(tc.ResultContent, "");
      }
    }
    // The fixture transcript holds one Read call, and its result text must be empty.
    EXPECT_EQ(reads, 1);
  }

  RunResult again = runQuorlant(w, {"sync"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("\nSync complete: 0 sessions synced in "), std::string::npos)
      << again.out;

  RunResult full = runQuorlant(w, {"sync", "--full"});
  EXPECT_EQ(full.status, 0) << full.err;
  // --full takes the resync path even though the data version did not change, so this line is
  // printed.
  EXPECT_EQ(full.out.rfind("Data version changed, running full resync...\n", 0), 0u) << full.out;
  EXPECT_NE(full.out.find("Database: 2 sessions, 6 messages\n"), std::string::npos) << full.out;
}

// The first sync fills the empty archive in bulk and builds the search
// index once at the end (its own progress line); later syncs write row by
// row and keep the index current.
TEST(SyncCommand, FirstSyncIntoAnEmptyArchiveLoadsInBulk) {
  World w;
  auto transcript = [&](const std::string& id) {
    World::writeFile(w.claudeProject("-work-app") + "/" + id + ".jsonl",
                     testing::claudeTranscript(id, "show the wombat to " + id));
  };
  transcript("alpha");
  transcript("beta");
  // Its own line, starting after the progress line it follows.
  const std::string building = "\n  Building search index...\n";

  RunResult first = runQuorlant(w, {"sync"});
  EXPECT_EQ(first.status, 0) << first.err;
  const size_t at = first.out.find(building);
  ASSERT_NE(at, std::string::npos) << first.out;
  // Searching again from at + 1 proves the index is built only once.
  EXPECT_EQ(first.out.find(building, at + 1), std::string::npos) << first.out;  // once
  // Progress reaches 100%, then the index is built, then the summary is printed.
  EXPECT_LT(first.out.find("\r  2/2 sessions (100%)"), at) << first.out;
  EXPECT_LT(at, first.out.find("\nSync complete: 2 sessions synced in ")) << first.out;

  auto matches = [&](const char* word) -> int64_t {
    auto opened = db::DB::Open(w.dataDir() + "/sessions.db");
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    // -1 stands for a missing index, so it cannot be mistaken for zero matches.
    if (!opened.ok() || !(*opened)->HasFTS()) return -1;
    util::Result<db::Pool::Lease> lease = (*opened)->Reader()->Acquire();
    util::Result<db::Stmt> st = (*lease)->Prepare(
        std::string("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '") + word + "'");
    // The count is read only when the statement prepared and produced a row; otherwise -1.
    return st.ok() && *st->Step() ? st->Int(0) : -1;
  };
  // Both prompts contain "wombat", so both sessions match.
  EXPECT_EQ(matches("wombat"), 2);

  transcript("gamma");
  RunResult again = runQuorlant(w, {"sync"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("Building search index"), std::string::npos) << again.out;
  // gamma was added by an incremental sync and is found without a rebuild, proving the rows are
  // written to the index one by one.
  EXPECT_EQ(matches("wombat"), 3);
}

TEST(SyncCommand, ExitStatusAndWarnings) {
  World w;
  const std::string project = w.claudeProject("-work-app");
  World::mkdirs(project);
  // A transcript whose file cannot be read, by root neither: it fails in
  // every pass. (The link leads to the reading process's own memory, whose
  // first page is never mapped.)
  const std::string broken = project + "/broken.jsonl";
  ASSERT_EQ(::symlink("/proc/self/mem", broken.c_str()), 0);

  // A pass whose only transcript fails exits 1, and the data directory is still created with mode
  // 0700.
  RunResult onlyFailures = runQuorlant(w, {"sync"});
  EXPECT_EQ(testing::fileMode(w.dataDir()), 0700u);
  EXPECT_EQ(onlyFailures.status, 1) << onlyFailures.out;
  EXPECT_NE(onlyFailures.out.find("0 sessions synced, 1 failed in "), std::string::npos)
      << onlyFailures.out;
  EXPECT_NE(onlyFailures.err.find("failed " + broken + ": reading " + broken +
                                  ": read: Input/output error\n"),
            std::string::npos)
      << onlyFailures.err;
  EXPECT_NE(onlyFailures.err.find("error: no sessions synced, 1 failed\n"), std::string::npos)
      << onlyFailures.err;

  World::writeFile(project + "/good.jsonl", testing::claudeTranscript("good", "hello"));
  // One good session beside the unreadable one makes the run a success.
  RunResult mixed = runQuorlant(w, {"sync"});
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_NE(mixed.out.find("1 sessions synced, 1 failed in "), std::string::npos) << mixed.out;

  // A directory named in the environment that does not exist is reported
  // and the sync goes on; nothing to do is a success.
  const std::string missing = w.root() + "/no-such-codex";
  RunResult warned = runQuorlant(w, {"sync"}, {{"CODEX_SESSIONS_DIR", missing}});
  EXPECT_NE(warned.err.find("warning: codex directory not found: " + missing + "\n"),
            std::string::npos)
      << warned.err;

  RunResult badFlag = runQuorlant(w, {"sync", "-nope"});
  EXPECT_EQ(badFlag.status, 1);
  // The parser's message is followed at once by the usage, named after the "sync" flag set.
  EXPECT_NE(badFlag.err.find("flag provided but not defined: -nope\nUsage of sync:\n"),
            std::string::npos)
      << badFlag.err;
  // commandLineError then repeats the message as an error line.
  EXPECT_NE(badFlag.err.find("error: flag provided but not defined: -nope\n"), std::string::npos);
  RunResult extra = runQuorlant(w, {"sync", "-full", "a", "b"});
  EXPECT_EQ(extra.status, 1);
  // No usage is printed for leftover arguments, and stdout stays empty because no sync ran.
  EXPECT_EQ(extra.err, "error: unexpected arguments: a b\n");
  EXPECT_EQ(extra.out, "");
  RunResult help = runQuorlant(w, {"sync", "-h"});
  EXPECT_EQ(help.status, 0);
  // The help usage goes to standard error and lists the flag.
  EXPECT_NE(help.err.find("-full"), std::string::npos);
}

// Links that lead nowhere, named like transcripts, are passed over with a
// warning: an archive that holds everything else is up to date, and every
// sync of it succeeds. Lines a parse passes over are counted likewise.
TEST(SyncCommand, PathsThatAreNoFilesAreWarningsNotFailures) {
  World w;
  const std::string project = w.claudeProject("-work-app");
  const std::string good = project + "/good.jsonl";
  // The trailing line is not JSON, which gives the skipped-line warning.
  World::writeFile(good, testing::claudeTranscript("good", "hello") + "not json\n");
  const std::string dangling = project + "/dangling.jsonl", loop = project + "/loop.jsonl";
  ASSERT_EQ(::symlink((project + "/gone.jsonl.target").c_str(), dangling.c_str()), 0);
  // The relative target names the link itself, making a loop.
  ASSERT_EQ(::symlink("loop.jsonl", loop.c_str()), 0);

  RunResult first = runQuorlant(w, {"sync"});
  EXPECT_EQ(first.status, 0) << first.err;
  // Three warnings: the skipped line and the two links, with no failures.
  EXPECT_NE(first.out.find("\nSync complete: 1 sessions synced, 3 warnings in "), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("Database: 1 sessions, 3 messages\n"), std::string::npos) << first.out;
  for (const std::string& line :
       {"warning: skipped 1 line in " + good + ": 1 not valid JSON\n",
        "warning: skipped " + dangling + ": not a regular file (dangling symbolic link)\n",
        "warning: skipped " + loop + ": not a regular file (symbolic link loop)\n"}) {
    EXPECT_NE(first.err.find(line), std::string::npos) << first.err;
  }
  EXPECT_EQ(first.err.find("failed "), std::string::npos) << first.err;

  // Nothing changed: the links are named again, the transcript is not read.
  RunResult again = runQuorlant(w, {"sync"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("\nSync complete: 0 sessions synced, 2 warnings in "), std::string::npos)
      << again.out;
  EXPECT_NE(again.err.find("warning: skipped " + dangling), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("warning: skipped " + loop), std::string::npos) << again.err;
  // The unchanged transcript is not reread, so only the two link warnings remain.
  EXPECT_EQ(again.err.find("warning: skipped 1 line"), std::string::npos) << again.err;
}

TEST(SyncCommand, SessionsTheArchiveRefusesAreNoSuccess) {
  World w;
  const std::string project = w.claudeProject("-work-app");
  World::writeFile(project + "/first.jsonl", testing::claudeTranscript("first", "hello"));
  // The first sync creates the sessions table that the trigger is attached to.
  ASSERT_EQ(runQuorlant(w, {"sync"}).status, 0);
  {
    // The archive refuses one session, as a damaged one would.
    std::shared_ptr<db::Pool> pool = db::Pool::Open(w.dataDir() + "/sessions.db", {});
    // A separate connection is used, and its scope ends before the next sync runs.
    util::Result<db::Pool::Lease> conn = pool->Acquire();
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    // Exec returns an error value, so ASSERT_FALSE means the trigger was created.
    ASSERT_FALSE((*conn)->Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON sessions WHEN NEW.id = 'refused' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  World::writeFile(project + "/stored.jsonl", testing::claudeTranscript("stored", "one"));
  World::writeFile(project + "/refused.jsonl", testing::claudeTranscript("refused", "two"));

  RunResult r = runQuorlant(w, {"sync"});
  // Unlike a transcript that cannot be read, a refused write fails the run even though another
  // session synced.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("1 sessions synced, 1 failed in "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("error: 1 sessions could not be written to the archive\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace quorlant::cmd
