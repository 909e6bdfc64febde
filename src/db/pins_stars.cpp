// Pinned messages and starred sessions: the user's own marks, kept in their
// own tables so that they survive a re-parse of the transcript.
#include "db/db.h"
#include "db/internal.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

// Both placeholders take the same session id. The SELECT yields a row only when a sessions row
// with that id exists, so an unknown id inserts nothing, and INSERT OR IGNORE leaves an existing
// star and its time alone. The existence check ignores deleted_at, so a trashed session can still
// be starred. StarSession and BulkStarSessions both run this statement.
constexpr const char* kStarSQL =
    "INSERT OR IGNORE INTO starred_sessions (session_id) "
    "SELECT ? WHERE EXISTS (SELECT 1 FROM sessions WHERE id = ?)";

// Reads columns 0–5 by position, so every SELECT that feeds it must list id, session_id,
// message_id, ordinal, note, created_at in that order. The note may be NULL.
void scanPinnedRow(const Stmt& st, PinnedMessage* p) {
  p->ID = st.Int(0);
  p->SessionID = st.Text(1);
  p->MessageID = st.Int(2);
  p->Ordinal = static_cast<int>(st.Int(3));
  p->Note = st.OptText(4);
  p->CreatedAt = st.Text(5);
}

// Columns 6–11 come only from the across-sessions query. They are read as optional because the
// message comes through a LEFT JOIN and may be absent.
void scanPinnedRowWithContent(const Stmt& st, PinnedMessage* p) {
  scanPinnedRow(st, p);
  p->Content = st.OptText(6);
  p->Role = st.OptText(7);
  p->SessionProject = st.OptText(8);
  p->SessionAgent = st.OptText(9);
  p->SessionDisplayName = st.OptText(10);
  p->SessionFirstMessage = st.OptText(11);
}

}  // namespace

// Returns the pin's id, or 0 when the message does not exist or belongs to another session. The
// ordinal is copied from the message when it is pinned. A repeat pin keeps the row's id and
// created_at, and it overwrites the note, so passing nullopt clears it.
Result<int64_t> DB::PinMessage(const std::string& session_id, int64_t message_id,
                               const std::optional<std::string>& note) {
  return withWriter("pinning message", [&](Conn& conn) -> Result<int64_t> {
    // The pin is built from the message row itself, so a message of another
    // session (or none) inserts nothing. Pinning again replaces only the note.
    Result<Stmt> ins = conn.Prepare(
        "INSERT INTO pinned_messages (session_id, message_id, ordinal, note) "
        "SELECT ?, m.id, m.ordinal, ? FROM messages m WHERE m.id = ? AND m.session_id = ? "
        "ON CONFLICT(session_id, message_id) DO UPDATE SET note = excluded.note");
    if (!ins.ok()) return Error::Wrap("pinning message", ins.error());
    ins->BindText(1, session_id).BindOptText(2, note).BindInt(3, message_id).BindText(4, session_id);
    if (Error err = ins->Exec()) return Error::Wrap("pinning message", err);

    // The id is read back by its unique key, so the fresh insert and the conflict-update path both
    // return the same row's id.
    Result<Stmt> st =
        conn.Prepare("SELECT id FROM pinned_messages WHERE session_id = ? AND message_id = ?");
    if (!st.ok()) return Error::Wrap("retrieving pin id", st.error());
    st->BindText(1, session_id).BindInt(2, message_id);
    Result<bool> row = st->Step();
    if (!row.ok()) return Error::Wrap("retrieving pin id", row.error());
    // No row means the insert selected nothing, which is reported as 0 rather than as an error.
    return *row ? st->Int(0) : int64_t{0};
  });
}

// Deleting a pin that does not exist affects no rows and returns no error.
Error DB::UnpinMessage(const std::string& session_id, int64_t message_id) {
  return withWriter("", [&](Conn& conn) {
    return conn.Exec("DELETE FROM pinned_messages WHERE session_id = ? AND message_id = ?",
                     {SqlValue(session_id), SqlValue(message_id)});
  });
}

// An empty session_id lists pins across all sessions. It joins session and message details, skips
// trashed sessions, and keeps only the 500 newest by created_at. A non-empty id lists that one
// session with no cap and no trash filter, and leaves the joined fields unset.
Result<std::vector<PinnedMessage>> DB::ListPinnedMessages(const util::Context& ctx,
                                                          const std::string& session_id) {
  const bool across = session_id.empty();
  const std::string sql =
      across ? "SELECT p.id, p.session_id, p.message_id, p.ordinal, p.note, p.created_at, "
               "m.content, m.role, s.project, s.agent, s.display_name, s.first_message "
               "FROM pinned_messages p "
               "JOIN sessions s ON p.session_id = s.id AND s.deleted_at IS NULL "
               "LEFT JOIN messages m ON m.id = p.message_id "
               "ORDER BY p.created_at DESC LIMIT 500"
             : "SELECT id, session_id, message_id, ordinal, note, created_at "
               "FROM pinned_messages WHERE session_id = ? ORDER BY created_at DESC";
  return withReader(ctx, "listing pinned messages",
                    [&](Conn& conn) -> Result<std::vector<PinnedMessage>> {
                      Result<Stmt> st = conn.Prepare(sql);
                      if (!st.ok()) return Error::Wrap("listing pinned messages", st.error());
                      // Only the per-session query has a placeholder to bind.
                      if (!across) st->BindText(1, session_id);
                      std::vector<PinnedMessage> out;
                      for (;;) {
                        Result<bool> row = st->Step();
                        if (!row.ok()) return Error::Wrap("listing pinned messages", row.error());
                        if (!*row) return out;
                        PinnedMessage& p = out.emplace_back();
                        // The scanner must match the query chosen above; the across query alone
                        // has columns 6–11.
                        if (across) scanPinnedRowWithContent(*st, &p);
                        else scanPinnedRow(*st, &p);
                      }
                    });
}

// Collects the message ids pinned in one session. Errors come back unwrapped because the context
// string is empty.
Result<std::set<int64_t>> DB::GetPinnedMessageIDs(const util::Context& ctx,
                                                  const std::string& session_id) {
  return withReader(ctx, "", [&](Conn& conn) -> Result<std::set<int64_t>> {
    Result<Stmt> st = conn.Prepare("SELECT message_id FROM pinned_messages WHERE session_id = ?");
    if (!st.ok()) return st.error();
    st->BindText(1, session_id);
    std::set<int64_t> out;
    for (;;) {
      Result<bool> row = st->Step();
      if (!row.ok()) return row.error();
      if (!*row) return out;
      out.insert(st->Int(0));
    }
  });
}

// Returns true whenever the sessions row exists, whether it was just starred, already starred or
// trashed. It returns false only when no such session exists.
Result<bool> DB::StarSession(const std::string& session_id) {
  return withWriter("", [&](Conn& conn) -> Result<bool> {
    if (Error err = conn.Exec(kStarSQL, {SqlValue(session_id), SqlValue(session_id)})) {
      return Wrapf(err, "starring session %s", session_id.c_str());
    }
    // Changes() reports the statement just run, so it must be read before the existence check
    // below runs another statement.
    if (conn.Changes() > 0) return true;
    // Not inserted: either no such session, or starred already (which keeps
    // its first star time).
    Result<Stmt> st = conn.Prepare("SELECT 1 FROM sessions WHERE id = ?");
    if (!st.ok()) return Wrapf(st.error(), "checking session %s", session_id.c_str());
    st->BindText(1, session_id);
    Result<bool> row = st->Step();
    if (!row.ok()) return Wrapf(row.error(), "checking session %s", session_id.c_str());
    // A row here means the session exists and was already starred, so it still counts as success.
    return *row;
  });
}

// Removing a star that is not there is not an error.
Error DB::UnstarSession(const std::string& session_id) {
  return withWriter("", [&](Conn& conn) -> Error {
    Error err = conn.Exec("DELETE FROM starred_sessions WHERE session_id = ?", {SqlValue(session_id)});
    return err ? Wrapf(err, "unstarring session %s", session_id.c_str()) : Error();
  });
}

// Newest star first. Ids are returned whether or not their session is trashed.
Result<std::vector<std::string>> DB::ListStarredSessionIDs(const util::Context& ctx) {
  return withReader(ctx, "listing starred sessions",
                    [&](Conn& conn) -> Result<std::vector<std::string>> {
                      Result<Stmt> st = conn.Prepare(
                          "SELECT session_id FROM starred_sessions ORDER BY created_at DESC");
                      if (!st.ok()) return Error::Wrap("listing starred sessions", st.error());
                      std::vector<std::string> out;
                      for (;;) {
                        Result<bool> row = st->Step();
                        if (!row.ok()) return Error::Wrap("listing starred sessions", row.error());
                        if (!*row) return out;
                        out.push_back(st->Text(0));
                      }
                    });
}

// An empty list returns at once without taking the writer or opening a transaction. Ids with no
// sessions row are skipped silently, because kStarSQL inserts nothing for them. Only a statement
// error aborts the batch.
Error DB::BulkStarSessions(const std::vector<std::string>& session_ids) {
  if (session_ids.empty()) return Error();
  return withWriter("beginning transaction", [&](Conn& conn) {
    return InTransaction(conn, "beginning transaction", [&]() -> Error {
      // Prepared once and rebound for each id in the loop.
      Result<Stmt> st = conn.Prepare(kStarSQL);
      if (!st.ok()) return Error::Wrap("preparing statement", st.error());
      // All or nothing: the first failure rolls every star of the list back.
      for (const std::string& id : session_ids) {
        st->BindText(1, id).BindText(2, id);
        if (Error err = st->Exec()) return Wrapf(err, "starring session %s", id.c_str());
      }
      return Error();
    });
  });
}

}  // namespace quorlant::db
