#include "timeutil/zone.h"

#include <gtest/gtest.h>

namespace quorlant::timeutil {
namespace {

util::Time Parse(const char* text) {
  std::optional<util::Time> t = util::Time::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(util::Time());
}

TEST(Zone, LoadByName) {
  ASSERT_TRUE(Zone::Load("Pacific/Kiritimati").has_value());
  EXPECT_EQ(Zone::Load("Pacific/Kiritimati")->Name(), "Pacific/Kiritimati");
  EXPECT_EQ(Zone::Load("")->Name(), "UTC");
  EXPECT_FALSE(Zone::Load("Mars/Olympus_Mons").has_value());
  EXPECT_FALSE(Zone::Load("../../etc/passwd").has_value());
  EXPECT_EQ(Zone::LoadOrUTC("Mars/Olympus_Mons").Name(), "UTC");
}

TEST(Zone, LocalTimeTable) {
  struct Case {
    const char* zone;
    const char* instant;
    const char* date;
    int hour, minute, weekday, offset;
  } cases[] = {
      {"UTC", "2025-03-09T23:59:59Z", "2025-03-09", 23, 59, 6, 0},
      // +14 all year: the UTC evening is already the next day.
      {"Pacific/Kiritimati", "2025-03-01T10:00:00Z", "2025-03-02", 0, 0, 6, 14 * 3600},
      // +13 in the southern summer (daylight time), +12 in winter.
      {"Pacific/Auckland", "2025-01-14T11:30:00Z", "2025-01-15", 0, 30, 2, 13 * 3600},
      {"Pacific/Auckland", "2025-07-14T11:30:00Z", "2025-07-14", 23, 30, 0, 12 * 3600},
      // -11: still the day before.
      {"Pacific/Pago_Pago", "2025-03-01T10:00:00Z", "2025-02-28", 23, 0, 4, -11 * 3600},
      // New York across the spring change (2025-03-09 07:00 UTC).
      {"America/New_York", "2025-03-09T06:59:59Z", "2025-03-09", 1, 59, 6, -5 * 3600},
      {"America/New_York", "2025-03-09T07:00:00Z", "2025-03-09", 3, 0, 6, -4 * 3600},
      // and the autumn one (2025-11-02 06:00 UTC): 01:30 happens twice.
      {"America/New_York", "2025-11-02T05:30:00Z", "2025-11-02", 1, 30, 6, -4 * 3600},
      {"America/New_York", "2025-11-02T06:30:00Z", "2025-11-02", 1, 30, 6, -5 * 3600},
      // Before 1970 and a half-hour zone.
      {"Asia/Kolkata", "1969-12-31T20:00:00Z", "1970-01-01", 1, 30, 3, 19800},
  };
  for (const Case& c : cases) {
    std::optional<Zone> z = Zone::Load(c.zone);
    ASSERT_TRUE(z.has_value()) << c.zone;
    LocalTime lt = z->At(Parse(c.instant));
    SCOPED_TRACE(std::string(c.zone) + " " + c.instant);
    EXPECT_EQ(lt.Date(), c.date);
    EXPECT_EQ(lt.hour, c.hour);
    EXPECT_EQ(lt.minute, c.minute);
    EXPECT_EQ(lt.WeekdayFromMonday(), c.weekday);
    EXPECT_EQ(lt.offset_seconds, c.offset);
  }
}

// The clock that remembers the last offset span answers what the zone
// answers, in runs that cross daylight-saving changes either way.
TEST(Zone, ClockMatchesZoneAcrossChanges) {
  const Zone ny = *Zone::Load("America/New_York");
  std::vector<util::Time> run;
  for (const char* around : {"2025-03-09T07:00:00Z", "2025-11-02T06:00:00Z"}) {
    for (int s = -7200; s <= 7200; s += 599)
      run.push_back(Parse(around).Add(std::chrono::seconds(s)));
  }
  for (bool reversed : {false, true}) {
    ZoneClock clock(ny);
    for (size_t i = 0; i < run.size(); ++i) {
      const util::Time& t = run[reversed ? run.size() - 1 - i : i];
      LocalTime want = ny.At(t), got = clock.At(t);
      ASSERT_EQ(got.offset_seconds, want.offset_seconds) << t.FormatRFC3339Nano();
      ASSERT_EQ(got.Date(), want.Date());
      ASSERT_EQ(got.hour, want.hour);
      ASSERT_EQ(got.weekday, want.weekday);
    }
  }
}

TEST(Zone, StartOfDayTable) {
  struct Case {
    const char* zone;
    int y, m, d;
    const char* want;  // "" for no such day
  } cases[] = {
      {"UTC", 2025, 3, 1, "2025-03-01T00:00:00Z"},
      {"Pacific/Kiritimati", 2025, 3, 1, "2025-02-28T10:00:00Z"},
      {"America/New_York", 2025, 3, 9, "2025-03-09T05:00:00Z"},
      {"America/New_York", 2025, 3, 10, "2025-03-10T04:00:00Z"},
      // Santiago skips midnight when its summer time begins: the day starts at 01:00.
      {"America/Santiago", 2024, 9, 8, "2024-09-08T04:00:00Z"},
      {"UTC", 2025, 2, 29, ""},
  };
  for (const Case& c : cases) {
    std::optional<Zone> z = Zone::Load(c.zone);
    ASSERT_TRUE(z.has_value()) << c.zone;
    std::optional<util::Time> t = z->StartOfDay(c.y, c.m, c.d);
    SCOPED_TRACE(c.zone);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(t.has_value());
    } else {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->FormatRFC3339Nano(), c.want);
    }
  }
}

}  // namespace
}  // namespace quorlant::timeutil
