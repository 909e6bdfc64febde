// Engine: the sync engine, which turns the agents' transcript files into
// rows of the local archive.
//
// A full pass (SyncAll) walks the agent table, lists every session file with
// the agent's discovery function, and hands the files to a pool of 2 to 8
// workers. A worker stats each file and skips it when nothing changed (skip
// cache, or size and modification time equal to what the archive holds),
// reads only the appended lines of a grown single-session transcript where
// the agent's row has an incremental reader (and the stored offset still
// ends a line, else the file was rewritten), and otherwise parses the whole
// file, each step as the agent's row in the agent table says, and converts
// what it parsed into rows. A file nothing is stored for yet is stored once
// it gives a message. The collector, on the caller's thread, writes
// the rows: sessions with their messages in transactions of about 100 sessions
// (whole-file parses replace the stored messages, keeping pins),
// incremental appends at once. A pass into an archive that holds no session
// yet (the first one, and a full resync's) is a bulk load (bulk.cpp): larger
// transactions without the full-text and secondary indexes, which are built
// once after the last row. Then subagent sessions are linked to their
// parents, the sessions that changed in OpenCode's own database are read and
// written one by one, and the skip cache is saved.
//
// Thread safety: one Engine is shared by everything in a process that syncs.
// Every sync holds syncMu_ for its whole length, so syncs of any kind never
// overlap; a second caller waits. LastSync and LastSyncStats may be called
// at any time from any thread. The progress function is called on the
// thread that called the sync, never from a worker.
//
// The engine does not own the database; it must outlive the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "parser/agents.h"
#include "parser/incremental.h"
#include "parser/types.h"
#include "platform/file_facts.h"
#include "sync/convert.h"
#include "sync/pool.h"
#include "sync/progress.h"
#include "sync/records.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace quorlant::sync {

using AgentDirs = std::map<parser::AgentType, std::vector<std::string>>;

class Engine;

// A new engine over the open archive `db`, scanning `agentDirs` (copied),
// handing `machine` to every parser, and keeping no result text for tool
// calls of the `blockedCategories` (trimmed, case-insensitive; may be
// empty). Loads the skip cache from the archive; a failed load is logged
// ("loading skip cache: ...") and the engine starts with an empty cache.
// Never fails.
std::unique_ptr<Engine> NewEngine(db::DB* db, const AgentDirs& agentDirs,
                                  const std::string& machine,
                                  const std::vector<std::string>& blockedCategories);

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs one full pass and answers its statistics; waits while another sync
  // runs. Never fails: failures are counted and logged. A cancelled context
  // answers with Aborted set (before the call: nothing else happens). With a
  // progress function it receives one "syncing" report, one per counted
  // file and one "done" report; without one, timing lines go to the log.
  SyncStats SyncAll(const util::Context& ctx, const ProgressFunc& progress = nullptr);

  // End of the last full or changed-path pass that completed (zero before),
  // and its statistics. Never wait for a running pass.
  util::Time LastSync() const;
  SyncStats LastSyncStats() const;

  // Workers of later passes, clamped to 2..8; 0 restores the default (the
  // processor count, clamped). For benchmarks.
  void SetWorkers(int n) { workers_.store(n); }

  // ---- changed paths, full resync, one session (sync_paths.cpp,
  // resync.cpp, single_session.cpp)

  // Syncs the files among `paths` (as the file watcher reports them) that
  // discovery would list, with the agent and project it would give them
  // (classify.h); other paths, directories among them, are dropped, except
  // an OpenCode database (or its write-ahead log) in a configured OpenCode
  // directory. When nothing is left nothing happens: no lock, no log,
  // lastSync unchanged. Otherwise one pass over exactly those files (worker
  // pool, collector, subagent linking), then the OpenCode step over those
  // databases; then the skip cache is saved and lastSync/LastSyncStats set.
  // Blocks until written; failures are logged and counted, never returned.
  void SyncPaths(const std::vector<std::string>& paths);
  // The same under `ctx`: once it is cancelled the files not yet handled are
  // dropped and the pass ends early, saving nothing further and leaving
  // lastSync/LastSyncStats unchanged (a shutdown does not wait for a batch).
  void SyncPaths(const util::Context& ctx, const std::vector<std::string>& paths);

  // Rebuilds the archive into a fresh file beside it ("-resync") while the
  // old one keeps serving, carries the user's data over, and renames the
  // fresh file into place; the same db::DB object then serves it through
  // new pools. Holds the archive lock exclusive throughout: refused while
  // another process has the archive open. Any failure, a cancelled ctx and a
  // pass that looks incomplete (or had a failed write) keep the old archive
  // unchanged: Aborted plus Warnings. A failed reopen after the rename is
  // retried; when it still fails the result is Aborted too (the new file is
  // in place, the archive object is closed). Never fails otherwise; sets
  // LastSyncStats on every way out. Progress as for SyncAll.
  SyncStats ResyncAll(const util::Context& ctx, const ProgressFunc& progress = nullptr);

  // The transcript file of a session, "" when none is found: the stored
  // path when it still exists, else the agent's lookup in its configured
  // directories. Takes no engine lock; may be called during any sync.
  std::string FindSourceFile(const std::string& sessionID);

  // Brings one session up to date from its file (OpenCode: from its
  // database): written whole, or incrementally when only lines were
  // appended. Ok also when the file is unchanged, holds no session, or the
  // session is excluded. Serialised with every other sync; does not touch
  // lastSync, LastSyncStats or the stored skip cache as a whole.
  util::Error SyncSingleSession(const std::string& sessionID);

  // Test hook of the resync: called before each of its steps ("open",
  // "copy-excluded-pre", "close", "copy-excluded-post", "purge",
  // "copy-insights", "copy-orphans", "copy-metadata", "close-new",
  // "fold-old", "rename", and each attempt of "reopen") with the fresh archive (null
  // before it is open and once it is closed); an error it returns fails
  // that step.
  using ResyncFaultFunc = std::function<util::Error(std::string_view step, db::DB* fresh)>;
  void SetResyncFaultForTest(ResyncFaultFunc f) { resyncFault_ = std::move(f); }

 private:
  friend std::unique_ptr<Engine> NewEngine(db::DB*, const AgentDirs&, const std::string&,
                                           const std::vector<std::string>&);
  Engine(db::DB* db, AgentDirs agentDirs, std::string machine, BlockedSet blocked);

  // ---- the full pass (engine.cpp)
  SyncStats syncAllLocked(const util::Context& ctx, const ProgressFunc& progress);

  // ---- OpenCode's own databases (opencode_pass.cpp)
  // The configured OpenCode directories.
  std::vector<std::string> openCodeDirs() const;
  // The OpenCode step of a pass over the databases of `dirs` (empty entries
  // passed over): the sessions that changed since they were stored are
  // parsed and written one by one, counted in `stats` (TotalSessions,
  // Synced, Failed). A database that cannot be read is logged and left to
  // the next pass. With `logTimes` the step's timing goes to the log.
  // Stops early once ctx is cancelled.
  void syncOpenCode(const util::Context& ctx, const std::vector<std::string>& dirs, bool logTimes,
                    SyncStats& stats);
  // The changed sessions of the database in `dir`, each parsed and handed
  // to `write` in listing order; rows passed over become warnings in `stats`.
  void syncOneOpenCode(const util::Context& ctx, const std::string& dir, SyncStats& stats,
                       const std::function<void(pendingWrite&)>& write);
  // The OpenCode branch of SyncSingleSession: the first configured database
  // that gives the session writes it.
  util::Error syncSingleOpenCode(const std::string& sessionID);

  // ---- the worker pool and the collector (pool.cpp)
  int workerCount() const;
  std::unique_ptr<workerPool> startWorkers(const util::Context& ctx,
                                           std::vector<parser::DiscoveredFile> files);
  SyncStats collectAndBatch(const util::Context& ctx, workerPool& pool, int count,
                            const ProgressFunc& progress);
  // Logs "warning: <text>" and keeps the text in the pass's fileWarnings.
  static void noteWarning(SyncStats& stats, std::string text);

  // ---- the per-file step (process.cpp); runs on the workers, reads only
  processResult processFile(const std::string& path, const std::string& project,
                            const parser::AgentType& agent,
                            const parser::ParseOptions& options = {});
  // The steps of a file whose agent's row can parse it, after the skip cache.
  processResult processAgentFile(const parser::AgentDef& def, const std::string& path,
                                 const std::string& project, const platform::FileFacts& facts,
                                 const parser::ParseOptions& options);
  // A file that nothing is stored for yet, seen before its first message
  // (created empty, or its first line still being written): its sessions
  // are not stored until it gives one. A session made of nothing can carry
  // another id than the file's first lines give (a rollout without its meta
  // line is named after the file); stored, it would stay beside the real one
  // and keep the file from being read incrementally.
  bool isNewAndEmpty(const std::string& path, const std::vector<parser::ParseResult>& results);
  // Adds a warning for each parsed session that stores fewer messages than
  // the archive holds for it.
  void noteShrunkSessions(const std::string& path, processResult& out);
  // The row's unchanged test (parser::UnchangedTest) against the archive.
  bool isUnchanged(const parser::AgentDef& def, const std::string& path,
                   const platform::FileFacts& facts);
  // The newest session stored for the path has the file's size and time.
  bool shouldSkipByPath(const std::string& path, const platform::FileFacts& facts);
  // The stored session `sessionID` has the file's size and time (and, when
  // asked, a current project).
  bool shouldSkipFile(const std::string& sessionID, const platform::FileFacts& facts,
                      bool needCurrentProject);
  // The answer when the appended lines were read (an update or a skip);
  // nothing when the caller must parse the whole file.
  std::optional<processResult> tryIncrementalJSONL(const std::string& path,
                                                   const platform::FileFacts& facts,
                                                   const char* agentName,
                                                   const parser::IncrementalParseFunc& parse);

  // ---- the writes (write.cpp); collector thread only
  struct writeCounts {
    int synced = 0;  // sessions stored
    // One per session whose write failed (excluded ones count nowhere).
    std::vector<FileFailure> failed;
  };
  // Writes the sessions in one transaction; when that fails, file by file,
  // each file's sessions in one transaction. Consumes the batch's rows.
  writeCounts writeBatch(std::vector<convertedSession>& batch);
  util::Error writeIncremental(incrementalUpdate& u);
  // Writes one session and replaces all its messages; ErrSessionExcluded
  // itself when the archive refuses the session as excluded.
  util::Error writeSessionFull(pendingWrite& pw);

  // ---- the bulk load of an empty archive (bulk.cpp); under syncMu_
  // Starts one when the archive holds no session yet (DB::BeginBulkLoad):
  // the pass then writes without the full-text and secondary indexes, in
  // larger batches, and builds them once at its end. A failure to start is
  // logged; the pass then writes row by row.
  void beginBulkLoad();
  // Builds what the bulk load this engine began left out (nothing when
  // none is pending).
  util::Error finishBulkLoad();
  // Before a sync writes: finishes a load an earlier pass could not (a
  // failure is logged), so that the rows of this one are indexed as they go
  // in.
  void retryBulkLoad();
  // The archive whose bulk load this engine began and has not finished.
  db::DB* bulkLoad_ = nullptr;

  // ---- the skip cache (engine.cpp)
  bool isSkipCached(const std::string& path, int64_t mtime) const;
  void cacheSkip(const std::string& path, int64_t mtime);
  void clearSkip(const std::string& path);
  // Replaces the stored cache with the one in memory; answers the number
  // of entries written (also when the write failed, which is logged).
  size_t persistSkipCache();

  // ---- the full resync (resync.cpp)
  util::Error resyncFault(std::string_view step, db::DB* fresh) const {
    return resyncFault_ ? resyncFault_(step, fresh) : util::Error();
  }
  ResyncFaultFunc resyncFault_;

  // The archive. Not owned; the full resync points it at its fresh archive
  // for the length of its pass, under syncMu_. live() is always the archive
  // the engine was made with: FindSourceFile, which runs without syncMu_,
  // reads only that one, never the resync's short-lived fresh archive.
  class dbHandle {
   public:
    explicit dbHandle(db::DB* d) : p_(d), live_(d) {}
    db::DB* operator->() const { return p_.load(); }
    db::DB* get() const { return p_.load(); }
    void set(db::DB* d) { p_.store(d); }
    db::DB* live() const { return live_; }

   private:
    std::atomic<db::DB*> p_;
    db::DB* const live_;
  };
  dbHandle db_;
  const AgentDirs agentDirs_;
  const std::string machine_;
  const BlockedSet blockedResultCategories_;
  std::atomic<int> workers_{0};

  std::mutex syncMu_;  // held for the whole of any sync

  mutable std::shared_mutex mu_;  // guards lastSync_ and lastSyncStats_
  util::Time lastSync_;
  SyncStats lastSyncStats_;

  // Files that gave nothing to store, failed, or hold an excluded session,
  // at exactly the modification time they had then (Unix nanoseconds).
  mutable std::shared_mutex skipMu_;
  std::map<std::string, int64_t> skipCache_;
};

}  // namespace quorlant::sync
