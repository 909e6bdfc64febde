/*
 * Checks the kind, size and nanosecond modification time reported for a regular file, a link
 * followed and not followed, a directory and a FIFO. It also checks that failures keep the
 * system's error text and errno.
 */
#include "platform/file_facts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs_testing.h"

namespace quorlant::platform {
namespace {

using testing::TempDir;

TEST(FileFactsTest, KindsWithAndWithoutFollowingALink) {
  TempDir dir;
  const std::string file = dir / "f.jsonl";
  testing::WriteFile(file, "12345");
  // Both access and modification times are set to an exact nanosecond value, so MtimeNanos can be
  // compared exactly.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  struct Case {
    std::string path;
    bool follow;
    bool regular, isDir;
    int64_t size;  // -1: not compared
  } cases[] = {
      {file, true, true, false, 5},
      {dir / "link", true, true, false, 5},  // the link's target
      {dir / "link", false, false, false, -1},
      {dir.path(), true, false, true, -1},
      {dir / "pipe", true, false, false, 0},
  };
  for (const Case& c : cases) {
    util::Result<FileFacts> f = c.follow ? StatFile(c.path) : LstatFile(c.path);
    ASSERT_TRUE(f.ok()) << c.path << ": " << f.error().message();
    EXPECT_EQ(f->Regular, c.regular) << c.path << " follow=" << c.follow;
    EXPECT_EQ(f->Dir, c.isDir) << c.path << " follow=" << c.follow;
    if (c.size >= 0) {
      EXPECT_EQ(f->Size, c.size) << c.path;
    }
  }
  // Through the link, the target's modification time is reported.
  EXPECT_EQ(StatFile(dir / "link")->MtimeNanos, 1700000000123456789LL);

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  util::Result<FileFacts> open = StatOpenFile(fd);
  ::close(fd);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->Size, 5);
  EXPECT_EQ(open->MtimeNanos, 1700000000123456789LL);
}

TEST(FileFactsTest, FailuresCarryTheSystemTextAndErrno) {
  TempDir dir;
  errno = 0;
  util::Result<FileFacts> missing = StatFile(dir / "missing");
  EXPECT_EQ(errno, ENOENT);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  // An empty path fails.
  EXPECT_FALSE(LstatFile("").ok());
  errno = 0;
  // An invalid descriptor fails with EBADF left in errno.
  EXPECT_FALSE(StatOpenFile(-1).ok());
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace quorlant::platform
