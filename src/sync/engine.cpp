/*
 * Runs one full sync pass and keeps the skip cache. The pass lists the session files of each
 * file-based agent from its configured directories, then hands them to the worker pool and
 * collector, which write the rows. Folders that could not be listed become warnings, the OpenCode
 * step runs, the skip cache is saved, and the completion time and stats are recorded. syncMu_
 * keeps passes from overlapping, while mu_ guards only the last-sync record, so LastSync readers
 * never wait out a pass. The skip cache maps a path to a modification time under skipMu_; it is
 * loaded at construction and written back whole at the end of each completed pass.
 */
#include "sync/engine.h"

#include <chrono>

#include "parser/agents.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"

namespace quorlant::sync {

using Clock = std::chrono::steady_clock;

std::unique_ptr<Engine> NewEngine(db::DB* db, const AgentDirs& agentDirs,
                                  const std::string& machine,
                                  const std::vector<std::string>& blockedCategories) {
  return std::unique_ptr<Engine>(
      new Engine(db, agentDirs, machine, blockedCategorySet(blockedCategories)));
}

Engine::Engine(db::DB* db, AgentDirs agentDirs, std::string machine, BlockedSet blocked)
    : db_(db),
      agentDirs_(std::move(agentDirs)),
      machine_(std::move(machine)),
      blockedResultCategories_(std::move(blocked)) {
  // A failed load is only logged, so the engine still starts, with an empty cache.
  util::Result<std::map<std::string, int64_t>> cache = db_->LoadSkippedFiles();
  if (cache.ok()) {
    skipCache_ = std::move(*cache);
  } else {
    util::Logf("loading skip cache: %s", cache.error().message().c_str());
  }
}

Engine::~Engine() = default;

SyncStats Engine::SyncAll(const util::Context& ctx, const ProgressFunc& progress) {
  std::lock_guard<std::mutex> lock(syncMu_);
  return syncAllLocked(ctx, progress);
}

util::Time Engine::LastSync() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return lastSync_;
}

SyncStats Engine::LastSyncStats() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return lastSyncStats_;
}

SyncStats Engine::syncAllLocked(const util::Context& ctx, const ProgressFunc& progress) {
  SyncStats stats;
  // Cancelled on entry: no discovery, no progress report, and lastSync_ stays as it was.
  if (ctx.Done()) {
    stats.Aborted = true;
    return stats;
  }

  // Discovery, in the agent table's order.
  Clock::time_point start = Clock::now();
  std::vector<parser::DiscoveredFile> files;
  std::vector<parser::UnlistedDir> unlisted;
  std::map<parser::AgentType, int> perAgent;
  for (const parser::AgentDef& def : parser::Registry()) {
    // Agents without a discovery function, or with no configured directories, add nothing to
    // `files`.
    if (!def.FileBased || !def.DiscoverFunc) continue;
    auto dirs = agentDirs_.find(def.Type);
    if (dirs == agentDirs_.end()) continue;
    for (const std::string& dir : dirs->second) {
      parser::Discovery found = def.DiscoverFunc(dir);
      perAgent[def.Type] += static_cast<int>(found.Files.size());
      for (parser::DiscoveredFile& f : found.Files) files.push_back(std::move(f));
      for (parser::UnlistedDir& u : found.Unlisted) unlisted.push_back(std::move(u));
    }
  }
  const int count = static_cast<int>(files.size());
  if (!progress) {
    std::string perAgentText;
    // Every file-based agent is named in registry order, even with zero files, so the log reads
    // like "1 claude, 0 copilot".
    for (const parser::AgentDef& def : parser::Registry()) {
      if (!def.FileBased) continue;
      if (!perAgentText.empty()) perAgentText += ", ";
      perAgentText += util::Sprintf("%d %s", perAgent[def.Type], def.Type.str().c_str());
    }
    util::Logf("discovered %d files (%s) in %s", count, perAgentText.c_str(),
               util::FormatElapsed(Clock::now() - start).c_str());
  } else {
    Progress p;
    p.Phase = PhaseSyncing;
    p.SessionsTotal = count;
    progress(p);
  }

  // An empty archive is filled in bulk (bulk.cpp).
  retryBulkLoad();
  if (count > 0) beginBulkLoad();

  // The files.
  Clock::time_point filesStart = Clock::now();
  std::unique_ptr<workerPool> pool = startWorkers(ctx, std::move(files));
  stats = collectAndBatch(ctx, *pool, count, progress);
  pool.reset();  // the workers have ended: every file gave its result
  // Appended after the collector returns, so these warnings come last in fileWarnings.
  for (const parser::UnlistedDir& u : unlisted) {
    noteWarning(stats, util::Sprintf("cannot list %s: %s; the sessions in it are not synced",
                                     u.Path.c_str(), u.Reason.c_str()));
  }
  if (!progress) {
    util::Logf("file sync: %d synced, %d skipped in %s", stats.Synced, stats.Skipped,
               util::FormatElapsed(Clock::now() - filesStart).c_str());
  }
  // An abort here keeps the rows already written but skips the OpenCode step, the cache save and
  // the last-sync record; the next pass finishes the work.
  if (stats.Aborted || ctx.Done()) {
    stats.Aborted = true;
    return stats;
  }

  // OpenCode keeps its sessions in its own database (opencode_pass.cpp).
  syncOpenCode(ctx, openCodeDirs(), /*logTimes=*/!progress, stats);

  if (ctx.Done()) {
    stats.Aborted = true;
    return stats;
  }
  Clock::time_point persistStart = Clock::now();
  // Only a pass that got this far saves the cache.
  size_t entries = persistSkipCache();
  if (!progress) {
    util::Logf("persist skip cache (%zu entries): %s", entries,
               util::FormatElapsed(Clock::now() - persistStart).c_str());
  }
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    lastSync_ = util::Time::Now();
    lastSyncStats_ = stats;
  }
  return stats;
}

// ---- the skip cache --------------------------------------------------------

bool Engine::isSkipCached(const std::string& path, int64_t mtime) const {
  std::shared_lock<std::shared_mutex> lock(skipMu_);
  auto it = skipCache_.find(path);
  // The cache hits only on an exact mtime match: a cached 100 against a file now at 101 (or 99)
  // misses and the file is read again.
  return it != skipCache_.end() && it->second == mtime;
}

void Engine::cacheSkip(const std::string& path, int64_t mtime) {
  std::unique_lock<std::shared_mutex> lock(skipMu_);
  skipCache_[path] = mtime;
}

void Engine::clearSkip(const std::string& path) {
  bool had;
  {
    std::unique_lock<std::shared_mutex> lock(skipMu_);
    had = skipCache_.erase(path) > 0;
  }
  // The stored table never holds a path the memory cache lacks (it is loaded
  // from it and replaced by it), so a path that was not cached needs no
  // write; this keeps a cold pass from issuing one delete per file.
  if (had) (void)db_->DeleteSkippedFile(path);
}

size_t Engine::persistSkipCache() {
  std::map<std::string, int64_t> copy;
  {
    std::shared_lock<std::shared_mutex> lock(skipMu_);
    // The copy lets the archive write run without holding skipMu_.
    copy = skipCache_;
  }
  // A failed replace is logged only; the size is returned all the same.
  if (util::Error err = db_->ReplaceSkippedFiles(copy)) {
    util::Logf("persisting skip cache: %s", err.message().c_str());
  }
  return copy.size();
}

}  // namespace quorlant::sync
