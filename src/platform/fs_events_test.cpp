#include "platform/fs_events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/fs_testing.h"
#include "util/strings.h"

namespace quorlant::platform {
namespace {

using namespace std::chrono_literals;
using testing::MakeDir;
using testing::MakeDirAt;
using testing::MakeDirChain;
using testing::Remove;
using testing::Rename;
using testing::TempDir;
using testing::WriteFile;

// Everything read from one FsEvents so far.
class Reader {
 public:
  explicit Reader(FsEvents* fs) : fs_(fs) {}

  // Reads until `done` holds (true) or 5 seconds pass (false).
  bool Until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      FsReadResult r = fs_->Read(50ms);
      for (auto& e : r.events) events.push_back(std::move(e));
      for (auto& e : r.errors) errors.push_back(std::move(e));
      if (r.closed || r.interrupted) return done();
    }
    return true;
  }

  bool Has(const std::string& path, uint32_t op) const {
    for (const FsEvent& e : events) {
      if (e.path == path && (e.ops & op)) return true;
    }
    return false;
  }
  bool HasPath(const std::string& path) const {
    for (const FsEvent& e : events) {
      if (e.path == path) return true;
    }
    return false;
  }
  bool WaitFor(const std::string& path, uint32_t op) {
    return Until([&] { return Has(path, op); });
  }
  bool HasError(const util::Error& target) const {
    for (const util::Error& e : errors) {
      if (e.Is(target)) return true;
    }
    return false;
  }

  std::vector<FsEvent> events;
  std::vector<util::Error> errors;

 private:
  FsEvents* fs_;
};

std::unique_ptr<FsEvents> MustOpen(FsDirFilter skip = nullptr) {
  auto fs = FsEvents::Open(std::move(skip));
  EXPECT_TRUE(fs.ok()) << fs.error().message();
  return fs.ok() ? std::move(*fs) : nullptr;
}

TEST(FsEventsTest, EntryEventsCarryTheirOperation) {
  TempDir tmp;
  const std::string root = tmp / "root", out = tmp / "out";
  MakeDir(root);
  MakeDir(out);
  auto fs = MustOpen();
  ASSERT_TRUE(fs);
  FsTreeCounts c = fs->AddTree(root);
  ASSERT_EQ(c.watched, 1);
  Reader rd(fs.get());

  WriteFile(root + "/a.jsonl", "1\n");
  EXPECT_TRUE(rd.WaitFor(root + "/a.jsonl", kFsCreate));
  EXPECT_TRUE(rd.WaitFor(root + "/a.jsonl", kFsWrite));
  rd.events.clear();
  WriteFile(root + "/a.jsonl", "2\n", /*append=*/true);
  EXPECT_TRUE(rd.WaitFor(root + "/a.jsonl", kFsWrite));
  EXPECT_FALSE(rd.Has(root + "/a.jsonl", kFsCreate));

  WriteFile(out + "/x", "x");
  Rename(out + "/x", root + "/b.jsonl");
  EXPECT_TRUE(rd.WaitFor(root + "/b.jsonl", kFsCreate));
  Rename(root + "/b.jsonl", out + "/y");
  EXPECT_TRUE(rd.WaitFor(root + "/b.jsonl", kFsRename));
  Remove(root + "/a.jsonl");
  EXPECT_TRUE(rd.WaitFor(root + "/a.jsonl", kFsRemove));
  // Nothing happened outside the watched directory.
  for (const FsEvent& e : rd.events) EXPECT_TRUE(util::StartsWith(e.path, root + "/")) << e.path;
  EXPECT_TRUE(rd.errors.empty());
}

TEST(FsEventsTest, AddTreeCountsWalksAndSkips) {
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeDir(root + "/a/a1");
  MakeDir(root + "/b");
  MakeDir(root + "/.git/objects");
  MakeDir(tmp / "elsewhere/e1");
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (root + "/link").c_str()), 0);
  WriteFile(root + "/file", "f");

  auto fs = MustOpen();
  ASSERT_TRUE(fs);
  std::vector<std::string> asked;
  FsTreeCounts c = fs->AddTree(root, [&](const std::string& dir) {
    asked.push_back(dir);
    return util::EndsWith(dir, "/.git");
  });
  EXPECT_EQ(c.watched, 4);  // root, a, a/a1, b: not .git and below, not the link
  EXPECT_EQ(c.failed, 0);
  EXPECT_TRUE(c.error.ok());
  EXPECT_EQ(fs->WatchCount(), 4u);
  // Name order, never the root, never below a skipped directory.
  EXPECT_EQ(asked, (std::vector<std::string>{root + "/.git", root + "/a", root + "/a/a1", root + "/b"}));

  // Registering again reuses the existing watches; without the filter .git
  // and .git/objects come in too.
  EXPECT_EQ(fs->AddTree(root).watched, 6);
  EXPECT_EQ(fs->WatchCount(), 6u);

  struct Case {
    std::string name, root;
    int watched;
  };
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "rootlink").c_str()), 0);
  const Case cases[] = {
      {"missing root", tmp / "nope", 0},
      {"root is a file", root + "/file", 0},
      {"root is a link to a directory", tmp / "rootlink", 2},
  };
  for (const Case& k : cases) {
    auto fresh = MustOpen();
    FsTreeCounts r = fresh->AddTree(k.root);
    EXPECT_EQ(r.watched, k.watched) << k.name;
    EXPECT_EQ(r.failed, 0) << k.name;
    EXPECT_TRUE(r.error.ok()) << k.name;
  }
  FsTreeCounts empty = fs->AddTree("");
  EXPECT_TRUE(empty.error.Is(ErrInvalid));
}

TEST(FsEventsTest, DirectoryTooDeepToWatchIsCountedAndTheWalkGoesOn) {
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeDir(root + "/ok");
  MakeDirChain(root, PATH_MAX + 150);
  auto fs = MustOpen();
  ASSERT_TRUE(fs);
  FsTreeCounts c = fs->AddTree(root);
  EXPECT_EQ(c.failed, 1);       // the first directory whose path is too long
  EXPECT_GE(c.watched, 2 + 30);  // root, ok, and the chain up to the limit
  EXPECT_EQ(fs->WatchCount(), static_cast<size_t>(c.watched));
}

TEST(FsEventsTest, NewDirectoryIsWatchedWithWhatIsAlreadyInside) {
  TempDir tmp;
  const std::string root = tmp / "root", out = tmp / "out";
  MakeDir(root);
  // A tree prepared elsewhere and moved in: none of its entries makes an
  // event of its own, exactly like files written into a new directory
  // before its watch exists.
  MakeDir(out + "/moved/sub");
  WriteFile(out + "/moved/f1", "1");
  WriteFile(out + "/moved/sub/f2", "2");
  MakeDir(out + "/moved/skip");
  WriteFile(out + "/moved/skip/hidden", "h");

  auto fs = MustOpen([](const std::string& dir) { return util::EndsWith(dir, "/skip"); });
  ASSERT_TRUE(fs);
  ASSERT_EQ(fs->AddTree(root).watched, 1);
  Reader rd(fs.get());

  Rename(out + "/moved", root + "/moved");
  EXPECT_TRUE(rd.WaitFor(root + "/moved/sub/f2", kFsCreate));
  EXPECT_TRUE(rd.Has(root + "/moved", kFsCreate));
  EXPECT_TRUE(rd.Has(root + "/moved/f1", kFsCreate));
  EXPECT_TRUE(rd.Has(root + "/moved/sub", kFsCreate));
  EXPECT_EQ(fs->WatchCount(), 3u);  // root, moved, moved/sub

  // The new directories are really watched now.
  WriteFile(root + "/moved/sub/f3", "3");
  EXPECT_TRUE(rd.WaitFor(root + "/moved/sub/f3", kFsWrite));

  // A directory made and filled at once, several levels deep.
  MakeDir(root + "/n1/n2/n3");
  WriteFile(root + "/n1/n2/n3/f", "f");
  EXPECT_TRUE(rd.WaitFor(root + "/n1/n2/n3/f", kFsCreate));
  WriteFile(root + "/n1/n2/n3/g", "g");
  EXPECT_TRUE(rd.WaitFor(root + "/n1/n2/n3/g", kFsCreate));

  // A skipped directory: no event for it or its contents, no watch.
  MakeDir(root + "/skip");
  WriteFile(root + "/skip/x", "x");
  WriteFile(root + "/marker", "m");
  EXPECT_TRUE(rd.WaitFor(root + "/marker", kFsWrite));
  for (const FsEvent& e : rd.events) EXPECT_EQ(e.path.find("/skip"), std::string::npos) << e.path;
  EXPECT_EQ(fs->WatchCount(), 6u);  // + n1, n2, n3
  EXPECT_TRUE(rd.errors.empty());
}

TEST(FsEventsTest, WatchesFollowRenamesAndEndWithTheirDirectory) {
  TempDir tmp;
  const std::string root = tmp / "root", out = tmp / "out";
  MakeDir(root + "/a/sub");
  MakeDir(root + "/gone");
  MakeDir(out);
  auto fs = MustOpen();
  ASSERT_TRUE(fs);
  ASSERT_EQ(fs->AddTree(root).watched, 4);
  Reader rd(fs.get());

  // Renamed within the tree: events carry the new path.
  Rename(root + "/a", root + "/b");
  EXPECT_TRUE(rd.WaitFor(root + "/b", kFsCreate));
  WriteFile(root + "/b/sub/x", "x");
  EXPECT_TRUE(rd.WaitFor(root + "/b/sub/x", kFsCreate));
  EXPECT_FALSE(rd.HasPath(root + "/a/sub/x"));
  EXPECT_EQ(fs->WatchCount(), 4u);

  // Moved out of the tree: its watch and the one below it end.
  Rename(root + "/b", out + "/b");
  EXPECT_TRUE(rd.Until([&] { return fs->WatchCount() == 2; }));
  // Deleted: its watch ends too.
  ASSERT_EQ(::rmdir((root + "/gone").c_str()), 0);
  EXPECT_TRUE(rd.WaitFor(root + "/gone", kFsRemove));
  EXPECT_TRUE(rd.Until([&] { return fs->WatchCount() == 1; }));

  rd.events.clear();
  WriteFile(out + "/b/sub/y", "y");
  WriteFile(root + "/marker", "m");
  EXPECT_TRUE(rd.WaitFor(root + "/marker", kFsWrite));
  for (const FsEvent& e : rd.events) EXPECT_EQ(e.path, root + "/marker");
}

TEST(FsEventsTest, NewDirectoryThatCannotBeWatchedIsReported) {
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeDir(root);
  // The deepest directory can be watched, but a child with a long name
  // cannot: its path is longer than PATH_MAX.
  const std::string deep = MakeDirChain(root, PATH_MAX - 120);
  ASSERT_LT(deep.size(), static_cast<size_t>(PATH_MAX));
  auto fs = MustOpen();
  ASSERT_TRUE(fs);
  FsTreeCounts c = fs->AddTree(root);
  ASSERT_EQ(c.failed, 0);
  Reader rd(fs.get());

  MakeDirAt(deep, std::string(200, 'n'));
  EXPECT_TRUE(rd.Until([&] { return rd.HasError(ErrWatchFailed); }));
  ASSERT_FALSE(rd.errors.empty());
  EXPECT_TRUE(util::StartsWith(rd.errors[0].message(), "watching " + deep + "/nnn"));
  EXPECT_TRUE(rd.Has(deep + "/" + std::string(200, 'n'), kFsCreate));
  EXPECT_EQ(fs->WatchCount(), static_cast<size_t>(c.watched));
}

TEST(FsEventsTest, QueueOverflowIsReported) {
  int max_queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  if (max_queued <= 0 || max_queued > 100000) GTEST_SKIP() << "event queue limit " << max_queued;
  TempDir tmp;
  auto fs = MustOpen();
  ASSERT_TRUE(fs);
  ASSERT_EQ(fs->AddTree(tmp.path()).watched, 1);
  // Each new file makes two events (create, close after writing); nobody
  // reads meanwhile.
  for (int i = 0; i <= max_queued / 2 + 100; ++i) WriteFile(tmp / std::to_string(i), "");
  Reader rd(fs.get());
  EXPECT_TRUE(rd.Until([&] { return rd.HasError(ErrEventOverflow); }));
}

TEST(FsEventsTest, InterruptEndsAWaitingReadAndCloseEndsReading) {
  auto fs = MustOpen();
  ASSERT_TRUE(fs);
  TempDir tmp;
  ASSERT_EQ(fs->AddTree(tmp.path()).watched, 1);
  const auto start = std::chrono::steady_clock::now();
  FsReadResult got;
  std::thread reader([&] { got = fs->Read(60s); });
  fs->Interrupt();
  reader.join();
  EXPECT_TRUE(got.interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the 60 s timeout
  EXPECT_TRUE(fs->Read(60s).interrupted);  // and at once from now on
  fs->Close();
  fs->Close();
  EXPECT_EQ(fs->WatchCount(), 0u);
  EXPECT_FALSE(fs->AddTree(tmp.path()).error.ok());
  EXPECT_TRUE(fs->Add(tmp.path()).Is(ErrWatchFailed));

  auto other = MustOpen();
  other->Close();
  EXPECT_TRUE(other->Read(60s).closed);
}

}  // namespace
}  // namespace quorlant::platform
