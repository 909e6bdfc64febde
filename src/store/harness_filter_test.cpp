/*
 * Checks the text SystemPrefixSQL builds: the NOT and role wrapper with the given column names,
 * the end of the LTRIM character set before the first prefix test, the byte lengths used for the
 * first and last prefixes, 31 and 19, and one substr test per prefix, seven in all.
 */
#include "store/harness_filter.h"

#include <gtest/gtest.h>

#include "util/strings.h"

namespace quorlant::store {
namespace {

TEST(SystemPrefixSQLTest, ShapeAndColumnNames) {
  std::string sql = SystemPrefixSQL("m.content", "m.role");
  EXPECT_TRUE(util::StartsWith(sql, "NOT (m.role = 'user' AND (substr(LTRIM(m.content, ' \t\n"));
  EXPECT_NE(sql.find("\u3000\uFEFF'), 1, 31) = 'This session is being continued' OR "), std::string::npos);
  EXPECT_TRUE(util::EndsWith(sql, ", 1, 19) = 'Stop hook feedback:'))"));
  // Seven prefixes, each one test.
  size_t n = 0;
  // Each match restarts the search one byte later; the LTRIM text holds no "substr(", so every hit
  // is one prefix test.
  for (size_t at = sql.find("substr("); at != std::string::npos; at = sql.find("substr(", at + 1)) ++n;
  EXPECT_EQ(n, 7u);
}

}  // namespace
}  // namespace quorlant::store
