// Full-text search across sessions (one hit per session, plus sessions whose
// name matches) and substring search within one session.
#include "db/search.h"

#include <sqlite3.h>

#include "db/db.h"
#include "db/internal.h"
#include "db/prune.h"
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

}  // namespace

std::string prepareFTSQuery(std::string_view q) {
  if (q.find(' ') == std::string_view::npos || (!q.empty() && q.front() == '"')) {
    return std::string(q);
  }
  return "\"" + std::string(q) + "\"";
}

Result<SearchPage> DB::Search(const util::Context& ctx, const SearchFilter& f) {
  const int limit = f.Limit <= 0 || f.Limit > 500 ? 50 : f.Limit;
  const std::string order =
      f.Sort == "recency"
          ? "julianday(session_ended_at) DESC, session_id ASC"
          : "rank ASC, match_pos ASC, julianday(session_ended_at) DESC, session_id ASC";
  const std::string query = prepareFTSQuery(f.Query);
  const std::string plain = PlainText(query);
  if (plain.empty()) return SearchPage{};
  const std::string pattern = "%" + escapeLike(plain) + "%";
  const bool by_project = !f.Project.empty();

  // M: a matching message of a visible session that the user wrote or the
  // agent answered (not system, not harness-written).
  std::string match = "messages_fts MATCH ? AND s2.deleted_at IS NULL AND m2.is_system = 0 AND " +
                      SystemPrefixSQL("m2.content", "m2.role");
  if (by_project) match += " AND s2.project = ?";
  const std::string matching_from =
      " FROM messages_fts JOIN messages m2 ON m2.id = messages_fts.rowid"
      " JOIN sessions s2 ON s2.id = m2.session_id WHERE " + match;

  // The page is ordered and cut first; only its rows then get a snippet,
  // which re-reads the message text (a common word matches in thousands of
  // sessions, and a snippet for each of them was most of the time).
  const std::string sql =
      "SELECT session_id, project, agent, name, session_ended_at, ordinal, "
      "CASE WHEN rid IS NULL THEN snippet ELSE "
      "(SELECT snippet(messages_fts, 0, '<mark>', '</mark>', '...', 32) FROM messages_fts "
      "WHERE messages_fts MATCH ? AND rowid = rid) END, rank, match_pos FROM ("
      "SELECT * FROM ("
      // Content branch: the best message of each session with a match.
      "SELECT s.id AS session_id, s.project AS project, s.agent AS agent, "
      "COALESCE(s.display_name, s.first_message, '') AS name, "
      "COALESCE(s.ended_at, s.started_at, '') AS session_ended_at, "
      "best.ordinal AS ordinal, NULL AS snippet, "
      "best.rank AS rank, instr(lower(m.content), lower(best.q)) AS match_pos, best.rid AS rid "
      "FROM (SELECT rid, ordinal, rank, q FROM ("
      "SELECT m2.id AS rid, m2.ordinal AS ordinal, messages_fts.rank AS rank, ? AS q, "
      "ROW_NUMBER() OVER (PARTITION BY m2.session_id "
      "ORDER BY messages_fts.rank ASC, m2.ordinal ASC, m2.id ASC) AS rn" +
      matching_from +
      ") WHERE rn = 1) AS best "
      "JOIN messages m ON m.id = best.rid "
      "JOIN sessions s ON s.id = m.session_id "
      "UNION ALL "
      // Name branch: sessions whose name or first message contains the
      // text but none of whose messages matched.
      "SELECT s.id, s.project, s.agent, COALESCE(s.display_name, s.first_message, ''), "
      "COALESCE(s.ended_at, s.started_at, ''), -1, "
      "CASE WHEN s.display_name LIKE ? ESCAPE '\\' THEN s.display_name "
      "WHEN s.first_message LIKE ? ESCAPE '\\' THEN s.first_message "
      "ELSE COALESCE(s.display_name, s.first_message, '') END, 0.0, 0, NULL "
      "FROM sessions s "
      "WHERE (s.display_name LIKE ? ESCAPE '\\' OR s.first_message LIKE ? ESCAPE '\\') "
      "AND s.deleted_at IS NULL "
      "AND EXISTS (SELECT 1 FROM messages mx WHERE mx.session_id = s.id AND mx.is_system = 0 "
      "AND " + SystemPrefixSQL("mx.content", "mx.role") + ")" +
      (by_project ? " AND s.project = ?" : "") +
      " AND s.id NOT IN (SELECT m2.session_id" + matching_from + ")"
      ") ORDER BY " + order + " LIMIT ? OFFSET ?) ORDER BY " + order;

  std::vector<SqlValue> args;
  args.emplace_back(query);
  args.emplace_back(plain);
  args.emplace_back(query);
  if (by_project) args.emplace_back(f.Project);
  for (int i = 0; i < 4; ++i) args.emplace_back(pattern);
  if (by_project) args.emplace_back(f.Project);
  args.emplace_back(query);
  if (by_project) args.emplace_back(f.Project);
  args.emplace_back(int64_t{limit} + 1);
  args.emplace_back(int64_t{f.Cursor});

  Result<Slots::Slot> turn = search_slots_.Acquire(ctx);
  if (!turn.ok()) return Error::Wrap("searching", turn.error());
  Result<Pool::Lease> lease = getReader()->Acquire(ctx);
  if (!lease.ok()) return Error::Wrap("searching", lease.error());
  Conn& conn = **lease;
  Result<Stmt> st = conn.Prepare(sql);
  if (!st.ok()) return Error::Wrap("searching", st.error());
  st->BindAll(args);

  SearchPage page;
  for (;;) {
    Result<bool> row = st->Step();
    if (!row.ok()) {
      if (RefusedByFullText(conn, query)) {
        return Error::WrapText("searching: " + ErrInvalidSearchQuery.message() + ": " +
                                   row.error().message(),
                               ErrInvalidSearchQuery);
      }
      return Error::Wrap("searching", row.error());
    }
    if (!*row) break;
    SearchResult& r = page.Results.emplace_back();
    r.SessionID = st->Text(0);
    r.Project = st->Text(1);
    r.Agent = st->Text(2);
    r.Name = st->Text(3);
    r.SessionEndedAt = st->Text(4);
    r.Ordinal = static_cast<int>(st->Int(5));
    r.Snippet = st->Text(6);
    r.Rank = st->Double(7);
  }
  if (static_cast<int>(page.Results.size()) > limit) {
    page.Results.resize(static_cast<size_t>(limit));
    page.NextCursor = f.Cursor + limit;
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
