/*
 * Implements Time as whole seconds since 0001-01-01 UTC plus a nanosecond part kept in
 * 0..999,999,999, and converts it to and from Unix counts, civil dates and RFC 3339 text. All
 * day-to-date work goes through DaysFromCivil and CivilFromDays. FloorDiv rounds toward minus
 * infinity, so instants before 1970 split into a negative day or second and a non-negative
 * remainder. Parsing checks only the text's shape and leaves range checks to FromCivil. Both
 * formatters build the date and clock part with AppendDateTime from Civil().
 */
#include "util/time.h"

#include <cstdio>
#include <limits>

namespace quorlant::util {

namespace {
constexpr int64_t kNanosPerSecond = 1000000000LL;

// C++ division truncates toward zero, so the quotient is lowered when there is a remainder and the
// signs differ: FloorDiv(-1, 1000000000) gives 0, adjusted to -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12 because it indexes the table; FromCivil checks month before calling this.
int DaysInMonth(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The width is a minimum, so a wider value is written in full rather than cut.
void AppendDigits(std::string* out, int64_t v, int width) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  out->append(buf, static_cast<size_t>(n));
}

void AppendDateTime(std::string* out, const CivilTime& c) {
  // Negative years get a sign and then a four-digit magnitude, so year -5 prints as "-0005".
  if (c.year < 0) {
    out->push_back('-');
    AppendDigits(out, -c.year, 4);
  } else {
    AppendDigits(out, c.year, 4);
  }
  out->push_back('-');
  AppendDigits(out, c.month, 2);
  out->push_back('-');
  AppendDigits(out, c.day, 2);
  out->push_back('T');
  AppendDigits(out, c.hour, 2);
  out->push_back(':');
  AppendDigits(out, c.minute, 2);
  out->push_back(':');
  AppendDigits(out, c.second, 2);
}
}  // namespace

// Civil-from-days and days-from-civil after the well-known era-based
// algorithm for the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Shifting January and February into the previous year puts leap day at the end of that year.
  // Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and
  // 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* year, int* month, int* day) {
  // The inverse of DaysFromCivil: z 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, day 1,
  // month 1, year 369+1600+1 = 1970.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  *year = yoe + era * 400 + (m <= 2);
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnixNanos(ns);
}

Time Time::FromUnix(int64_t seconds, int64_t nanoseconds) {
  // Moves any whole seconds out of nanoseconds so nsec_ stays in range: (4, -1) becomes (3,
  // 999999999).
  int64_t extra = FloorDiv(nanoseconds, kNanosPerSecond);
  int64_t ns = nanoseconds - extra * kNanosPerSecond;
  return Time(seconds + extra + kUnixToInternal, static_cast<int32_t>(ns));
}

Time Time::FromUnixNanos(int64_t nanos) {
  return FromUnix(FloorDiv(nanos, kNanosPerSecond),
                  nanos - FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
}

Time Time::FromUnixMillis(int64_t millis) {
  // Floor division keeps the millisecond remainder non-negative: -1 ms gives s = -1 and 999000000
  // ns.
  int64_t s = FloorDiv(millis, 1000);
  return FromUnix(s, (millis - s * 1000) * 1000000);
}

std::optional<Time> Time::FromCivil(int64_t year, int month, int day, int hour, int minute,
                                    int second, int nanosecond, int offset_seconds) {
  if (year < -292277022657LL / 2 || year > 292277022657LL / 2) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  if (nanosecond < 0 || nanosecond >= kNanosPerSecond) return std::nullopt;
  int64_t days = DaysFromCivil(year, month, day);
  // The offset is seconds east of UTC, so it is subtracted: 12:20:30 at +02:00 (7200) is 10:20:30
  // UTC.
  int64_t unix = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return Time(unix + kUnixToInternal, nanosecond);
}

int64_t Time::UnixNanos() const {
  int64_t s = UnixSeconds();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The bounds leave one spare second so that adding nsec_ cannot overflow.
  if (s > kMax / kNanosPerSecond - 1) return kMax;
  if (s < kMin / kNanosPerSecond + 1) return kMin;
  return s * kNanosPerSecond + nsec_;
}

int64_t Time::UnixMillis() const {
  int64_t s = UnixSeconds();
  return s * 1000 + nsec_ / 1000000;
}

CivilTime Time::Civil() const {
  CivilTime c;
  int64_t unix = UnixSeconds();
  int64_t days = FloorDiv(unix, 86400);
  int64_t secs = unix - days * 86400;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  // C++ % can be negative, so negative days are moved into 0..6: day -1 gives 3, a Wednesday.
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  return c;
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  int64_t s = FloorDiv(ns, kNanosPerSecond);
  // Both parts are below one second, so their sum is below two and one carry is enough: 0.7 s plus
  // 0.5 s gives rem 1.2 s, which becomes 0.2 s with s raised by one.
  int64_t rem = ns - s * kNanosPerSecond + nsec_;
  if (rem >= kNanosPerSecond) {
    rem -= kNanosPerSecond;
    ++s;
  }
  return Time(sec_ + s, static_cast<int32_t>(rem));
}

Duration Time::Sub(Time other) const {
  // The difference is formed in 128 bits so the multiply cannot overflow before it is clamped to
  // the Duration range.
  __int128 ns = static_cast<__int128>(sec_ - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (ns > kMax) return Duration(kMax);
  if (ns < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(ns));
}

std::string Time::FormatRFC3339Nano() const {
  std::string out;
  out.reserve(30);
  AppendDateTime(&out, Civil());
  if (nsec_ != 0) {
    char frac[10];
    // The nine zero-padded digits are trimmed from the right: 120000000 becomes "12".
    std::snprintf(frac, sizeof frac, "%09d", nsec_);
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  out.push_back('Z');
  return out;
}

std::string Time::FormatRFC3339Millis() const {
  std::string out;
  out.reserve(24);
  AppendDateTime(&out, Civil());
  out.push_back('.');
  AppendDigits(&out, nsec_ / 1000000, 3);
  out.push_back('Z');
  return out;
}

std::optional<Time> Time::ParseRFC3339(std::string_view t) {
  size_t i = 0;
  // Reads exactly n ASCII digits and advances i only when all of them are present.
  auto digits = [&](size_t n, int64_t* v) {
    if (i + n > t.size()) return false;
    int64_t x = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = t[i + k];
      if (c < '0' || c > '9') return false;
      x = x * 10 + (c - '0');
    }
    *v = x;
    i += n;
    return true;
  };
  auto expect = [&](char c) {
    if (i < t.size() && (t[i] == c || (c == 'T' && t[i] == 't') || (c == 'Z' && t[i] == 'z'))) {
      ++i;
      return true;
    }
    return false;
  };
  int64_t y, mo, d, h, mi, s;
  if (!digits(4, &y) || !expect('-') || !digits(2, &mo) || !expect('-') || !digits(2, &d) ||
      !expect('T') || !digits(2, &h) || !expect(':') || !digits(2, &mi) || !expect(':') ||
      !digits(2, &s))
    return std::nullopt;
  int64_t ns = 0;
  // Each fraction digit is scaled by its position, so ".5" adds 500000000 and ".12" adds
  // 120000000. A tenth digit, or a dot with no digits after it, rejects the text.
  if (i < t.size() && t[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (i - start < 9) {
        ns += (t[i] - '0') * scale;
        scale /= 10;
      } else {
        return std::nullopt;  // more than nine fraction digits
      }
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  if (expect('Z')) {
    offset = 0;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int sign = t[i] == '-' ? -1 : 1;
    ++i;
    int64_t oh, om;
    // A '-' offset is negative, and FromCivil subtracts it, so -05:00 adds five hours.
    if (!digits(2, &oh) || !expect(':') || !digits(2, &om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = sign * static_cast<int>(oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Trailing text after the offset rejects the input. Values such as month 13, February 29 in a
  // common year or second 60 are then refused by FromCivil.
  if (i != t.size()) return std::nullopt;
  return FromCivil(y, static_cast<int>(mo), static_cast<int>(d), static_cast<int>(h),
                   static_cast<int>(mi), static_cast<int>(s), static_cast<int>(ns), offset);
}

std::string FormatElapsed(Duration d) {
  constexpr int64_t kNanosPerMilli = 1000000;
  const int64_t ns = d.count();
  // Truncate to milliseconds, then round half away from zero on the magnitude of the remainder:
  // 1234500000 ns gives 1234 ms with 500000 left over, so the result is 1235.
  int64_t ms = ns / kNanosPerMilli;
  int64_t rest = ns % kNanosPerMilli;
  if (rest < 0) rest = -rest;
  if (2 * rest >= kNanosPerMilli) ms += ns < 0 ? -1 : 1;
  if (ms == 0) return "0s";
  std::string out = ms < 0 ? "-" : "";
  // The magnitude is taken in unsigned arithmetic, and the sign is already in out.
  const uint64_t u = ms < 0 ? uint64_t(0) - uint64_t(ms) : uint64_t(ms);
  if (u < 1000) return out + std::to_string(u) + "ms";
  const uint64_t h = u / 3600000, m = (u / 60000) % 60, s = (u / 1000) % 60, frac = u % 1000;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(frac));
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace quorlant::util
