// Search of the read-only store. The mirror has no full-text index, so both
// searches match the user's text as a case-insensitive substring (ILIKE,
// with the text's own %, _ and \ escaped) and rank hits by where the text
// was found: a message before a session name, an earlier position before a
// later one, then the newer session.
#include <algorithm>
#include <climits>

#include "db/prune.h"
#include "postgres/store.h"
#include "postgres/store_rows.h"
#include "postgres/timestamps.h"
#include "store/harness_filter.h"

namespace quorlant::postgres {

using util::Error;
using util::Result;

namespace {

// The escape clause of every pattern. E'' reads the same whether or not the
// server has standard_conforming_strings on.
constexpr const char* kEscape = " ESCAPE E'\\\\'";

// The search's one statement, with or without the project clause. $1 is
// the escaped text, $2 the text as given; the last two parameters are the
// row limit and the offset.
std::string searchSQL(bool recency, bool with_project) {
  const std::string pattern = "('%' || $1 || '%')";
  const std::string project = with_project ? " AND s.project = $3" : "";
  const std::string limit = with_project ? "$4" : "$3";
  const std::string offset = with_project ? "$5" : "$4";
  const std::string name = "COALESCE(s.display_name, s.first_message, '')";
  const std::string ended = "COALESCE(s.ended_at, s.started_at)";
  return
      // The best message of each session: the earliest match position, then
      // the lowest ordinal. p is 0 where LOWER finds no occurrence that ILIKE
      // did (case folding differs for a few characters).
      "WITH msg_matches AS ("
      "SELECT DISTINCT ON (m.session_id) m.session_id, s.project, s.agent, " +
      name + " AS name, " + ended +
      " AS session_ended_at, m.ordinal, mp.p AS match_pos, "
      "CASE WHEN mp.p > 100 "
      "THEN '...' || substr(m.content, GREATEST(1, mp.p - 50), 200) || '...' "
      "ELSE substr(m.content, 1, 200) || "
      "CASE WHEN char_length(m.content) > 200 THEN '...' ELSE '' END END AS snippet "
      "FROM messages m JOIN sessions s ON m.session_id = s.id "
      "CROSS JOIN LATERAL (SELECT POSITION(LOWER($2) IN LOWER(m.content)) AS p) mp "
      "WHERE m.content ILIKE " +
      pattern + kEscape + " AND s.deleted_at IS NULL AND m.is_system = FALSE AND " +
      store::SystemPrefixSQL("m.content", "m.role") + project +
      " ORDER BY m.session_id, mp.p, m.ordinal), "
      // Sessions found only by their name or first message, when they have a
      // message a reader would see.
      "name_matches AS ("
      "SELECT s.id AS session_id, s.project, s.agent, " +
      name + " AS name, " + ended +
      " AS session_ended_at, -1 AS ordinal, 0 AS match_pos, "
      "CASE WHEN s.display_name ILIKE " +
      pattern + kEscape + " THEN s.display_name WHEN s.first_message ILIKE " + pattern + kEscape +
      " THEN s.first_message ELSE " + name +
      " END AS snippet "
      "FROM sessions s "
      "WHERE (s.display_name ILIKE " +
      pattern + kEscape + " OR s.first_message ILIKE " + pattern + kEscape +
      ") AND s.deleted_at IS NULL "
      "AND EXISTS (SELECT 1 FROM messages mx WHERE mx.session_id = s.id "
      "AND mx.is_system = FALSE AND " +
      store::SystemPrefixSQL("mx.content", "mx.role") +
      ") "
      "AND NOT EXISTS (SELECT 1 FROM msg_matches mm WHERE mm.session_id = s.id)" +
      project +
      ") "
      "SELECT session_id, project, agent, name, " +
      PGTimestampSQL("session_ended_at") +
      ", ordinal, snippet, 1.0 AS rank, match_pos FROM ("
      "SELECT *, 1 AS match_priority FROM msg_matches "
      "UNION ALL SELECT *, 2 AS match_priority FROM name_matches) hits ORDER BY " +
      (recency ? "session_ended_at DESC NULLS LAST, session_id ASC"
               : "match_priority ASC, match_pos ASC, session_ended_at DESC NULLS LAST, "
                 "session_id ASC") +
      " LIMIT " + limit + " OFFSET " + offset;
}

// The server hands a quoted phrase on as typed: here a phrase is simply
// the substring between the quotes.
std::string unquotePhrase(const std::string& q) {
  if (q.size() >= 2 && q.front() == '"' && q.back() == '"') return q.substr(1, q.size() - 2);
  return q;
}

}  // namespace

Result<std::vector<int>> Store::SearchSession(const util::Context& ctx,
                                              const std::string& session_id,
                                              const std::string& query) {
  if (query.empty()) return std::vector<int>();
  static const std::string sql =
      std::string(
          "SELECT DISTINCT m.ordinal FROM messages m "
          "LEFT JOIN tool_calls tc ON tc.session_id = m.session_id "
          "AND tc.message_ordinal = m.ordinal "
          "WHERE m.session_id = $1 AND m.is_system = FALSE AND ") +
      store::SystemPrefixSQL("m.content", "m.role") + " AND (m.content ILIKE $2" + kEscape +
      " OR tc.result_content ILIKE $2" + kEscape + ") ORDER BY m.ordinal ASC";
  Result<Rows> rows = pg_->Query(ctx, sql, {session_id, "%" + db::escapeLike(query) + "%"});
  if (!rows.ok()) return Error::Wrap("searching session", rows.error());
  std::vector<int> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int r = 0; r < rows->size(); ++r) {
    int64_t ordinal = 0;
    if (!RowInt(*rows, r, 0, &ordinal)) {
      return Error::New("scanning ordinal: unreadable number in row " + std::to_string(r));
    }
    out.push_back(static_cast<int>(ordinal));
  }
  return out;
}

Result<store::SearchPage> Store::Search(const util::Context& ctx, const store::SearchFilter& f) {
  const int limit = f.Limit <= 0 || f.Limit > 500 ? 50 : f.Limit;
  // A negative offset is refused by PostgreSQL; the first page is meant.
  const int offset = std::max(f.Cursor, 0);
  const std::string query = unquotePhrase(f.Query);
  store::SearchPage page;
  if (query.empty()) return page;

  static const std::string by_relevance = searchSQL(false, false);
  static const std::string by_relevance_in_project = searchSQL(false, true);
  static const std::string by_recency = searchSQL(true, false);
  static const std::string by_recency_in_project = searchSQL(true, true);
  const bool recency = f.Sort == "recency";
  const bool in_project = !f.Project.empty();
  const std::string& sql = recency ? (in_project ? by_recency_in_project : by_recency)
                                   : (in_project ? by_relevance_in_project : by_relevance);

  Args args{db::escapeLike(query), query};
  if (in_project) args.emplace_back(f.Project);
  args.emplace_back(std::to_string(limit + 1));  // one more tells whether a next page exists
  args.emplace_back(std::to_string(offset));
  Result<Rows> rows = pg_->Query(ctx, sql, args);
  if (!rows.ok()) return Error::Wrap("searching", rows.error());

  const int kept = std::min(rows->size(), limit);
  page.Results.reserve(static_cast<size_t>(kept));
  for (int r = 0; r < kept; ++r) {
    store::SearchResult& hit = page.Results.emplace_back();
    hit.SessionID = rows->Text(r, 0);
    hit.Project = rows->Text(r, 1);
    hit.Agent = rows->Text(r, 2);
    hit.Name = rows->Text(r, 3);
    hit.SessionEndedAt = RowTime(*rows, r, 4).value_or("");
    int64_t ordinal = 0, match_pos = 0;
    if (!RowInt(*rows, r, 5, &ordinal) || !RowInt(*rows, r, 8, &match_pos)) {
      return Error::New("scanning search result: unreadable number in row " + std::to_string(r));
    }
    hit.Ordinal = static_cast<int>(ordinal);
    hit.Snippet = rows->Text(r, 6);
    // Substring matching has no relevance score: every hit ranks alike.
    hit.Rank = 1.0;
  }
  if (rows->size() > limit) {
    page.NextCursor = static_cast<int>(std::min<int64_t>(int64_t{offset} + limit, INT_MAX));
  }
  return page;
}

}  // namespace quorlant::postgres
