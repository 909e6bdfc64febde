// The session side of the read-only store: the list with its filters and
// keyset paging, the signed cursor, single-session reads and the version
// the live watch polls.
#include <cstdint>

#include "postgres/store.h"
#include "postgres/store_rows.h"
#include "postgres/timestamps.h"
#include "store/cursor.h"
#include "store/session_filter.h"
#include "util/strings.h"

namespace quorlant::postgres {

using store::Session;
using store::SessionCursor;
using store::SessionFilter;
using store::SessionPage;
using util::Error;
using util::Result;

namespace {

// A session's position in the list: its end, else its start, else the
// time its row was created.
constexpr const char* kSortKeySQL = store::kPostgresDialect.activity_time;

std::string Param(size_t n) { return "$" + std::to_string(n); }

// The session whose id is $1 among those `where` selects; empty when none.
Result<std::optional<Session>> ReadOneSession(const util::Context& ctx, Pool& pg,
                                              const std::string& where, const std::string& id,
                                              const std::string& failing) {
  Result<Rows> rows =
      pg.Query(ctx, "SELECT " + SessionColumnsSQL() + " FROM sessions WHERE " + where, {id});
  if (!rows.ok()) return Error::Wrap(failing, rows.error());
  Result<std::vector<Session>> s = ScanSessions(*rows);
  if (!s.ok()) return Error::Wrap(failing, s.error());
  if (s->empty()) return std::optional<Session>();
  return std::optional<Session>(std::move(s->front()));
}

}  // namespace

std::string Store::EncodeCursor(const std::string& ended_at, const std::string& id, int total) {
  return store::SignCursor(SessionCursor{ended_at, id, total}, cursorKey());
}

Result<SessionCursor> Store::DecodeCursor(std::string_view cursor) {
  return store::VerifyCursor(cursor, cursorKey());
}

Result<SessionPage> Store::ListSessions(const util::Context& ctx, const SessionFilter& f) {
  const int limit = f.Limit < 1 || f.Limit > 500 ? 200 : f.Limit;
  store::SqlCondition cond = store::BuildSessionFilter(f, store::kPostgresDialect);
  Args args = ToArgs(cond.args);

  std::optional<SessionCursor> cursor;
  if (!f.Cursor.empty()) {
    Result<SessionCursor> c = DecodeCursor(f.Cursor);
    if (!c.ok()) return c.error();
    // An unsigned (legacy) cursor can carry any text; one the server cannot
    // read as a time is the client's fault, not an internal error.
    util::Time unused;
    if (!ParseSQLiteTimestamp(c->EndedAt, &unused)) {
      return Error::WrapText(
          store::ErrInvalidCursor.message() + ": invalid sort key " + util::Quote(c->EndedAt),
          store::ErrInvalidCursor);
    }
    cursor = std::move(*c);
  }

  SessionPage page;
  page.Total = cursor ? cursor->Total : 0;
  if (page.Total <= 0) {
    Result<Rows> rows = pg_->Query(ctx, "SELECT COUNT(*) FROM sessions WHERE " + cond.where, args);
    if (!rows.ok()) return Error::Wrap("counting sessions", rows.error());
    int64_t total = 0;
    if (rows->size() != 1 || !RowInt(*rows, 0, 0, &total)) {
      return Error::New("counting sessions: no count in the answer");
    }
    page.Total = static_cast<int>(total);
  }

  std::string where = cond.where;
  if (cursor) {
    args.emplace_back(cursor->EndedAt);
    args.emplace_back(cursor->ID);
    where += std::string(" AND (") + kSortKeySQL + ", id) < (" + Param(args.size() - 1) +
             "::timestamptz, " + Param(args.size()) + ")";
  }
  args.emplace_back(std::to_string(limit + 1));
  Result<Rows> rows =
      pg_->Query(ctx,
                 "SELECT " + SessionColumnsSQL() + " FROM sessions WHERE " + where + " ORDER BY " +
                     kSortKeySQL + " DESC, id DESC LIMIT " + Param(args.size()),
                 args);
  if (!rows.ok()) return Error::Wrap("querying sessions", rows.error());
  Result<std::vector<Session>> sessions = ScanSessions(*rows);
  if (!sessions.ok()) return sessions.error();
  page.Sessions = std::move(*sessions);

  if (static_cast<int>(page.Sessions.size()) > limit) {
    page.Sessions.resize(static_cast<size_t>(limit));
    const Session& last = page.Sessions.back();
    page.NextCursor = EncodeCursor(store::CursorTime(last), last.ID, page.Total);
  }
  return page;
}

Result<std::optional<Session>> Store::GetSession(const util::Context& ctx, const std::string& id) {
  return ReadOneSession(ctx, *pg_, "id = $1 AND deleted_at IS NULL", id, "getting session " + id);
}

Result<std::optional<Session>> Store::GetSessionFull(const util::Context& ctx,
                                                     const std::string& id) {
  return ReadOneSession(ctx, *pg_, "id = $1", id, "getting session full " + id);
}

Result<std::vector<Session>> Store::GetChildSessions(const util::Context& ctx,
                                                     const std::string& parent_id) {
  // id breaks ties so that children started at the same instant keep one order.
  Result<Rows> rows = pg_->Query(ctx,
                                 "SELECT " + SessionColumnsSQL() +
                                     " FROM sessions WHERE parent_session_id = $1 AND deleted_at "
                                     "IS NULL ORDER BY COALESCE(started_at, created_at), id",
                                 {parent_id});
  if (!rows.ok()) return Error::Wrap("querying child sessions for " + parent_id, rows.error());
  return ScanSessions(*rows);
}

std::optional<store::SessionVersion> Store::GetSessionVersion(const std::string& id) {
  // The push sets updated_at whenever it changes the row or the messages,
  // so a hash of its text changes with every pushed change.
  Result<Rows> rows =
      pg_->Query(util::Context::Background(),
                 "SELECT message_count, " + PGTimestampSQL("COALESCE(updated_at, created_at)") +
                     " FROM sessions WHERE id = $1",
                 {id});
  if (!rows.ok() || rows->size() != 1 || rows->IsNull(0, 1)) return std::nullopt;
  int64_t count = 0;
  if (!RowInt(*rows, 0, 0, &count)) return std::nullopt;
  const std::string text = ReadPGTimestamp(rows->Text(0, 1));
  if (text.empty()) return std::nullopt;
  // A 31-multiplier hash over the characters, wrapping in 64 bits. The text
  // is ASCII, so its bytes are its code points.
  uint64_t version = 0;
  for (unsigned char c : text) version = version * 31 + c;
  return store::SessionVersion{static_cast<int>(count), static_cast<int64_t>(version)};
}

}  // namespace quorlant::postgres
