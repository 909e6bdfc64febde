// Two commands started at the same moment on a data directory that holds no
// archive yet: both must end well and leave one sound archive.
#include <gtest/gtest.h>
#include <sys/file.h>

#include "db/sqlite.h"
#include "quorlant/test_support.h"

namespace quorlant::cmd {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::World;

// A Codex rollout: session meta, the model, one prompt and its answer.
std::string codexRollout(const std::string& id, const std::string& prompt) {
  // Each record is one JSON line stamped at second `sec` of the same minute, so the four records
  // come in order, one second apart.
  auto line = [](int sec, const char* type, const std::string& payload) {
    return util::Sprintf(R"({"timestamp":"2025-03-01T11:00:%02d.500Z","type":"%s","payload":%s})"
                         "\n",
                         sec, type, payload.c_str());
  };
  // Builds a message payload with a single content part of the given role and kind.
  auto message = [](const char* role, const char* kind, const std::string& text) {
    return util::Sprintf(
        R"({"type":"message","role":"%s","content":[{"type":"%s","text":"%s"}]})", role, kind,
        text.c_str());
  };
  // The first record carries the session id, the next the model, then the prompt, and then an
  // answer that is "done: " followed by the prompt.
  return line(1, "session_meta",
              R"({"id":")" + id + R"(","cwd":"/work/tool","originator":"codex_cli_rs"})") +
         line(2, "turn_context", R"({"model":"gpt-test"})") +
         line(3, "response_item", message("user", "input_text", prompt)) +
         line(4, "response_item", message("assistant", "output_text", "done: " + prompt));
}

// What a finished archive holds, read without the program.
struct ArchiveFacts {
  std::string integrity;  // PRAGMA integrity_check, or why the file could not be read
  // -1 means the count could not be read, so a failed query never equals a real count in the
  // comparisons.
  int64_t sessions = -1;
  int64_t messages = -1;

  std::string str() const {
    return util::Sprintf("integrity %s, %lld sessions, %lld messages", integrity.c_str(),
                         static_cast<long long>(sessions), static_cast<long long>(messages));
  }
};

// Opens the archive read-only with one connection, then reads the integrity check and both counts.
// If no connection can be had, the error message goes into integrity and both counts stay -1.
ArchiveFacts readArchive(const std::string& dataDir) {
  ArchiveFacts f;
  std::shared_ptr<db::Pool> pool =
      db::Pool::Open(dataDir + "/sessions.db", db::PoolOptions{.read_only = true, .max_open = 1});
  {
    util::Result<db::Pool::Lease> conn = pool->Acquire();
    if (!conn.ok()) {
      f.integrity = conn.error().message();
      return f;
    }
    // Returns the first column of the first row as text, "no rows" when the statement yields
    // nothing, or the error from preparing or stepping.
    auto first = [&](const char* sql) -> util::Result<std::string> {
      util::Result<db::Stmt> st = (*conn)->Prepare(sql);
      if (!st.ok()) return st.error();
      util::Result<bool> row = st->Step();
      if (!row.ok()) return row.error();
      return *row ? st->Text(0) : std::string("no rows");
    };
    util::Result<std::string> integrity = first("PRAGMA integrity_check");
    f.integrity = integrity.ok() ? *integrity : integrity.error().message();
    util::Result<std::string> sessions = first("SELECT COUNT(*) FROM sessions");
    util::Result<std::string> messages = first("SELECT COUNT(*) FROM messages");
    if (sessions.ok()) f.sessions = std::stoll(*sessions);
    if (messages.ok()) f.messages = std::stoll(*messages);
  }
  // The lease lives in the inner scope, so it has been given back before the pool is closed.
  pool->Close();
  return f;
}

// Claude Code transcripts in two projects and Codex rollouts.
void writeTree(const World& w) {
  // Four transcripts, split over two projects by i % 2, plus the three rollouts below give the 7
  // sessions the reference run must find.
  for (int i = 0; i < 4; ++i) {
    const std::string id = "claude-" + std::to_string(i);
    World::writeFile(w.claudeProject("-work-p" + std::to_string(i % 2)) + "/" + id + ".jsonl",
                     testing::claudeTranscript(id, "explain step " + std::to_string(i)));
  }
  for (int i = 0; i < 3; ++i) {
    // The ids differ only in their last digit (0, 1, 2), so each rollout is its own session.
    const std::string uuid = util::Sprintf("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5%d", i);
    World::writeFile(
        w.agentDir("codex") + "/2025/03/01/rollout-2025-03-01T11-00-00-" + uuid + ".jsonl",
        codexRollout(uuid, "list the files, take " + std::to_string(i)));
  }
}

TEST(ConcurrentStart, TwoCommandsOnAFreshDataDirectoryLeaveOneSoundArchive) {
  World w;
  writeTree(w);

  // A lone sync into a separate data directory gives the integrity and counts that every racing
  // round must match.
  const std::string alone = w.root() + "/alone";
  {
    std::unique_ptr<Child> sync = w.Run({"sync"}, {{"QUORLANT_DATA_DIR", alone}});
    ASSERT_EQ(sync->Wait(testing::kStartLimit), 0) << sync->Stderr();
  }
  const ArchiveFacts expected = readArchive(alone);
  ASSERT_EQ(expected.integrity, "ok");
  ASSERT_EQ(expected.sessions, 7) << expected.str();

  // The archive is set up within the first moments of a run, so the two
  // processes are started back to back, and many times: a race there shows
  // in a fair share of rounds. Every third round pairs a server with the
  // one-shot sync.
  constexpr int kRounds = 24;
  std::vector<std::string> failures;
  for (int round = 0; round < kRounds; ++round) {
    // Each round gets a fresh data directory, so both processes start with no archive present.
    const std::string dataDir = w.root() + "/data-" + std::to_string(round);
    const std::map<std::string, std::string> env{{"QUORLANT_DATA_DIR", dataDir}};
    // round % 3 == 2 picks rounds 2, 5, 8 and so on up to 23, which is 8 of the 24 rounds.
    const bool withServer = round % 3 == 2;
    std::vector<std::string> firstArgs{"sync"};
    if (withServer) {
      firstArgs = {"serve", "-host", "127.0.0.1", "-port", std::to_string(testing::freePort())};
    }
    std::unique_ptr<Child> first = w.Run(firstArgs, env);
    std::unique_ptr<Child> second = w.Run({"sync"}, env);
    ASSERT_TRUE(first && second);

    // The sync is waited on first. The server is stopped with SIGTERM only after it prints its
    // listening line; if it never prints it, firstStatus stays empty and the round counts as
    // failed.
    std::optional<int> secondStatus = second->Wait(testing::kStartLimit);
    std::optional<int> firstStatus;
    if (withServer) {
      if (first->WaitStdoutContains("listening at http://", testing::kStartLimit)) {
        first->Signal(SIGTERM);
        firstStatus = first->Wait(testing::kExitLimit);
      }
    } else {
      firstStatus = first->Wait(testing::kStartLimit);
    }

    const ArchiveFacts got = readArchive(dataDir);
    const bool sound = got.integrity == "ok" && got.sessions == expected.sessions &&
                       got.messages == expected.messages;
    // Failures are collected instead of asserted at once, so one report lists every bad round with
    // both exit codes, the archive facts and both error outputs; -1 in the report means no status
    // was obtained.
    if (firstStatus != 0 || secondStatus != 0 || !sound) {
      failures.push_back(util::Sprintf(
          "round %d (%s + sync): exit %d and %d, %s\n%s\n%s", round, firstArgs[0].c_str(),
          firstStatus.value_or(-1), secondStatus.value_or(-1), got.str().c_str(),
          first->Stderr().c_str(), second->Stderr().c_str()));
    }
  }
  std::string report;
  for (const std::string& f : failures) report += f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRounds
                                << " rounds failed; expected " << expected.str() << "\n"
                                << report;
}

// An archive too old to migrate, whose lock file another process holds shared, must make both sync
// and serve exit with status 1 and the in-use message, and must leave the old file and its row
// untouched.
TEST(ConcurrentStart, AnArchiveInUseIsNeverRebuiltUnderItsUser) {
  World w;
  World::mkdirs(w.dataDir());
  const std::string path = w.dataDir() + "/sessions.db";
  // A file too old to migrate: opening it on its own would rebuild it.
  {
    std::shared_ptr<db::Pool> pool = db::Pool::Open(path, db::PoolOptions{});
    util::Result<db::Pool::Lease> conn = pool->Acquire();
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    ASSERT_FALSE((*conn)->Exec("CREATE TABLE sessions (id TEXT PRIMARY KEY);"
                               "INSERT INTO sessions VALUES ('kept')"));
  }
  // ... but another process has it open (the shared hold every user keeps).
  const int user = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The shared flock is held while both commands run and is dropped only after they have exited.
  ASSERT_GE(user, 0);
  ASSERT_EQ(::flock(user, LOCK_SH), 0);

  std::unique_ptr<Child> sync = w.Run({"sync"});
  std::unique_ptr<Child> serve =
      w.Run({"serve", "-host", "127.0.0.1", "-port", std::to_string(testing::freePort())});
  for (Child* c : {sync.get(), serve.get()}) {
    EXPECT_EQ(c->Wait(testing::kStartLimit), 1);
    EXPECT_NE(c->Stderr().find("fatal: opening database: archive needs setting up: "
                               "archive is in use by another process\n"),
              std::string::npos)
        << c->Stderr();
  }
  ::close(user);

  // After the lock is released, the file is reopened read-only; its first row must still be
  // "kept", so it was not rebuilt.
  std::shared_ptr<db::Pool> pool = db::Pool::Open(path, db::PoolOptions{.read_only = true});
  util::Result<db::Pool::Lease> conn = pool->Acquire();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  util::Result<db::Stmt> st = (*conn)->Prepare("SELECT id FROM sessions");
  ASSERT_TRUE(st.ok()) << st.error().message();
  util::Result<bool> row = st->Step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(st->Text(0), "kept");
}

}  // namespace
}  // namespace quorlant::cmd
