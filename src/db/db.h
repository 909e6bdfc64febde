// DB: the local archive, one SQLite file (normally sessions.db in the data
// directory), and the local implementation of store::Store.
//
// Open creates or checks the file, rebuilds it when its schema is too old,
// extends it, and records data version 7. The DB then keeps two connection
// pools: one write connection and up to four read-only connections.
//
// Thread safety: one DB is shared by the server, the sync engine and the
// command line. Every write, migration, full-text drop or rebuild, close of
// connections and reopen holds the archive's one mutex and runs on the write
// connection without a caller context (no caller can cancel a write). Reads
// take no lock, run on the read pool under the caller's context, and each
// read loads the current pool once and uses it to its end; a Reopen swaps the
// pools while such reads finish on the old ones (kept open until the next
// Reopen or Close). The DB itself must outlive every call made on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "db/archive_lock.h"
#include "db/prune.h"
#include "db/slots.h"
#include "db/sqlite.h"
#include "db/sync_write.h"
#include "store/activity.h"
#include "store/automated.h"
#include "store/cursor.h"
#include "store/fts_suspender.h"
#include "store/harness_filter.h"
#include "store/store.h"

namespace quorlant::db {

class WalCheckpointer;

// The store package's records, errors and SQL helpers, used by their plain
// names in this package.
using store::ActivityResponse;
using store::AgentInfo;
using store::AnalyticsFilter;
using store::AnalyticsSummary;
using store::ErrInvalidCursor;
using store::ErrInvalidSearchQuery;
using store::ErrReadOnly;
using store::ErrSessionExcluded;
using store::HeatmapResponse;
using store::HourOfWeekResponse;
using store::Insight;
using store::InsightFilter;
using store::IsAutomatedSession;
using store::Message;
using store::OneShotAutomatedFilter;
using store::PinnedMessage;
using store::ProjectFilePath;
using store::ProjectInfo;
using store::ProjectsAnalyticsResponse;
using store::SearchFilter;
using store::SearchPage;
using store::SearchResult;
using store::Session;
using store::SessionActivityBucket;
using store::SessionActivityResponse;
using store::SessionCursor;
using store::SessionFilter;
using store::SessionPage;
using store::SessionShapeResponse;
using store::SessionVersion;
using store::SnapInterval;
using store::Stats;
using store::Store;
using store::SystemPrefixSQL;
using store::ToolCall;
using store::ToolResult;
using store::ToolResultEvent;
using store::ToolsAnalyticsResponse;
using store::TopSessionsResponse;
using store::VelocityResponse;

// The data version this build writes (SQLite's user_version).
inline constexpr int kDataVersion = 7;

// Full-text searches that may run at once: half of the four read
// connections. A prefix query over a large archive can run until its time
// limit; the other two connections keep serving everything else.
inline constexpr int kSearchSlots = 2;

// The SQL that creates the full-text table messages_fts and its three
// triggers (external content over messages, tokenizer "porter unicode61").
const std::string& DefaultFTSScript();

struct OpenOptions {
  // Run after the schema script; a failure whose text contains
  // "no such module" leaves the archive without full-text search. Tests
  // replace it to take the path of an SQLite build without FTS5.
  std::string fts_script = DefaultFTSScript();
  // Hold the archive lock (archive_lock.h): exclusive while the file is set
  // up, shared while the DB is open. Off only for the resync twin, which the
  // resync's exclusive hold covers.
  bool archive_lock = true;
};

// SUM, MAX and MIN of content_length over a session's messages.
struct ContentFingerprint {
  int64_t Sum = 0;
  int64_t Max = 0;
  int64_t Min = 0;
  friend bool operator==(const ContentFingerprint&, const ContentFingerprint&) = default;
};

class DB final : public Store, public store::FTSSuspender {
 public:
  // Opens or creates the archive at path (creating missing directories; the
  // files readable by their owner only). Never returns a DB that is half set
  // up: pools opened before a failure are closed. Another process that has
  // the archive open has set it up, and it is taken as that process left it;
  // when it is not set up and others keep it open, the error wraps
  // ErrArchiveInUse.
  static util::Result<std::unique_ptr<DB>> Open(const std::string& path,
                                                const OpenOptions& opts = OpenOptions());
  ~DB() override;  // closes every pool
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // True when the file holds data written under an older data version; the
  // caller then runs a full resync. Nothing clears it.
  bool NeedsResync() const { return data_stale_; }
  const std::string& Path() const { return path_; }

  // ---- lifecycle
  // Closes the write, read and retired pools; the DB is unusable afterwards.
  util::Error Close();
  // Closes the same pools but keeps the DB, which fails every call until Reopen.
  util::Error CloseConnections();
  // Opens fresh pools on Path() and swaps them in. The replaced pools stay
  // open (retired) until the next Reopen or Close. No schema step runs.
  util::Error Reopen();
  // Runs work in one write transaction under the archive's mutex: rolled
  // back (work's error returned) when work fails, else committed.
  util::Error Update(const std::function<util::Error(Conn& tx)>& work);
  // The current read pool, for callers that run their own read queries.
  std::shared_ptr<Pool> Reader() const;

  // ---- full-text index
  // Removes the full-text triggers and table; message writes then stop
  // maintaining the index.
  util::Error DropFTS() override;
  // Creates the full-text table and triggers again and refills the index.
  util::Error RebuildFTS() override;

  // ---- bulk load (bulk_load.cpp): filling an empty archive. While a load
  // runs the full-text index and the secondary indexes that the load's own
  // lookups do not need are absent (HasFTS is false); they are built once
  // over all rows when it finishes. The load is recorded in the file, so an
  // Open that finds it unfinished (the process died) builds them.
  // When the archive holds no session: records the load and drops those
  // indexes, in one transaction, and answers true. Otherwise answers false
  // and changes nothing.
  // While the load runs, the write-ahead log is copied into the file on a
  // thread of its own (wal_checkpointer.h) rather than by the writes.
  util::Result<bool> BeginBulkLoad();
  // Creates the dropped indexes, then the full-text table and triggers,
  // fills the index from every message and clears the record. Does nothing
  // when no load is recorded (another process may have finished it).
  util::Error FinishBulkLoad();

  // ---- push state (key-value rows of pg_sync_state)
  // "" and no error when the key was never written.
  util::Result<std::string> GetSyncState(const std::string& key);
  util::Error SetSyncState(const std::string& key, const std::string& value);

  // ---- messages
  // Adds the messages with their tool calls and result events in one
  // transaction; every ordinal must be new for its session, else nothing of
  // the list is stored.
  util::Error InsertMessages(const std::vector<Message>& msgs);
  // The highest stored ordinal of the session, -1 when it has none. A failed
  // read is returned as an error, never as -1.
  util::Result<int> MaxOrdinal(const std::string& session_id);
  // The message row without tool calls or events; empty when there is none.
  util::Result<std::optional<Message>> GetMessageByOrdinal(const std::string& session_id,
                                                           int ordinal);
  util::Result<int> MessageCount(const std::string& session_id);

  // ---- change fingerprints compared by the PostgreSQL push
  util::Result<ContentFingerprint> MessageContentFingerprint(const std::string& session_id);
  util::Result<int> ToolCallCount(const std::string& session_id);
  // Ordinals of system messages, ascending, joined with ",".
  util::Result<std::string> SystemMessageFingerprint(const std::string& session_id);
  util::Result<int64_t> ToolCallContentFingerprint(const std::string& session_id);
  // Per message in ordinal order: "%d|%d:%s|%d:%s|%d|%d|%t|%t;".
  util::Result<std::string> MessageTokenFingerprint(const std::string& session_id);

  // ---- skipped-file cache (path -> mtime in Unix nanoseconds)
  util::Result<std::map<std::string, int64_t>> LoadSkippedFiles();
  util::Error ReplaceSkippedFiles(const std::map<std::string, int64_t>& cache);
  util::Error DeleteSkippedFile(const std::string& path);

  // ---- statistics
  // Visible sessions (with messages, not subagent/fork, not trashed) whose
  // agent is not "opencode".
  util::Result<int> FileBackedSessionCount(const util::Context& ctx);

  // ---- resync carry-over (resync_carryover.cpp). Called on a freshly
  // rebuilt archive with the path of the old file, which is attached to the
  // write connection as old_db and only read.
  // Adds the old file's excluded ids (ids present already keep their row).
  util::Error CopyExcludedSessionsFrom(const std::string& old_path);
  // Adds every old insight under a new id, keeping its creation time.
  util::Error CopyInsightsFrom(const std::string& old_path);
  // Copies the old sessions that this archive neither holds nor excludes,
  // with every column the old file has (is_automated recomputed), their
  // messages, tool calls and result events; all or nothing. Answers the
  // number of sessions copied.
  util::Result<int> CopyOrphanedDataFrom(const std::string& old_path);
  // For sessions present in both: the old name (only when the old row has
  // one), the old trash mark, stars, and pins re-attached by ordinal; one
  // transaction.
  util::Error CopySessionMetadataFrom(const std::string& old_path);

  // ---- sessions beyond Store
  // True only when the id is on the exclusion list (false on any failure).
  bool IsSessionExcluded(const std::string& id);
  util::Error PurgeExcludedSessions();
  util::Error LinkSubagentSessions();
  // Only when exactly one session names the path; any failure reads as none.
  std::optional<IncrementalInfo> GetSessionForIncremental(const std::string& file_path);
  util::Error UpdateSessionIncremental(const std::string& id,
                                       const std::optional<std::string>& ended_at,
                                       int msg_count, int user_msg_count, int64_t file_size,
                                       int64_t file_mtime, int64_t total_output_tokens,
                                       int64_t peak_context_tokens, bool has_total_output_tokens,
                                       bool has_peak_context_tokens);
  // Found or not; any failure reads as not found.
  std::optional<StoredFileInfo> GetSessionFileInfo(const std::string& id);
  std::string GetSessionFilePath(const std::string& id);  // "" when none
  std::optional<int> GetSessionMessageCount(const std::string& id);
  std::optional<StoredFileInfo> GetFileInfoByPath(const std::string& file_path);
  util::Error ResetAllMtimes();

  // ---- permanent deletion beyond Store (trash.cpp). Each deleted id is
  // put on the exclusion list (later upserts fail with ErrSessionExcluded)
  // and on the PostgreSQL deletion queue; ids without a row are neither.
  util::Error DeleteSession(const std::string& id);
  // One transaction over batches of 500 ids; the number of rows deleted.
  util::Result<int> DeleteSessions(const std::vector<std::string>& ids);

  // ---- prune and push support (prune.cpp)
  // Sessions matching every set criterion, not trashed and with no child
  // session, newest activity first, with FilePath and FileSize. Fails with
  // "at least one filter is required" when no criterion is set.
  util::Result<std::vector<Session>> FindPruneCandidates(const PruneFilter& f);
  // Whether any session (trashed ones included) records `file_path` as its
  // source file; forks share their parent's file.
  util::Result<bool> FilePathRecorded(const std::string& file_path);
  // Ids deleted for good and not yet deleted from the mirror, in no order.
  util::Result<std::vector<std::string>> PendingPGDeletions();
  // Removes ids from the deletion queue in batches of 500 (not atomic
  // across batches).
  util::Error ClearPGDeletions(const std::vector<std::string>& ids);
  // Every session (trashed ones included) whose file mtime, local edit,
  // activity and creation times all lie at or before until and one of them
  // after since; "" leaves a bound open. Full columns, creation order.
  util::Result<std::vector<Session>> ListSessionsModifiedBetween(const util::Context& ctx,
                                                                 const std::string& since,
                                                                 const std::string& until);

  // ---- pins beyond Store (pins_stars.cpp)
  util::Result<std::set<int64_t>> GetPinnedMessageIDs(const util::Context& ctx,
                                                      const std::string& session_id);

  // ---- combined writes of the sync engine (sync_write.cpp)
  // Writes the sessions of one source file in one transaction: each row is
  // upserted (as UpsertSession) and its stored messages are replaced by the
  // given ones (as ReplaceSessionMessages, pins kept by ordinal). A session
  // whose id is excluded is passed over, with (*excluded)[i] set; any other
  // failure rolls everything back and is returned.
  util::Error WriteSessions(const std::vector<SessionWrite>& writes, std::vector<bool>* excluded);
  // In one transaction: stores the messages whose ordinal is above the
  // session's stored maximum (read in the transaction; a failed read fails
  // the write) and updates the row as UpdateSessionIncremental does.
  // Nothing is stored on failure.
  util::Error WriteIncremental(const IncrementalWrite& w);

  // ---- Store
  util::Error BulkStarSessions(const std::vector<std::string>& session_ids) override;
  util::Error DeleteInsight(int64_t id) override;
  util::Result<int64_t> DeleteSessionIfTrashed(const std::string& id) override;
  util::Result<int> EmptyTrash() override;
  util::Result<int64_t> InsertInsight(const Insight& insight) override;
  util::Result<int64_t> PinMessage(const std::string& session_id, int64_t message_id,
                                   const std::optional<std::string>& note) override;
  util::Error RenameSession(const std::string& id,
                            const std::optional<std::string>& display_name) override;
  util::Error ReplaceSessionMessages(const std::string& session_id,
                                     const std::vector<Message>& msgs) override;
  util::Result<int64_t> RestoreSession(const std::string& id) override;
  util::Error SoftDeleteSession(const std::string& id) override;
  util::Result<bool> StarSession(const std::string& session_id) override;
  util::Error UnpinMessage(const std::string& session_id, int64_t message_id) override;
  util::Error UnstarSession(const std::string& session_id) override;
  util::Error UpsertSession(const Session& s) override;

  util::Result<SessionCursor> DecodeCursor(std::string_view cursor) override;
  std::string EncodeCursor(const std::string& ended_at, const std::string& id,
                           int total = 0) override;
  void SetCursorSecret(std::string_view secret) override;

  util::Result<SessionPage> ListSessions(const util::Context& ctx,
                                         const SessionFilter& f) override;
  util::Result<std::optional<Session>> GetSession(const util::Context& ctx,
                                                  const std::string& id) override;
  util::Result<std::optional<Session>> GetSessionFull(const util::Context& ctx,
                                                      const std::string& id) override;
  util::Result<std::vector<Session>> GetChildSessions(const util::Context& ctx,
                                                      const std::string& parent_id) override;
  std::optional<SessionVersion> GetSessionVersion(const std::string& id) override;
  util::Result<std::vector<Session>> ListTrashedSessions(const util::Context& ctx) override;
  util::Result<SessionActivityResponse> GetSessionActivity(const util::Context& ctx,
                                                           const std::string& id) override;

  util::Result<std::vector<Message>> GetMessages(const util::Context& ctx,
                                                 const std::string& session_id, int from,
                                                 int limit, bool ascending) override;
  // Reads the page in slices of about 1 MiB of text, each on a read
  // connection of its own that is given back before `each` sees the slice.
  util::Error StreamMessages(const util::Context& ctx, const std::string& session_id, int from,
                             int limit, bool ascending,
                             const std::function<util::Error(const Message&)>& each) override;
  util::Result<std::vector<Message>> GetAllMessages(const util::Context& ctx,
                                                    const std::string& session_id) override;

  util::Result<std::vector<ProjectInfo>> GetProjects(const util::Context& ctx,
                                                     bool exclude_one_shot,
                                                     bool exclude_automated) override;
  util::Result<std::vector<AgentInfo>> GetAgents(const util::Context& ctx, bool exclude_one_shot,
                                                 bool exclude_automated) override;
  util::Result<std::vector<std::string>> GetMachines(const util::Context& ctx,
                                                     bool exclude_one_shot,
                                                     bool exclude_automated) override;
  util::Result<std::vector<ProjectFilePath>> GetProjectFilePaths(
      const util::Context& ctx) override;
  util::Result<Stats> GetStats(const util::Context& ctx, bool exclude_one_shot,
                               bool exclude_automated) override;

  bool HasFTS() override;
  // At most kSearchSlots searches run at once, so that the other read
  // connections stay free for lists and transcripts; the rest wait in turn
  // until their context ends (failing then with its error).
  util::Result<SearchPage> Search(const util::Context& ctx, const SearchFilter& f) override;
  // Searches running now, not counting those waiting for their turn.
  int SearchesRunning() const { return search_slots_.InUse(); }
  util::Result<std::vector<int>> SearchSession(const util::Context& ctx,
                                               const std::string& session_id,
                                               const std::string& query) override;

  util::Result<ActivityResponse> GetAnalyticsActivity(const util::Context& ctx,
                                                      const AnalyticsFilter& f,
                                                      const std::string& granularity) override;
  util::Result<HeatmapResponse> GetAnalyticsHeatmap(const util::Context& ctx,
                                                    const AnalyticsFilter& f,
                                                    const std::string& metric) override;
  util::Result<HourOfWeekResponse> GetAnalyticsHourOfWeek(const util::Context& ctx,
                                                          const AnalyticsFilter& f) override;
  util::Result<ProjectsAnalyticsResponse> GetAnalyticsProjects(const util::Context& ctx,
                                                               const AnalyticsFilter& f) override;
  util::Result<SessionShapeResponse> GetAnalyticsSessionShape(const util::Context& ctx,
                                                              const AnalyticsFilter& f) override;
  util::Result<AnalyticsSummary> GetAnalyticsSummary(const util::Context& ctx,
                                                     const AnalyticsFilter& f) override;
  util::Result<ToolsAnalyticsResponse> GetAnalyticsTools(const util::Context& ctx,
                                                         const AnalyticsFilter& f) override;
  util::Result<TopSessionsResponse> GetAnalyticsTopSessions(const util::Context& ctx,
                                                            const AnalyticsFilter& f,
                                                            const std::string& metric) override;
  util::Result<VelocityResponse> GetAnalyticsVelocity(const util::Context& ctx,
                                                      const AnalyticsFilter& f) override;

  util::Result<std::vector<PinnedMessage>> ListPinnedMessages(
      const util::Context& ctx, const std::string& session_id) override;
  util::Result<std::vector<std::string>> ListStarredSessionIDs(const util::Context& ctx) override;
  util::Result<std::optional<Insight>> GetInsight(const util::Context& ctx, int64_t id) override;
  util::Result<std::vector<Insight>> ListInsights(const util::Context& ctx,
                                                  const InsightFilter& f) override;

  bool ReadOnly() override { return false; }

 private:
  DB(std::string path, std::string fts_script, std::shared_ptr<Pool> writer,
     std::shared_ptr<Pool> reader, std::string cursor_secret);

  std::shared_ptr<Pool> getWriter() const { return writer_.load(); }
  std::shared_ptr<Pool> getReader() const { return reader_.load(); }

  // Open's steps; each runs before the DB is shared.
  util::Error init();
  util::Error migrateColumns();
  util::Error backfillIsAutomatedLocked(Conn& conn);
  util::Error setDataVersion();
  util::Error closePools(bool hold_lock);

  // Runs f(conn) on the write connection under the write lock. f returns
  // util::Error or a util::Result. When no connection can be had (closed
  // pools), that error is returned wrapped in context (unwrapped when "").
  template <typename F>
  auto withWriter(std::string_view context, F&& f) -> decltype(f(std::declval<Conn&>())) {
    std::lock_guard<std::mutex> lock(mu_);
    util::Result<Pool::Lease> lease = getWriter()->Acquire();
    if (!lease.ok()) return context.empty() ? lease.error() : util::Error::Wrap(context, lease.error());
    return f(**lease);
  }
  // Runs f(conn) on a read connection that watches ctx; as withWriter otherwise.
  template <typename F>
  auto withReader(const util::Context& ctx, std::string_view context, F&& f) const
      -> decltype(f(std::declval<Conn&>())) {
    util::Result<Pool::Lease> lease = getReader()->Acquire(ctx);
    if (!lease.ok()) return context.empty() ? lease.error() : util::Error::Wrap(context, lease.error());
    return f(**lease);
  }

  // Message writes on an open transaction (shared by both writers).
  util::Error insertMessagesTx(Conn& tx, const std::vector<Message>& msgs);
  // The bodies of UpsertSession, ReplaceSessionMessages and
  // UpdateSessionIncremental on an open transaction (shared with the
  // combined writes of sync_write.cpp).
  util::Error upsertSessionTx(Conn& tx, const Session& s);
  util::Error replaceMessagesTx(Conn& tx, const std::string& session_id,
                                const std::vector<Message>& msgs);
  util::Error updateSessionIncrementalTx(Conn& tx, const std::string& id,
                                         const std::optional<std::string>& ended_at,
                                         int msg_count, int user_msg_count, int64_t file_size,
                                         int64_t file_mtime, int64_t total_output_tokens,
                                         int64_t peak_context_tokens,
                                         bool has_total_output_tokens,
                                         bool has_peak_context_tokens);
  // Lists of messages with their calls and events, on one read connection.
  util::Result<std::vector<Message>> readMessages(const util::Context& ctx,
                                                  const std::string& sql,
                                                  const std::vector<SqlValue>& args,
                                                  const char* query_context);
  // Session lookups with the list or full columns.
  util::Result<std::optional<Session>> getSessionWhere(const util::Context& ctx,
                                                       const std::string& id, bool full,
                                                       const char* where,
                                                       const char* err_format);

  const std::string path_;
  const std::string fts_script_;
  PoolRef writer_;
  PoolRef reader_;
  std::mutex mu_;  // the write lock
  std::vector<std::shared_ptr<Pool>> retired_;  // guarded by mu_
  std::unique_ptr<WalCheckpointer> checkpointer_;  // while a bulk load runs; guarded by mu_
  bool data_stale_ = false;
  std::unique_ptr<ArchiveLock> archive_lock_;  // shared hold while open; may be null
  store::CursorKey cursor_key_;
  Slots search_slots_{kSearchSlots};
};

}  // namespace quorlant::db
