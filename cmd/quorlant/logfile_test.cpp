#include "quorlant/logfile.h"

#include <gtest/gtest.h>

#include <regex>

#include "quorlant/test_support.h"
#include "util/log.h"

namespace quorlant::cmd {
namespace {

using testing::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TruncateLogFile, OnlyRegularFilesAboveTheLimit) {
  TempDir dir;
  const std::string atLimit = dir / "at.log", above = dir / "above.log", link = dir / "link.log";
  testing::World::writeFile(atLimit, std::string(10, 'a'));
  testing::World::writeFile(above, std::string(11, 'b'));
  ASSERT_EQ(::symlink(above.c_str(), link.c_str()), 0);

  truncateLogFile(link, 10);  // a link is never emptied, nor its target
  EXPECT_EQ(readFile(above).size(), 11u);
  truncateLogFile(atLimit, 10);
  EXPECT_EQ(readFile(atLimit).size(), 10u);
  truncateLogFile(above, 10);
  EXPECT_EQ(readFile(above).size(), 0u);
  truncateLogFile(dir / "missing.log", 10);  // nothing to do, nothing reported
  truncateLogFile(dir.path(), 0);            // a folder is left alone
}

TEST(SetupLogFile, PrivateFileWithDatedLines) {
  TempDir dir;
  const std::string path = dir / "debug.log";
  setupLogFile(dir.path());
  util::Logf("hello %d", 42);
  util::SetLogSink(nullptr);

  EXPECT_EQ(testing::fileMode(path), 0600u);
  const std::string text = readFile(path);
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello 42\n)")))
      << text;

  // An oversized log is emptied at the next start, one at the limit is kept.
  testing::World::writeFile(path, std::string(kMaxLogFileSize + 1, 'x'));
  setupLogFile(dir.path());
  util::SetLogSink(nullptr);
  EXPECT_EQ(readFile(path).size(), 0u);
  testing::World::writeFile(path, std::string(kMaxLogFileSize, 'x'));
  setupLogFile(dir.path());
  util::Logf("kept");
  util::SetLogSink(nullptr);
  EXPECT_GT(readFile(path).size(), static_cast<size_t>(kMaxLogFileSize));
}

}  // namespace
}  // namespace quorlant::cmd
