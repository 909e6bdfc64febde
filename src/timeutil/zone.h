// Named time zones: the local calendar day, weekday and hour of an instant,
// and where a local day begins. Zones are read from the system's zoneinfo
// files by IANA name ("Europe/Berlin").
//
// A Zone is a small value, safe to copy and to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/time.h"

namespace quorlant::timeutil {

// An instant as a zone's wall clock shows it (nanosecond left 0).
struct LocalTime : util::CivilTime {
  int offset_seconds = 0;  // east of UTC, in force at the instant

  // The calendar day, "YYYY-MM-DD".
  std::string Date() const;
  // The weekday counted from Monday: 0 Monday .. 6 Sunday.
  int WeekdayFromMonday() const { return (weekday + 6) % 7; }
};

class Zone {
 public:
  Zone() = default;  // UTC

  // The zone of that IANA name; nullopt when the system has no such zone.
  // "UTC" and "" give UTC.
  static std::optional<Zone> Load(std::string_view name);
  // Load, falling back to UTC: never fails.
  static Zone LoadOrUTC(std::string_view name);

  // "UTC" for UTC, else the name it was loaded by.
  const std::string& Name() const { return name_; }

  LocalTime At(const util::Time& t) const;

  // The first instant of the local calendar day (usually its midnight; the
  // end of the gap when the clocks skip midnight). nullopt for a day that
  // does not exist.
  std::optional<util::Time> StartOfDay(int64_t year, int month, int day) const;

 private:
  friend class ZoneClock;
  // The offset in force at a Unix second, and the span [*begin, *end) of
  // Unix seconds over which it holds.
  int OffsetAt(int64_t unix, int64_t* begin, int64_t* end) const;

  const void* tz_ = nullptr;  // the loaded zone; null for UTC
  std::string name_ = "UTC";
};

// Zone::At for a run of instants: it remembers the span of the last offset
// it looked up, which most instants of a run share. Not thread-safe: one per
// thread.
class ZoneClock {
 public:
  explicit ZoneClock(Zone zone) : zone_(std::move(zone)) {}
  LocalTime At(const util::Time& t);

 private:
  Zone zone_;
  int64_t begin_ = 1, end_ = 0;  // empty until the first lookup
  int offset_ = 0;
};

}  // namespace quorlant::timeutil
