// The sync engine's combined writes: a session row and its messages in one
// transaction.
#include "db/db.h"
#include "db/internal.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

// The highest stored ordinal of the session, -1 when it has none.
Result<int64_t> maxOrdinalTx(Conn& tx, const std::string& session_id) {
  return QueryIntArg(tx, "SELECT COALESCE(MAX(ordinal), -1) FROM messages WHERE session_id = ?",
                     session_id, -1, "reading max ordinal");
}

// Whether the archive holds a row for the session.
Result<bool> sessionStoredTx(Conn& tx, const std::string& session_id) {
  Result<int64_t> found =
      QueryIntArg(tx, "SELECT 1 FROM sessions WHERE id = ?", session_id, 0, "looking up session");
  if (!found.ok()) return found.error();
  return *found != 0;
}

// Sets late results on the stored calls they answer.
Error setLateResultsTx(Conn& tx, const IncrementalWrite& w) {
  if (w.LateResults.empty()) return Error();
  Result<Stmt> find = tx.Prepare(
      "SELECT id, category FROM tool_calls WHERE session_id = ? AND tool_use_id = ? "
      "ORDER BY id DESC LIMIT 1");
  if (!find.ok()) return find.error();
  Result<Stmt> set = tx.Prepare(
      "UPDATE tool_calls SET result_content_length = ?, result_content = ? WHERE id = ?");
  if (!set.ok()) return set.error();
  for (const LateToolResult& r : w.LateResults) {
    find->Reset();
    find->BindText(1, w.ID).BindText(2, r.ToolUseID);
    Result<bool> row = find->Step();
    if (!row.ok()) return row.error();
    if (!*row) continue;
    const int64_t id = find->Int(0);
    const bool blocked = w.LateResultsBlocked.count(find->Text(1)) > 0;
    set->Reset();
    if (r.ContentLength == 0) {
      set->BindNull(1);
    } else {
      set->BindInt(1, r.ContentLength);
    }
    if (blocked || r.Content.empty()) {
      set->BindNull(2);
    } else {
      set->BindText(2, r.Content);
    }
    set->BindInt(3, id);
    Result<bool> done = set->Step();
    if (!done.ok()) return done.error();
  }
  return Error();
}

}  // namespace

Error DB::WriteSessions(const std::vector<SessionWrite>& writes, std::vector<bool>* excluded) {
  excluded->assign(writes.size(), false);
  return withWriter("beginning tx", [&](Conn& conn) {
    return InTransaction(conn, "beginning tx", [&]() -> Error {
      for (size_t i = 0; i < writes.size(); ++i) {
        const SessionWrite& w = writes[i];
        Result<bool> stored = sessionStoredTx(conn, w.Row.ID);
        if (!stored.ok()) return Wrapf(stored.error(), "replace messages for %s", w.Row.ID.c_str());
        Error err = upsertSessionTx(conn, w.Row);
        if (err.Is(ErrSessionExcluded)) {
          (*excluded)[i] = true;
          continue;
        }
        if (err) return err;
        // Every row that belongs to a session names it (foreign keys), so a
        // session new to the archive has nothing to replace: its messages
        // are only added. A bulk load, which lacks the indexes the
        // replacement's deletes look through, depends on this.
        Error e = *stored ? replaceMessagesTx(conn, w.Row.ID, w.Messages)
                          : insertMessagesTx(conn, w.Messages);
        if (e) return Wrapf(e, "replace messages for %s", w.Row.ID.c_str());
      }
      return Error();
    });
  });
}

Error DB::WriteIncremental(const IncrementalWrite& w) {
  return withWriter("beginning tx", [&](Conn& conn) {
    return InTransaction(conn, "beginning tx", [&]() -> Error {
      Result<int64_t> max = maxOrdinalTx(conn, w.ID);
      if (!max.ok()) return Wrapf(max.error(), "append messages for %s", w.ID.c_str());
      // Never a message twice: the list is stored from its first message
      // above the stored maximum on.
      size_t first = 0;
      while (first < w.Messages.size() && w.Messages[first].Ordinal <= *max) ++first;
      Error e;
      if (first == 0) {
        e = insertMessagesTx(conn, w.Messages);
      } else if (first < w.Messages.size()) {
        e = insertMessagesTx(conn, std::vector<Message>(w.Messages.begin() + static_cast<ptrdiff_t>(first),
                                                        w.Messages.end()));
      }
      if (e) return Wrapf(e, "append messages for %s", w.ID.c_str());
      if (Error late = setLateResultsTx(conn, w)) {
        return Wrapf(late, "late tool results for %s", w.ID.c_str());
      }
      return updateSessionIncrementalTx(conn, w.ID, w.EndedAt, w.MsgCount, w.UserMsgCount,
                                        w.FileSize, w.FileMtime, w.TotalOutputTokens,
                                        w.PeakContextTokens, w.HasTotalOutputTokens,
                                        w.HasPeakContextTokens);
    });
  });
}

}  // namespace quorlant::db
