// The session list: keyset paging on (activity time, id), newest first, and
// its signed cursors.
#include <variant>

#include "db/db.h"
#include "db/internal.h"
#include "store/session_filter.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

// The filter's condition with its values as SQLite binds them.
struct SqliteCondition {
  std::string where;
  std::vector<SqlValue> args;
};

// Visits each store::SqlArg alternative and moves it into a SqlValue, keeping the order so the
// arguments line up with the placeholders in where.
SqliteCondition SessionCondition(const SessionFilter& f) {
  store::SqlCondition c = store::BuildSessionFilter(f, store::kSQLiteDialect);
  SqliteCondition out{std::move(c.where), {}};
  out.args.reserve(c.args.size());
  for (store::SqlArg& a : c.args) {
    std::visit([&](auto&& v) { out.args.emplace_back(std::move(v)); }, std::move(a));
  }
  return out;
}

}  // namespace

Result<SessionPage> DB::ListSessions(const util::Context& ctx, const SessionFilter& f) {
  // Out-of-range limits fall back to 200 rather than being clamped: 0, -5 and 501 all give 200,
  // while 500 stays 500.
  const int limit = f.Limit < 1 || f.Limit > 500 ? 200 : f.Limit;
  SqliteCondition cond = SessionCondition(f);

  std::optional<SessionCursor> cursor;
  if (!f.Cursor.empty()) {
    Result<SessionCursor> c = DecodeCursor(f.Cursor);
    if (!c.ok()) return c.error();
    cursor = *c;
  }

  Result<Pool::Lease> lease = getReader()->Acquire(ctx);
  if (!lease.ok()) return Error::Wrap("querying sessions", lease.error());
  Conn& conn = **lease;

  SessionPage page;
  // A cursor with a positive total supplies it and the COUNT query is skipped; without one, the
  // filtered rows are counted.
  if (cursor && cursor->Total > 0) {
    page.Total = cursor->Total;
  } else {
    Result<Stmt> st = conn.Prepare("SELECT COUNT(*) FROM sessions WHERE " + cond.where);
    if (!st.ok()) return Error::Wrap("counting sessions", st.error());
    st->BindAll(cond.args);
    Result<bool> row = st->Step();
    if (!row.ok()) return Error::Wrap("counting sessions", row.error());
    page.Total = static_cast<int>(st->Int(0));
  }

  std::string where = cond.where;
  std::vector<SqlValue> args = cond.args;
  if (cursor) {
    // The first term is implied by the second; it lets SQLite seek the
    // activity index to the cursor instead of scanning to it.
    where += std::string(" AND ") + kActivityTimeSQL + " <= ? AND (" + kActivityTimeSQL +
             ", id) < (?, ?)";
    // These values follow the filter's arguments in placeholder order: the cursor time twice, then
    // its id, which breaks ties so rows sharing an activity time page without gaps.
    args.emplace_back(cursor->EndedAt);
    args.emplace_back(cursor->EndedAt);
    args.emplace_back(cursor->ID);
  }
  // One row past the limit is fetched to learn whether another page exists: with limit 2 and three
  // matching rows, three come back, the third is cut and a cursor issued; with exactly two, no
  // cursor.
  args.emplace_back(int64_t{limit} + 1);
  Result<Stmt> st = conn.Prepare(std::string("SELECT ") + SessionColumnList(SessionColumns::kList) +
                                 " FROM sessions WHERE " + where + " ORDER BY " +
                                 kActivityTimeSQL + " DESC, id DESC LIMIT ?");
  if (!st.ok()) return Error::Wrap("querying sessions", st.error());
  st->BindAll(args);
  Result<std::vector<Session>> rows = scanSessionRows(*st, SessionColumns::kList);
  if (!rows.ok()) return Error::Wrap("querying sessions", rows.error());
  page.Sessions = std::move(*rows);

  if (static_cast<int>(page.Sessions.size()) > limit) {
    page.Sessions.resize(static_cast<size_t>(limit));
    const Session& last = page.Sessions.back();
    // The cursor holds the last kept row's activity time, its id and the page total, so the next
    // call resumes after that row without recounting.
    page.NextCursor = EncodeCursor(store::CursorTime(last), last.ID, page.Total);
  }
  return page;
}

std::string DB::EncodeCursor(const std::string& ended_at, const std::string& id, int total) {
  return cursor_key_.Sign(SessionCursor{ended_at, id, total});
}

Result<SessionCursor> DB::DecodeCursor(std::string_view cursor) {
  return cursor_key_.Verify(cursor);
}

// Replacing the secret makes every cursor signed before it fail verification.
void DB::SetCursorSecret(std::string_view secret) { cursor_key_.Set(secret); }

}  // namespace quorlant::db
