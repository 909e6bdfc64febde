#include "db/analytics_scope.h"

#include <cmath>
#include <cstdio>

#include "store/automated.h"

namespace quorlant::db::analytics {

using util::Error;
using util::Result;

namespace {

// Days are cut by the zone's clock, which is at most 14 hours from UTC.
constexpr util::Duration kWidestOffset = std::chrono::hours(14);

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

timeutil::Zone Location(const AnalyticsFilter& f) { return timeutil::Zone::LoadOrUTC(f.Timezone); }

std::pair<std::string, std::string> UTCRange(const AnalyticsFilter& f) {
  std::string lo = f.From + "T00:00:00Z";
  std::string hi = f.To + "T23:59:59Z";
  std::optional<util::Time> from = util::Time::ParseRFC3339(lo);
  std::optional<util::Time> to = util::Time::ParseRFC3339(hi);
  if (!from || !to) return {lo, hi};
  return {from->Add(-kWidestOffset).FormatRFC3339Nano(),
          to->Add(kWidestOffset).FormatRFC3339Nano()};
}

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
    // Keys are taken as written: no trimming, empty keys kept.
    std::vector<std::string> keys;
    size_t at = 0;
    for (;;) {
      size_t comma = f.Agent.find(',', at);
      keys.push_back(
          f.Agent.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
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
  std::string hidden =
      store::OneShotAutomatedFilter(f.ExcludeOneShot, f.ExcludeAutomated, "1", "0");
  if (!hidden.empty()) add(hidden);
  if (!f.ActiveSince.empty()) {
    add("COALESCE(NULLIF(ended_at, ''), NULLIF(started_at, ''), created_at) >= ?");
    w.args.emplace_back(f.ActiveSince);
  }
  return w;
}

bool HasTimeFilter(const AnalyticsFilter& f) {
  return f.DayOfWeek.has_value() || f.Hour.has_value();
}

bool MatchesTimeFilter(const AnalyticsFilter& f, const timeutil::LocalTime& t) {
  if (f.DayOfWeek && t.WeekdayFromMonday() != *f.DayOfWeek) return false;
  if (f.Hour && t.hour != *f.Hour) return false;
  return true;
}

std::optional<util::Time> ParseTimestamp(std::string_view text) {
  return util::Time::ParseRFC3339(text);
}

std::optional<timeutil::LocalTime> LocalTimeOf(std::string_view text, const timeutil::Zone& zone) {
  std::optional<util::Time> t = ParseTimestamp(text);
  if (!t) return std::nullopt;
  return zone.At(*t);
}

std::optional<timeutil::LocalTime> LocalTimeOf(std::string_view text, timeutil::ZoneClock& clock) {
  std::optional<util::Time> t = ParseTimestamp(text);
  if (!t) return std::nullopt;
  return clock.At(*t);
}

std::string LocalDate(std::string_view text, const timeutil::Zone& zone) {
  if (std::optional<timeutil::LocalTime> lt = LocalTimeOf(text, zone)) return lt->Date();
  if (text.size() < 10) return "";
  return std::string(text.substr(0, 10));
}

std::optional<util::Time> ParseDay(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-' || !Digits(day.substr(0, 4)) ||
      !Digits(day.substr(5, 2)) || !Digits(day.substr(8, 2))) {
    return std::nullopt;
  }
  return util::Time::FromCivil(Num(day.substr(0, 4)), Num(day.substr(5, 2)), Num(day.substr(8, 2)));
}

std::string FormatDay(const util::Time& t) {
  util::CivilTime c = t.Civil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month,
                c.day);
  return buf;
}

std::string BucketDate(const std::string& day, std::string_view granularity) {
  std::optional<util::Time> t = ParseDay(day);
  if (!t) return day;
  if (granularity == "week") {
    int back = (t->Civil().weekday + 6) % 7;  // days since Monday
    return FormatDay(t->Add(-std::chrono::hours(24) * back));
  }
  if (granularity == "month") return day.substr(0, 7) + "-01";
  return day;
}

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
  if (day < from_ || day > to_) return std::nullopt;
  if (ids_ && ids_->count(std::string(id)) == 0) return std::nullopt;
  return day;
}

double Round(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

}  // namespace quorlant::db::analytics
