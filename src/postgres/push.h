// The push engine: mirrors the local archive into the shared PostgreSQL
// schema under this machine's name, incrementally.
//
// A push drains the local deletion queue (deleting only this machine's
// rows), selects the sessions that changed after the watermark of the last
// complete push (plus those lying on its millisecond that changed since),
// drops those whose change fingerprint is as recorded, writes the rest in
// transactions of 50 sessions (a failed transaction is retried session by
// session) and records the new watermark and fingerprints. All of that
// state lives in the LOCAL archive, so machines push without coordinating.
//
// One engine serves one command on one thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "postgres/pool.h"
#include "postgres/sync_state.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

namespace quorlant::postgres {

// The fingerprints of the last push and the watermark they belong to.
inline constexpr const char* kLastPushBoundaryStateKey = "last_push_boundary_state";

// Sessions written per transaction, and ids per deletion statement.
inline constexpr size_t kPushBatchSize = 50;

struct PushResult {
  int SessionsPushed = 0;
  int MessagesPushed = 0;
  int SessionsDeleted = 0;  // rows of this machine deleted through the queue
  int Errors = 0;           // sessions that failed even alone
  util::Duration Duration{0};
};

struct PushStatus {
  std::string Machine;
  std::string LastPushAt;  // "" when this machine never pushed
  int64_t PGSessions = 0;  // over all machines
  int64_t PGMessages = 0;
};

// The push state kept in the local archive's pg_sync_state table.
class LocalSyncState final : public SyncStateStore {
 public:
  explicit LocalSyncState(db::DB& db) : db_(db) {}
  util::Result<std::string> GetSyncState(const std::string& key) override {
    return db_.GetSyncState(key);
  }
  util::Error SetSyncState(const std::string& key, const std::string& value) override {
    return db_.SetSyncState(key, value);
  }

 private:
  db::DB& db_;
};

class Sync {
 public:
  // Refuses an empty URL, an empty or reserved ("local") machine name and a
  // missing local archive before connecting; then opens and pings the pool.
  static util::Result<std::unique_ptr<Sync>> New(const std::string& url, const std::string& schema,
                                                 db::DB* local, const std::string& machine,
                                                 bool allow_insecure, const std::string& user_id,
                                                 const std::string& email);
  ~Sync();
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // Closes the pool once; every call returns that result.
  util::Error Close();
  Pool& DB() { return *pg_; }

  // Creates or migrates the shared schema, once per engine.
  util::Error EnsureSchema(const util::Context& ctx);
  // The watermark and the row counts over all machines; zero counts on a
  // database whose tables do not exist. Neither creates nor migrates.
  util::Result<PushStatus> Status(const util::Context& ctx);
  // One push; `full` ignores the watermark and the recorded fingerprints
  // and rewrites every session's messages. Failed sessions are counted in
  // Errors and leave the watermark where it was; only failures that stop
  // the whole push are returned as errors.
  util::Result<PushResult> Push(const util::Context& ctx, bool full);

  // Used inside the package (and by its tests).

  util::Error normalizeSyncTimestamps(const util::Context& ctx);
  util::Result<int64_t> pgSessionCount(const util::Context& ctx);
  struct Deleted {
    std::vector<std::string> processed;  // ids whose statement ran
    int rows = 0;                        // this machine's rows it deleted
  };
  // Deletes this machine's sessions among `ids` in statements of 50; on a
  // failure returns what the earlier statements did beside the error.
  Deleted deletePGSessions(const util::Context& ctx, const std::vector<std::string>& ids,
                           util::Error* err);

  // One transaction over `batch`. Returns false (after one log line and a
  // rollback, `pushed` as before) when a session or the commit failed; an
  // error only when the transaction could not be begun.
  util::Result<bool> pushBatch(const util::Context& ctx, const std::vector<store::Session>& batch,
                               bool full, std::vector<store::Session>* pushed, int* sessions,
                               int* messages);
  util::Error pushSession(const util::Context& ctx, Conn& tx, const store::Session& s);
  util::Result<int> pushMessages(const util::Context& ctx, Conn& tx, const std::string& session_id,
                                 bool full);

 private:
  Sync() = default;
  util::Error ensureSchemaLocked(const util::Context& ctx);
  util::Error resetSchemaFlag(const util::Context& ctx);

  std::unique_ptr<Pool> pg_;
  db::DB* local_ = nullptr;
  std::string machine_;
  std::string schema_;
  std::string userID_;
  std::string email_;
  bool closed_ = false;
  util::Error closeErr_;
  std::mutex schemaMu_;
  bool schemaDone_ = false;
};

// Used inside the package (and by its tests).

struct BoundaryRead {
  std::map<std::string, std::string> fingerprints;  // recorded by the last push
  std::map<std::string, std::string> boundary;      // the same, when they belong to W
  bool valid = false;
};
util::Result<BoundaryRead> readBoundaryAndFingerprints(SyncStateStore& store,
                                                       const std::string& watermark);
util::Error finalizePushState(SyncStateStore& store, const std::string& watermark,
                              const std::vector<store::Session>& pushed,
                              const std::map<std::string, std::string>& carried);
util::Error writePushBoundaryState(SyncStateStore& store, const std::string& watermark,
                                   const std::vector<store::Session>& pushed,
                                   const std::map<std::string, std::string>& carried);
// The server reported an undefined table (SQLSTATE 42P01).
bool isUndefinedTable(const util::Error& err);
// The session's messages in PostgreSQL as one text per message (ordinal,
// model, usage, token counts and flags), comparable with the local one.
util::Result<std::string> pgMessageTokenFingerprint(const util::Context& ctx, Conn& tx,
                                                    const std::string& session_id);
util::Error bulkInsertMessages(const util::Context& ctx, Conn& tx, const std::string& session_id,
                               const std::vector<store::Message>& page);
util::Error bulkInsertToolCalls(const util::Context& ctx, Conn& tx, const std::string& session_id,
                                const std::vector<store::Message>& page);
util::Error bulkInsertToolResultEvents(const util::Context& ctx, Conn& tx,
                                       const std::string& session_id,
                                       const std::vector<store::Message>& page);

}  // namespace quorlant::postgres
