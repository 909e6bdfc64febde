// The full resync: rebuild the archive into a fresh file beside the live
// one, carry the user's data over, and rename the fresh file into place.
//
// The live file is never written by the resync: until the rename every way
// out leaves it complete, and recovery reopens it as it was. The live
// archive object is closed only for the carry-over and the rename.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "db/archive_lock.h"
#include "db/sqlite.h"
#include "sync/engine.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"

namespace quorlant::sync {

using util::Error;
using util::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Attempts of a reopen before the resync gives up on it, and the pauses
// between them.
constexpr int kReopenAttempts = 3;
constexpr std::chrono::milliseconds kReopenPause{200};

void removeWAL(const std::string& path) {
  (void)::unlink((path + "-wal").c_str());
  (void)::unlink((path + "-shm").c_str());
}

void removeWithWAL(const std::string& path) {
  (void)::unlink(path.c_str());
  removeWAL(path);
}

// Leaves the closed archive at `path` as one self-contained file: its
// write-ahead log is checkpointed into it and removed. Closing the pools
// alone does not guarantee that (the last connection to close may be a
// read-only one, which cannot checkpoint), and the log is not renamed with
// the file.
Error foldWAL(const std::string& path) {
  std::shared_ptr<db::Pool> pool = db::Pool::Open(path, db::PoolOptions{.read_only = false, .max_open = 1});
  Error err = [&]() -> Error {
    Result<db::Pool::Lease> conn = pool->Acquire();
    if (!conn.ok()) return conn.error();
    Result<db::Stmt> st = (*conn)->Prepare("PRAGMA journal_mode=DELETE");
    if (!st.ok()) return st.error();
    Result<bool> row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row || st->Text(0) != "delete") {
      return Error::New("journal mode stayed " + (*row ? st->Text(0) : std::string("unknown")));
    }
    return Error();
  }();
  if (Error cerr = pool->Close(); cerr && !err) err = cerr;
  if (err) return err;
  struct stat st;
  if (::stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 0) {
    return Error::New("write-ahead log left behind");
  }
  return Error();
}

}  // namespace

SyncStats Engine::ResyncAll(const util::Context& ctx, const ProgressFunc& progress) {
  std::lock_guard<std::mutex> lock(syncMu_);

  db::DB* const orig = db_.get();
  const std::string origPath = orig->Path();
  const std::string tempPath = origPath + "-resync";
  SyncStats result;

  auto finish = [&]() -> SyncStats {
    std::unique_lock<std::shared_mutex> state(mu_);
    lastSyncStats_ = result;
    return result;
  };
  auto failBeforeStart = [&](const Error& err) -> SyncStats {
    result = SyncStats();
    result.Aborted = true;
    result.Warnings.push_back("resync failed: " + err.message());
    return finish();
  };

  // No other process may use the archive while its file is replaced, nor
  // delete the fresh file as a leftover.
  Result<std::unique_ptr<db::ArchiveLock>> exclusive = db::ArchiveLock::TryExclusive(origPath);
  if (!exclusive.ok()) {
    util::Logf("resync: lock archive: %s", exclusive.error().message().c_str());
    return failBeforeStart(exclusive.error());
  }

  int oldCount = 1;
  if (Result<int> n = orig->FileBackedSessionCount(util::Context::Background()); n.ok()) {
    oldCount = *n;
  } else {
    util::Logf("resync: get old file count: %s", n.error().message().c_str());
  }

  removeWithWAL(tempPath);

  // The pass parses every file afresh.
  std::map<std::string, int64_t> savedSkip;
  {
    std::unique_lock<std::shared_mutex> skip(skipMu_);
    savedSkip.swap(skipCache_);
  }
  auto restoreSkip = [&] {
    std::unique_lock<std::shared_mutex> skip(skipMu_);
    skipCache_ = std::move(savedSkip);
  };

  std::unique_ptr<db::DB> fresh;
  {
    Error err = resyncFault("open", nullptr);
    if (!err) {
      db::OpenOptions opts;
      opts.archive_lock = false;  // covered by the exclusive hold
      Result<std::unique_ptr<db::DB>> opened = db::DB::Open(tempPath, opts);
      if (opened.ok()) {
        fresh = std::move(*opened);
      } else {
        err = opened.error();
      }
    }
    if (err) {
      util::Logf("resync: open temp db: %s", err.message().c_str());
      removeWithWAL(tempPath);
      restoreSkip();
      return failBeforeStart(err);
    }
  }

  // Every way out that keeps the old archive; before the old archive was
  // closed it goes on serving untouched.
  auto discardFresh = [&] {
    if (fresh) {
      (void)fresh->Close();
      fresh.reset();
    }
    removeWithWAL(tempPath);
    restoreSkip();
  };
  auto reopenOrig = [&](const char* context) -> Error {
    Error err;
    for (int attempt = 1; attempt <= kReopenAttempts; ++attempt) {
      err = resyncFault("reopen", nullptr);
      if (!err) err = orig->Reopen();
      if (!err) return Error();
      util::Logf("%s: %s", context, err.message().c_str());
      if (attempt < kReopenAttempts) std::this_thread::sleep_for(kReopenPause * attempt);
    }
    return err;
  };
  auto abandon = [&](const std::string& warning) -> SyncStats {
    discardFresh();
    result.Aborted = true;
    result.Warnings.push_back(warning);
    return finish();
  };
  auto recover = [&](const std::string& warning) -> SyncStats {
    discardFresh();
    result.Aborted = true;
    result.Warnings.push_back(warning);
    if (Error err = reopenOrig("resync: recovery reopen")) {
      result.Warnings.push_back("recovery reopen failed: " + err.message());
    }
    return finish();
  };
  auto step = [&](const char* name, const std::function<Error()>& run) -> Error {
    if (Error err = resyncFault(name, fresh.get())) return err;
    return run();
  };

  // Sessions the user deleted for good are refused while the fresh file fills.
  if (Error err = step("copy-excluded-pre",
                       [&] { return fresh->CopyExcludedSessionsFrom(origPath); })) {
    util::Logf("resync: pre-sync copy excluded sessions: %s", err.message().c_str());
    return abandon("excluded sessions copy failed, aborting swap: " + err.message());
  }

  db_.set(fresh.get());
  result = syncAllLocked(ctx, progress);
  db_.set(orig);
  // A load the pass left unfinished is the fresh archive's, which is not
  // swapped in (below).
  if (bulkLoad_ == fresh.get()) bulkLoad_ = nullptr;

  // Is the fresh archive complete enough to replace the old one?
  const bool unsafe =
      result.Aborted || (result.filesDiscovered == 0 && result.filesOK == 0 && oldCount > 0) ||
      (result.Synced == 0 && result.TotalSessions > 0) ||
      (result.Failed > 0 && result.filesOK < result.Failed) ||
      // A session that failed to be written would be lost by the swap.
      result.writesFailed > 0 ||
      // So would search, until the next start.
      result.indexesPending;
  if (unsafe) {
    util::Logf("resync: aborting swap, %d synced / %d failed / %d total", result.Synced,
               result.Failed, result.TotalSessions);
    return abandon(util::Sprintf("resync aborted: %d synced, %d failed", result.Synced, result.Failed));
  }

  // From here to the reopen the old archive's pools are closed; its file is
  // only read.
  if (Error err = step("close", [&] { return orig->CloseConnections(); })) {
    util::Logf("resync: close orig db: %s", err.message().c_str());
    return recover("close before swap failed: " + err.message());
  }

  // Removals made while the pass ran.
  if (Error err = step("copy-excluded-post",
                       [&] { return fresh->CopyExcludedSessionsFrom(origPath); })) {
    util::Logf("resync: post-sync copy excluded sessions: %s", err.message().c_str());
    return recover("excluded sessions copy failed, aborting swap: " + err.message());
  }
  if (Error err = step("purge", [&] { return fresh->PurgeExcludedSessions(); })) {
    util::Logf("resync: purge excluded sessions: %s", err.message().c_str());
    return recover("purge of excluded sessions failed, aborting swap: " + err.message());
  }

  {
    Clock::time_point start = Clock::now();
    if (Error err = step("copy-insights", [&] { return fresh->CopyInsightsFrom(origPath); })) {
      util::Logf("resync: copy insights: %s", err.message().c_str());
      return recover("insights copy failed, aborting swap: " + err.message());
    }
    util::Logf("resync: copy insights: %s", util::FormatElapsed(Clock::now() - start).c_str());
  }

  {
    int copied = 0;
    Error err = step("copy-orphans", [&]() -> Error {
      Result<int> n = fresh->CopyOrphanedDataFrom(origPath);
      if (!n.ok()) return n.error();
      copied = *n;
      return Error();
    });
    if (err) {
      util::Logf("resync: copy orphaned sessions: %s", err.message().c_str());
      return recover("orphaned session copy failed, aborting swap: " + err.message());
    }
    result.OrphanedCopied = copied;
    if (copied > 0) {
      if (Error lerr = fresh->LinkSubagentSessions()) {
        util::Logf("resync: relink subagent sessions: %s", lerr.message().c_str());
      }
    }
  }

  if (Error err = step("copy-metadata", [&] { return fresh->CopySessionMetadataFrom(origPath); })) {
    util::Logf("resync: copy session metadata: %s", err.message().c_str());
    return recover("session metadata copy failed, aborting swap: " + err.message());
  }

  {
    Error err = resyncFault("close-new", fresh.get());
    if (!err) err = fresh->Close();
    fresh.reset();
    if (!err) err = foldWAL(tempPath);
    if (err) {
      util::Logf("resync: close temp db: %s", err.message().c_str());
      return recover("closing the new database failed, aborting swap: " + err.message());
    }
  }

  // The old log must not be applied to the new file; folding it into the
  // old file first keeps the old archive whole should the rename fail.
  if (Error err = step("fold-old", [&] { return foldWAL(origPath); })) {
    util::Logf("resync: fold old log: %s", err.message().c_str());
    return recover("closing the old database failed, aborting swap: " + err.message());
  }
  removeWAL(origPath);
  {
    Error err = resyncFault("rename", nullptr);
    if (!err && ::rename(tempPath.c_str(), origPath.c_str()) != 0) {
      err = Error::New(std::strerror(errno));
    }
    if (err) {
      util::Logf("resync: rename temp db: %s", err.message().c_str());
      return recover("resync swap failed: " + err.message());
    }
  }
  removeWAL(tempPath);

  if (Error err = reopenOrig("resync: reopen db")) {
    // The new file is in place but nothing serves it: not a success.
    result.Aborted = true;
    result.Warnings.push_back("reopen after resync failed: " + err.message());
    return finish();
  }

  persistSkipCache();
  return finish();
}

}  // namespace quorlant::sync
