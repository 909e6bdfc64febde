// What both stores' analytics share about time and numbers: the filter's
// zone and its UTC window, the weekday and hour filter, local days and
// their week and month buckets, rounding and percentiles. Pure functions,
// safe from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/analytics.h"
#include "timeutil/zone.h"
#include "util/time.h"

namespace quorlant::store::analytics {

// The zone named by f.Timezone; UTC when it is empty or names no zone.
timeutil::Zone Location(const AnalyticsFilter& f);

// Bounds of the session start as UTC text: From's midnight and To's last
// second, widened by 14 hours each way so that every zone's days fit; the
// exact cut by local day follows per row. Unwidened when a day does not parse.
std::pair<std::string, std::string> UTCRange(const AnalyticsFilter& f);

// The agent keys of f.Agent as written: split at commas, neither trimmed nor
// dropped when empty. Empty when f.Agent is.
std::vector<std::string> AgentKeys(const AnalyticsFilter& f);

bool HasTimeFilter(const AnalyticsFilter& f);
// Whether a local time falls on the filter's weekday and in its hour.
bool MatchesTimeFilter(const AnalyticsFilter& f, const timeutil::LocalTime& t);

// An archive timestamp: RFC 3339 with an optional fraction. nullopt when it
// does not parse.
std::optional<util::Time> ParseTimestamp(std::string_view text);
// The timestamp as the zone's wall clock shows it; nullopt when it does not parse.
std::optional<timeutil::LocalTime> LocalTimeOf(std::string_view text, const timeutil::Zone& zone);
// The same for a run of timestamps.
std::optional<timeutil::LocalTime> LocalTimeOf(std::string_view text, timeutil::ZoneClock& clock);
// The zone's calendar day of the timestamp; when it does not parse, its
// first ten characters ("" when shorter).
std::string LocalDate(std::string_view text, const timeutil::Zone& zone);

// The first day of the day's bucket: the Monday on or before it for
// "week", the first of its month for "month", else the day itself. A text
// that is not a YYYY-MM-DD day comes back unchanged.
std::string BucketDate(const std::string& day, std::string_view granularity);

// A YYYY-MM-DD day as its UTC midnight; nullopt when it is not one.
std::optional<util::Time> ParseDay(std::string_view day);
// YYYY-MM-DD of an instant in UTC.
std::string FormatDay(const util::Time& t);

// Rounds half away from zero to the given number of decimals.
double Round(double v, int decimals);

// The element of a sorted list at trunc(p * n), the last one when that
// index runs past the end; zero for an empty list.
template <typename T>
T Percentile(const std::vector<T>& sorted, double p) {
  if (sorted.empty()) return T{};
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size()));
  return sorted[std::min(i, sorted.size() - 1)];
}

// Percentile's answer without sorting the whole list: reorders v.
template <typename T>
T SelectPercentile(std::vector<T>& v, double p) {
  if (v.empty()) return T{};
  size_t i = std::min(static_cast<size_t>(p * static_cast<double>(v.size())), v.size() - 1);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// The middle count, or the mean of the two middle ones truncated toward
// zero; counts must be sorted and not empty.
int Median(const std::vector<int>& sorted);

}  // namespace quorlant::store::analytics
