// Prune candidates, the PostgreSQL deletion queue and the push's listing of
// sessions changed within a time window.
#include "db/prune.h"

#include "db/db.h"
#include "db/internal.h"
#include "util/strings.h"
#include "util/time.h"

namespace quorlant::db {

using util::Error;
using util::Result;

// Empty strings and an unset optional count as unset, but a MaxMessages of 0 counts as set.
bool PruneFilter::HasFilters() const {
  return !Project.empty() || MaxMessages.has_value() || !Before.empty() || !FirstMessage.empty();
}

// For example, "50%" becomes "50\%" and "a_b" becomes "a\_b". The reserve covers the unescaped
// length and the string grows when escapes are added.
std::string escapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

Result<std::vector<Session>> DB::FindPruneCandidates(const PruneFilter& f) {
  // Refusing an empty filter keeps a bare prune from selecting every live session.
  if (!f.HasFilters()) return Error::New("at least one filter is required");

  // Soft-deleted sessions (deleted_at set) are never candidates.
  std::string where = "deleted_at IS NULL";
  std::vector<SqlValue> args;
  if (!f.Project.empty()) {
    where += " AND project LIKE ? ESCAPE '\\'";
    // The pattern is wrapped in % on both sides, so it matches text anywhere in the project name.
    // For example, "a_b" becomes "%a\_b%", which matches "xa_by" but not "xaxby".
    args.emplace_back("%" + escapeLike(f.Project) + "%");
  }
  // The correlated count covers only user messages that are not system messages. A session with no
  // such rows counts 0, so MaxMessages = 0 selects it.
  if (f.MaxMessages) {
    where +=
        " AND (SELECT COUNT(*) FROM messages WHERE messages.session_id = sessions.id "
        "AND messages.role = 'user' AND messages.is_system = 0) <= ?";
    // Each clause pushes its argument right after its text, so args stays in placeholder order
    // whatever subset of criteria is set.
    args.emplace_back(int64_t{*f.MaxMessages});
  }
  if (!f.Before.empty()) {
    where += std::string(" AND ") + kActivityTimeSQL + " < ?";
    args.emplace_back(f.Before);
  }
  if (!f.FirstMessage.empty()) {
    where += " AND first_message LIKE ? ESCAPE '\\'";
    // Only a trailing % is added, so the text must begin the first message. "start" does not match
    // "a_b start".
    args.emplace_back(escapeLike(f.FirstMessage) + "%");
  }
  // A session that others name as their parent is never removed.
  where +=
      " AND NOT EXISTS (SELECT 1 FROM sessions AS child "
      "WHERE child.parent_session_id = sessions.id)";

  // Candidates are listed newest activity first.
  const std::string sql = std::string("SELECT ") + SessionColumnList(SessionColumns::kPrune) +
                          " FROM sessions WHERE " + where + " ORDER BY " + kActivityTimeSQL +
                          " DESC";
  // Runs on a reader connection under a background context, not a caller's.
  return withReader(util::Context::Background(), "finding prune candidates",
                    [&](Conn& conn) -> Result<std::vector<Session>> {
                      Result<Stmt> st = conn.Prepare(sql);
                      if (!st.ok()) return Error::Wrap("finding prune candidates", st.error());
                      st->BindAll(args);
                      Result<std::vector<Session>> rows =
                          scanSessionRows(*st, SessionColumns::kPrune);
                      if (!rows.ok()) return Error::Wrap("finding prune candidates", rows.error());
                      return rows;
                    });
}

// There is no deleted_at test, so a soft-deleted session still counts as recording its file. The
// match is exact equality, so % in the argument is literal.
Result<bool> DB::FilePathRecorded(const std::string& file_path) {
  return withReader(util::Context::Background(), "looking up file path",
                    [&](Conn& conn) -> Result<bool> {
                      Result<Stmt> st =
                          conn.Prepare("SELECT 1 FROM sessions WHERE file_path = ? LIMIT 1");
                      if (!st.ok()) return Error::Wrap("looking up file path", st.error());
                      st->BindAll({SqlValue(file_path)});
                      Result<bool> row = st->Step();
                      if (!row.ok()) return Error::Wrap("looking up file path", row.error());
                      return *row;
                    });
}

Result<std::vector<std::string>> DB::PendingPGDeletions() {
  return withReader(util::Context::Background(), "reading pg deletion queue",
                    [&](Conn& conn) -> Result<std::vector<std::string>> {
                      Result<Stmt> st = conn.Prepare("SELECT session_id FROM pg_deletion_queue");
                      if (!st.ok()) return Error::Wrap("reading pg deletion queue", st.error());
                      std::vector<std::string> out;
                      // Step yields false once the rows run out, and the collected ids are then
                      // returned. There is no ORDER BY, so their order is whatever SQLite returns.
                      for (;;) {
                        Result<bool> row = st->Step();
                        if (!row.ok()) return Error::Wrap("reading pg deletion queue", row.error());
                        if (!*row) return out;
                        out.push_back(st->Text(0));
                      }
                    });
}

Error DB::ClearPGDeletions(const std::vector<std::string>& ids) {
  // An empty list returns success without taking the writer.
  if (ids.empty()) return Error();
  std::vector<SqlValue> values(ids.begin(), ids.end());
  return withWriter("clearing pg deletion queue", [&](Conn& conn) -> Error {
    // No transaction: a failing batch leaves the batches before it cleared,
    // and what is left stays queued for the next push.
    for (const auto& batch : Batches(values)) {
      // An id that is not in the queue matches no row and is not an error.
      Error err = conn.Exec(
          "DELETE FROM pg_deletion_queue WHERE session_id IN " + Placeholders(batch.size()), batch);
      if (err) return Error::Wrap("clearing pg deletion queue", err);
    }
    return Error();
  });
}

namespace {

// A stored time normalised to UTC text with three fraction digits, the form
// FormatRFC3339Millis writes; NULL for a text that is no time.
std::string NormalisedTime(const std::string& expr) {
  // strftime with %f writes seconds as SS.SSS in UTC. For example, "2024-06-01T14:00:01+02:00"
  // becomes "2024-06-01T12:00:01.000Z", so stored times and bounds compare as text in one form.
  return "strftime('%Y-%m-%dT%H:%M:%fZ', " + expr + ")";
}

}  // namespace

// A session is in the window when any of its times is after since and all of them are at or before
// until. An empty bound leaves that side open. Soft-deleted rows are not filtered out.
Result<std::vector<Session>> DB::ListSessionsModifiedBetween(const util::Context& ctx,
                                                             const std::string& since,
                                                             const std::string& until) {
  // NULLIF turns an empty local_modified_at into NULL, so an unedited session yields NULL here
  // rather than a time.
  const std::string local_edit = NormalisedTime("NULLIF(local_modified_at, '')");
  const std::string activity = NormalisedTime(kActivityTimeSQL);
  const std::string created = NormalisedTime("created_at");

  std::vector<std::string> conds;
  std::vector<SqlValue> args;
  if (!since.empty()) {
    std::optional<util::Time> t = util::Time::ParseRFC3339(since);
    if (!t) {
      return Error::Format("parsing since timestamp %s: not an RFC 3339 time",
                           util::Quote(since).c_str());
    }
    // A NULL term is not true, so a missing file_mtime or local edit cannot by itself bring a
    // session in.
    conds.push_back("(file_mtime > ? OR " + local_edit + " > ? OR " + activity + " > ? OR " +
                    created + " > ?)");
    // Formatting the parsed bound gives it the normalised form. For example, "...12:00:00.5Z"
    // becomes "...12:00:00.500Z" to match the stored side.
    const std::string s = t->FormatRFC3339Millis();
    // file_mtime is compared in Unix nanoseconds, and the other three terms as normalised text, in
    // placeholder order.
    args.insert(args.end(), {SqlValue(t->UnixNanos()), SqlValue(s), SqlValue(s), SqlValue(s)});
  }
  if (!until.empty()) {
    std::optional<util::Time> t = util::Time::ParseRFC3339(until);
    if (!t) {
      return Error::Format("parsing until timestamp %s: not an RFC 3339 time",
                           util::Quote(until).c_str());
    }
    // COALESCE maps a missing file_mtime to -1 and a missing local edit to '', both below any
    // bound, so they pass. Activity and created time must be present and within the bound.
    conds.push_back("(COALESCE(file_mtime, -1) <= ? AND COALESCE(" + local_edit + ", '') <= ? AND " +
                    activity + " <= ? AND " + created + " <= ?)");
    const std::string u = t->FormatRFC3339Millis();
    args.insert(args.end(), {SqlValue(t->UnixNanos()), SqlValue(u), SqlValue(u), SqlValue(u)});
  }
  std::string sql = std::string("SELECT ") + SessionColumnList(SessionColumns::kFull) +
                    " FROM sessions";
  // The first condition gets WHERE and each later one gets AND.
  for (size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
  sql += " ORDER BY created_at";

  auto fail = [&](const Error& e) { return Wrapf(e, "listing sessions modified since %s", since.c_str()); };
  // The reader is leased with the caller's ctx, and the statement runs on that leased connection.
  Result<Pool::Lease> lease = getReader()->Acquire(ctx);
  if (!lease.ok()) return fail(lease.error());
  Result<Stmt> st = (*lease)->Prepare(sql);
  if (!st.ok()) return fail(st.error());
  st->BindAll(args);
  Result<std::vector<Session>> rows = scanSessionRows(*st, SessionColumns::kFull);
  if (!rows.ok()) return fail(rows.error());
  return rows;
}

}  // namespace quorlant::db
