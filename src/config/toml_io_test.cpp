/*
 * Round-trips TOML through parseTOML and encodeTOML and checks how readConfigMap reports failures.
 * The first test parses a source with escapes, quoted and non-ASCII keys, the smallest int64,
 * negative zero, infinity, date and time values, a mixed array and an array of tables. It encodes
 * that, parses the result again, and requires equal tables and byte-identical re-encoding. It also
 * checks chosen pieces of the encoded layout. The second test covers a missing file, a directory
 * and a duplicate key.
 */
#include "config/toml_io.h"

#include <gtest/gtest.h>

#include "config/testing_env.h"

namespace quorlant::config {
namespace {

TEST(EncodeTOMLTest, ValuesRoundTripThroughTheParser) {
  const std::string source = R"(
plain = "tab\tquote\"back\\slash\u0001 del\u007F é"
"key with space" = 1
"ключ" = -9223372036854775808
f1 = 0.1
f2 = 1e300
f3 = -0.0
f4 = inf
when = 2024-01-02T03:04:05.123Z
day = 2024-01-02
clock = 10:11:12
mixed = [1, "a", [true], { x = 1 }]
empty_list = []
[a]
[a.b]
c = "d"
[[arr]]
k = 1
[[arr]]
k = 2
)";
  auto parsed = parseTOML(source, "test.toml");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  auto text = encodeTOML(*parsed);
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto again = parseTOML(*text, "again.toml");
  ASSERT_TRUE(again.ok()) << again.error().message() << "\n" << *text;
  EXPECT_EQ(*again, *parsed) << *text;
  // Re-encoding is stable.
  EXPECT_EQ(*encodeTOML(*again), *text);
  // Float formatting must keep the short form 0.1 rather than a longer decimal expansion.
  EXPECT_NE(text->find("f1 = 0.1\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"key with space\" = 1\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\\u0001 del\\u007F"), std::string::npos) << *text;
  // The [[arr]] blocks are re-encoded as one inline array of inline tables.
  EXPECT_NE(text->find("arr = [{ k = 1 }, { k = 2 }]\n"), std::string::npos) << *text;
  // The nested header is indented two spaces and its key four, following the rule of two spaces
  // per level.
  EXPECT_NE(text->find("\n[a]\n\n  [a.b]\n    c = \"d\"\n"), std::string::npos) << *text;
}

TEST(ReadConfigMapTest, MissingUnreadableAndInvalidFiles) {
  testing::TempDir dir;
  auto missing = readConfigMap(dir / "none.toml");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  // Opening a directory succeeds, so the failure comes from the read and carries op "read".
  auto isDir = readConfigMap(dir.path());
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ(isDir.error().message(), "reading config: read " + dir.path() + ": is a directory");

  testing::writeFile(dir / "bad.toml", "x = 1\nx = 2\n");
  auto bad = readConfigMap(dir / "bad.toml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("existing config invalid: line 2, column ", 0), 0u)
      << bad.error().message();
}

}  // namespace
}  // namespace quorlant::config
