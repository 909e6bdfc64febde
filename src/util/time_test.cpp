/*
 * Checks Time against fixed expectations: the zero value, a table of RFC 3339 strings parsed and
 * then formatted again, Unix round trips that include negative instants, subtraction and ordering,
 * and the rounding and layout of FormatElapsed.
 */
#include "util/time.h"

#include <gtest/gtest.h>

namespace quorlant::util {
namespace {

TEST(TimeTest, ZeroTimeIsYearOne) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  // One nanosecond past the zero time is no longer zero and prints all nine fraction digits.
  Time one = z.Add(Duration(1));
  EXPECT_FALSE(one.IsZero());
  EXPECT_EQ(one.FormatRFC3339Nano(), "0001-01-01T00:00:00.000000001Z");
}

TEST(TimeTest, ParseAndFormatTable) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: rejected
  } cases[] = {
      {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30Z"},
      {"2024-05-01T10:20:30.5Z", "2024-05-01T10:20:30.5Z"},
      {"2024-05-01T10:20:30.120Z", "2024-05-01T10:20:30.12Z"},
      {"2024-05-01T10:20:30.123456789Z", "2024-05-01T10:20:30.123456789Z"},
      {"2024-05-01T12:20:30+02:00", "2024-05-01T10:20:30Z"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-05-01T10:20:30.1234567891Z", nullptr},
      {"2024-05-01 10:20:30Z", nullptr},
      {"2024-05-01T10:20:30", nullptr},
      {"2024-13-01T10:20:30Z", nullptr},
      {"", nullptr},
  };
  // Accepted inputs are compared after formatting in UTC, so offsets are applied and trailing
  // fraction zeros disappear from the expected text. A nullptr entry expects ParseRFC3339 to
  // return nullopt.
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.in;
    } else {
      ASSERT_TRUE(t.has_value()) << c.in;
      EXPECT_EQ(t->FormatRFC3339Nano(), c.want) << c.in;
    }
  }
}

TEST(TimeTest, UnixRoundTripAndCivil) {
  // The -1 and minus-one-day values check that floor division keeps nsec_ non-negative and still
  // returns the original count.
  for (int64_t ns : {0LL, 1LL, -1LL, 1714558830123456789LL, -86400LL * 1000000000LL}) {
    EXPECT_EQ(Time::FromUnixNanos(ns).UnixNanos(), ns);
  }
  CivilTime c = Time::FromUnix(0).Civil();
  EXPECT_EQ(c.year, 1970);
  EXPECT_EQ(c.weekday, 4);  // Thursday
  // One nanosecond before the epoch falls on the previous day with a fraction of all nines.
  EXPECT_EQ(Time::FromUnixNanos(-1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::FromUnixMillis(1500).FormatRFC3339Millis(), "1970-01-01T00:00:01.500Z");
  Time a = Time::FromUnix(10), b = Time::FromUnix(4, 500000000);
  // Ten seconds minus 4.5 seconds is 5.5 seconds, or 5500000000 ns.
  EXPECT_EQ(a.Sub(b).count(), 5500000000LL);
  EXPECT_LT(b, a);
}

TEST(FormatElapsedTest, RoundsToMillisecond) {
  using namespace std::chrono_literals;
  // Halves round away from zero, so 400us prints "0s" and 500us prints "1ms". Whole minutes still
  // show "0s", and an hour shows "0m".
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {400us, "0s"},
      {500us, "1ms"},
      {850ms, "850ms"},
      {1234ms + 400us, "1.234s"},
      {1234ms + 500us, "1.235s"},
      {2min + 3500ms, "2m3.5s"},
      {2min, "2m0s"},
      {1h + 5s, "1h0m5s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatElapsed(d), want) << d.count();
}

}  // namespace
}  // namespace quorlant::util
