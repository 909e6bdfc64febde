#include "quorlant/duration_text.h"

#include "config/flags.h"

namespace quorlant::cmd {

std::string durationText(std::chrono::nanoseconds d) {
  // Round to the millisecond, halves away from zero.
  constexpr int64_t kUnit = 1000000;
  const int64_t ns = d.count();
  int64_t q = ns / kUnit;
  int64_t r = ns % kUnit;
  if (r < 0) r = -r;
  if (2 * r >= kUnit) q += ns < 0 ? -1 : 1;
  return config::FormatDuration(std::chrono::nanoseconds(q * kUnit));
}

}  // namespace quorlant::cmd
