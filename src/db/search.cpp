// Full-text search across sessions (one hit per session, plus sessions whose
// name matches) and substring search within one session.
#include "db/search.h"

#include <sqlite3.h>

#include "db/db.h"
#include "db/internal.h"
#include "db/prune.h"
#include "db/search_run.h"
#include "util/strings.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

// The query without one pair of enclosing double quotes.
std::string PlainText(const std::string& q) {
  if (q.size() > 1 && q.front() == '"' && q.back() == '"') return q.substr(1, q.size() - 2);
  return q;
}

// True when the full-text engine refuses the query text on its own (an
// unbalanced quote, a bare operator, an unknown column): a probe that only
// parses the query fails with a plain SQL error. Run after a search failed,
// so that other failures (a missing table, I/O, cancellation) stay server
// failures.
bool RefusedByFullText(Conn& conn, const std::string& query) {
  Result<Stmt> probe =
      conn.Prepare("SELECT 1 FROM messages_fts WHERE messages_fts MATCH ? AND rowid = 0");
  if (!probe.ok()) return false;
  probe->BindText(1, query);
  Result<bool> r = probe->Step();
  return !r.ok() && (sqlite3_extended_errcode(conn.handle()) & 0xFF) == SQLITE_ERROR;
}

// The user text q as one FTS5 phrase with its inner double quotes doubled,
// so that the engine takes every character literally. Search falls back to
// it when the engine refuses the text as typed ("main.go", "e2e-real").
std::string ftsPhrase(std::string_view q) {
  std::string out = "\"";
  for (char c : q) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace

std::string prepareFTSQuery(std::string_view q) {
  if (q.find(' ') == std::string_view::npos || (!q.empty() && q.front() == '"')) {
    return std::string(q);
  }
  return "\"" + std::string(q) + "\"";
}

std::string SearchableMessageSQL(std::string_view prefix) {
  const std::string p(prefix);
  return p + "is_system = 0 AND " + SystemPrefixSQL(p + "content", p + "role");
}

Result<SearchPage> DB::Search(const util::Context& ctx, const SearchFilter& f) {
  const int limit = f.Limit <= 0 || f.Limit > 500 ? 50 : f.Limit;
  SearchRequest req;
  req.query = prepareFTSQuery(f.Query);
  req.plain = PlainText(req.query);
  if (req.plain.empty()) return SearchPage{};
  req.pattern = "%" + escapeLike(req.plain) + "%";
  req.project = f.Project;
  req.recency = f.Sort == "recency";
  req.offset = f.Cursor < 0 ? 0 : f.Cursor;
  req.limit = limit;

  Result<Slots::Slot> turn = search_slots_.Acquire(ctx);
  if (!turn.ok()) return Error::Wrap("searching", turn.error());
  Result<Pool::Lease> lease = getReader()->Acquire(ctx);
  if (!lease.ok()) return Error::Wrap("searching", lease.error());
  Conn& conn = **lease;

  // One read transaction: the search runs many statements, and each must
  // see the same archive (and the same word statistics for its ranks).
  auto run = [&]() -> Result<std::vector<SearchResult>> {
    if (Error err = conn.Exec("BEGIN")) return err;
    Result<std::vector<SearchResult>> rows = SearchRun(conn, req).Page();
    // The connection goes back to the pool: it must not keep its snapshot.
    if (conn.Exec("COMMIT") && !sqlite3_get_autocommit(conn.handle())) conn.Exec("ROLLBACK");
    return rows;
  };
  Result<std::vector<SearchResult>> rows = run();
  // Text the engine refuses as typed is searched for literally, unless the
  // user began it with a quote and so asked for the engine's syntax: file
  // names, paths and hyphenated words are what people search for here.
  if (!rows.ok() && f.Query.front() != '"' && RefusedByFullText(conn, req.query)) {
    req.query = ftsPhrase(req.plain);
    rows = run();
  }
  if (!rows.ok()) {
    if (RefusedByFullText(conn, req.query)) {
      return Error::WrapText("searching: " + ErrInvalidSearchQuery.message() + ": " +
                                 rows.error().message(),
                             ErrInvalidSearchQuery);
    }
    return Error::Wrap("searching", rows.error());
  }
  SearchPage page;
  page.Results = std::move(*rows);
  if (static_cast<int>(page.Results.size()) > limit) {
    page.Results.resize(static_cast<size_t>(limit));
    page.NextCursor = static_cast<int>(req.offset) + limit;
  }
  return page;
}

Result<std::vector<int>> DB::SearchSession(const util::Context& ctx,
                                           const std::string& session_id,
                                           const std::string& query) {
  if (query.empty()) return std::vector<int>();
  const std::string sql =
      "SELECT DISTINCT m.ordinal FROM messages m "
      "LEFT JOIN tool_calls tc ON tc.message_id = m.id "
      "WHERE m.session_id = ? AND m.is_system = 0 AND " +
      SystemPrefixSQL("m.content", "m.role") +
      " AND (m.content LIKE ? ESCAPE '\\' OR tc.result_content LIKE ? ESCAPE '\\') "
      "ORDER BY m.ordinal ASC";
  const std::string pattern = "%" + escapeLike(query) + "%";
  return withReader(ctx, "session search", [&](Conn& conn) -> Result<std::vector<int>> {
    Result<Stmt> st = conn.Prepare(sql);
    if (!st.ok()) return Error::Wrap("session search", st.error());
    st->BindText(1, session_id).BindText(2, pattern).BindText(3, pattern);
    std::vector<int> out;
    for (;;) {
      Result<bool> row = st->Step();
      if (!row.ok()) return Error::Wrap("session search", row.error());
      if (!*row) return out;
      out.push_back(static_cast<int>(st->Int(0)));
    }
  });
}

}  // namespace quorlant::db
