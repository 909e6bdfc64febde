/*
 * Table tests for development-build detection, newer-than decisions and the normalizing of version
 * texts.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace quorlant::update {
namespace {

// "1.2.3-gabc" is not a dev build, because the describe check also needs a count before "-g".
TEST(Version, DevelopmentBuilds) {
  struct Case {
    const char* version;
    bool dev;
  } cases[] = {
      {"1.2.3", false},
      {"v1.2.3", false},
      {"1.2.3-rc1", false},
      {"0.9.0-3-gabc1234", true},
      {"0.9.0-3-gabc1234-dirty", true},
      {"v0.9.0-12-g0f-dirty", true},
      {"dev", true},
      {"", true},
      {"v", true},
      {"1", true},
      {"abc.def", true},
      {"1.2.3-gabc", false},
  };
  // The failure output names the version, since the whole table is checked in one loop.
  for (const Case& c : cases) EXPECT_EQ(IsDevBuildVersion(c.version), c.dev) << c.version;
}

// "rc10" ranks after "rc9" only because normalizing splits both into "rc.10" and "rc.9", whose
// numbers then compare by value.
TEST(Version, Newer) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.2.4", "1.2.3", true},
      {"v1.2.4", "1.2.3", true},
      {"1.2.4", "v1.2.3", true},
      {"1.2.3", "1.2.3", false},
      {"1.2.2", "1.2.3", false},
      {"1.10.0", "1.9.9", true},
      {"1.2.3-rc10", "1.2.3-rc9", true},
      {"1.2.3-rc.1", "1.2.3", false},
      {"1.2.3", "1.2.3-rc.1", true},
      // "rc01" stays whole and compares as text with the "rc" of "rc.1".
      {"1.2.3-rc01", "1.2.3-rc1", true},
      {"1.2.3-beta", "1.2.3-alpha", true},
      {"1.2.3-alpha.1", "1.2.3-alpha", true},
      {"1.2.3+build.5", "1.2.3", false},
      {"1.3", "1.2.9", true},
      {"1.2", "1.2.0", false},
      {"1.2.4", "0.9.0-3-gabc1234", true},
      {"1.0.0", "1.0.0-5-gdeadbee", false},
      {"2.0.0", "dev", false},
      {"dev", "1.0.0", false},
      {"01.2.3", "1.2.3", false},  // not a valid version: sorts first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isNewer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

TEST(Version, Normalizing) {
  EXPECT_EQ(normalizeSemver("v1.2.3-rc10"), "v1.2.3-rc.10");
  EXPECT_EQ(normalizeSemver("1.2.3-rc01"), "v1.2.3-rc01");
  // The git-describe suffix and its "-dirty" go away entirely, leaving no pre-release.
  EXPECT_EQ(normalizeSemver("0.9.0-3-gabc1234-dirty"), "v0.9.0");
  // "beta2" splits, but "x7y" does not, since its digits are followed by a letter.
  EXPECT_EQ(normalizeSemver("1.2.3-beta2.x7y"), "v1.2.3-beta.2.x7y");
  EXPECT_EQ(extractBaseSemver("v1.2.3-rc1"), "1.2.3");
  EXPECT_EQ(extractBaseSemver("dev"), std::nullopt);
}

}  // namespace
}  // namespace quorlant::update
