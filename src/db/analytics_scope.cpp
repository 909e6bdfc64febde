/*
 * Builds the SQL condition that puts a session in analytics scope, and the per-row filter that
 * Scope applies after a query. Open first turns the filter into a Where, then, when the filter has
 * a weekday or hour part and time_filter is set, runs FilteredSessionIDs to collect the matching
 * session ids. Keep later checks each row's local start day against From and To and, when that id
 * set exists, the session id against it.
 */
#include "db/analytics_scope.h"

#include "store/automated.h"

namespace quorlant::db::analytics {

using util::Error;
using util::Result;

// Conditions are joined with AND, and each argument is pushed in the order of its placeholder. For
// example, a Machine and a single agent key give "... <= ? AND machine = ? AND agent = ?" with
// args lo, hi, machine, agent.
Where BuildWhere(const AnalyticsFilter& f, std::string_view start_expr) {
  Where w;
  auto add = [&w](std::string_view cond) {
    if (!w.sql.empty()) w.sql += " AND ";
    w.sql += cond;
  };
  add("message_count > 0");
  add("relationship_type NOT IN ('subagent', 'fork')");
  add("deleted_at IS NULL");
  auto [lo, hi] = UTCRange(f);
  add(std::string(start_expr) + " >= ?");
  w.args.emplace_back(lo);
  add(std::string(start_expr) + " <= ?");
  w.args.emplace_back(hi);
  if (!f.Machine.empty()) {
    add("machine = ?");
    w.args.emplace_back(f.Machine);
  }
  if (!f.Project.empty()) {
    add("project = ?");
    w.args.emplace_back(f.Project);
  }
  if (!f.Agent.empty()) {
    // The agent filter can expand to several keys; a single key uses "=", and more than one uses
    // an IN list of that many placeholders.
    std::vector<std::string> keys = store::analytics::AgentKeys(f);
    if (keys.size() == 1) {
      add("agent = ?");
    } else {
      add("agent IN " + Placeholders(keys.size()));
    }
    for (std::string& k : keys) w.args.emplace_back(std::move(k));
  }
  if (f.MinUserMessages > 0) {
    add("user_message_count >= ?");
    w.args.emplace_back(static_cast<int64_t>(f.MinUserMessages));
  }
  // Added only when it yields a condition.
  std::string hidden =
      store::OneShotAutomatedFilter(f.ExcludeOneShot, f.ExcludeAutomated, "1", "0");
  if (!hidden.empty()) add(hidden);
  if (!f.ActiveSince.empty()) {
    // Activity time falls back from ended_at to started_at to created_at, with empty text treated
    // as missing.
    add("COALESCE(NULLIF(ended_at, ''), NULLIF(started_at, ''), created_at) >= ?");
    w.args.emplace_back(f.ActiveSince);
  }
  return w;
}

// Scans every timestamped message of the in-scope sessions and keeps a session once any one of its
// messages matches the weekday and hour filter in the filter's zone.
Result<std::unordered_set<std::string>> FilteredSessionIDs(Conn& conn, const AnalyticsFilter& f) {
  const timeutil::Zone zone = Location(f);
  const Where w = BuildWhere(f, kSessionStartS);
  const std::string sql =
      "SELECT s.id, m.timestamp FROM sessions s JOIN messages m ON m.session_id = s.id WHERE " +
      w.sql + " AND m.timestamp != ''";
  std::unordered_set<std::string> ids;
  timeutil::ZoneClock clock(zone);
  // A session's rows mostly come together: its id is looked up once per run.
  std::string id;
  bool found = false;
  Error err = QueryRows(conn, sql, w.args, "querying filtered session IDs",
                        "iterating filtered session IDs", [&](const Stmt& st) {
                          std::string_view row_id = st.TextView(0);
                          // Rows are not ordered by session, so an id can come back later; the set
                          // lookup then catches a session that is already kept.
                          if (row_id != id) {
                            id.assign(row_id);
                            found = ids.count(id) != 0;
                          }
                          if (found) return;
                          std::optional<timeutil::LocalTime> lt =
                              LocalTimeOf(st.TextView(1), clock);
                          if (lt && MatchesTimeFilter(f, *lt)) {
                            ids.insert(id);
                            found = true;
                          }
                        });
  if (err) return err;
  return ids;
}

// ids_ stays empty unless the weekday and hour set is read, and Keep skips the id test in that
// case.
Result<Scope> Scope::Open(Conn& conn, const AnalyticsFilter& f, std::string_view start_expr,
                          bool time_filter) {
  Scope s;
  s.from_ = f.From;
  s.to_ = f.To;
  s.zone_ = Location(f);
  s.where_ = BuildWhere(f, start_expr);
  if (time_filter && HasTimeFilter(f)) {
    Result<std::unordered_set<std::string>> ids = FilteredSessionIDs(conn, f);
    if (!ids.ok()) return ids.error();
    s.ids_ = std::move(*ids);
  }
  return s;
}

std::optional<std::string> Scope::Keep(std::string_view start, std::string_view id) const {
  std::string day = LocalDate(start, zone_);
  // Days are compared as strings, so From, To and LocalDate's result must share one fixed-width
  // date form.
  if (day < from_ || day > to_) return std::nullopt;
  if (ids_ && ids_->count(std::string(id)) == 0) return std::nullopt;
  return day;
}

}  // namespace quorlant::db::analytics
