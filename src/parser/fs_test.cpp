/*
 * Checks the helpers declared in fs.h in two ways. Table cases cover the lexical path operations,
 * and a TempTree of real entries covers listing, kind lookups and the regular-file readers. The
 * last test runs every FIFO probe on a separate thread with a 20-second deadline. A call that
 * blocked in open then shows up as a failure instead of hanging the suite. On that path the FIFO
 * is also opened for writing so the stuck reader can return.
 */
#include "parser/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "parser/jsonl.h"
#include "parser/test_tree.h"

namespace quorlant::parser {
namespace {

using testing::TempTree;

TEST(Paths, CleanDirBase) {
  struct Case {
    const char *in, *clean, *base;
  };
  // Each row gives the input, its CleanPath result and its PathBase result. "a/.." cleans to "."
  // yet its base is "..", because PathBase takes the last element of the uncleaned text.
  const Case cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"a", "a", "a"},
      {"/a/b/", "/a/b", "b"},
      {"//a//b", "/a/b", "b"},
      {"/a/./b/../c", "/a/c", "c"},
      {"/../x", "/x", "x"},
      {"../../x", "../../x", "x"},
      {"a/..", ".", ".."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(PathBase(c.in), c.base) << c.in;
  }
  EXPECT_EQ(PathDir("/a/b/c"), "/a/b");
  EXPECT_EQ(PathDir("/a"), "/");
  EXPECT_EQ(PathDir("a"), ".");
  EXPECT_EQ(PathDir("/a/b/"), "/a/b");
  // JoinPath cleans after joining, so "/r/" and "../x" become "/r/../x" and then "/x".
  EXPECT_EQ(JoinPath("/r/", "../x"), "/x");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("a", ""), "a");
}

TEST(Paths, Rel) {
  struct Case {
    const char *base, *target;
    const char* want;  // nullptr: no relative path
  };
  // A nullptr want marks pairs that RelPath must refuse: an absolute base with a relative target,
  // and a base of ".." whose step cannot be undone.
  const Case cases[] = {
      {"/a", "/a", "."},          {"/a", "/a/b/c", "b/c"},  {"/a/b", "/a/c", "../c"},
      {"/a/b/c", "/x", "../../../x"}, {"/", "/x", "x"},     {"a", "a/b", "b"},
      {"/a", "b", nullptr},       {"..", "a", nullptr},     {".", "a", "a"},
  };
  for (const Case& c : cases) {
    std::string got;
    bool ok = RelPath(c.base, c.target, &got);
    if (c.want == nullptr) {
      EXPECT_FALSE(ok) << c.base << " -> " << c.target;
    } else {
      EXPECT_TRUE(ok) << c.base << " -> " << c.target;
      EXPECT_EQ(got, c.want) << c.base << " -> " << c.target;
    }
  }
}

TEST(Files, KindsAndListing) {
  TempTree t;
  t.File("b.txt", "x");
  t.Dir("a");
  t.Symlink(t.Path("a"), "c");
  t.Fifo("d");
  std::vector<DirEntry> entries;
  // ReadDir sorts in byte order, so the four entries come back as a, b.txt, c, d. The symlink c
  // stays kSymlink in the listing, and the FIFO d is kOther.
  ASSERT_TRUE(ReadDir(t.root(), &entries));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_TRUE(entries[0].IsDir());
  EXPECT_TRUE(entries[1].IsRegular());
  EXPECT_TRUE(entries[2].IsSymlink());
  EXPECT_EQ(entries[3].kind, FileKind::kOther);
  EXPECT_EQ(StatKind(t.Path("c")), FileKind::kDir);
  EXPECT_EQ(LstatKind(t.Path("c")), FileKind::kSymlink);
  EXPECT_EQ(StatKind(t.Path("missing")), FileKind::kMissing);
  // The failed listing must also empty the vector, which still held the four entries from the
  // earlier call.
  EXPECT_FALSE(ReadDir(t.Path("missing"), &entries));
  EXPECT_TRUE(entries.empty());
}

TEST(Files, OnlyRegularFilesAreOpened) {
  TempTree t;
  std::string data;
  EXPECT_TRUE(ReadSmallRegularFile(t.File("f", "hello"), &data));
  EXPECT_EQ(data, "hello");
  EXPECT_FALSE(ReadSmallRegularFile(t.File("big", std::string(100, 'x')), &data, 10));
  EXPECT_FALSE(ReadSmallRegularFile(t.Dir("d"), &data));

  // A whole document costs its own size once, not the doubling of a growing buffer.
  const std::string doc(3 << 20 | 5, 'j');
  ASSERT_TRUE(ReadRegularFile(t.File("doc.json", doc), &data).ok());
  EXPECT_EQ(data, doc);
  EXPECT_LT(data.capacity(), doc.size() + 64);
  EXPECT_EQ(ReadRegularFile(t.Dir("d"), &data).message(), "Is a directory");
  EXPECT_EQ(ReadRegularFile(t.Path("missing"), &data).message(), "No such file or directory");
  // Stat calls it an empty regular file; reading fails.
  EXPECT_EQ(ReadRegularFile(t.Symlink("/proc/self/mem", "unreadable.json"), &data).message(),
            "Input/output error");
  // After the failed read through the unreadable link, data must be empty rather than still
  // holding the earlier document.
  EXPECT_TRUE(data.empty());

  int64_t size = 0, mtime = 0;
  int fd = OpenRegularFile(t.Path("f"), &size, &mtime);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(size, 5);
  EXPECT_GT(mtime, 0);
  close(fd);
  EXPECT_LT(OpenRegularFile(t.Path("missing")), 0);

  // A FIFO with no writer would block a plain open for reading.
  std::string fifo = t.Fifo("x.jsonl");
  // std::launch::async puts the probes on their own thread, so the main thread can stop waiting
  // after 20 seconds.
  auto fut = std::async(std::launch::async, [&] {
    EXPECT_FALSE(ReadSmallRegularFile(fifo, &data));
    EXPECT_EQ(ReadRegularFile(fifo, &data).message(), "not a regular file");
    EXPECT_LT(OpenRegularFile(fifo), 0);
    // OpenFailure is given the errno that the failed OpenRegularFile call just set, EINVAL for a
    // file that is not regular.
    EXPECT_EQ(OpenFailure(errno).message(), "not a regular file");
    JSONLReadResult r = readJSONLFrom(fifo, 0, [](std::string&&) {});
    EXPECT_EQ(r.err.message(), "open " + fifo + ": not a regular file");
    auto reader = lineReader::Open(fifo);
    EXPECT_FALSE(reader.ok());
  });
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on a FIFO";
    // A non-blocking open for writing gives any reader stuck in open a writer, so the thread can
    // finish and fut.get() below returns.
    int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) close(w);
  }
  fut.get();
}

}  // namespace
}  // namespace quorlant::parser
