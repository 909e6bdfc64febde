// The calendar views of the analytics dashboard: one value per local day
// with its intensity level, and messages by weekday and hour.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "db/analytics_scope.h"
#include "db/db.h"

namespace quorlant::db {

using util::Error;
using util::Result;
using namespace analytics;

namespace {

constexpr util::Duration kDay = std::chrono::hours(24);

// The first day shown: From, or the day 365 days before To when From lies
// further back, so the heatmap covers at most 366 days.
std::string ClampFrom(const std::string& from, const std::string& to) {
  std::optional<util::Time> f = ParseDay(from);
  std::optional<util::Time> t = ParseDay(to);
  if (!f || !t) return from;
  util::Time earliest = t->Add(-kDay * 365);
  return *f < earliest ? FormatDay(earliest) : from;
}

// One entry per day from `from` to `to`; none when either is not a day.
std::vector<HeatmapEntry> BuildDateEntries(const std::string& from, const std::string& to,
                                           const std::map<std::string, int64_t>& values,
                                           const HeatmapLevels& lv) {
  std::vector<HeatmapEntry> out;
  std::optional<util::Time> f = ParseDay(from);
  std::optional<util::Time> t = ParseDay(to);
  if (!f || !t) return out;
  for (util::Time d = *f; d <= *t; d = d.Add(kDay)) {
    HeatmapEntry e;
    e.Date = FormatDay(d);
    auto it = values.find(e.Date);
    e.Value = it == values.end() ? 0 : static_cast<int>(it->second);
    if (e.Value <= 0) {
      e.Level = 0;
    } else if (e.Value <= lv.L2) {
      e.Level = 1;
    } else if (e.Value <= lv.L3) {
      e.Level = 2;
    } else if (e.Value <= lv.L4) {
      e.Level = 3;
    } else {
      e.Level = 4;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Result<HeatmapResponse> DB::GetAnalyticsHeatmap(const util::Context& ctx, const AnalyticsFilter& f,
                                                const std::string& metric_in) {
  const std::string metric = metric_in.empty() ? "messages" : metric_in;
  return withReader(ctx, "", [&](Conn& conn) -> Result<HeatmapResponse> {
    Result<Scope> scope = Scope::Open(conn, f, kSessionStart);
    if (!scope.ok()) return scope.error();
    const std::string sql =
        std::string("SELECT id, ") + kSessionStart +
        ", message_count, total_output_tokens, has_total_output_tokens FROM sessions WHERE " +
        scope->where().sql;
    std::map<std::string, int64_t> messages, sessions, tokens;
    Error err = QueryRows(conn, sql, scope->where().args, "querying analytics heatmap",
                          "iterating heatmap rows", [&](const Stmt& st) {
                            std::optional<std::string> day = scope->Keep(st.Text(1), st.Text(0));
                            if (!day) return;
                            messages[*day] += st.Int(2);
                            sessions[*day] += 1;
                            // A day enters the token table only through a
                            // session that reports tokens.
                            if (st.Bool(4)) tokens[*day] += st.Int(3);
                          });
    if (err) return err;
    const std::map<std::string, int64_t>& values = metric == "sessions"        ? sessions
                                                   : metric == "output_tokens" ? tokens
                                                                               : messages;

    HeatmapResponse out;
    out.Metric = metric;
    out.EntriesFrom = ClampFrom(f.From, f.To);
    if (metric == "output_tokens" && tokens.empty()) return out;  // levels all 0, no entries

    std::vector<int64_t> active;
    for (const auto& [day, v] : values) {
      if (day >= out.EntriesFrom && day <= f.To && v > 0) active.push_back(v);
    }
    std::sort(active.begin(), active.end());
    const size_t n = active.size();
    if (n > 0) {
      out.Levels = {static_cast<int>(active[0]), static_cast<int>(active[n / 4]),
                    static_cast<int>(active[n / 2]), static_cast<int>(active[3 * n / 4])};
    } else {
      out.Levels = {1, 2, 3, 4};
    }
    out.Entries = BuildDateEntries(out.EntriesFrom, f.To, values, out.Levels);
    return out;
  });
}

Result<HourOfWeekResponse> DB::GetAnalyticsHourOfWeek(const util::Context& ctx,
                                                      const AnalyticsFilter& f) {
  return withReader(ctx, "", [&](Conn& conn) -> Result<HourOfWeekResponse> {
    // The grid is itself by weekday and hour: the filter's weekday and hour
    // do not narrow it.
    Result<Scope> scope = Scope::Open(conn, f, kSessionStartS, /*time_filter=*/false);
    if (!scope.ok()) return scope.error();
    const std::string sql = std::string("SELECT s.id, ") + kSessionStartS +
                            ", m.timestamp FROM sessions s JOIN messages m ON m.session_id = s.id"
                            " WHERE " +
                            scope->where().sql + " AND m.timestamp != ''";
    std::array<int, 7 * 24> cells{};
    timeutil::ZoneClock clock(scope->zone());
    // Rows of one session mostly come together; its start day is judged once
    // per run.
    std::string last_id;
    bool last_kept = false;
    Error err = QueryRows(conn, sql, scope->where().args, "querying hour-of-week",
                          "iterating hour-of-week rows", [&](const Stmt& st) {
                            std::string_view id = st.TextView(0);
                            if (id != last_id) {
                              last_id.assign(id);
                              last_kept = scope->Keep(st.TextView(1), last_id).has_value();
                            }
                            if (!last_kept) return;
                            std::optional<timeutil::LocalTime> lt =
                                LocalTimeOf(st.TextView(2), clock);
                            if (lt)
                              cells[static_cast<size_t>(lt->WeekdayFromMonday() * 24 + lt->hour)]++;
                          });
    if (err) return err;
    HourOfWeekResponse out;
    out.Cells.reserve(cells.size());
    for (int d = 0; d < 7; ++d) {
      for (int h = 0; h < 24; ++h) {
        out.Cells.push_back({d, h, cells[static_cast<size_t>(d * 24 + h)]});
      }
    }
    return out;
  });
}

}  // namespace quorlant::db
