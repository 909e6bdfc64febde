/*
 * Exercises DB's lifecycle against a fixture archive whose session s1 holds 20 messages: dropping
 * and rebuilding the full-text index, closing and reopening the pools, a replaced pool staying
 * open until the next Reopen or Close, transactional Update, the sync-state table, and
 * cancellation of reads. The last test runs reader threads and a writer thread while the main
 * thread cycles CloseConnections and Reopen. It counts every read that is neither correct nor the
 * closed-database error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/db.h"
#include "db/test_util.h"
#include "util/log.h"

namespace quorlant::db {
namespace {

using dbtest::MakeMessages;
using dbtest::MakeSession;
using dbtest::MustExec;
using dbtest::QueryInt;

class LifecycleTest : public dbtest::ArchiveTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ArchiveTest::SetUp());
    ASSERT_TRUE(db_->UpsertSession(MakeSession("s1")).ok());
    ASSERT_TRUE(db_->InsertMessages(MakeMessages("s1", 20)).ok());
  }
  int64_t Matches(const std::string& word) {
    // The word is spliced into the MATCH text as is, so only plain single words belong here.
    return QueryInt(*db_, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '" + word + "'");
  }
};

TEST_F(LifecycleTest, DropAndRebuildFullTextIndex) {
  EXPECT_TRUE(db_->HasFTS());
  EXPECT_EQ(Matches("message"), 20);
  ASSERT_TRUE(db_->DropFTS().ok());
  ASSERT_TRUE(db_->DropFTS().ok());  // dropping what is gone succeeds
  EXPECT_FALSE(db_->HasFTS());
  // Writes go on without the index.
  ASSERT_TRUE(db_->InsertMessages({dbtest::MakeMessage("s1", 20, "a platypus appears")}).ok());
  ASSERT_TRUE(db_->RebuildFTS().ok());
  EXPECT_TRUE(db_->HasFTS());
  EXPECT_EQ(Matches("platypus"), 1);
  // Still 20, not 21: the added text holds no "message".
  EXPECT_EQ(Matches("message"), 20);
  // Rebuilding a present index leaves it complete, and the triggers work again.
  ASSERT_TRUE(db_->RebuildFTS().ok());
  // Replacing s1 with one message deletes and inserts through the recreated triggers, so the old
  // words vanish from the index.
  ASSERT_TRUE(db_->ReplaceSessionMessages("s1", {dbtest::MakeMessage("s1", 0, "only wombats")}).ok());
  EXPECT_EQ(Matches("message"), 0);
  EXPECT_EQ(Matches("wombat"), 1);  // porter stemming
}

TEST_F(LifecycleTest, CloseConnectionsThenReopen) {
  ASSERT_TRUE(db_->CloseConnections().ok());
  ASSERT_TRUE(db_->CloseConnections().ok());  // again: no failure
  util::Result<std::vector<Message>> r = db_->GetAllMessages(util::Context(), "s1");
  ASSERT_FALSE(r.ok());
  // The read's own label is prefixed to the pool's closed error.
  EXPECT_EQ(r.error().message(), "querying all messages: database is closed");
  EXPECT_FALSE(db_->UpsertSession(MakeSession("s2")).ok());
  EXPECT_FALSE(db_->HasFTS());

  // The reopened pools read the same file, so the 20 messages written before closing are all
  // there.
  ASSERT_TRUE(db_->Reopen().ok());
  r = db_->GetAllMessages(util::Context(), "s1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->size(), 20u);
  EXPECT_TRUE(db_->UpsertSession(MakeSession("s2")).ok());
}

TEST_F(LifecycleTest, ReopenRetiresPoolsUntilTheNextReopenOrClose) {
  std::shared_ptr<Pool> p0 = db_->Reader();
  ASSERT_TRUE(db_->Reopen().ok());
  std::shared_ptr<Pool> p1 = db_->Reader();
  EXPECT_NE(p0, p1);
  EXPECT_FALSE(p0->Closed());  // retired, still open for readers that loaded it

  // A reader that borrowed from the retired pool keeps working through the
  // next reopen, which closes that pool for new borrowers only.
  util::Result<Pool::Lease> old_lease = p0->Acquire();
  ASSERT_TRUE(old_lease.ok());
  // This Reopen closes p0, retired by the first one, and retires p1 in its place; p2 is now
  // current.
  ASSERT_TRUE(db_->Reopen().ok());
  std::shared_ptr<Pool> p2 = db_->Reader();
  EXPECT_TRUE(p0->Closed());
  EXPECT_FALSE(p1->Closed());
  util::Result<Stmt> st = (*old_lease)->Prepare("SELECT COUNT(*) FROM messages");
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int(0), 20);

  // Close closes the current and the retired pools.
  ASSERT_TRUE(db_->Close().ok());
  // p1 was retired and p2 current, so Close reaches both; a second Close also succeeds.
  EXPECT_TRUE(p1->Closed());
  EXPECT_TRUE(p2->Closed());
  EXPECT_TRUE(db_->Close().ok());
}

TEST_F(LifecycleTest, UpdateCommitsOrLeavesNoTrace) {
  util::Error err = db_->Update([](Conn& tx) -> util::Error {
    if (util::Error e = tx.Exec("INSERT INTO excluded_sessions (id) VALUES ('a')")) return e;
    // Failing after a successful insert must roll the insert back, which the count of 0 below
    // checks.
    return util::Error::New("work failed");
  });
  EXPECT_EQ(err.message(), "work failed");
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM excluded_sessions"), 0);

  ASSERT_TRUE(db_->Update([](Conn& tx) { return tx.Exec("INSERT INTO excluded_sessions (id) VALUES ('b')"); }).ok());
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM excluded_sessions"), 1);

  ASSERT_TRUE(db_->CloseConnections().ok());
  err = db_->Update([](Conn&) { return util::Error(); });
  // After CloseConnections the transaction cannot begin, and the prefix is the label Update
  // passes.
  EXPECT_EQ(err.message(), "beginning transaction: database is closed");
}

TEST_F(LifecycleTest, SyncState) {
  EXPECT_EQ(*db_->GetSyncState("last_push_at"), "");
  ASSERT_TRUE(db_->SetSyncState("last_push_at", "one").ok());
  ASSERT_TRUE(db_->SetSyncState("last_push_at", "two").ok());
  EXPECT_EQ(*db_->GetSyncState("last_push_at"), "two");
  // Two sets of the same key leave a single row.
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM pg_sync_state"), 1);
  ASSERT_TRUE(db_->CloseConnections().ok());
  EXPECT_FALSE(db_->GetSyncState("last_push_at").ok());
}

TEST_F(LifecycleTest, ReadsHonourTheCallersContext) {
  util::Context cancelled = util::Context::WithCancel(util::Context::Background());
  // Cancelled before any call, so each read below must fail with the cancellation still
  // recognisable under its wrapping.
  cancelled.Cancel();
  util::Result<std::vector<Message>> r = db_->GetAllMessages(cancelled, "s1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(util::ErrCanceled)) << r.error().message();
  util::Result<std::optional<Session>> s = db_->GetSession(cancelled, "s1");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(util::ErrCanceled));
  EXPECT_EQ(s.error().message(), "getting session s1: context canceled");
  util::Result<Stats> st = db_->GetStats(
      util::Context::WithTimeout(util::Context::Background(), std::chrono::nanoseconds(0)), false, false);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(util::ErrDeadlineExceeded));
}

// Readers run across CloseConnections and Reopen (what a full resync does
// under a live server) while a writer keeps writing. A read either fails
// with the closed-pool error or returns complete, correct data.
TEST_F(LifecycleTest, ReadersSurviveCloseAndReopen) {
  constexpr int kReaders = 6;
  constexpr int kCycles = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> ok_reads{0}, closed_reads{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      util::Context ctx = util::Context::Background();
      while (!stop.load()) {
        util::Error err;
        // t % 3 splits the six threads into two each of a full read, a session lookup and a paged
        // read.
        switch (t % 3) {
          case 0: {
            auto r = db_->GetAllMessages(ctx, "s1");
            if (r.ok() && r->size() != 20) bad++;
            if (!r.ok()) err = r.error();
            break;
          }
          case 1: {
            auto r = db_->GetSession(ctx, "s1");
            if (r.ok() && !(r->has_value() && (*r)->ID == "s1")) bad++;
            if (!r.ok()) err = r.error();
            break;
          }
          default: {
            // Descending from ordinal 19 with limit 5 must give ordinals 19 down to 15, so a
            // correct page has 5 rows and starts at 19.
            auto r = db_->GetMessages(ctx, "s1", 19, 5, false);
            if (r.ok() && (r->size() != 5 || (*r)[0].Ordinal != 19)) bad++;
            if (!r.ok()) err = r.error();
            // The result is ignored; the call only has to run alongside the pool swaps.
            db_->HasFTS();
            break;
          }
        }
        if (err.ok()) {
          ok_reads++;
        } else if (err.message().find("database is closed") != std::string::npos) {
          closed_reads++;
          std::this_thread::yield();
        } else {
          bad++;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      // i % 50 reuses 50 session ids, so later iterations overwrite rows rather than grow the
      // archive.
      Session s = MakeSession("w" + std::to_string(i % 50));
      // Write failures are ignored, since writes also land in the closed window.
      if (db_->UpsertSession(s).ok()) db_->ReplaceSessionMessages(s.ID, MakeMessages(s.ID, 3));
      // Leave the write lock free now and then, as real writers do.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int c = 0; c < kCycles; ++c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Each cycle leaves about 2 ms open and 1 ms closed, so over 40 cycles readers meet both
    // states many times.
    ASSERT_TRUE(db_->CloseConnections().ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(db_->Reopen().ok());
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(ok_reads.load(), 0);
  // After the last reopen every read works again.
  util::Result<std::vector<Message>> r = db_->GetAllMessages(util::Context(), "s1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->size(), 20u);
  // Recorded as test properties so the balance of successful and closed reads shows in the test
  // report.
  RecordProperty("ok_reads", ok_reads.load());
  RecordProperty("closed_reads", closed_reads.load());
}

}  // namespace
}  // namespace quorlant::db
