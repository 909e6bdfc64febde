#include "store/activity.h"

#include <cstdlib>

namespace quorlant::store {

namespace {

constexpr int64_t kNiceSteps[] = {60, 120, 300, 600, 900, 1800, 3600, 7200};

}  // namespace

int64_t SnapInterval(int64_t d) {
  if (d <= 0) return kNiceSteps[0];
  const int64_t target = d / 30;
  if (kNiceSteps[0] >= target) return kNiceSteps[0];
  int64_t best = kNiceSteps[0];
  for (int64_t step : kNiceSteps) {
    // "<=" lets the larger of two equally near steps win.
    if (std::llabs(step - target) <= std::llabs(best - target)) best = step;
  }
  if (d / best + 1 > 50) return (d + 48) / 49;
  return best;
}

}  // namespace quorlant::store
