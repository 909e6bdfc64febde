#include "sync/watcher.h"

#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "platform/fs_testing.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::sync {

// Reaches the watcher's internals for the tests below.
struct WatcherTestAccess {
  static bool ShouldExcludeForRoot(const Watcher& w, const std::string& path, const std::string& root) {
    return w.shouldExcludeForRoot(path, root);
  }
  static bool ShouldExclude(const Watcher& w, const std::string& path) { return w.shouldExclude(path); }
  static void HandleEvent(Watcher& w, const std::string& path, uint32_t ops) { w.handleEvent(path, ops); }
  static void Flush(Watcher& w) { w.flush(); }
  static void SetNow(Watcher& w, std::function<Watcher::Clock::time_point()> now) { w.now_ = std::move(now); }
  static size_t Pending(Watcher& w) {
    std::lock_guard<std::mutex> lk(w.mu_);
    return w.pending_.size();
  }
};

namespace {

using namespace std::chrono_literals;
using platform::testing::MakeDir;
using platform::testing::MakeDirAt;
using platform::testing::MakeDirChain;
using platform::testing::Remove;
using platform::testing::Rename;
using platform::testing::TempDir;
using platform::testing::WriteFile;
using Clock = Watcher::Clock;
using Access = WatcherTestAccess;

constexpr auto kDebounce = 50ms;
constexpr auto kPatience = 5s;  // generous: only a failing test waits this long

// Collects the batches handed to a watcher's callback.
class Batches {
 public:
  Watcher::ChangeFunc Func() {
    return [this](const std::vector<std::string>& paths) { Add(paths); };
  }
  void Add(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lk(mu_);
    ++batches_;
    for (const std::string& p : paths) handed_[p].push_back(Clock::now());
    cv_.notify_all();
  }
  // Waits until `path` is handed over at or after `since`; returns the time
  // of that handover, or nullopt after kPatience.
  std::optional<Clock::time_point> WaitFor(const std::string& path,
                                           Clock::time_point since = Clock::time_point::min()) {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lk, kPatience, [&] {
      for (auto t : handed_[path]) {
        if (t >= since) at = t;
      }
      return at.has_value();
    });
    return at;
  }
  // Handovers of `path` at or after `since`.
  size_t CountSince(const std::string& path, Clock::time_point since) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (auto t : handed_[path]) n += t >= since;
    return n;
  }
  size_t Count(const std::string& path) { return CountSince(path, Clock::time_point::min()); }
  int batches() {
    std::lock_guard<std::mutex> lk(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Clock::time_point>> handed_;
  int batches_ = 0;
};

std::unique_ptr<Watcher> MustCreate(Watcher::ChangeFunc f, std::vector<std::string> excludes = {},
                                    Clock::duration debounce = kDebounce) {
  auto w = NewWatcher(debounce, std::move(f), excludes);
  EXPECT_TRUE(w.ok()) << w.error().message();
  return w.ok() ? std::move(*w) : nullptr;
}

TEST(WatcherTest, NewWatcherRejectsBadArguments) {
  auto nil = NewWatcher(kDebounce, nullptr, {});
  ASSERT_FALSE(nil.ok());
  EXPECT_TRUE(util::StartsWith(nil.error().message(), "onChange callback is nil: "));
  EXPECT_TRUE(nil.error().Is(platform::ErrInvalid));
  auto zero = NewWatcher(0ms, [](const std::vector<std::string>&) {}, {});
  ASSERT_FALSE(zero.ok());
  EXPECT_TRUE(zero.error().Is(platform::ErrInvalid));
}

TEST(WatcherTest, NormalizeExcludePatterns) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"", " ", ".", "node_modules", "node_modules/", "node_modules"}, {"node_modules"}},
      {{" a/./b/ ", "x", "a/b", "./x", "a//b"}, {"a/b", "x"}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeExcludePatterns(c.in), c.want);
}

TEST(WatcherTest, ExclusionRelativeToRoot) {
  Batches b;
  auto w = MustCreate(b.Func(), {".git", "first/second", "[bad", "*.tmp"});
  ASSERT_TRUE(w);
  const std::string R = "/data/.git";  // a root is never excluded, whatever its name
  struct Case {
    std::string path;
    bool excluded;
  };
  const Case cases[] = {
      {R, false},
      {R + "/", false},
      {R + "/.git", true},
      {R + "/a/b/.git", true},
      {R + "/a/.git/objects", true},  // any component
      {R + "/a/gitx", false},
      {R + "/first/second", true},
      {R + "/x/first/second", false},  // a pattern with "/" spans the whole relative path
      {R + "/first", false},
      {R + "/cache.tmp", true},
      {R + "/[bad", false},  // malformed pattern matches nothing
      {"/data/other/.git", false},  // not under the root
      {R + "/../x/.git", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Access::ShouldExcludeForRoot(*w, c.path, R), c.excluded) << c.path;
  }
  auto none = MustCreate(b.Func());
  EXPECT_FALSE(Access::ShouldExcludeForRoot(*none, R + "/.git", R));
}

TEST(WatcherTest, NewDirectoriesAreJudgedByTheMostSpecificRoot) {
  TempDir tmp;
  const std::string A = tmp / "A";
  MakeDir(A + "/sub");
  Batches b;
  auto w = MustCreate(b.Func(), {"sub/first"});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->WatchRecursive(A).watched, 2);
  // Relative to A, A/sub/first matches "sub/first".
  EXPECT_TRUE(Access::ShouldExclude(*w, A + "/sub/first"));
  EXPECT_EQ(w->WatchRecursive(A + "/sub/").watched, 1);  // cleaned; now the nearer root
  EXPECT_FALSE(Access::ShouldExclude(*w, A + "/sub/first"));
  EXPECT_TRUE(Access::ShouldExclude(*w, A + "/sub/sub/first"));
  EXPECT_FALSE(Access::ShouldExclude(*w, tmp / "elsewhere/sub/first"));  // under no root
}

TEST(WatcherTest, PathsAreHandedOverOnceQuietForTheDebounce) {
  Batches b;
  auto w = MustCreate(b.Func(), {}, 500ms);
  ASSERT_TRUE(w);
  Clock::time_point now = Clock::now();
  Access::SetNow(*w, [&] { return now; });
  const Clock::time_point t0 = now;
  util::LogCapture log;

  Access::HandleEvent(*w, "/r/a.jsonl", platform::kFsCreate | platform::kFsWrite);
  now = t0 + 300ms;
  Access::HandleEvent(*w, "/r/a.jsonl", platform::kFsWrite);  // restarts the quiet time
  Access::HandleEvent(*w, "/r/gone", platform::kFsRemove);
  Access::HandleEvent(*w, "/r/moved", platform::kFsRename);
  EXPECT_EQ(Access::Pending(*w), 1u);  // removals and renames are not handed over

  for (auto at : {500ms, 799ms}) {
    now = t0 + at;
    Access::Flush(*w);
    EXPECT_EQ(b.batches(), 0) << at.count();
  }
  now = t0 + 700ms;
  Access::HandleEvent(*w, "/r/b.jsonl", platform::kFsCreate);
  now = t0 + 800ms;  // exactly one debounce after the second write
  Access::Flush(*w);
  EXPECT_EQ(b.batches(), 1);
  EXPECT_EQ(b.Count("/r/a.jsonl"), 1u);
  EXPECT_EQ(b.Count("/r/b.jsonl"), 0u);  // not yet quiet
  EXPECT_TRUE(log.Contains("watcher: 1 file(s) changed, triggering sync"));

  now = t0 + 2s;
  Access::Flush(*w);
  Access::Flush(*w);
  EXPECT_EQ(b.batches(), 2);
  EXPECT_EQ(b.Count("/r/a.jsonl"), 1u);
  EXPECT_EQ(b.Count("/r/b.jsonl"), 1u);
}

TEST(WatcherTest, CreatedAppendedAndRenamedInFilesAreHandedOver) {
  TempDir tmp;
  const std::string root = tmp / "root", out = tmp / "out";
  MakeDir(root);
  MakeDir(out);
  Batches b;
  auto w = MustCreate(b.Func());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->WatchRecursive(root).watched, 1);
  w->Start();

  // Each change is handed over, and never before it was quiet for a debounce.
  const std::string file = root + "/s.jsonl";
  auto t = Clock::now();
  WriteFile(file, "{}\n");
  auto got = b.WaitFor(file, t);
  ASSERT_TRUE(got) << "created file";
  EXPECT_GE(*got - t, kDebounce);

  t = Clock::now();
  WriteFile(file, "{}\n", /*append=*/true);
  got = b.WaitFor(file, t);
  ASSERT_TRUE(got) << "appended file";
  EXPECT_GE(*got - t, kDebounce);

  WriteFile(out + "/tmp", "{}\n");
  t = Clock::now();
  Rename(out + "/tmp", root + "/moved.jsonl");
  got = b.WaitFor(root + "/moved.jsonl", t);
  ASSERT_TRUE(got) << "renamed into the tree";
  EXPECT_GE(*got - t, kDebounce);

  // Removed and renamed away: nothing to sync; a later change still arrives.
  const auto before = Clock::now();
  Remove(file);
  Rename(root + "/moved.jsonl", out + "/away");
  WriteFile(root + "/marker", "m");
  ASSERT_TRUE(b.WaitFor(root + "/marker"));
  EXPECT_EQ(b.CountSince(file, before), 0u);
  EXPECT_EQ(b.CountSince(root + "/moved.jsonl", before), 0u);
  w->Stop();
}

TEST(WatcherTest, NewSubdirectoriesAreWatchedAndExcludedOnesAreNot) {
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeDir(root + "/.git/objects");
  MakeDir(root + "/p1");
  Batches b;
  auto w = MustCreate(b.Func(), {".git"});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->WatchRecursive(root).watched, 2);  // root and p1, not .git
  w->Start();

  // A new directory with a file written into it at once, several levels deep.
  MakeDir(root + "/p2/sub");
  WriteFile(root + "/p2/sub/a.jsonl", "1");
  ASSERT_TRUE(b.WaitFor(root + "/p2/sub/a.jsonl"));
  // Its watch is in place: later files arrive too.
  WriteFile(root + "/p2/sub/b.jsonl", "2");
  ASSERT_TRUE(b.WaitFor(root + "/p2/sub/b.jsonl"));

  // Excluded directories, old and new, stay out.
  MakeDir(root + "/p1/.git");
  WriteFile(root + "/p1/.git/HEAD", "h");
  WriteFile(root + "/.git/objects/o", "o");
  WriteFile(root + "/marker", "m");
  ASSERT_TRUE(b.WaitFor(root + "/marker"));
  EXPECT_EQ(b.Count(root + "/p1/.git"), 0u);
  EXPECT_EQ(b.Count(root + "/p1/.git/HEAD"), 0u);
  EXPECT_EQ(b.Count(root + "/.git/objects/o"), 0u);
  EXPECT_EQ(w->UnwatchedCount(), 0);
  w->Stop();
}

TEST(WatcherTest, StopIsPromptIdempotentAndSafeFromManyThreads) {
  Batches b;
  auto w = MustCreate(b.Func(), {}, 60s);  // a tick would be a minute away
  ASSERT_TRUE(w);
  TempDir tmp;
  w->WatchRecursive(tmp.path());
  w->Start();
  const auto start = Clock::now();
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 3; ++i) stoppers.emplace_back([&] { w->Stop(); });
  w->Stop();
  for (auto& t : stoppers) t.join();
  EXPECT_LT(Clock::now() - start, 30s);
  w->Stop();
  w->Start();  // no restart after Stop

  auto never_started = MustCreate(b.Func());
  never_started->Stop();
  never_started->Stop();
}

TEST(WatcherTest, StopWaitsForTheRunningBatchAndNoCallbackFollows) {
  TempDir tmp;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  auto w = MustCreate([&](const std::vector<std::string>&) {
    ++calls;
    std::unique_lock<std::mutex> lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    finished = true;
  });
  ASSERT_TRUE(w);
  w->WatchRecursive(tmp.path());
  w->Start();
  WriteFile(tmp / "a", "a");
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kPatience, [&] { return entered; }));
  }
  std::atomic<bool> stop_returned{false};
  bool finished_when_stopped = false;
  std::thread stopper([&] {
    w->Stop();
    finished_when_stopped = finished.load();
    stop_returned = true;
  });
  // Changes made while the batch runs are never handed over.
  WriteFile(tmp / "b", "b");
  std::this_thread::sleep_for(3 * kDebounce);
  EXPECT_FALSE(stop_returned.load());  // still inside the callback
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_TRUE(finished_when_stopped);
  WriteFile(tmp / "c", "c");
  std::this_thread::sleep_for(3 * kDebounce);
  EXPECT_EQ(calls.load(), 1);
}

TEST(WatcherTest, StopFromInsideTheCallbackEndsTheLoop) {
  TempDir tmp;
  std::atomic<int> calls{0};
  Watcher* self = nullptr;
  auto w = MustCreate([&](const std::vector<std::string>&) {
    ++calls;
    self->Stop();  // must not wait for itself
  });
  ASSERT_TRUE(w);
  self = w.get();
  w->WatchRecursive(tmp.path());
  w->Start();
  WriteFile(tmp / "a", "a");
  const auto deadline = Clock::now() + kPatience;
  while (calls.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(calls.load(), 1);
  WriteFile(tmp / "b", "b");
  w->Stop();  // joins the ended loop
  EXPECT_EQ(calls.load(), 1);
}

// Collects full-sync requests.
struct FullSyncs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reasons;
  Watcher::FullSyncFunc Func() {
    return [this](const std::string& reason) {
      std::lock_guard<std::mutex> lk(mu);
      reasons.push_back(reason);
      cv.notify_all();
    };
  }
  bool Wait() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, kPatience, [&] { return !reasons.empty(); });
  }
};

TEST(WatcherTest, DirectoriesThatCannotBeWatchedAreCountedAndAskForAFullSync) {
  TempDir tmp;
  const std::string root = tmp / "root";
  MakeDir(root + "/short");
  // One chain crosses PATH_MAX at registration; in another, the deepest
  // directory can be watched but a child made later cannot.
  MakeDirChain(root + "/short", PATH_MAX + 50);
  MakeDir(root + "/other");
  const std::string deep = MakeDirChain(root + "/other", PATH_MAX - 120);
  Batches b;
  FullSyncs fs;
  auto w = MustCreate(b.Func());
  ASSERT_TRUE(w);
  w->SetFullSyncFunc(fs.Func());
  Watcher::WatchResult r = w->WatchRecursive(root);
  EXPECT_EQ(r.failed, 1);
  EXPECT_GT(r.watched, 60);
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(w->UnwatchedCount(), 1);

  w->Start();
  MakeDirAt(deep, std::string(200, 'n'));
  ASSERT_TRUE(fs.Wait());
  EXPECT_EQ(w->UnwatchedCount(), 2);
  // The directory itself is still reported; the sync's classifier drops it.
  EXPECT_TRUE(b.WaitFor(deep + "/" + std::string(200, 'n')));
  w->Stop();
  EXPECT_EQ(fs.reasons.size(), 1u);
}

TEST(WatcherTest, QueueOverflowAsksForAFullSync) {
  int max_queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  if (max_queued <= 0 || max_queued > 100000) GTEST_SKIP() << "event queue limit " << max_queued;
  TempDir tmp;
  Batches b;
  FullSyncs fs;
  auto w = MustCreate(b.Func());
  ASSERT_TRUE(w);
  w->SetFullSyncFunc(fs.Func());
  ASSERT_EQ(w->WatchRecursive(tmp.path()).watched, 1);
  // Not started yet: nobody reads, the kernel's queue fills up (two events
  // per new file).
  for (int i = 0; i <= max_queued / 2 + 100; ++i) WriteFile(tmp / std::to_string(i), "");
  w->Start();
  ASSERT_TRUE(fs.Wait());
  w->Stop();
  EXPECT_EQ(fs.reasons.size(), 1u);  // one request, however many overflows
}

}  // namespace
}  // namespace quorlant::sync
