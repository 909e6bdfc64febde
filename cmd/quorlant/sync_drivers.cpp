/*
 * Drives the sync engine from the command line. The initial sync and the resync each print a start
 * line, pass printSyncProgress to the engine as its progress callback, and end with
 * printSyncSummary, timed from a steady-clock start taken just before the pass. For serve,
 * startFileWatcher sends debounced change batches to SyncPaths and the watcher's full-sync
 * requests to SyncAll, over the roots that collectWatchRoots finds. periodicTask runs a pass on
 * its own thread at a fixed cadence until Stop. The background lambdas hold a raw engine pointer
 * and a copy of the context, so the engine must outlive them, and cancelling that context is what
 * ends a running pass.
 */
#include "quorlant/sync_drivers.h"

#include <sys/stat.h>

#include <cstdio>

#include "config/flags.h"
#include "parser/agents.h"
#include "sync/watcher.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"

namespace quorlant::cmd {

using Clock = std::chrono::steady_clock;

std::string formatSyncProgress(const sync::Progress& p) {
  // With no sessions the result is empty, which printSyncProgress uses to write nothing at all.
  if (p.SessionsTotal < 1) return "";
  // A line of its own: the counts line that follows ends the pass.
  if (p.BuildingSearchIndex) return "\n  Building search index...\n";
  // For example 5 of 8 gives 62.5, which %.0f prints as 62 in the tests.
  double pct = static_cast<double>(p.SessionsDone) / p.SessionsTotal * 100;
  // The leading \r returns to the start of the line, so each report overwrites the one before it
  // instead of scrolling.
  return util::Sprintf("\r  %d/%d sessions (%.0f%%) \u00b7 %d messages", p.SessionsDone,
                       p.SessionsTotal, pct, p.MessagesIndexed);
}

void printSyncProgress(const sync::Progress& p) {
  std::string line = formatSyncProgress(p);
  if (line.empty()) return;
  std::fputs(line.c_str(), stdout);
  // The flush is needed because the line has no newline, and line-buffered output would otherwise
  // hold it back.
  std::fflush(stdout);
}

std::string formatSyncSummary(const sync::SyncStats& s, std::chrono::nanoseconds elapsed) {
  std::string out = util::Sprintf("\nSync complete: %d sessions synced", s.Synced);
  if (s.OrphanedCopied >= 1)
    out += util::Sprintf(", %d archived sessions preserved", s.OrphanedCopied);
  if (s.Failed > 0) out += util::Sprintf(", %d failed", s.Failed);
  // Only fileWarnings are counted here, not Warnings: one gives "1 warning", two give "2
  // warnings".
  if (const size_t n = s.fileWarnings.size(); n > 0) {
    out += util::Sprintf(", %zu %s", n, n == 1 ? "warning" : "warnings");
  }
  out += util::Sprintf(" in %s\n", util::FormatElapsed(elapsed).c_str());
  return out;
}

void printSyncSummary(const sync::SyncStats& s, Clock::time_point start) {
  // Elapsed time is measured only after the pass has returned, so it covers the whole pass.
  std::string text = formatSyncSummary(s, Clock::now() - start);
  std::fputs(text.c_str(), stdout);
  // Standard output is flushed before the stderr lines, so the summary comes first when both
  // streams share a terminal.
  std::fflush(stdout);
  for (const std::string& w : s.Warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  // What the process log holds about this pass, for the person watching:
  // why files failed and what was passed over.
  for (const sync::FileFailure& f : s.failures) {
    std::fprintf(stderr, "failed %s: %s\n", f.Path.c_str(), f.Reason.c_str());
  }
  for (const std::string& w : s.fileWarnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  std::fflush(stderr);
}

sync::SyncStats runInitialSync(const util::Context& ctx, sync::Engine& engine) {
  std::fputs("Running initial sync...\n", stdout);
  std::fflush(stdout);
  Clock::time_point start = Clock::now();
  sync::SyncStats stats = engine.SyncAll(ctx, printSyncProgress);
  printSyncSummary(stats, start);
  return stats;
}

sync::SyncStats runInitialResync(const util::Context& ctx, sync::Engine& engine,
                                 bool* resyncAborted) {
  std::fputs("Data version changed, running full resync...\n", stdout);
  std::fflush(stdout);
  Clock::time_point start = Clock::now();
  sync::SyncStats stats = engine.ResyncAll(ctx, printSyncProgress);
  printSyncSummary(stats, start);
  // This is taken from the resync's own stats before the incremental pass can replace them.
  if (resyncAborted) *resyncAborted = stats.Aborted;
  // A cancelled context means shutdown, so an aborted resync gets a follow-up pass only while ctx
  // is live.
  if (stats.Aborted && !ctx.Done()) {
    std::fputs("Resync incomplete, running incremental sync...\n", stdout);
    std::fflush(stdout);
    start = Clock::now();
    stats = engine.SyncAll(ctx, printSyncProgress);
    printSyncSummary(stats, start);
  }
  return stats;
}

std::vector<watchRoot> collectWatchRoots(const config::Config& cfg) {
  // Any stat success counts as existing, whatever the file type; missing paths are dropped without
  // a message.
  auto exists = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  std::vector<watchRoot> roots;
  for (const parser::AgentDef& def : parser::Registry()) {
    if (!def.FileBased) continue;
    auto it = cfg.AgentDirs.find(def.Type);
    if (it == cfg.AgentDirs.end()) continue;
    for (const std::string& dir : it->second) {
      // With no subdirectories the directory is its own root. Otherwise only the subdirectories
      // that exist become roots, and dir is kept so that failures name the configured directory.
      if (def.WatchSubdirs.empty()) {
        if (exists(dir)) roots.push_back({dir, dir});
        continue;
      }
      for (const std::string& sub : def.WatchSubdirs) {
        std::string root = config::joinPath(dir, sub);
        if (exists(root)) roots.push_back({dir, root});
      }
    }
  }
  return roots;
}

fileWatcherHandle startFileWatcher(sync::Engine& engine, const config::Config& cfg,
                                   const util::Context& bgCtx) {
  const Clock::time_point start = Clock::now();
  const std::string pollText = config::FormatDuration(kUnwatchedPollInterval);
  // This raw pointer is captured by the callbacks, so the engine must outlive the watcher.
  sync::Engine* eng = &engine;
  auto created = sync::NewWatcher(
      kWatchDebounce,
      [eng, ctx = bgCtx](const std::vector<std::string>& paths) { eng->SyncPaths(ctx, paths); },
      cfg.WatchExcludePatterns);
  if (!created.ok()) {
    util::Logf("warning: file watcher unavailable: %s; will poll every %s",
               created.error().message().c_str(), pollText.c_str());
    // The no-op stop keeps the handle's stop callable, and {"all"} tells the caller to poll
    // everything.
    return {[] {}, {"all"}};
  }
  // Shared ownership lets the stop lambda in the handle keep the watcher alive after this function
  // returns.
  std::shared_ptr<sync::Watcher> watcher(std::move(*created));
  util::Context ctx = bgCtx;
  watcher->SetFullSyncFunc([eng, ctx](const std::string& reason) {
    util::Logf("Running full sync (%s)...", reason.c_str());
    (void)eng->SyncAll(ctx);
  });

  fileWatcherHandle h;
  int total = 0;
  for (const watchRoot& r : collectWatchRoots(cfg)) {
    sync::Watcher::WatchResult res = watcher->WatchRecursive(r.root);
    if (res.error) util::Logf("watching %s: %s", r.root.c_str(), res.error.message().c_str());
    total += res.watched;
    // Partly watched roots still add their watched count. A dir with two failing subdirectories is
    // listed twice in unwatched.
    if (res.failed > 0) {
      h.unwatched.push_back(r.dir);
      util::Logf("Couldn't watch %d directories under %s, will poll every %s", res.failed,
                 r.dir.c_str(), pollText.c_str());
    }
  }
  std::printf("Watching %d directories for changes (%s)\n", total,
              util::FormatElapsed(Clock::now() - start).c_str());
  std::fflush(stdout);
  // Start is called only after every root has been added.
  watcher->Start();
  h.stop = [watcher] { watcher->Stop(); };
  return h;
}

periodicTask::periodicTask(Clock::duration interval, std::function<void()> pass)
    : interval_(interval), pass_(std::move(pass)) {
  // The thread starts in the body, after interval_ and pass_ are set, since loop reads them at
  // once.
  thread_ = std::thread([this] { loop(); });
}

// The thread is joined here so it never uses members of a destroyed object.
periodicTask::~periodicTask() { Stop(); }

void periodicTask::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // stop_ is set under mu_, so a loop that is between its predicate check and the wait cannot
    // miss the notify.
    stop_ = true;
  }
  cv_.notify_all();
  // Joining from the task's own thread (Stop called inside pass_) is an error, so that join is
  // skipped. joinable makes a second Stop a no-op.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void periodicTask::loop() {
  Clock::time_point next = Clock::now() + interval_;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate guards against spurious wakeups; the wait returns at next or on Stop.
      cv_.wait_until(lock, next, [&] { return stop_; });
      if (stop_) return;
    }
    // The pass runs without mu_, so Stop can set stop_ meanwhile. Stop's join still waits for the
    // pass to return.
    pass_();
    // Ticks that fell during the pass: one of them runs right away, the
    // rest are dropped.
    next += interval_;
    const Clock::time_point now = Clock::now();
    // Example with 15 minutes: next is t+15 and the pass ends at t+50, so next becomes t+30.
    // (50−30)/15 = 1 in integer division, giving t+45, which is already past, so one pass runs at
    // once and then the cadence resumes at t+60.
    if (next < now) next += ((now - next) / interval_) * interval_;
  }
}

std::unique_ptr<periodicTask> startPeriodicSync(sync::Engine& engine, const util::Context& bgCtx) {
  sync::Engine* eng = &engine;
  util::Context ctx = bgCtx;
  // SyncAll's stats are dropped; only the captured context can end the pass.
  return std::make_unique<periodicTask>(kPeriodicSyncInterval, [eng, ctx] {
    util::Log("Running scheduled sync...");
    (void)eng->SyncAll(ctx);
  });
}

std::unique_ptr<periodicTask> startUnwatchedPoll(sync::Engine& engine, const util::Context& bgCtx) {
  sync::Engine* eng = &engine;
  util::Context ctx = bgCtx;
  // SyncAll rescans every configured agent, not just the unwatched directories.
  return std::make_unique<periodicTask>(kUnwatchedPollInterval, [eng, ctx] {
    util::Log("Polling unwatched directories...");
    (void)eng->SyncAll(ctx);
  });
}

}  // namespace quorlant::cmd
