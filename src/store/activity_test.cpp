/*
 * Checks SnapInterval against a table of durations and their expected widths, and that each width
 * cuts its duration into at most 50 buckets.
 */
#include "store/activity.h"

#include <gtest/gtest.h>

namespace quorlant::store {
namespace {

TEST(SnapIntervalTest, Examples) {
  struct Case {
    int64_t duration, want;
  };
  for (const Case& c : {Case{-5, 60}, Case{0, 60}, Case{1, 60}, Case{1500, 60},
                        Case{2700, 120},  // 60 and 120 equally near 90: the larger
                        Case{5400, 120}, Case{36000, 900}, Case{86400, 3600},
                        Case{360000, 7347},  // 50 steps of 7200 would make 51 buckets
                        Case{352800, 7200}}) {
    SCOPED_TRACE(c.duration);
    EXPECT_EQ(SnapInterval(c.duration), c.want);
    // For 360000 seconds and a width of 7347, the integer quotient is 48, so there are 49 buckets.
    EXPECT_LE(c.duration / SnapInterval(c.duration) + 1, 50);
  }
}

}  // namespace
}  // namespace quorlant::store
