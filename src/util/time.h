// Time: a UTC instant with nanosecond precision.
//
// The default value is the zero time, 0001-01-01T00:00:00Z, which the archive
// writes as the empty string or null. Any instant from year 1 to year 9999
// (and well beyond) is representable; Unix nanoseconds are used only for file
// modification times, which stay within int64 range.
//
// A Time is a plain value; it is safe to copy between threads.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlant::util {

using Duration = std::chrono::nanoseconds;

struct CivilTime {
  int64_t year = 1;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 1;  // 0 = Sunday .. 6 = Saturday
};

class Time {
 public:
  Time() = default;  // the zero time

  static Time Now();
  static Time FromUnix(int64_t seconds, int64_t nanoseconds = 0);
  static Time FromUnixNanos(int64_t nanos);
  static Time FromUnixMillis(int64_t millis);
  // A civil date and clock time at the given UTC offset (seconds east of UTC).
  // Fields out of range give nullopt.
  static std::optional<Time> FromCivil(int64_t year, int month, int day, int hour = 0,
                                       int minute = 0, int second = 0, int nanosecond = 0,
                                       int offset_seconds = 0);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  int64_t UnixSeconds() const { return sec_ - kUnixToInternal; }
  // Unix nanoseconds, saturated at the int64 bounds.
  int64_t UnixNanos() const;
  int64_t UnixMillis() const;
  int Nanosecond() const { return nsec_; }

  CivilTime Civil() const;  // in UTC

  Time Add(Duration d) const;
  // this - other, saturated at the Duration bounds.
  Duration Sub(Time other) const;

  // RFC 3339 in UTC: "2006-01-02T15:04:05Z", with ".fraction" of up to nine
  // digits (trailing zeros removed) only when the sub-second part is non-zero.
  // The zero time formats like any other instant: callers that store it as ""
  // use timeutil::Format.
  std::string FormatRFC3339Nano() const;
  // RFC 3339 in UTC with exactly three fraction digits: "2006-01-02T15:04:05.000Z".
  std::string FormatRFC3339Millis() const;

  // Parses RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)". The 'T'
  // and 'Z' may be lower case; the fraction may have 1 to 9 digits.
  static std::optional<Time> ParseRFC3339(std::string_view text);

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr int64_t kUnixToInternal = 62135596800LL;

 private:
  Time(int64_t sec, int32_t nsec) : sec_(sec), nsec_(nsec) {}
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0 .. 999,999,999
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day);

// How elapsed times are printed in logs and on the console: rounded to the
// millisecond (halves away from zero), "0s" for zero, "850ms" below a
// second, otherwise hours and minutes when non-zero and seconds with up to
// three decimals ("1.234s", "2m3.5s", "2m0s", "1h0m5s"); negative ones
// start with "-".
std::string FormatElapsed(Duration d);

}  // namespace quorlant::util
