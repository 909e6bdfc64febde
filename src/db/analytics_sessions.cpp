// The analytics of sessions themselves: how long they run and how much the
// agent works per prompt, and the sessions with the most of something.
#include <array>

#include "db/analytics_scope.h"
#include "db/db.h"

namespace quorlant::db {

using util::Error;
using util::Result;
using namespace analytics;

namespace {

using BucketOrder = std::array<const char*, 6>;
constexpr BucketOrder kLengthBucketOrder = {"1-5", "6-15", "16-30", "31-60", "61-120", "121+"};
constexpr BucketOrder kDurationBucketOrder = {"<5m", "5-15m", "15-30m", "30-60m", "1-2h", "2h+"};
constexpr BucketOrder kAutonomyBucketOrder = {"<0.5", "0.5-1", "1-2", "2-5", "5-10", "10+"};

// Counts per bucket position, listed in position order; buckets no session
// reached are left out.
std::vector<DistributionBucket> MapToBuckets(const std::array<int, 6>& counts,
                                             const BucketOrder& order) {
  std::vector<DistributionBucket> out;
  for (size_t i = 0; i < order.size(); ++i) {
    if (counts[i] > 0) out.push_back({order[i], counts[i]});
  }
  return out;
}

size_t LengthBucket(int64_t messages) {
  if (messages <= 5) return 0;
  if (messages <= 15) return 1;
  if (messages <= 30) return 2;
  if (messages <= 60) return 3;
  if (messages <= 120) return 4;
  return 5;
}

size_t DurationBucket(double minutes) {
  if (minutes < 5) return 0;
  if (minutes < 15) return 1;
  if (minutes < 30) return 2;
  if (minutes < 60) return 3;
  if (minutes < 120) return 4;
  return 5;
}

size_t AutonomyBucket(double ratio) {
  if (ratio < 0.5) return 0;
  if (ratio < 1) return 1;
  if (ratio < 2) return 2;
  if (ratio < 5) return 3;
  if (ratio < 10) return 4;
  return 5;
}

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
    SessionShapeResponse out;
    std::array<int, 6> length{}, duration{}, autonomy{};
    std::vector<std::string> ids;
    Error err = QueryRows(conn, sql, scope->where().args, "querying session shape",
                          "iterating session shape rows", [&](const Stmt& st) {
                            std::string id = st.Text(4);
                            if (!scope->Keep(st.Text(0), id)) return;
                            out.Count++;
                            length[LengthBucket(st.Int(3))]++;
                            ids.push_back(std::move(id));
                            std::optional<double> mins =
                                DurationMinutes(st.OptText(1), st.OptText(2));
                            // A session that ended before it started has no duration.
                            if (mins && *mins >= 0) duration[DurationBucket(*mins)]++;
                          });
    if (err) return err;
    err = QueryIDBatches(
        conn, ids,
        "SELECT session_id, SUM(role = 'user' AND is_system = 0),"
        " SUM(role = 'assistant' AND has_tool_use = 1) FROM messages WHERE session_id IN ",
        " GROUP BY session_id", "querying autonomy", [&](const Stmt& st) {
          const int64_t users = st.Int(1);
          if (users <= 0) return;  // no prompt to measure against
          autonomy[AutonomyBucket(static_cast<double>(st.Int(2)) / static_cast<double>(users))]++;
        });
    if (err) return err;
    out.LengthDistribution = MapToBuckets(length, kLengthBucketOrder);
    out.DurationDistribution = MapToBuckets(duration, kDurationBucketOrder);
    out.AutonomyDistribution = MapToBuckets(autonomy, kAutonomyBucketOrder);
    return out;
  });
}

Result<TopSessionsResponse> DB::GetAnalyticsTopSessions(const util::Context& ctx,
                                                        const AnalyticsFilter& f,
                                                        const std::string& metric_in) {
  constexpr size_t kTop = 10;
  TopSessionsResponse out;
  std::string extra, order;
  if (metric_in == "duration") {
    out.Metric = "duration";
    extra = " AND started_at IS NOT NULL AND ended_at IS NOT NULL";
    order = "(julianday(ended_at) - julianday(started_at)) * 1440 DESC, id ASC";
  } else if (metric_in == "output_tokens") {
    out.Metric = "output_tokens";
    extra = " AND has_total_output_tokens = TRUE";
    order = "total_output_tokens DESC, id ASC";
  } else {
    out.Metric = "messages";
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
    while (out.Sessions.size() < kTop) {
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
