// Session upsert, lookups, subagent linking and the incremental counters.
#include "db/db.h"
#include "db/internal.h"
#include "util/strings.h"

namespace quorlant::db {

using util::Error;
using util::Result;

// The whole upsert runs in one write transaction. The exclusion check and the insert therefore see
// the same state, and a refused or failed check leaves no partial write.
Error DB::UpsertSession(const Session& s) {
  std::string context = "upserting session " + s.ID;
  return withWriter(context, [&](Conn& conn) { return upsertSessionTx(conn, s); });
}

Error DB::upsertSessionTx(Conn& conn, const Session& s) {
  // Checked on the write connection under the write lock, so a permanent
  // deletion that finished before is always seen. A failed check writes
  // nothing: going on could bring back a session deleted for good.
  {
    Result<Stmt> st = conn.PrepareCached("SELECT 1 FROM excluded_sessions WHERE id = ?");
    if (!st.ok()) return Wrapf(st.error(), "checking exclusion of session %s", s.ID.c_str());
    st->BindText(1, s.ID);
    Result<bool> row = st->Step();
    if (!row.ok()) return Wrapf(row.error(), "checking exclusion of session %s", s.ID.c_str());
    // The sentinel is returned unwrapped, so callers can test it with Is. Its message stays
    // exactly "session excluded".
    if (*row) return ErrSessionExcluded;
  }

  // The caller's IsAutomated is not consulted: the rule decides.
  bool automated =
      s.UserMessageCount <= 1 && s.FirstMessage && IsAutomatedSession(*s.FirstMessage);

  // Cached: a pass upserts every session it writes.
  Result<Stmt> st = conn.PrepareCached(
      "INSERT INTO sessions (id, project, machine, agent, first_message, display_name, "
      "started_at, ended_at, message_count, user_message_count, parent_session_id, "
      "relationship_type, total_output_tokens, peak_context_tokens, has_total_output_tokens, "
      "has_peak_context_tokens, is_automated, file_path, file_size, file_mtime, file_hash) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET "
      "project = excluded.project, machine = excluded.machine, agent = excluded.agent, "
      "first_message = excluded.first_message, "
      // A stored name (a rename by the user) wins over the transcript's.
      "display_name = COALESCE(sessions.display_name, excluded.display_name), "
      "started_at = excluded.started_at, ended_at = excluded.ended_at, "
      "message_count = excluded.message_count, "
      "user_message_count = excluded.user_message_count, "
      "parent_session_id = excluded.parent_session_id, "
      "relationship_type = excluded.relationship_type, "
      "total_output_tokens = excluded.total_output_tokens, "
      "peak_context_tokens = excluded.peak_context_tokens, "
      "has_total_output_tokens = excluded.has_total_output_tokens, "
      "has_peak_context_tokens = excluded.has_peak_context_tokens, "
      "is_automated = excluded.is_automated, file_path = excluded.file_path, "
      "file_size = excluded.file_size, file_mtime = excluded.file_mtime, "
      "file_hash = excluded.file_hash");
  if (!st.ok()) return Wrapf(st.error(), "upserting session %s", s.ID.c_str());
  // The 21 binds must follow the column order of the INSERT. Index 17 is the computed automated,
  // not s.IsAutomated. For example, two user messages give false whatever the first message says.
  // On conflict, deleted_at, local_modified_at and created_at are not in the SET list, so they
  // keep their stored values.
  st->BindText(1, s.ID)
      .BindText(2, s.Project)
      .BindText(3, s.Machine)
      .BindText(4, s.Agent)
      .BindOptText(5, s.FirstMessage)
      .BindOptText(6, s.DisplayName)
      .BindOptText(7, s.StartedAt)
      .BindOptText(8, s.EndedAt)
      .BindInt(9, s.MessageCount)
      .BindInt(10, s.UserMessageCount)
      .BindOptText(11, s.ParentSessionID)
      .BindText(12, s.RelationshipType)
      .BindInt(13, s.TotalOutputTokens)
      .BindInt(14, s.PeakContextTokens)
      .BindBool(15, s.HasTotalOutputTokens)
      .BindBool(16, s.HasPeakContextTokens)
      .BindBool(17, automated)
      .BindOptText(18, s.FilePath)
      .BindOptInt(19, s.FileSize)
      .BindOptInt(20, s.FileMtime)
      .BindOptText(21, s.FileHash);
  if (Error err = st->Exec()) return Wrapf(err, "upserting session %s", s.ID.c_str());
  return Error();
}

// Reads on a pooled reader with a background context. A failed query yields false, the same as no
// matching row, unlike the write-path check in upsertSessionTx, which refuses on failure.
bool DB::IsSessionExcluded(const std::string& id) {
  Result<bool> r = withReader(util::Context::Background(), "", [&](Conn& conn) -> Result<bool> {
    Result<Stmt> st = conn.Prepare("SELECT 1 FROM excluded_sessions WHERE id = ?");
    if (!st.ok()) return st.error();
    st->BindText(1, id);
    return st->Step();
  });
  return r.ok() && *r;
}

// The statement itself deletes only from sessions. The tests show the purged sessions' messages
// and tool calls gone as well.
Error DB::PurgeExcludedSessions() {
  return withWriter("", [&](Conn& conn) {
    return conn.Exec("DELETE FROM sessions WHERE id IN (SELECT id FROM excluded_sessions)");
  });
}

// where must contain exactly one placeholder, which is bound at index 1 to id. full picks the
// column set, and scanSessionRow reads the row using the same set. The cached statement is keyed
// by its SQL text, so each caller's where gives its own cached statement.
Result<std::optional<Session>> DB::getSessionWhere(const util::Context& ctx, const std::string& id,
                                                   bool full, const char* where,
                                                   const char* err_format) {
  SessionColumns cols = full ? SessionColumns::kFull : SessionColumns::kList;
  auto fail = [&](const Error& e) { return Wrapf(e, err_format, id.c_str()); };
  // The lease keeps the reader connection for the rest of the call, which covers the prepare, step
  // and scan.
  Result<Pool::Lease> lease = getReader()->Acquire(ctx);
  if (!lease.ok()) return fail(lease.error());
  Result<Stmt> st = (*lease)->PrepareCached(std::string("SELECT ") + SessionColumnList(cols) +
                                            " FROM sessions WHERE " + where);
  if (!st.ok()) return fail(st.error());
  st->BindText(1, id);
  Result<bool> row = st->Step();
  if (!row.ok()) return fail(row.error());
  // A missing row is an empty optional, not an error. Only a failed acquire, prepare or step
  // returns an error.
  if (!*row) return std::optional<Session>();
  Session s;
  scanSessionRow(*st, &s, cols);
  return std::optional<Session>(std::move(s));
}

// Trashed rows (deleted_at set) are hidden here. The list columns leave out the file fields.
Result<std::optional<Session>> DB::GetSession(const util::Context& ctx, const std::string& id) {
  return getSessionWhere(ctx, id, false, "id = ? AND deleted_at IS NULL", "getting session %s");
}

// No deleted_at filter, so trashed sessions are returned too, with every column.
Result<std::optional<Session>> DB::GetSessionFull(const util::Context& ctx, const std::string& id) {
  return getSessionWhere(ctx, id, true, "id = ?", "getting session full %s");
}

// No deleted_at or message-count filter, so trashed and empty children are listed, ordered by
// started_at. An unknown parent gives an empty vector, not an error.
Result<std::vector<Session>> DB::GetChildSessions(const util::Context& ctx,
                                                  const std::string& parent_id) {
  auto fail = [&](const Error& e) {
    return Wrapf(e, "querying child sessions for %s", parent_id.c_str());
  };
  Result<Pool::Lease> lease = getReader()->Acquire(ctx);
  if (!lease.ok()) return fail(lease.error());
  Result<Stmt> st = (*lease)->Prepare(std::string("SELECT ") +
                                      SessionColumnList(SessionColumns::kList) +
                                      " FROM sessions WHERE parent_session_id = ? ORDER BY started_at");
  if (!st.ok()) return fail(st.error());
  st->BindText(1, parent_id);
  return scanSessionRows(*st, SessionColumns::kList);
}

// Only sessions named by some tool call's subagent_session_id that are not yet typed subagent are
// changed. Each gets the type and, as parent, the session of one such tool call; with several,
// LIMIT 1 without ORDER BY picks any one. Sessions already typed subagent keep their parent, so
// repeat runs change nothing.
Error DB::LinkSubagentSessions() {
  return withWriter("", [&](Conn& conn) -> Error {
    Error err = conn.Exec(
        "UPDATE sessions SET relationship_type = 'subagent', "
        "parent_session_id = (SELECT tc.session_id FROM tool_calls tc "
        "WHERE tc.subagent_session_id = sessions.id LIMIT 1) "
        "WHERE relationship_type != 'subagent' AND id IN "
        "(SELECT subagent_session_id FROM tool_calls WHERE subagent_session_id IS NOT NULL)");
    return err ? Error::Wrap("linking subagent sessions", err) : Error();
  });
}

namespace {

// One row of one lookup statement with a text argument; any failure or no
// row reads as nothing.
template <typename T, typename Read>
std::optional<T> LookupOne(const std::shared_ptr<Pool>& pool, const char* sql,
                           const std::string& arg, Read read) {
  // Acquired without a caller context, unlike the Context-taking getters.
  Result<Pool::Lease> lease = pool->Acquire();
  if (!lease.ok()) return std::nullopt;
  Result<Stmt> st = (*lease)->PrepareCached(sql);
  if (!st.ok()) return std::nullopt;
  st->BindText(1, arg);
  Result<bool> row = st->Step();
  // Failure and no row both give nullopt, so callers cannot tell them apart.
  if (!row.ok() || !*row) return std::nullopt;
  return read(*st);
}

}  // namespace

// COALESCE turns a null file_mtime into 0; message_count is narrowed to int.
std::optional<SessionVersion> DB::GetSessionVersion(const std::string& id) {
  return LookupOne<SessionVersion>(
      getReader(), "SELECT message_count, COALESCE(file_mtime, 0) FROM sessions WHERE id = ?", id,
      [](const Stmt& st) { return SessionVersion{static_cast<int>(st.Int(0)), st.Int(1)}; });
}

// The tests show a null size or mtime reading back as 0.
std::optional<StoredFileInfo> DB::GetSessionFileInfo(const std::string& id) {
  return LookupOne<StoredFileInfo>(
      getReader(), "SELECT file_size, file_mtime FROM sessions WHERE id = ?", id,
      [](const Stmt& st) { return StoredFileInfo{st.Int(0), st.Int(1)}; });
}

// No row, a failure and a null path all come back as an empty string.
std::string DB::GetSessionFilePath(const std::string& id) {
  return LookupOne<std::string>(getReader(), "SELECT file_path FROM sessions WHERE id = ?", id,
                                [](const Stmt& st) { return st.Text(0); })
      .value_or(std::string());
}

std::optional<int> DB::GetSessionMessageCount(const std::string& id) {
  return LookupOne<int>(getReader(), "SELECT message_count FROM sessions WHERE id = ?", id,
                        [](const Stmt& st) { return static_cast<int>(st.Int(0)); });
}

// Several sessions can share one path. The row with the largest file_mtime wins: with mtimes 100
// and 200, the 200 row's size and mtime are returned.
std::optional<StoredFileInfo> DB::GetFileInfoByPath(const std::string& file_path) {
  return LookupOne<StoredFileInfo>(
      getReader(),
      "SELECT file_size, file_mtime FROM sessions WHERE file_path = ? "
      "ORDER BY file_mtime DESC LIMIT 1",
      file_path, [](const Stmt& st) { return StoredFileInfo{st.Int(0), st.Int(1)}; });
}

std::optional<IncrementalInfo> DB::GetSessionForIncremental(const std::string& file_path) {
  std::shared_ptr<Pool> pool = getReader();
  // A file that produced several sessions is never appended incrementally.
  std::optional<int64_t> count = LookupOne<int64_t>(
      pool, "SELECT COUNT(*) FROM sessions WHERE file_path = ?", file_path,
      [](const Stmt& st) { return st.Int(0); });
  // Zero rows (no file) and two or more rows (a shared file) both give nullopt; only a count of
  // exactly 1 goes on to read the row.
  if (!count || *count != 1) return std::nullopt;
  return LookupOne<IncrementalInfo>(
      pool,
      "SELECT id, file_size, message_count, user_message_count, total_output_tokens, "
      "peak_context_tokens, has_total_output_tokens, has_peak_context_tokens "
      "FROM sessions WHERE file_path = ?",
      file_path, [](const Stmt& st) {
        IncrementalInfo info;
        info.ID = st.Text(0);
        info.FileSize = st.Int(1);
        info.MsgCount = static_cast<int>(st.Int(2));
        info.UserMsgCount = static_cast<int>(st.Int(3));
        info.TotalOutputTokens = st.Int(4);
        info.PeakContextTokens = st.Int(5);
        info.HasTotalOutputTokens = st.Bool(6);
        info.HasPeakContextTokens = st.Bool(7);
        return info;
      });
}

Error DB::UpdateSessionIncremental(const std::string& id,
                                   const std::optional<std::string>& ended_at, int msg_count,
                                   int user_msg_count, int64_t file_size, int64_t file_mtime,
                                   int64_t total_output_tokens, int64_t peak_context_tokens,
                                   bool has_total_output_tokens, bool has_peak_context_tokens) {
  return withWriter("", [&](Conn& conn) {
    return updateSessionIncrementalTx(conn, id, ended_at, msg_count, user_msg_count, file_size,
                                      file_mtime, total_output_tokens, peak_context_tokens,
                                      has_total_output_tokens, has_peak_context_tokens);
  });
}

// Only the named columns change. display_name, first_message, project and the trash fields keep
// their values. A missing id updates no row and still succeeds.
Error DB::updateSessionIncrementalTx(Conn& conn, const std::string& id,
                                     const std::optional<std::string>& ended_at, int msg_count,
                                     int user_msg_count, int64_t file_size, int64_t file_mtime,
                                     int64_t total_output_tokens, int64_t peak_context_tokens,
                                     bool has_total_output_tokens, bool has_peak_context_tokens) {
  Result<Stmt> st = conn.Prepare(
      "UPDATE sessions SET ended_at = COALESCE(?, ended_at), message_count = ?, "
      "user_message_count = ?, "
      // More than one user message can never be an automated one-shot.
      "is_automated = CASE WHEN ? > 1 THEN 0 ELSE is_automated END, "
      "file_size = ?, file_mtime = ?, total_output_tokens = ?, peak_context_tokens = ?, "
      "has_total_output_tokens = ?, has_peak_context_tokens = ? WHERE id = ?");
  if (!st.ok()) return Wrapf(st.error(), "incremental update session %s", id.c_str());
  // user_msg_count is bound twice, at index 3 for the column and at index 4 for the CASE test. A
  // count of 2 clears is_automated, while 1 keeps whatever was stored. A null ended_at binds NULL,
  // which COALESCE turns into the stored end time.
  st->BindOptText(1, ended_at)
      .BindInt(2, msg_count)
      .BindInt(3, user_msg_count)
      .BindInt(4, user_msg_count)
      .BindInt(5, file_size)
      .BindInt(6, file_mtime)
      .BindInt(7, total_output_tokens)
      .BindInt(8, peak_context_tokens)
      .BindBool(9, has_total_output_tokens)
      .BindBool(10, has_peak_context_tokens)
      .BindText(11, id);
  if (Error err = st->Exec()) return Wrapf(err, "incremental update session %s", id.c_str());
  return Error();
}

Error DB::ResetAllMtimes() {
  return withWriter("", [&](Conn& conn) -> Error {
    // Every row's mtime becomes 0, which GetSessionVersion and GetSessionFileInfo then report.
    Error err = conn.Exec("UPDATE sessions SET file_mtime = 0");
    return err ? Error::Wrap("resetting mtimes", err) : Error();
  });
}

}  // namespace quorlant::db
