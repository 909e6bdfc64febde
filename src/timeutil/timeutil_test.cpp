/*
 * Checks Format and Ptr against one table, with both functions held to the same expected text.
 */
#include "timeutil/timeutil.h"

#include <gtest/gtest.h>

namespace quorlant::timeutil {
namespace {

// A civil time on 2024-05-01, with offset in seconds east of UTC: At(12, 20, 30, 0, 2 * 3600) is
// 10:20:30 UTC. The optional from FromCivil is dereferenced directly, so every case passes a valid
// time.
util::Time At(int h, int m, int s, int ns, int offset = 0) {
  return *util::Time::FromCivil(2024, 5, 1, h, m, s, ns, offset);
}

TEST(Format, Table) {
  struct Case {
    const char* name;
    util::Time in;
    const char* want;
  } cases[] = {
      {"zero time is empty", util::Time(), ""},
      {"whole seconds have no fraction", At(10, 20, 30, 0), "2024-05-01T10:20:30Z"},
      {"half second", At(10, 20, 30, 500000000), "2024-05-01T10:20:30.5Z"},
      {"nine digits", At(10, 20, 30, 123456789), "2024-05-01T10:20:30.123456789Z"},
      {"trailing zeros removed", At(10, 20, 30, 120000000), "2024-05-01T10:20:30.12Z"},
      {"offset converted to UTC", At(12, 20, 30, 0, 2 * 3600), "2024-05-01T10:20:30Z"},
      {"one ns after zero time", util::Time().Add(util::Duration(1)),
       "0001-01-01T00:00:00.000000001Z"},
      {"last instant of year 9999",
       *util::Time::FromCivil(9999, 12, 31, 23, 59, 59, 999999999),
       "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.in), c.want) << c.name;
    std::optional<std::string> p = Ptr(c.in);
    // An empty want marks the zero time, for which Ptr must hold no value rather than an empty
    // string.
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(p.has_value()) << c.name;
    } else {
      ASSERT_TRUE(p.has_value()) << c.name;
      EXPECT_EQ(*p, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorlant::timeutil
