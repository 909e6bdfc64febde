/*
 * Formats sync timings by rounding nanoseconds to the nearest millisecond and printing compact
 * hours, minutes and seconds.
 */
#include "sync/log_duration.h"

#include "util/strings.h"

namespace quorlant::sync {

std::string formatElapsed(std::chrono::nanoseconds d) {
  int64_t ms = (d.count() + 500000) / 1000000;
  if (ms <= 0) return "0s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  int64_t h = ms / 3600000, m = (ms / 60000) % 60, s = (ms / 1000) % 60, frac = ms % 1000;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    std::string f = util::Sprintf("%03lld", static_cast<long long>(frac));
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace quorlant::sync
