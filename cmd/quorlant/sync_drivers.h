// When the sync engine runs and what the console shows of it: the first
// sync of a process (with a live progress line and a summary), the full
// resync when the archive's data version is outdated, and, for `serve`, the
// background drivers that keep the archive current: a recursive file watcher
// over the agents' session directories (500 ms debounce), a full sync every
// 15 minutes, and a full sync every 2 minutes when some directories cannot
// be watched.
//
// Background passes run under a context that the serve clean-up cancels, so
// a shutdown ends a running pass instead of waiting for it. The engine lets
// one pass of any kind run at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "sync/engine.h"
#include "sync/progress.h"
#include "util/context.h"

namespace quorlant::cmd {

inline constexpr auto kWatchDebounce = std::chrono::milliseconds(500);
inline constexpr auto kPeriodicSyncInterval = std::chrono::minutes(15);
inline constexpr auto kUnwatchedPollInterval = std::chrono::minutes(2);

// The progress line: "\r  %d/%d sessions (%.0f%%) · %d messages", or ""
// while SessionsTotal is below 1; for the report that starts building the
// search index, "\n  Building search index...\n".
std::string formatSyncProgress(const sync::Progress& p);
// Writes formatSyncProgress to standard output.
void printSyncProgress(const sync::Progress& p);

// "\nSync complete: %d sessions synced[, %d archived sessions preserved]
// [, %d failed][, %d warning(s)] in %s\n", the warnings being fileWarnings.
std::string formatSyncSummary(const sync::SyncStats& s, std::chrono::nanoseconds elapsed);
// Writes the summary to standard output, then to standard error each
// warning of the resync as "warning: %s", each failed file as
// "failed <path>: <reason>" and each file warning as "warning: %s".
void printSyncSummary(const sync::SyncStats& s, std::chrono::steady_clock::time_point start);

// "Running initial sync...", SyncAll with the progress line, the summary.
// Returns the pass's statistics.
sync::SyncStats runInitialSync(const util::Context& ctx, sync::Engine& engine);
// "Data version changed, running full resync...", ResyncAll, the summary;
// when the rebuilt archive was not swapped in and ctx is not cancelled, an
// incremental sync follows. Returns the statistics of the last pass and
// sets *resyncAborted (when given) to whether the resync itself was aborted.
sync::SyncStats runInitialResync(const util::Context& ctx, sync::Engine& engine,
                                 bool* resyncAborted = nullptr);

// One tree to watch: `root` is `dir` itself or one of the agent's watch
// subdirectories inside it.
struct watchRoot {
  std::string dir;
  std::string root;
};

// The existing roots of every file-based agent's configured directories, in
// agent-table order. OpenCode keeps its sessions in a database and is not
// watched: the periodic full sync reads it.
std::vector<watchRoot> collectWatchRoots(const config::Config& cfg);

struct fileWatcherHandle {
  std::function<void()> stop;          // stops the watcher; never null
  std::vector<std::string> unwatched;  // configured directories not (fully) watched
};

// Creates and starts the watcher (change batches go to SyncPaths of the
// engine under `bgCtx`) and prints "Watching %d directories for changes (%s)". When the
// watcher cannot be created the list is {"all"} and nothing is printed.
// Full syncs the watcher asks for (lost events) run under `bgCtx`.
fileWatcherHandle startFileWatcher(sync::Engine& engine, const config::Config& cfg,
                                   const util::Context& bgCtx);

// A task that runs `pass` at every tick of a ticker of `interval` (the
// first one interval after the start). A tick that falls while a pass runs
// leads to at most one pass right after it; further missed ticks are
// dropped. Stop ends the task and waits for it; the pass in progress is
// expected to end promptly because its context is cancelled first.
class periodicTask {
 public:
  periodicTask(std::chrono::steady_clock::duration interval, std::function<void()> pass);
  ~periodicTask();  // Stop()
  periodicTask(const periodicTask&) = delete;
  periodicTask& operator=(const periodicTask&) = delete;
  void Stop();

 private:
  void loop();

  const std::chrono::steady_clock::duration interval_;
  const std::function<void()> pass_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// "Running scheduled sync..." and SyncAll every 15 minutes.
std::unique_ptr<periodicTask> startPeriodicSync(sync::Engine& engine, const util::Context& bgCtx);
// "Polling unwatched directories..." and SyncAll every 2 minutes.
std::unique_ptr<periodicTask> startUnwatchedPoll(sync::Engine& engine, const util::Context& bgCtx);

}  // namespace quorlant::cmd
