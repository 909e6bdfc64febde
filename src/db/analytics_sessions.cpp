// The analytics of sessions themselves: how long they run and how much the
// agent works per prompt, and the sessions with the most of something.
#include "db/analytics_scope.h"
#include "db/db.h"

namespace quorlant::db {

using util::Error;
using util::Result;
using namespace analytics;

namespace {

// Minutes from start to end, with their fraction; nullopt unless both are
// timestamps.
std::optional<double> DurationMinutes(const std::optional<std::string>& start,
                                      const std::optional<std::string>& end) {
  if (!start || !end || start->empty() || end->empty()) return std::nullopt;
  std::optional<util::Time> s = ParseTimestamp(*start);
  std::optional<util::Time> e = ParseTimestamp(*end);
  if (!s || !e) return std::nullopt;
  return static_cast<double>(e->Sub(*s).count()) / 60e9;
}

}  // namespace

Result<SessionShapeResponse> DB::GetAnalyticsSessionShape(const util::Context& ctx,
                                                          const AnalyticsFilter& f) {
  return withReader(ctx, "", [&](Conn& conn) -> Result<SessionShapeResponse> {
    Result<Scope> scope = Scope::Open(conn, f, kSessionStart);
    if (!scope.ok()) return scope.error();
    const std::string sql = std::string("SELECT ") + kSessionStart +
                            ", started_at, ended_at, message_count, id FROM sessions WHERE " +
                            scope->where().sql;
    store::analytics::ShapeBuilder out;
    std::vector<std::string> ids;
    Error err =
        QueryRows(conn, sql, scope->where().args, "querying session shape",
                  "iterating session shape rows", [&](const Stmt& st) {
                    std::string id = st.Text(4);
                    if (!scope->Keep(st.Text(0), id)) return;
                    out.AddSession(st.Int(3), DurationMinutes(st.OptText(1), st.OptText(2)));
                    ids.push_back(std::move(id));
                  });
    if (err) return err;
    err = QueryIDBatches(
        conn, ids,
        "SELECT session_id, SUM(role = 'user' AND is_system = 0),"
        " SUM(role = 'assistant' AND has_tool_use = 1) FROM messages WHERE session_id IN ",
        " GROUP BY session_id", "querying autonomy",
        [&](const Stmt& st) { out.AddAutonomy(st.Int(1), st.Int(2)); });
    if (err) return err;
    return out.Finish();
  });
}

Result<TopSessionsResponse> DB::GetAnalyticsTopSessions(const util::Context& ctx,
                                                        const AnalyticsFilter& f,
                                                        const std::string& metric) {
  TopSessionsResponse out;
  out.Metric = store::analytics::TopSessionsMetric(metric);
  std::string extra, order;
  if (out.Metric == "duration") {
    extra = " AND started_at IS NOT NULL AND ended_at IS NOT NULL";
    order = "(julianday(ended_at) - julianday(started_at)) * 1440 DESC, id ASC";
  } else if (out.Metric == "output_tokens") {
    extra = " AND has_total_output_tokens = TRUE";
    order = "total_output_tokens DESC, id ASC";
  } else {
    order = "message_count DESC, id ASC";
  }
  return withReader(ctx, "", [&](Conn& conn) -> Result<TopSessionsResponse> {
    Result<Scope> scope = Scope::Open(conn, f, kSessionStart);
    if (!scope.ok()) return scope.error();
    // No LIMIT: the local-day and weekday/hour tests run per row, so rows are
    // read in order until ten pass (a fixed limit before those tests could
    // leave the list short or empty while matching sessions lie further down).
    const std::string sql =
        std::string("SELECT id, ") + kSessionStart +
        ", project, first_message, message_count, total_output_tokens, started_at, ended_at"
        " FROM sessions WHERE " +
        scope->where().sql + extra + " ORDER BY " + order;
    util::Result<Stmt> st = conn.Prepare(sql);
    if (!st.ok()) return Error::Wrap("querying top sessions", st.error());
    st->BindAll(scope->where().args);
    while (out.Sessions.size() < store::analytics::kTopSessions) {
      Result<bool> more = st->Step();
      if (!more.ok()) return Error::Wrap("iterating top sessions", more.error());
      if (!*more) break;
      if (!scope->Keep(st->Text(1), st->Text(0))) continue;
      TopSession t;
      t.ID = st->Text(0);
      t.Project = st->Text(2);
      t.FirstMessage = st->OptText(3);
      t.MessageCount = static_cast<int>(st->Int(4));
      t.OutputTokens = st->Int(5);
      // A negative duration (end before start) is shown as it is.
      std::optional<double> mins = DurationMinutes(st->OptText(6), st->OptText(7));
      t.DurationMin = mins ? Round(*mins, 1) : 0;
      out.Sessions.push_back(std::move(t));
    }
    return out;
  });
}

}  // namespace quorlant::db
