/*
 * Table tests for the two stored-offset rules: each case writes its content to one file in a
 * SyncEnv and checks the result against a byte offset. The wholeParseOffset cases also stat the
 * file, so the size and nanosecond mtime passed in are exactly what the file has, and then vary
 * them by one to show that any change makes the offset unknown.
 */
#include "sync/whole_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "sync/test_env.h"

namespace quorlant::sync {
namespace {

TEST(WholeParseOffsetTest, EndOfTheLastLineTheParseTookWhole) {
  testing::SyncEnv env;
  struct Case {
    const char* name;
    std::string content;
    // A negative want is replaced in the loop by content.size(), so cases that take the whole file
    // need not spell out its length.
    int64_t want;  // -1: the whole file
  };
  // a is 8 bytes and ends with a line feed; b is 7 bytes of complete JSON without one.
  const std::string a = "{\"a\":1}\n", b = "{\"b\":2}";
  std::vector<Case> cases = {
      {"ends with a line feed", a + b + "\n", -1},
      {"complete JSON without a line feed", a + b, -1},
      {"half-written last line", a + "{\"b\":", static_cast<int64_t>(a.size())},
      {"one half-written line", "{\"b\":", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    std::string path = env.Write(env.root() + "/f.jsonl", c.content);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The nanosecond form the function compares against: seconds times 1e9 plus the fraction, so
    // an mtime off by 1 ns counts as a touched file.
    int64_t mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    int64_t want = c.want < 0 ? static_cast<int64_t>(c.content.size()) : c.want;
    EXPECT_EQ(wholeParseOffset(path, st.st_size, mtime), want) << c.name;
  }

  // A file that grew or was touched after the parse began: unknown.
  std::string path = env.Write(env.root() + "/g.jsonl", a);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  int64_t mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  EXPECT_EQ(wholeParseOffset(path, st.st_size, mtime), static_cast<int64_t>(a.size()));
  // A size one byte below the file's means the file grew after the parse began, so nothing past
  // that size can be trusted.
  EXPECT_EQ(wholeParseOffset(path, st.st_size - 1, mtime), 0);
  EXPECT_EQ(wholeParseOffset(path, st.st_size, mtime - 1), 0);
  // A missing file gives 0 rather than an error.
  EXPECT_EQ(wholeParseOffset(env.root() + "/missing.jsonl", 10, mtime), 0);
}

TEST(EndsLineAtTest, OnlyOffsetsThatStillEndALine) {
  testing::SyncEnv env;
  const std::string a = "{\"a\":1}\n", b = "{\"b\":2}";
  // na is 8 and nb 7: na + nb ends b's text, and na + nb + 1 is the end of the file after b's line
  // feed.
  const int64_t na = static_cast<int64_t>(a.size()), nb = static_cast<int64_t>(b.size());
  struct Case {
    const char* name;
    std::string content;
    int64_t offset;
    bool want;
  };
  // In the case just before a line feed, the text since the last line feed is {"b":2, which is no
  // JSON and does not follow a line feed, so the offset fails. In the continued case the same
  // offset passes because {"b":2} is complete.
  std::vector<Case> cases = {
      {"after a line feed", a + b + "\n", na, true},
      {"at the end of the file after a line feed", a + b + "\n", na + nb + 1, true},
      {"after a last line stored without its line feed, now continued", a + b + "\n{}\n", na + nb,
       true},
      {"inside a line", a + b + "\n", na + 3, false},
      {"just before a line feed, the line's text no JSON", a + "{\"b\":2,\"c\":3}\n", na + nb,
       false},
      {"inside the first line", "{\"a\":1,\"b\":2}\n", 4, false},
      {"nothing before it", a, 0, true},
  };
  for (const Case& c : cases) {
    std::string path = env.Write(env.root() + "/f.jsonl", c.content);
    EXPECT_EQ(endsLineAt(path, c.offset), c.want) << c.name;
  }
  EXPECT_FALSE(endsLineAt(env.root() + "/missing.jsonl", na));
}

}  // namespace
}  // namespace quorlant::sync
