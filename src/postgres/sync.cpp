// The engine's life around a push: creation, the schema step, status,
// the deletion queue and closing.
#include "postgres/connect.h"
#include "postgres/push.h"
#include "postgres/schema.h"
#include "postgres/timestamps.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::postgres {

// Checks the arguments in order: URL, machine name, the reserved name "local", then the local db.
// After that it opens the pool and returns any pool failure as is. The Sync keeps the raw local
// pointer.
util::Result<std::unique_ptr<Sync>> Sync::New(const std::string& url, const std::string& schema,
                                              db::DB* local, const std::string& machine,
                                              bool allow_insecure, const std::string& user_id,
                                              const std::string& email) {
  if (url.empty()) return util::Error::New("postgres URL is required");
  if (machine.empty()) return util::Error::New("machine name must not be empty");
  if (machine == "local") {
    return util::Error::Format("machine name %s is reserved; choose a different pg.machine_name",
                               util::Quote(machine).c_str());
  }
  if (local == nullptr) return util::Error::New("local db is required");
  auto pool = Open(url, schema, allow_insecure);
  if (!pool.ok()) return pool.error();
  std::unique_ptr<Sync> s(new Sync());
  s->pg_ = std::move(*pool);
  s->local_ = local;
  s->machine_ = machine;
  s->schema_ = schema;
  s->userID_ = user_id;
  s->email_ = email;
  return s;
}

Sync::~Sync() { Close(); }

// Closes the pool only once. Later calls, including the destructor's, return the error of that
// first close.
util::Error Sync::Close() {
  if (!closed_) {
    closed_ = true;
    closeErr_ = pg_->Close();
  }
  return closeErr_;
}

// The caller must hold schemaMu_. The flag is set only on success, so a failed attempt is retried
// on the next call.
util::Error Sync::ensureSchemaLocked(const util::Context& ctx) {
  if (schemaDone_) return util::Error();
  if (util::Error err = postgres::EnsureSchema(ctx, *pg_, schema_)) return err;
  schemaDone_ = true;
  return util::Error();
}

util::Error Sync::EnsureSchema(const util::Context& ctx) {
  std::lock_guard<std::mutex> lock(schemaMu_);
  return ensureSchemaLocked(ctx);
}

// Makes sure the schema exists, then rewrites the local last_push_at in millisecond form, all
// under the schema lock.
util::Error Sync::normalizeSyncTimestamps(const util::Context& ctx) {
  std::lock_guard<std::mutex> lock(schemaMu_);
  if (util::Error err = ensureSchemaLocked(ctx)) return err;
  LocalSyncState state(*local_);
  return NormalizeLocalSyncStateTimestamps(state);
}

// The flag is cleared in its own scope so the lock is released before normalizeSyncTimestamps
// takes it again. std::mutex is not recursive, so holding it across the call would deadlock.
util::Error Sync::resetSchemaFlag(const util::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(schemaMu_);
    schemaDone_ = false;
  }
  return normalizeSyncTimestamps(ctx);
}

// 42P01 is PostgreSQL's SQLSTATE for an undefined table. It is found by searching the error
// message text.
bool isUndefinedTable(const util::Error& err) {
  return !err.ok() && err.message().find("42P01") != std::string::npos;
}

// Counts only this machine's sessions. A missing table is answered as 0 rather than as an error.
util::Result<int64_t> Sync::pgSessionCount(const util::Context& ctx) {
  auto rows = pg_->Query(ctx, "SELECT COUNT(*) FROM sessions WHERE machine = $1", {machine_});
  if (!rows.ok()) {
    if (isUndefinedTable(rows.error())) return int64_t{0};
    return util::Error::Wrap("counting pg sessions", rows.error());
  }
  return std::stoll(std::string(rows->Text(0, 0)));
}

Sync::Deleted Sync::deletePGSessions(const util::Context& ctx, const std::vector<std::string>& ids,
                                     util::Error* err) {
  Deleted out;
  // Ids are sent in batches of kPushBatchSize. Because $1 is the machine, a batch of three ids
  // yields "IN ($2, $3, $4)".
  for (size_t start = 0; start < ids.size(); start += kPushBatchSize) {
    const size_t end = std::min(ids.size(), start + kPushBatchSize);
    // Only this machine's rows: another machine's copy of a session is
    // theirs to delete, whatever was pruned here.
    std::string sql = "DELETE FROM sessions WHERE machine = $1 AND id IN (";
    Args args = {machine_};
    for (size_t i = start; i < end; ++i) {
      if (i > start) sql += ", ";
      args.push_back(ids[i]);
      sql += "$" + std::to_string(args.size());
    }
    sql += ")";
    auto rows = pg_->Query(ctx, sql, args);
    // On failure the loop stops. processed then holds only the ids of batches that completed, and
    // rows holds only their affected counts.
    if (!rows.ok()) {
      *err = util::Error::Wrap("deleting sessions from PG", rows.error());
      break;
    }
    out.rows += static_cast<int>(rows->Affected());
    out.processed.insert(out.processed.end(), ids.begin() + start, ids.begin() + end);
  }
  if (out.rows > 0) util::Logf("pgsync: propagated %d deletions to PG", out.rows);
  return out;
}

// A failed read of the last push time is only logged. A missing sessions or messages table returns
// the status gathered so far, without an error.
util::Result<PushStatus> Sync::Status(const util::Context& ctx) {
  PushStatus st;
  st.Machine = machine_;
  auto last = local_->GetSyncState(kLastPushAtKey);
  if (last.ok()) {
    st.LastPushAt = *last;
  } else {
    util::Logf("warning: reading last_push_at: %s", last.error().message().c_str());
  }
  auto sessions = pg_->Query(ctx, "SELECT COUNT(*) FROM sessions");
  if (!sessions.ok()) {
    if (isUndefinedTable(sessions.error())) return st;
    return util::Error::Wrap("counting pg sessions", sessions.error());
  }
  st.PGSessions = std::stoll(std::string(sessions->Text(0, 0)));
  auto messages = pg_->Query(ctx, "SELECT COUNT(*) FROM messages");
  if (!messages.ok()) {
    if (isUndefinedTable(messages.error())) return st;
    return util::Error::Wrap("counting pg messages", messages.error());
  }
  st.PGMessages = std::stoll(std::string(messages->Text(0, 0)));
  return st;
}

}  // namespace quorlant::postgres
