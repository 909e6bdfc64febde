/*
 * Table-driven and single-case checks of the value helpers, with no database. They cover
 * sanitizePG on NUL, truncated, overlong, surrogate and out-of-range input, and the exact
 * fingerprint text and what changes it. They also check how the sync marker picks the latest
 * timestamp or falls back, and the NULL rules for statement values.
 */
#include "postgres/push_values.h"

#include <gtest/gtest.h>

#include "util/log.h"
#include "util/time.h"

namespace quorlant::postgres {
namespace {

TEST(SanitizePGTest, DropsNulAndInvalidUTF8Only) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Several literals are split so a hex escape is not extended by a following hex digit such as
  // "b". In the last case the bad lead 0xE2 is dropped alone and the valid pair after it is kept.
  const Case cases[] = {
      {"plain text", "hello", "hello"},
      {"NUL bytes", std::string("a\0b\0", 4), "ab"},
      {"multi-byte text kept", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"lone continuation byte",
       "a\x80"
       "b",
       "ab"},
      {"run of invalid bytes",
       "a\xFF\xFE\xFD"
       "b",
       "ab"},
      {"cut-off sequence at the end", "ab\xE2\x9C", "ab"},
      {"cut-off sequence before ASCII",
       "a\xE2\x9C"
       "b",
       "ab"},
      {"overlong slash",
       "a\xC0\xAF"
       "b",
       "ab"},
      {"overlong three-byte",
       "\xE0\x80\xAF"
       "x",
       "x"},
      {"UTF-16 surrogate",
       "a\xED\xA0\x80"
       "b",
       "ab"},
      {"beyond U+10FFFF",
       "a\xF4\x90\x80\x80"
       "b",
       "ab"},
      {"valid sequence after a bad lead", "\xE2\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizePG(c.in), c.want) << c.name;
}

TEST(SessionPushFingerprintTest, LengthPrefixedFieldsInOrder) {
  store::Session s;
  s.ID = "abc";
  s.Project = "p";
  s.Machine = "m";
  s.Agent = "claude";
  s.FileMtime = 42;
  s.CreatedAt = "2024-05-01 09:00:00";
  // The expected text reads: four set fields, then five empty optional texts. After them come four
  // zero counters as "1:0", two false flags and three more empty fields. It ends with "2:42" for
  // FileMtime, an empty LocalModifiedAt and the 19-byte CreatedAt.
  const std::string fp = sessionPushFingerprint(s);
  // Absent optional texts are empty fields ("0:").
  EXPECT_EQ(fp,
            "3:abc1:p1:m6:claude0:0:0:0:0:1:01:01:01:05:false5:false0:0:0:2:420:"
            "19:2024-05-01 09:00:00");

  // The length prefix keeps moved text from looking unchanged.
  store::Session a = s, b = s;
  // a gives "2:xy0:" and b gives "1:x1:y"; without the lengths both would read "xy".
  a.FirstMessage = "xy";
  a.DisplayName = "";
  b.FirstMessage = "x";
  b.DisplayName = "y";
  EXPECT_NE(sessionPushFingerprint(a), sessionPushFingerprint(b));

  // Fields the push does not mirror leave it alone.
  store::Session c = s;
  c.FilePath = "/elsewhere";
  c.FileSize = 9;
  c.IsAutomated = true;
  EXPECT_EQ(sessionPushFingerprint(c), fp);
}

TEST(LocalSessionSyncMarkerTest, LatestTimestampInMillisecondForm) {
  store::Session s;
  s.ID = "s1";
  s.CreatedAt = "2024-05-01T09:00:00.123456Z";
  // Six fraction digits are cut to three.
  EXPECT_EQ(localSessionSyncMarker(s), "2024-05-01T09:00:00.123Z");

  s.StartedAt = "2024-05-02T00:00:00+02:00";  // 2024-05-01T22:00Z
  s.EndedAt = "not a time";                   // passed over silently
  EXPECT_EQ(localSessionSyncMarker(s), "2024-05-01T22:00:00.000Z");

  // The mtime's .456789 seconds come out as .456, not rounded up.
  s.FileMtime = util::Time::ParseRFC3339("2024-05-03T01:02:03.456789Z")->UnixNanos();
  EXPECT_EQ(localSessionSyncMarker(s), "2024-05-03T01:02:03.456Z");

  s.LocalModifiedAt = "2024-06-01T00:00:00Z";
  // LocalModifiedAt is now later than every other candidate, so it wins.
  EXPECT_EQ(localSessionSyncMarker(s), "2024-06-01T00:00:00.000Z");
}

TEST(LocalSessionSyncMarkerTest, NothingParsesFallsBackToRawCreatedAt) {
  util::LogCapture log;
  store::Session s;
  s.ID = "s1";
  s.CreatedAt = "yesterday";
  s.StartedAt = "soon";
  // Both texts fail to normalize and leave the marker empty, so the raw CreatedAt is returned as
  // given.
  EXPECT_EQ(localSessionSyncMarker(s), "yesterday");
  EXPECT_TRUE(log.Contains("falling back to raw CreatedAt \"yesterday\""));
}

TEST(NullRulesTest, CleanedTextsAndNulls) {
  EXPECT_EQ(nilStr(std::nullopt), std::nullopt);
  EXPECT_EQ(nilStr(std::string("\xFF")), std::nullopt);  // empty once cleaned
  EXPECT_EQ(nilStr(std::string("a\xFF")), "a");
  EXPECT_EQ(nullIfEmpty(""), std::nullopt);
  // A lone NUL is not empty but cleans to nothing, so it becomes NULL too.
  EXPECT_EQ(nullIfEmpty(std::string("\0", 1)), std::nullopt);
  EXPECT_EQ(nilIfZero(0), std::nullopt);
  // Only zero maps to NULL; negative values keep their text.
  EXPECT_EQ(nilIfZero(-3), "-3");
  // A space-separated SQLite time is reformatted with a "T" and a trailing "Z".
  EXPECT_EQ(nilStrTS(std::string("2024-05-01 09:30:00")), "2024-05-01T09:30:00Z");
  EXPECT_EQ(nilStrTS(std::string("May 1st")), std::nullopt);
  EXPECT_EQ(nilStrTS(std::string()), std::nullopt);
}

}  // namespace
}  // namespace quorlant::postgres
