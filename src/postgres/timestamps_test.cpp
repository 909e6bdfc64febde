/*
 * Table-driven checks of the timestamp helpers. They cover parsing of archive text, the trimming
 * of fraction digits when formatting, and the millisecond form through one table that mixes the
 * normalizing and previous-millisecond functions. They also cover the stored-watermark rewrite
 * against an in-memory SyncStateStore that counts writes and fails on request. Every store case
 * uses the key last_push_at.
 */
#include "postgres/timestamps.h"

#include <gtest/gtest.h>

#include <map>

#include "util/strings.h"

namespace quorlant::postgres {
namespace {

// Builds an instant on 2024-05-01 from UTC wall-clock fields. The result of FromCivil is
// dereferenced directly, so only valid fields belong here. At(7, 30, 0, 123456789) is the expected
// value for 09:30 at +02:00.
util::Time At(int h, int m, int s, int ns) {
  return *util::Time::FromCivil(2024, 5, 1, h, m, s, ns);
}

TEST(ParseSQLiteTimestamp, Table) {
  struct Case {
    const char* in;
    bool found;
    util::Time want;
  } cases[] = {
      {"2024-05-01T09:30:00.123456789+02:00", true, At(7, 30, 0, 123456789)},
      {"2024-05-01T09:30:00-01:30", true, At(11, 0, 0, 0)},
      {"2024-05-01T09:30:00.120Z", true, At(9, 30, 0, 120000000)},
      {"2024-05-01T09:30:00Z", true, At(9, 30, 0, 0)},
      {"2024-05-01T09:30:00.5Z", true, At(9, 30, 0, 500000000)},
      // SQLite's datetime() form is UTC, with or without a fraction.
      {"2024-05-01 09:30:00", true, At(9, 30, 0, 0)},
      {"2024-05-01 09:30:00.25", true, At(9, 30, 0, 250000000)},
      {"", false, util::Time()},
      {"yesterday", false, util::Time()},
      {"2024-05-01", false, util::Time()},
      {"2024-05-01T09:30:00", false, util::Time()},  // T form needs a zone
      {"2024-05-01 09:30:00Z", false, util::Time()},
      {"2024-05-01 09:30:00+02:00", false, util::Time()},
      {"2024-13-01 09:30:00", false, util::Time()},
  };
  for (const auto& c : cases) {
    // Starts from a non-zero time so the failing cases prove that the parser resets the output to
    // the zero time rather than leaving it untouched.
    util::Time got = At(1, 1, 1, 1);
    EXPECT_EQ(ParseSQLiteTimestamp(c.in, &got), c.found) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(FormatISO8601, FractionOnlyAsLongAsNeeded) {
  EXPECT_EQ(FormatISO8601(At(9, 30, 0, 120000000)), "2024-05-01T09:30:00.12Z");
  EXPECT_EQ(FormatISO8601(At(9, 30, 0, 0)), "2024-05-01T09:30:00Z");
  EXPECT_EQ(FormatISO8601(At(9, 30, 0, 1)), "2024-05-01T09:30:00.000000001Z");
  util::Time parsed;
  // The +02:00 offset is applied before formatting, so 11:30 local comes out as 09:30 UTC, and the
  // half second keeps its single digit.
  ASSERT_TRUE(ParseSQLiteTimestamp("2024-05-01T11:30:00.5+02:00", &parsed));
  EXPECT_EQ(FormatISO8601(parsed), "2024-05-01T09:30:00.5Z");
}

TEST(MillisecondForm, NormalizeAndPrevious) {
  using Fn = util::Result<std::string> (*)(const std::string&);
  // Holding both functions in variables of one pointer type lets a single table mix them, and lets
  // the loop name the function by comparing pointers.
  const Fn normalize = NormalizeLocalSyncTimestamp;
  const Fn previous = PreviousLocalSyncTimestamp;
  struct Case {
    Fn fn;
    const char* in;
    const char* want;  // nullptr: fails
  } cases[] = {
      {normalize, "", ""},
      {normalize, "2024-05-01T09:30:00.123456789+02:00", "2024-05-01T07:30:00.123Z"},
      {normalize, "2024-05-01T09:30:00Z", "2024-05-01T09:30:00.000Z"},
      {normalize, "2024-05-01T09:30:00.9999Z", "2024-05-01T09:30:00.999Z"},  // cut, not rounded
      {normalize, "2024-05-01T09:30:00.120Z", "2024-05-01T09:30:00.120Z"},
      {normalize, "2024-05-01T00:30:00+01:00", "2024-04-30T23:30:00.000Z"},
      {normalize, "2024-05-01 09:30:00", nullptr},  // SQLite's form is not RFC 3339
      {normalize, "not a time", nullptr},
      {previous, "", ""},
      {previous, "2024-05-01T00:00:00.000Z", "2024-04-30T23:59:59.999Z"},
      {previous, "2024-05-01T09:30:00.120Z", "2024-05-01T09:30:00.119Z"},
      {previous, "2024-01-01T00:00:00Z", "2023-12-31T23:59:59.999Z"},
      {previous, "2024-03-01T00:00:00.000Z", "2024-02-29T23:59:59.999Z"},
      // One millisecond before .1205 is .1195, written cut to .119.
      {previous, "2024-05-01T09:30:00.1205Z", "2024-05-01T09:30:00.119Z"},
      {previous, "2024-05-01 09:30:00", nullptr},
  };
  for (const auto& c : cases) {
    const char* name = c.fn == normalize ? "normalize " : "previous ";
    auto got = c.fn(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << name << c.in;
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is read only
      // on a failed result. ASSERT ends the test there because *got would be meaningless.
      ASSERT_TRUE(got.ok()) << name << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << name << c.in;
    }
  }
}

// A push-state store in memory that counts writes and can be made to fail.
class MemoryStore : public SyncStateStore {
 public:
  // A missing key reads as the empty string, the same as a stored empty value; fail_get fails
  // before any lookup.
  util::Result<std::string> GetSyncState(const std::string& key) override {
    if (fail_get) return util::Error::New("disk gone");
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
  // writes counts only successful writes; with fail_set both the value and the count are left
  // unchanged.
  util::Error SetSyncState(const std::string& key, const std::string& value) override {
    if (fail_set) return util::Error::New("read-only");
    ++writes;
    values[key] = value;
    return util::Error();
  }
  std::map<std::string, std::string> values;
  int writes = 0;
  bool fail_get = false;
  bool fail_set = false;
};

// Each case gets a fresh store, so the writes count shows whether that one value was rewritten.
// Unset, empty and already-normalized values cost no write. The +02:00 case shows the offset
// applied and the fourth fraction digit cut, .1209 becoming .120.
TEST(NormalizeLocalSyncStateTimestamps, RewritesOnlyWhatIsNotInMillisecondForm) {
  struct Case {
    const char* stored;  // nullptr: never written
    const char* want;
    int writes;
  } cases[] = {
      {nullptr, nullptr, 0},
      {"", "", 0},
      {"2024-05-01T09:30:00.120Z", "2024-05-01T09:30:00.120Z", 0},
      {"2024-05-01T11:30:00.1209+02:00", "2024-05-01T09:30:00.120Z", 1},
      {"2024-05-01T09:30:00Z", "2024-05-01T09:30:00.000Z", 1},
  };
  for (const auto& c : cases) {
    MemoryStore store;
    // A null stored value leaves the key absent, which the store reads back as an empty string.
    if (c.stored != nullptr) store.values["last_push_at"] = c.stored;
    ASSERT_TRUE(NormalizeLocalSyncStateTimestamps(store).ok()) << (c.stored ? c.stored : "unset");
    EXPECT_EQ(store.writes, c.writes) << (c.stored ? c.stored : "unset");
    // Skipped for the unset case because operator[] would insert the key.
    if (c.want != nullptr) {
      EXPECT_EQ(store.values["last_push_at"], c.want);
    }
  }
}

TEST(NormalizeLocalSyncStateTimestamps, Failures) {
  MemoryStore bad_value;
  // SQLite's space-separated form is refused by normalization; the error carries a prefix naming
  // the key, and the stored value stays as it was.
  bad_value.values["last_push_at"] = "2024-05-01 09:30:00";
  util::Error err = NormalizeLocalSyncStateTimestamps(bad_value);
  EXPECT_TRUE(util::StartsWith(err.message(), "normalizing last_push_at: ")) << err.message();
  EXPECT_EQ(bad_value.values["last_push_at"], "2024-05-01 09:30:00");

  MemoryStore unreadable;
  // A read failure surfaces as the store's own message behind a prefix naming the key.
  unreadable.fail_get = true;
  EXPECT_EQ(NormalizeLocalSyncStateTimestamps(unreadable).message(),
            "reading last_push_at: disk gone");

  MemoryStore unwritable;
  // A value without a fraction needs rewriting, so the write is attempted and its failure is what
  // gets reported.
  unwritable.values["last_push_at"] = "2024-05-01T09:30:00Z";
  unwritable.fail_set = true;
  EXPECT_EQ(NormalizeLocalSyncStateTimestamps(unwritable).message(),
            "writing last_push_at: read-only");
}

}  // namespace
}  // namespace quorlant::postgres
