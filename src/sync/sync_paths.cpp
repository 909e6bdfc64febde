// The changed-path sync: one pass over the files the watcher reported.
#include "sync/classify.h"
#include "sync/engine.h"
#include "util/log.h"

namespace quorlant::sync {

void Engine::SyncPaths(const std::vector<std::string>& paths) {
  SyncPaths(util::Context::Background(), paths);
}

void Engine::SyncPaths(const util::Context& ctx, const std::vector<std::string>& paths) {
  // Classification only reads the directory map, which never changes.
  std::vector<parser::DiscoveredFile> files = classifyPaths(agentDirs_, paths);
  if (files.empty()) return;

  std::lock_guard<std::mutex> lock(syncMu_);
  retryBulkLoad();
  const int count = static_cast<int>(files.size());
  std::unique_ptr<workerPool> pool = startWorkers(ctx, std::move(files));
  SyncStats stats = collectAndBatch(ctx, *pool, count, nullptr);
  pool.reset();
  if (stats.Aborted) return;
  persistSkipCache();
  {
    std::unique_lock<std::shared_mutex> state(mu_);
    lastSync_ = util::Time::Now();
    lastSyncStats_ = stats;
  }
  if (stats.Synced > 0) util::Logf("sync: %d file(s) updated", stats.Synced);
}

}  // namespace quorlant::sync
