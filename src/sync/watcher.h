// Watcher: keeps the agents' transcript directories under watch while the
// server runs, so that changed transcripts reach the archive without waiting
// for the next full sync.
//
// Whole directory trees are registered with WatchRecursive; directories made
// later inside them are registered as they appear. The paths of created and
// written entries are collected and handed over in one batch once each has
// been quiet for the debounce interval: a path reaches the callback at the
// first tick (ticks come every debounce interval) at which its last event
// lies at least one interval back, so between one and two intervals after
// that event; a file that keeps being written is held back until it is
// quiet. Removals and renames away are not handed over: the archive keeps
// sessions whose files are gone. Directories can be in a batch too; the
// sync's path classification drops them.
//
// Exclude patterns (shell patterns, see util/path_match.h; a malformed one
// matches nothing) keep directories out: a pattern without "/" excludes a
// directory when it matches any one component of its path relative to the
// most specific registered root, a pattern with "/" when it matches that
// whole relative path. An excluded directory is neither watched nor walked,
// and its own creation is not reported. A root is never excluded.
//
// When the watch is incomplete, a full sync is the only way to catch up: the
// kernel's event queue overflowed (events were lost), or a directory that
// appeared later could not be watched (watch limit, permissions, path too
// long). The watcher then calls the full-sync function at its next tick
// (once per tick however many problems came up) and counts the directories
// in UnwatchedCount.
//
// Thread safety:
// - NewWatcher, WatchRecursive, SetFullSyncFunc, Start, Stop: the caller's
//   thread(s). WatchRecursive may also run while the watcher is running, but
//   not concurrently with Stop. SetFullSyncFunc only before Start.
// - The change callback and the full-sync function run on the watcher's own
//   event-loop thread, one at a time, never concurrently with each other, and
//   no lock of the watcher is held while they run. While one runs no events
//   are read; the kernel buffers them (up to its queue limit, after which
//   the overflow asks for a full sync).
// - Stop may be called from any thread, several times and concurrently. It
//   returns once the event loop has ended: a callback that is running is
//   finished first, and no callback runs after Stop returns. Paths still
//   waiting are discarded (the next full sync picks their files up). Called
//   from inside a callback, Stop only asks the loop to end after that
//   callback returns; the watcher must then be stopped again (or destroyed)
//   from another thread to release it.
// - UnwatchedCount may be called from any thread.
// - The Watcher must not be destroyed from inside its callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fs_events.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::sync {

class Watcher {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives one batch of settled paths, in no particular order.
  using ChangeFunc = std::function<void(const std::vector<std::string>& paths)>;
  // Asked for a full sync; `reason` is for the log.
  using FullSyncFunc = std::function<void(const std::string& reason)>;

  struct WatchResult {
    int watched = 0;    // directories registered
    int failed = 0;     // directories that could not be registered
    util::Error error;  // only for an unusable root (empty) or a stopped watcher
  };

  ~Watcher();  // Stop()
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Registers the tree under `root` (cleaned lexically; remembered as a root
  // for exclusion): the root and every directory below it that is not
  // excluded, walked in name order without following symbolic links (a root
  // that is itself a link to a directory is followed). A root that does not
  // exist registers nothing and is no error. Failed directories are added to
  // UnwatchedCount; the walk goes on below them.
  WatchResult WatchRecursive(const std::string& root);

  // Sets the function called when a full sync is needed (see the file
  // comment). Without one, the need is only logged.
  void SetFullSyncFunc(FullSyncFunc f);

  // Starts the event loop on a thread of its own and returns at once. Later
  // calls, and calls after Stop, do nothing.
  void Start();

  // Ends the event loop, waits for it, and releases the watches. See the
  // file comment. Also fine without Start.
  void Stop();

  // Directories that could not be watched so far: the failures of every
  // WatchRecursive plus directories that appeared later and could not be
  // watched.
  int UnwatchedCount() const { return unwatched_.load(); }

 private:
  friend util::Result<std::unique_ptr<Watcher>> NewWatcher(Clock::duration, ChangeFunc,
                                                           const std::vector<std::string>&);
  friend struct WatcherTestAccess;

  Watcher(Clock::duration debounce, ChangeFunc onChange, std::vector<std::string> excludes);

  void addRoot(const std::string& root);
  bool shouldExcludeForRoot(const std::string& path, const std::string& root) const;
  std::string mostSpecificContainingRoot(const std::string& path) const;  // "" when none
  bool shouldExclude(const std::string& path) const;
  void handleEvent(const std::string& path, uint32_t ops);
  void handleError(const util::Error& err);
  void loop();
  void tick();
  void flush();

  ChangeFunc onChange_;
  std::unique_ptr<platform::FsEvents> watcher_;
  Clock::duration debounce_;
  std::vector<std::string> excludes_;

  std::vector<std::string> roots_;
  mutable std::shared_mutex rootsMu_;  // guards roots_

  std::unordered_map<std::string, Clock::time_point> pending_;
  std::mutex mu_;  // guards pending_

  std::atomic<bool> stop_{false};
  std::thread thread_;  // the event loop; joined by Stop
  std::atomic<std::thread::id> loopThread_{};
  std::mutex stopMu_;     // serialises Start and Stop
  bool started_ = false;  // guarded by stopMu_
  bool stopped_ = false;  // guarded by stopMu_: Stop has completed once

  std::function<Clock::time_point()> now_;

  FullSyncFunc onFullSync_;
  std::atomic<int> unwatched_{0};
  std::string fullSyncReason_;  // loop thread only: why the next tick asks for a full sync
};

// Creates a watcher; nothing is watched yet. `debounce` is the quiet time a
// path needs and the tick interval (500 ms in the server). Errors:
// "onChange callback is nil: invalid argument" (Is(platform::ErrInvalid)),
// "debounce must be positive: invalid argument", and the failure to create
// the notification handle.
util::Result<std::unique_ptr<Watcher>> NewWatcher(Watcher::Clock::duration debounce,
                                                  Watcher::ChangeFunc onChange,
                                                  const std::vector<std::string>& excludes);

// Trims white space from each pattern, cleans it lexically as a path and
// trims again; drops empty results, "." and duplicates; keeps input order.
std::vector<std::string> normalizeExcludePatterns(const std::vector<std::string>& patterns);

}  // namespace quorlant::sync
