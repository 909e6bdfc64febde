/*
 * Turns instants into wall-clock fields and local dates back into instants, using the date/tz
 * library. Load resolves a name to a time_zone kept behind a void pointer in the Zone. OffsetAt
 * asks it for the offset in force and the span of seconds over which that offset holds, and Civil
 * builds the calendar fields from a Unix second plus that offset. Zone::At looks the offset up on
 * every call, while ZoneClock::At reuses the remembered span and asks again only when an instant
 * falls outside it.
 */
#include "timeutil/zone.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>

namespace quorlant::timeutil {

namespace {

// tz_ holds a date::time_zone behind a void pointer; every use casts it back here.
const date::time_zone* AsZone(const void* p) { return static_cast<const date::time_zone*>(p); }

// Division rounding toward negative infinity. FloorDiv(-1, 86400) is -1 where plain division gives
// 0, so instants just before 1970 land on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The wall clock at a Unix second and an offset east of UTC.
LocalTime Civil(int64_t unix, int64_t offset) {
  const int64_t local = unix + offset;
  // Example: 1969-12-31T20:00:00Z is unix -14400, and at +19800 that is local 5400, so days is 0
  // and secs 5400, which gives 1970-01-01 01:30.
  const int64_t days = FloorDiv(local, 86400);
  // Because days is floored, secs always lies in [0, 86400).
  const int64_t secs = local - days * 86400;
  const date::sys_days d{date::days(days)};
  const date::year_month_day ymd{d};
  LocalTime lt;
  lt.year = static_cast<int>(ymd.year());
  lt.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  lt.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  lt.hour = static_cast<int>(secs / 3600);
  lt.minute = static_cast<int>(secs % 3600 / 60);
  lt.second = static_cast<int>(secs % 60);
  // c_encoding counts 0 Sunday to 6 Saturday; WeekdayFromMonday shifts that to start on Monday.
  lt.weekday = static_cast<int>(date::weekday(d).c_encoding());
  lt.offset_seconds = static_cast<int>(offset);
  return lt;
}

}  // namespace

std::string LocalTime::Date() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(year), month, day);
  return buf;
}

std::optional<Zone> Zone::Load(std::string_view name) {
  // UTC and the empty name never touch the zone database, so they load even where it is absent.
  if (name.empty() || name == "UTC") return Zone();
  Zone z;
  try {
    // locate_zone throws for unknown names, which the catch turns into nullopt.
    z.tz_ = date::locate_zone(name);
  } catch (const std::exception&) {
    // No such zone in the system's database (or no database at all).
    return std::nullopt;
  }
  z.name_ = std::string(name);
  return z;
}

Zone Zone::LoadOrUTC(std::string_view name) {
  std::optional<Zone> z = Load(name);
  return z ? *z : Zone();
}

int Zone::OffsetAt(int64_t unix, int64_t* begin, int64_t* end) const {
  // UTC has offset 0 over the whole int64 range, so a ZoneClock on UTC looks up only once.
  if (tz_ == nullptr) {
    *begin = INT64_MIN;
    *end = INT64_MAX;
    return 0;
  }
  // get_info gives the offset and the half-open [begin, end) span of system seconds it covers.
  const date::sys_info info = AsZone(tz_)->get_info(date::sys_seconds{std::chrono::seconds(unix)});
  *begin = info.begin.time_since_epoch().count();
  *end = info.end.time_since_epoch().count();
  return static_cast<int>(info.offset.count());
}

LocalTime Zone::At(const util::Time& t) const {
  int64_t begin, end;
  const int64_t unix = t.UnixSeconds();
  return Civil(unix, OffsetAt(unix, &begin, &end));
}

LocalTime ZoneClock::At(const util::Time& t) {
  const int64_t unix = t.UnixSeconds();
  // The initial begin_ 1 and end_ 0 form an empty span, so the first call always looks up. Any
  // instant before or after the span fetches a new offset and span.
  if (unix < begin_ || unix >= end_) offset_ = zone_.OffsetAt(unix, &begin_, &end_);
  return Civil(unix, offset_);
}

std::optional<util::Time> Zone::StartOfDay(int64_t year, int month, int day) const {
  const date::year_month_day ymd{date::year(static_cast<int>(year)),
                                 date::month(static_cast<unsigned>(month)),
                                 date::day(static_cast<unsigned>(day))};
  // ok() rejects dates such as 2025-02-29 and month 13.
  if (!ymd.ok()) return std::nullopt;
  const date::local_days local{ymd};
  // With no zone loaded, the local midnight is the UTC midnight.
  int64_t unix = date::sys_days(ymd).time_since_epoch() / std::chrono::seconds(1);
  if (tz_ != nullptr) {
    // choose::earliest never throws: an ambiguous midnight gives its first
    // occurrence and a skipped one the end of the gap.
    unix = AsZone(tz_)->to_sys(local, date::choose::earliest).time_since_epoch() /
           std::chrono::seconds(1);
  }
  return util::Time::FromUnix(unix);
}

}  // namespace quorlant::timeutil
