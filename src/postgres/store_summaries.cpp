// Archive totals, the filter menus (projects, agents, machines) and one
// session's activity timeline.
#include <algorithm>
#include <map>

#include "postgres/store.h"
#include "postgres/store_rows.h"
#include "postgres/timestamps.h"
#include "store/activity.h"
#include "store/automated.h"
#include "store/harness_filter.h"

namespace quorlant::postgres {

using util::Error;
using util::Result;

namespace {

// Fixed text, no parameters: the sessions the list shows by default.
std::string ListedSessions(bool exclude_one_shot, bool exclude_automated) {
  // This matches the list's default: sessions with messages, not listed as subagent or fork
  // children, not trashed.
  std::string where =
      "message_count > 0 AND relationship_type NOT IN ('subagent', 'fork') AND deleted_at IS NULL";
  std::string hide =
      store::OneShotAutomatedFilter(exclude_one_shot, exclude_automated, "TRUE", "FALSE");
  // The filter helper returns an empty string when nothing is hidden, so " AND " is added only
  // when there is a condition.
  if (!hide.empty()) where += " AND " + hide;
  return where;
}

// The messages a timeline counts: conversation, not system or
// harness-written text, with a time.
std::string TimelineMessages() {
  // $1 is the session id, so every query built on this text must pass the id first.
  return "m.session_id = $1 AND m.timestamp IS NOT NULL AND m.is_system = FALSE AND " +
         store::SystemPrefixSQL("m.content", "m.role");
}

// Each value of `column` among the sessions that `where` selects, with its
// session count, in the database's order of the values.
template <typename Info>
Result<std::vector<Info>> CountSessionsBy(const util::Context& ctx, Pool& pg,
                                          const std::string& column, const std::string& where,
                                          const char* querying, const char* scanning) {
  // No arguments are sent with this query, so `where` must contain no $n placeholders.
  Result<Rows> rows =
      pg.Query(ctx, "SELECT " + column + ", COUNT(*) as session_count FROM sessions WHERE " +
                        where + " GROUP BY " + column + " ORDER BY " + column);
  if (!rows.ok()) return Error::Wrap(querying, rows.error());
  std::vector<Info> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int r = 0; r < rows->size(); ++r) {
    int64_t n = 0;
    // One unreadable count fails the whole menu rather than leaving out a value.
    if (!RowInt(*rows, r, 1, &n)) return Error::New(std::string(scanning) + ": unreadable count");
    // Info is built from the value's text and then its count, so each Info type must take its
    // fields in that order.
    out.push_back(Info{std::string(rows->Text(r, 0)), static_cast<int>(n)});
  }
  return out;
}

}  // namespace

Result<store::Stats> Store::GetStats(const util::Context& ctx, bool exclude_one_shot,
                                     bool exclude_automated) {
  const std::string from =
      " FROM sessions WHERE " + ListedSessions(exclude_one_shot, exclude_automated);
  // Five scalar subqueries over the same condition come back as a single row. SUM is wrapped in
  // COALESCE so an empty archive gives 0.
  Result<Rows> rows = pg_->Query(
      ctx, "SELECT (SELECT COUNT(*)" + from + "), (SELECT COALESCE(SUM(message_count), 0)" + from +
               "), (SELECT COUNT(DISTINCT project)" + from + "), (SELECT COUNT(DISTINCT machine)" +
               from + "), (SELECT " + PGTimestampSQL("MIN(COALESCE(started_at, created_at))") +
               from + ")");
  if (!rows.ok()) return Error::Wrap("fetching stats", rows.error());
  store::Stats st;
  int64_t sessions = 0, projects = 0, machines = 0;
  // All four counts must be readable; the earliest time in column 4 is read separately.
  if (rows->size() != 1 || !RowInt(*rows, 0, 0, &sessions) ||
      !RowInt(*rows, 0, 1, &st.MessageCount) || !RowInt(*rows, 0, 2, &projects) ||
      !RowInt(*rows, 0, 3, &machines)) {
    return Error::New("fetching stats: unreadable totals");
  }
  st.SessionCount = static_cast<int>(sessions);
  st.ProjectCount = static_cast<int>(projects);
  st.MachineCount = static_cast<int>(machines);
  st.EarliestSession = RowTime(*rows, 0, 4);
  return st;
}

Result<std::vector<store::ProjectInfo>> Store::GetProjects(const util::Context& ctx,
                                                           bool exclude_one_shot,
                                                           bool exclude_automated) {
  return CountSessionsBy<store::ProjectInfo>(ctx, *pg_, "project",
                                             ListedSessions(exclude_one_shot, exclude_automated),
                                             "querying projects", "scanning project");
}

Result<std::vector<store::AgentInfo>> Store::GetAgents(const util::Context& ctx,
                                                       bool exclude_one_shot,
                                                       bool exclude_automated) {
  // Sessions with a blank agent are kept out of the agent menu.
  return CountSessionsBy<store::AgentInfo>(
      ctx, *pg_, "agent", ListedSessions(exclude_one_shot, exclude_automated) + " AND agent <> ''",
      "querying agents", "scanning agent");
}

Result<std::vector<std::string>> Store::GetMachines(const util::Context& ctx, bool exclude_one_shot,
                                                    bool exclude_automated) {
  // Every machine with a live session, even one holding only subagents or
  // empty sessions: the menu names whoever pushed.
  std::string where = "deleted_at IS NULL";
  std::string hide =
      store::OneShotAutomatedFilter(exclude_one_shot, exclude_automated, "TRUE", "FALSE");
  if (!hide.empty()) where += " AND " + hide;
  Result<Rows> rows =
      pg_->Query(ctx, "SELECT DISTINCT machine FROM sessions WHERE " + where + " ORDER BY machine");
  // This error is returned unwrapped, unlike the other menus.
  if (!rows.ok()) return rows.error();
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (int r = 0; r < rows->size(); ++r) out.emplace_back(rows->Text(r, 0));
  return out;
}

Result<store::SessionActivityResponse> Store::GetSessionActivity(const util::Context& ctx,
                                                                 const std::string& id) {
  store::SessionActivityResponse resp;
  // This counts every message of the session, including the system messages the timeline skips.
  Result<Rows> count = pg_->Query(ctx, "SELECT COUNT(*) FROM messages WHERE session_id = $1", {id});
  if (!count.ok()) return Error::Wrap("counting messages", count.error());
  int64_t total = 0;
  if (count->size() != 1 || !RowInt(*count, 0, 0, &total)) {
    return Error::New("counting messages: no count in the answer");
  }
  resp.TotalMessages = static_cast<int>(total);

  Result<Rows> range = pg_->Query(ctx,
                                  "SELECT " + PGTimestampSQL("MIN(m.timestamp)") + ", " +
                                      PGTimestampSQL("MAX(m.timestamp)") +
                                      " FROM messages m WHERE " + TimelineMessages(),
                                  {id});
  if (!range.ok()) return Error::Wrap("getting timestamp range", range.error());
  // With no timeline messages, MIN and MAX are null and the answer holds only the total, with no
  // interval and no buckets.
  if (range->size() != 1 || range->IsNull(0, 0) || range->IsNull(0, 1)) return resp;
  std::optional<util::Time> lo = util::Time::ParseRFC3339(range->Text(0, 0));
  std::optional<util::Time> hi = util::Time::ParseRFC3339(range->Text(0, 1));
  if (!lo || !hi) return resp;

  // Whole seconds, fractions dropped: the buckets start on a second.
  const int64_t start = lo->UnixSeconds();
  const int64_t duration = std::chrono::duration_cast<std::chrono::seconds>(hi->Sub(*lo)).count();
  const int64_t width = store::SnapInterval(duration);

  // The session id is $1 in TimelineMessages; start and width follow it.
  Result<Rows> rows =
      pg_->Query(ctx,
                 "SELECT floor((EXTRACT(EPOCH FROM m.timestamp) - $2) / $3)::bigint AS bucket, "
                 "SUM(CASE WHEN m.role = 'user' THEN 1 ELSE 0 END)::int, "
                 "SUM(CASE WHEN m.role = 'assistant' THEN 1 ELSE 0 END)::int, MIN(m.ordinal) "
                 "FROM messages m WHERE " +
                     TimelineMessages() + " GROUP BY bucket ORDER BY bucket",
                 {id, std::to_string(start), std::to_string(width)});
  if (!rows.ok()) return Error::Wrap("bucketing activity", rows.error());

  struct Row {
    int64_t user = 0, assistant = 0, first = 0;
  };
  std::map<int64_t, Row> by_bucket;
  for (int r = 0; r < rows->size(); ++r) {
    int64_t bucket = 0;
    Row row;
    if (!RowInt(*rows, r, 0, &bucket) || !RowInt(*rows, r, 1, &row.user) ||
        !RowInt(*rows, r, 2, &row.assistant) || !RowInt(*rows, r, 3, &row.first)) {
      return Error::New("scanning bucket: unreadable row");
    }
    // GROUP BY yields each bucket once, so no entry is overwritten.
    by_bucket[bucket] = row;
  }
  // The width is reported even when no bucket rows came back.
  resp.IntervalSeconds = width;
  if (by_bucket.empty()) return resp;

  const int64_t last = std::max<int64_t>(0, by_bucket.rbegin()->first);
  // The vector is dense from 0 to the last bucket, so quiet stretches appear as zero-count
  // buckets.
  resp.Buckets.resize(static_cast<size_t>(last + 1));
  for (int64_t i = 0; i <= last; ++i) {
    store::SessionActivityBucket& b = resp.Buckets[static_cast<size_t>(i)];
    // Bucket i covers start + i × width up to start + (i + 1) × width; with the numbers above,
    // bucket 2 runs from 1120 to 1180.
    b.StartTime = util::Time::FromUnix(start + i * width).FormatRFC3339Nano();
    b.EndTime = util::Time::FromUnix(start + (i + 1) * width).FormatRFC3339Nano();
    auto it = by_bucket.find(i);
    // A gap bucket keeps its times and zero counts.
    if (it == by_bucket.end()) continue;
    b.UserCount = static_cast<int>(it->second.user);
    b.AssistantCount = static_cast<int>(it->second.assistant);
    // MIN(ordinal) is the earliest timeline message in the bucket.
    b.FirstOrdinal = static_cast<int>(it->second.first);
  }
  return resp;
}

}  // namespace quorlant::postgres
