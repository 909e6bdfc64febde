// The sync engine's combined writes: a session row and its messages in one
// transaction.
#include "db/db.h"
#include "db/internal.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

// The highest stored ordinal of the session, -1 when it has none.
Result<int> maxOrdinalTx(Conn& tx, const std::string& session_id) {
  Result<Stmt> st = tx.Prepare("SELECT COALESCE(MAX(ordinal), -1) FROM messages WHERE session_id = ?");
  if (!st.ok()) return Error::Wrap("reading max ordinal", st.error());
  st->BindText(1, session_id);
  Result<bool> row = st->Step();
  if (!row.ok()) return Error::Wrap("reading max ordinal", row.error());
  return static_cast<int>(st->Int(0));
}

}  // namespace

Error DB::WriteSessions(const std::vector<SessionWrite>& writes, std::vector<bool>* excluded) {
  excluded->assign(writes.size(), false);
  return withWriter("beginning tx", [&](Conn& conn) {
    return InTransaction(conn, "beginning tx", [&]() -> Error {
      for (size_t i = 0; i < writes.size(); ++i) {
        const SessionWrite& w = writes[i];
        Error err = upsertSessionTx(conn, w.Row);
        if (err.Is(ErrSessionExcluded)) {
          (*excluded)[i] = true;
          continue;
        }
        if (err) return err;
        if (Error e = replaceMessagesTx(conn, w.Row.ID, w.Messages)) {
          return Wrapf(e, "replace messages for %s", w.Row.ID.c_str());
        }
      }
      return Error();
    });
  });
}

Error DB::WriteIncremental(const IncrementalWrite& w) {
  return withWriter("beginning tx", [&](Conn& conn) {
    return InTransaction(conn, "beginning tx", [&]() -> Error {
      Result<int> max = maxOrdinalTx(conn, w.ID);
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
      return updateSessionIncrementalTx(conn, w.ID, w.EndedAt, w.MsgCount, w.UserMsgCount,
                                        w.FileSize, w.FileMtime, w.TotalOutputTokens,
                                        w.PeakContextTokens, w.HasTotalOutputTokens,
                                        w.HasPeakContextTokens);
    });
  });
}

}  // namespace quorlant::db
