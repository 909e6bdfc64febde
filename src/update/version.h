// Version texts of releases and builds: which builds are development
// builds, and whether one release is newer than another by Semantic
// Versioning precedence (with "rc10" after "rc9").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlant::update {

// True when the version (leading "v" ignored) has no base version, or ends
// in a git-describe suffix such as "-3-gabc1234" or "-3-gabc1234-dirty".
bool IsDevBuildVersion(std::string_view version);

// The text before the first "-" of a version that begins with a digit and
// contains "." (leading "v" dropped); nothing otherwise.
std::optional<std::string> extractBaseSemver(std::string_view version);

// "v" + the version without leading "v" and git-describe suffix, with its
// pre-release identifiers split into letters and number ("rc10" -> "rc.10").
std::string normalizeSemver(std::string_view version);
std::string normalizePrereleaseIdentifiers(std::string_view pre);

// True when `candidate` comes strictly after `current`; false when either
// has no base version.
bool isNewer(std::string_view candidate, std::string_view current);

// -1, 0 or 1 by Semantic Versioning 2.0.0 precedence of two "v"-prefixed
// texts; "vMAJOR.MINOR" counts as patch 0; invalid texts sort first and
// equal to each other.
int compareSemver(std::string_view a, std::string_view b);

}  // namespace quorlant::update
