#include "db/archive_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "db/db.h"
#include "db/test_util.h"

namespace quorlant::db {
namespace {

using dbtest::MustOpen;
using dbtest::TempDir;

// Another process's hold on the lock file: flock locks belong to an open
// file description, so a description of our own stands in for a process.
class OtherProcess {
 public:
  explicit OtherProcess(const std::string& dbPath)
      : fd_(::open(ArchiveLockPath(dbPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~OtherProcess() { ::close(fd_); }
  bool Try(int op) { return ::flock(fd_, op | LOCK_NB) == 0; }
  void Unlock() { ::flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

TEST(ArchiveLock, OpenArchivesHoldItSharedAndTryExclusiveNeverWaits) {
  TempDir dir;
  const std::string path = (dir / "sessions.db");
  OtherProcess other(path);

  std::unique_ptr<DB> db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_TRUE(other.Try(LOCK_SH));   // readers share
  EXPECT_FALSE(other.Try(LOCK_EX));  // nobody replaces the files under an open archive
  other.Unlock();

  // A second archive object in this process shares the process's hold, and
  // the process's own exclusive request is not blocked by it.
  std::unique_ptr<DB> again = MustOpen(path);
  {
    util::Result<std::unique_ptr<ArchiveLock>> ex = ArchiveLock::TryExclusive(path);
    ASSERT_TRUE(ex.ok()) << ex.error().message();
    EXPECT_FALSE(other.Try(LOCK_SH));
    // Only one exclusive holder at a time, also within the process.
    EXPECT_TRUE(ArchiveLock::TryExclusive(path).error().Is(ErrArchiveInUse));
  }
  // Released: back to the shared hold of the open archives.
  EXPECT_TRUE(other.Try(LOCK_SH));
  EXPECT_FALSE(ArchiveLock::TryExclusive(path).ok());  // the other process now shares it
  other.Unlock();
  EXPECT_FALSE(other.Try(LOCK_EX));  // the refused conversion kept the shared hold
  again.reset();
  db.reset();
  EXPECT_TRUE(other.Try(LOCK_EX));  // every archive closed: nothing held
  other.Unlock();
}

// ForOpening in a thread of its own, to watch it wait.
class Opening {
 public:
  explicit Opening(const std::string& path)
      : thread_([this, path] {
          util::Result<std::unique_ptr<ArchiveLock>> held = ArchiveLock::ForOpening(path);
          if (held.ok()) lock_ = std::move(*held);
          done_ = true;
        }) {}
  ~Opening() { Finish(); }
  // Whether it is still waiting a little while after it started.
  bool StillWaiting() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return !done_;
  }
  ArchiveLock* Finish() {
    if (thread_.joinable()) thread_.join();
    return lock_.get();
  }

 private:
  std::atomic<bool> done_{false};
  std::unique_ptr<ArchiveLock> lock_;
  std::thread thread_;
};

TEST(ArchiveLock, OpeningSetsUpAloneAndOtherwiseJoinsOnceNobodySetsUp) {
  TempDir dir;
  const std::string path = (dir / "sessions.db");
  OtherProcess other(path);

  // Nobody else: exclusive, so no other process looks at a half-built file.
  {
    util::Result<std::unique_ptr<ArchiveLock>> held = ArchiveLock::ForOpening(path);
    ASSERT_TRUE(held.ok()) << held.error().message();
    EXPECT_TRUE((*held)->exclusive());
    EXPECT_FALSE(other.Try(LOCK_SH));
    (*held)->Share();  // set up: others may open it beside this process
    EXPECT_FALSE((*held)->exclusive());
    EXPECT_TRUE(other.Try(LOCK_SH));
    other.Unlock();
    EXPECT_FALSE(other.Try(LOCK_EX));
  }
  EXPECT_TRUE(other.Try(LOCK_EX));  // released with the hold

  // Another process holds it exclusive, as it now does (it sets the archive
  // up or replaces it): opening waits, then shares it.
  {
    Opening opening(path);
    EXPECT_TRUE(opening.StillWaiting());
    other.Unlock();
    ArchiveLock* lock = opening.Finish();
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->exclusive());
  }

  // Another process holds it shared (it has the archive open): shared at once.
  ASSERT_TRUE(other.Try(LOCK_SH));
  util::Result<std::unique_ptr<ArchiveLock>> joined = ArchiveLock::ForOpening(path);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  EXPECT_FALSE((*joined)->exclusive());
}

TEST(ArchiveLock, WithinTheProcessOpeningJoinsOpenArchivesAndWaitsForExclusiveHolds) {
  TempDir dir;
  const std::string path = (dir / "sessions.db");
  OtherProcess other(path);

  util::Result<std::unique_ptr<ArchiveLock>> first = ArchiveLock::ForOpening(path);
  ASSERT_TRUE(first.ok());
  (*first)->Share();
  util::Result<std::unique_ptr<ArchiveLock>> second = ArchiveLock::ForOpening(path);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE((*second)->exclusive());  // the process's own open archive is set up
  second->reset();
  first->reset();

  // Another thread's exclusive hold (a resync, or another opening) is waited
  // for; once it is gone, nobody holds the lock and opening sets up.
  util::Result<std::unique_ptr<ArchiveLock>> resync = ArchiveLock::TryExclusive(path);
  ASSERT_TRUE(resync.ok());
  Opening opening(path);
  EXPECT_TRUE(opening.StillWaiting());
  resync->reset();
  ArchiveLock* lock = opening.Finish();
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->exclusive());
  EXPECT_FALSE(other.Try(LOCK_SH));
}

TEST(ArchiveLock, AnArchiveAnotherProcessUsesIsTakenAsItStands) {
  TempDir dir;
  const std::string path = (dir / "sessions.db");
  {
    std::unique_ptr<DB> db = MustOpen(path);
    ASSERT_TRUE(db);
    // As an import leaves it while it runs; and an older data version.
    ASSERT_FALSE(db->DropFTS());
    std::shared_ptr<Pool> raw = Pool::Open(path, PoolOptions{});
    util::Result<Pool::Lease> conn = raw->Acquire();
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE((*conn)->Exec("PRAGMA user_version = 6"));
  }
  auto version = [&](DB& db) {
    util::Result<Pool::Lease> conn = db.Reader()->Acquire();
    util::Result<Stmt> st = (*conn)->Prepare("PRAGMA user_version");
    return st->Step().ok() ? st->Int(0) : -1;
  };

  OtherProcess other(path);
  ASSERT_TRUE(other.Try(LOCK_SH));
  {
    std::unique_ptr<DB> db = MustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->HasFTS());  // not rebuilt under the other process's import
    EXPECT_TRUE(db->NeedsResync());
    EXPECT_EQ(version(*db), 6);
  }
  other.Unlock();

  // Alone, the open sets the file up as usual.
  std::unique_ptr<DB> db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->HasFTS());
  EXPECT_TRUE(db->NeedsResync());
}

TEST(ArchiveLock, LeftoversAreRemovedOnlyWhenNoOtherProcessUsesTheArchive) {
  TempDir dir;
  const std::string path = (dir / "sessions.db");
  for (const char* suffix : {"-resync", "-resync-wal", "-resync-shm"}) {
    std::ofstream(path + suffix) << "junk";
  }
  std::unique_ptr<DB> db = MustOpen(path);  // this process's own hold is no obstacle
  OtherProcess other(path);
  ASSERT_TRUE(other.Try(LOCK_SH));
  EXPECT_TRUE(RemoveResyncLeftovers(path).Is(ErrArchiveInUse));
  EXPECT_TRUE(Exists(path + "-resync"));
  other.Unlock();

  ASSERT_TRUE(RemoveResyncLeftovers(path).ok());
  for (const char* suffix : {"-resync", "-resync-wal", "-resync-shm"}) {
    EXPECT_FALSE(Exists(path + suffix)) << suffix;
  }
  EXPECT_TRUE(RemoveResyncLeftovers(path).ok());  // nothing left: no error
  EXPECT_TRUE(Exists(path));
}

TEST(ArchiveLock, TheResyncTwinTakesNoLockOfItsOwn) {
  TempDir dir;
  const std::string twin = (dir / "sessions.db-resync");
  OpenOptions opts;
  opts.archive_lock = false;
  std::unique_ptr<DB> db = MustOpen(twin, opts);
  ASSERT_TRUE(db);
  EXPECT_FALSE(Exists(ArchiveLockPath(twin)));
}

}  // namespace
}  // namespace quorlant::db
