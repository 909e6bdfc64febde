#include "db/archive_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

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

TEST(ArchiveLock, OpenArchivesHoldItSharedAndExclusiveIsOnlyTried) {
  TempDir dir;
  const std::string path = dir.File("sessions.db");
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

TEST(ArchiveLock, LeftoversAreRemovedOnlyWhenNoOtherProcessUsesTheArchive) {
  TempDir dir;
  const std::string path = dir.File("sessions.db");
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
  const std::string twin = dir.File("sessions.db-resync");
  OpenOptions opts;
  opts.archive_lock = false;
  std::unique_ptr<DB> db = MustOpen(twin, opts);
  ASSERT_TRUE(db);
  EXPECT_FALSE(Exists(ArchiveLockPath(twin)));
}

}  // namespace
}  // namespace quorlant::db
