/*
 * Validates and reads request parameters for the API handlers: calendar dates and RFC 3339
 * timestamps, session ids and signed integers taken from the path, plus local-time formatting and
 * int narrowing. The readers that take a ResponseWriter write the 400 error themselves and return
 * nullopt, so a handler only has to return when it gets nullopt. The other functions are pure
 * checks or conversions and share no state.
 */
#include "server/params.h"

#include <time.h>

#include <charconv>
#include <limits>

#include "server/respond.h"
#include "util/strings.h"
#include "util/time.h"

namespace quorlant::server {

bool queryFlag(const Request& r, std::string_view name) { return r.QueryValue(name) == "true"; }

bool isValidDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int v[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8};
  const size_t lens[3] = {4, 2, 2};
  for (int k = 0; k < 3; k++) {
    for (size_t i = starts[k]; i < starts[k] + lens[k]; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v[k] = v[k] * 10 + (s[i] - '0');
    }
  }
  const int year = v[0], month = v[1], day = v[2];
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years and 1900 is not, so "1900-02-29" fails while
  // "2000-02-29" passes.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= last;
}

bool isValidTimestamp(std::string_view s) {
  // The parser checks the form (it also takes a lower-case "t" and "z",
  // which are refused here); the date part must also exist.
  if (s.size() < 11 || s[10] != 'T' || s.back() == 'z') return false;
  return isValidDate(s.substr(0, 10)) && util::Time::ParseRFC3339(s).has_value();
}

bool isValidPathSessionID(std::string_view id) {
  if (id.empty() || id.size() > kMaxSessionIDLength) return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

std::optional<std::string> sessionIDParam(ResponseWriter& w, const Request& r) {
  std::string id = r.PathValue("id");
  if (!isValidPathSessionID(id)) {
    writeError(w, 400, "invalid session id");
    return std::nullopt;
  }
  return id;
}

std::string formatRFC3339Local(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  // The sign is printed once and the hours and minutes come from the absolute offset. For example,
  // -16200 seconds gives a = 16200, 16200 / 3600 = 4 and 16200 / 60 % 60 = 30, so the text ends
  // "-04:30".
  return out + util::Sprintf("%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

std::optional<int64_t> int64PathValue(ResponseWriter& w, const Request& r, std::string_view name,
                                      std::string_view invalid) {
  const std::string text = r.PathValue(name);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars accepts a leading '-' itself, so a '-' left after the stripped '+' is refused here
  // ("+-5"). An empty value or a lone "+" fails on digits.empty() before text.front() is read.
  // Out-of-range digits fail through ec, and trailing text fails through end.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (text.front() == '+' && digits.front() == '-')) {
    writeError(w, 400, invalid);
    return std::nullopt;
  }
  return v;
}

int clampToInt(int64_t v) {
  // With a 32-bit int, 3000000000 becomes 2147483647 and -3000000000 becomes -2147483648.
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace quorlant::server
