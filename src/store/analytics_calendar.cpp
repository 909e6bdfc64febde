/*
 * Implements the time and number helpers both stores share: the filter becomes a zone, a widened
 * UTC text window for SQL, a list of agent keys and a weekday and hour test, while timestamps
 * become local times and days, and days become week or month buckets. No state is kept between
 * calls. ParseDay and FormatDay both work on UTC midnights, so BucketDate can step back whole days
 * with no zone involved.
 */
#include "store/analytics_calendar.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace quorlant::store::analytics {

namespace {

// Days are cut by the zone's clock, which is at most 14 hours from UTC.
constexpr util::Duration kWidestOffset = std::chrono::hours(14);

// Callers fix the length beforehand, so an empty text never reaches this.
bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Assumes only digits; at most four of them are passed, so the value cannot overflow.
int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

timeutil::Zone Location(const AnalyticsFilter& f) { return timeutil::Zone::LoadOrUTC(f.Timezone); }

// Example: From "2024-03-01" gives "2024-03-01T00:00:00Z", which is widened to 10:00 UTC on
// 2024-02-29.
std::pair<std::string, std::string> UTCRange(const AnalyticsFilter& f) {
  std::string lo = f.From + "T00:00:00Z";
  std::string hi = f.To + "T23:59:59Z";
  std::optional<util::Time> from = util::Time::ParseRFC3339(lo);
  std::optional<util::Time> to = util::Time::ParseRFC3339(hi);
  // If either day fails to parse, both bounds stay unwidened.
  if (!from || !to) return {lo, hi};
  return {from->Add(-kWidestOffset).FormatRFC3339Nano(),
          to->Add(kWidestOffset).FormatRFC3339Nano()};
}

std::vector<std::string> AgentKeys(const AnalyticsFilter& f) {
  std::vector<std::string> keys;
  if (f.Agent.empty()) return keys;
  size_t at = 0;
  // Empty pieces are kept: "a,,b" gives "a", "", "b", and a trailing comma adds a final "".
  for (;;) {
    size_t comma = f.Agent.find(',', at);
    keys.push_back(f.Agent.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return keys;
    at = comma + 1;
  }
}

bool HasTimeFilter(const AnalyticsFilter& f) {
  return f.DayOfWeek.has_value() || f.Hour.has_value();
}

bool MatchesTimeFilter(const AnalyticsFilter& f, const timeutil::LocalTime& t) {
  // An unset weekday or hour matches any time.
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
  // Text that does not parse falls back to its date prefix, taken as written and not checked.
  if (std::optional<timeutil::LocalTime> lt = LocalTimeOf(text, zone)) return lt->Date();
  if (text.size() < 10) return "";
  return std::string(text.substr(0, 10));
}

std::optional<util::Time> ParseDay(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-' || !Digits(day.substr(0, 4)) ||
      !Digits(day.substr(5, 2)) || !Digits(day.substr(8, 2))) {
    return std::nullopt;
  }
  // Only the shape is checked, so a month such as "13" reaches FromCivil as it stands.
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
    // Example: a Sunday (0) steps back 6 days and a Wednesday (3) steps back 2.
    int back = (t->Civil().weekday + 6) % 7;  // days since Monday
    return FormatDay(t->Add(-std::chrono::hours(24) * back));
  }
  // Cut from the text: "2024-05-17" gives "2024-05-01".
  if (granularity == "month") return day.substr(0, 7) + "-01";
  return day;
}

double Round(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // Example: Round(1.25, 1) scales to 12.5, which std::round takes to 13, giving 1.3.
  return std::round(v * scale) / scale;
}

int Median(const std::vector<int>& sorted) {
  const size_t n = sorted.size();
  if (n % 2 == 1) return sorted[n / 2];
  // The sum is done in 64 bits so that two large counts cannot overflow; {3, 4} gives 3.
  return static_cast<int>((static_cast<int64_t>(sorted[n / 2 - 1]) + sorted[n / 2]) / 2);
}

}  // namespace quorlant::store::analytics
