// The archive search as one statement that ranks every matching message,
// keeps each session's best, adds the sessions found by name and sorts the
// lot. Slow on common words, but plainly right: the tests and benchmarks
// compare the archive's search with it. Not for the product.
#pragma once

#include <string>
#include <vector>

#include "db/db.h"
#include "db/prune.h"
#include "db/search.h"
#include "db/sqlite.h"

namespace quorlant::db::testing {

// The page for f at f.Cursor with f.Limit hits (not clamped, so a test can
// read every hit at once), on conn.
inline util::Result<SearchPage> ReferenceSearch(Conn& conn, const SearchFilter& f) {
  // Not clamped: a test may pass a huge limit to read every hit in one page, and one extra row is
  // fetched below to learn whether a next page exists.
  const int64_t limit = f.Limit;
  // Rank is negative and lower is better, so it sorts ascending; match_pos (where the plain text
  // first occurs in the message, 0 for a name hit) breaks rank ties, then the later end time, then
  // the session id.
  const std::string order = f.Sort == "recency"
                                ? "julianday(session_ended_at) DESC, session_id ASC"
                                : "rank ASC, match_pos ASC, "
                                  "julianday(session_ended_at) DESC, session_id ASC";
  // The same text DB::Search derives: for red green the query is "red green" in quotes, and plain
  // and pattern come from red green.
  const std::string query = prepareFTSQuery(f.Query);
  std::string plain = query;
  if (plain.size() > 1 && plain.front() == '"' && plain.back() == '"') {
    plain = plain.substr(1, plain.size() - 2);
  }
  // With nothing left to match (an empty query, or just a pair of quotes), no statement runs and
  // the page is empty.
  if (plain.empty()) return SearchPage{};
  const std::string pattern = "%" + escapeLike(plain) + "%";
  const bool by_project = !f.Project.empty();

  // Shared by the ranked branch and the NOT IN exclusion, so a session with a matching message
  // appears once, as a message hit and never as a name hit.
  std::string match =
      "messages_fts MATCH ? AND s2.deleted_at IS NULL AND "
      "m2.is_system = 0 AND " +
      SystemPrefixSQL("m2.content", "m2.role");
  if (by_project) match += " AND s2.project = ?";
  const std::string matching_from =
      " FROM messages_fts JOIN messages m2 ON m2.id = messages_fts.rowid"
      " JOIN sessions s2 ON s2.id = m2.session_id WHERE " +
      match;
  // The snippet is taken in the outermost select, after LIMIT and OFFSET, so it is built only for
  // the page's rows; name hits carry rid NULL, ordinal -1 and rank 0.0, and the outer ORDER BY is
  // repeated so the page keeps the inner order.
  const std::string sql =
      "SELECT session_id, project, agent, name, session_ended_at, ordinal, "
      "CASE WHEN rid IS NULL THEN snippet ELSE "
      "(SELECT snippet(messages_fts, 0, '<mark>', '</mark>', '...', 32) FROM "
      "messages_fts "
      "WHERE messages_fts MATCH ? AND rowid = rid) END, rank, match_pos FROM ("
      "SELECT * FROM ("
      "SELECT s.id AS session_id, s.project AS project, s.agent AS agent, "
      "COALESCE(s.display_name, s.first_message, '') AS name, "
      "COALESCE(s.ended_at, s.started_at, '') AS session_ended_at, "
      "best.ordinal AS ordinal, NULL AS snippet, "
      "best.rank AS rank, instr(lower(m.content), lower(best.q)) AS match_pos, "
      "best.rid AS rid "
      "FROM (SELECT rid, ordinal, rank, q FROM ("
      "SELECT m2.id AS rid, m2.ordinal AS ordinal, messages_fts.rank AS rank, "
      "? AS q, "
      "ROW_NUMBER() OVER (PARTITION BY m2.session_id "
      "ORDER BY messages_fts.rank ASC, m2.ordinal ASC, m2.id ASC) AS rn" +
      matching_from +
      ") WHERE rn = 1) AS best "
      "JOIN messages m ON m.id = best.rid "
      "JOIN sessions s ON s.id = m.session_id "
      "UNION ALL "
      "SELECT s.id, s.project, s.agent, COALESCE(s.display_name, "
      "s.first_message, ''), "
      "COALESCE(s.ended_at, s.started_at, ''), -1, "
      "CASE WHEN s.display_name LIKE ? ESCAPE '\\' THEN s.display_name "
      "WHEN s.first_message LIKE ? ESCAPE '\\' THEN s.first_message "
      "ELSE COALESCE(s.display_name, s.first_message, '') END, 0.0, 0, NULL "
      "FROM sessions s "
      "WHERE (s.display_name LIKE ? ESCAPE '\\' OR s.first_message LIKE ? "
      "ESCAPE '\\') "
      "AND s.deleted_at IS NULL "
      "AND EXISTS (SELECT 1 FROM messages mx WHERE mx.session_id = s.id AND "
      "mx.is_system = 0 "
      "AND " +
      SystemPrefixSQL("mx.content", "mx.role") + ")" + (by_project ? " AND s.project = ?" : "") +
      " AND s.id NOT IN (SELECT m2.session_id" + matching_from +
      ")"
      ") ORDER BY " +
      order + " LIMIT ? OFFSET ?) ORDER BY " + order;

  // Bound in placeholder order: snippet MATCH, q, ranked MATCH and project, the four name
  // patterns, the name branch's project, then the NOT IN MATCH and project, then limit and offset.
  std::vector<SqlValue> args;
  args.emplace_back(query);
  args.emplace_back(plain);
  args.emplace_back(query);
  if (by_project) args.emplace_back(f.Project);
  for (int i = 0; i < 4; ++i) args.emplace_back(pattern);
  if (by_project) args.emplace_back(f.Project);
  args.emplace_back(query);
  if (by_project) args.emplace_back(f.Project);
  // One row past the page: its presence means more hits follow.
  args.emplace_back(limit + 1);
  args.emplace_back(int64_t{f.Cursor});

  util::Result<Stmt> st = conn.Prepare(sql);
  if (!st.ok()) return st.error();
  st->BindAll(args);
  SearchPage page;
  for (;;) {
    util::Result<bool> row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    SearchResult& r = page.Results.emplace_back();
    r.SessionID = st->Text(0);
    r.Project = st->Text(1);
    r.Agent = st->Text(2);
    r.Name = st->Text(3);
    r.SessionEndedAt = st->Text(4);
    r.Ordinal = static_cast<int>(st->Int(5));
    r.Snippet = st->Text(6);
    // Column 8, match_pos, serves only the ordering and is not read.
    r.Rank = st->Double(7);
  }
  // NextCursor is set only when the extra row came back, to the offset just past this page.
  if (static_cast<int64_t>(page.Results.size()) > limit) {
    page.Results.resize(static_cast<size_t>(limit));
    page.NextCursor = f.Cursor + static_cast<int>(limit);
  }
  return page;
}

}  // namespace quorlant::db::testing
