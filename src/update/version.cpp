/*
 * Decides whether a version text names a development build and whether one release is newer than
 * another. isNewer requires both texts to pass extractBaseSemver, then runs each through
 * normalizeSemver. That step drops the leading "v" and any git-describe suffix, splits identifiers
 * such as "rc10" into "rc.10" and puts "v" back. compareSemver then parses the results and orders
 * them; its parse accepts only texts that begin with "v", which normalizeSemver supplies.
 */
#include "update/version.h"

#include <cctype>
#include <vector>

#include "util/strings.h"

namespace quorlant::update {

namespace {

std::string_view dropV(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return v;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool isHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// The length of a trailing "-<digits>-g<hex>[-dirty]", or 0.
size_t describeSuffixLength(std::string_view v) {
  std::string_view rest = v;
  if (util::EndsWith(rest, "-dirty")) rest.remove_suffix(6);
  size_t g = rest.rfind("-g");
  // rfind takes the last "-g", and only lowercase hex passes, so "-gABC" or a bare "-g" gives 0.
  if (g == std::string_view::npos || !isHex(rest.substr(g + 2))) return 0;
  std::string_view before = rest.substr(0, g);
  size_t dash = before.rfind('-');
  if (dash == std::string_view::npos || !isDigits(before.substr(dash + 1))) return 0;
  // The length is measured in the full text, so "-dirty" counts: for "0.9.0-3-gabc1234-dirty" (22
  // chars) the count's dash sits at 5, giving 17.
  return v.size() - dash;
}

// A numeric identifier: digits without a leading zero (except "0").
bool isNumber(std::string_view s) { return isDigits(s) && (s.size() == 1 || s[0] != '0'); }

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

struct Parsed {
  std::string major, minor, patch;
  std::vector<std::string> pre;
};

// Build metadata after "+" is checked but dropped, so it never affects precedence; the pre-release
// runs from the first "-" to the "+" and keeps any later hyphens inside its identifiers.
std::optional<Parsed> parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  std::string_view build;
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    build = v.substr(plus + 1);
    v = v.substr(0, plus);
    for (std::string_view id : util::Split(build, '.')) {
      if (!isIdentifier(id)) return std::nullopt;
    }
  }
  std::string_view pre;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    pre = v.substr(dash + 1);
    v = v.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  std::vector<std::string_view> nums = util::Split(v, '.');
  if (nums.size() < 2 || nums.size() > 3) return std::nullopt;
  // The short form vMAJOR.MINOR takes no pre-release or build part.
  if (nums.size() == 2 && (!pre.empty() || !build.empty())) return std::nullopt;
  for (std::string_view n : nums) {
    if (!isNumber(n)) return std::nullopt;
  }
  Parsed p{std::string(nums[0]),
           std::string(nums[1]),
           nums.size() == 3 ? std::string(nums[2]) : "0",
           {}};
  if (!pre.empty()) {
    for (std::string_view id : util::Split(pre, '.')) {
      // An all-digit identifier with a leading zero such as "01" fails, while "rc01" is
      // alphanumeric and kept.
      if (!isIdentifier(id) || (isDigits(id) && !isNumber(id))) return std::nullopt;
      p.pre.emplace_back(id);
    }
  }
  return p;
}

int compareNumbers(const std::string& a, const std::string& b) {
  // The texts are decimal without leading zeros, so the longer one is larger ("10" beats "9") and
  // equal lengths order as text; with no conversion, nothing overflows.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

std::optional<std::string> extractBaseSemver(std::string_view version) {
  std::string_view v = dropV(version);
  if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) ||
      v.find('.') == std::string_view::npos) {
    return std::nullopt;
  }
  // Only the first "-" ends the base, so "1.2.3-rc1" gives "1.2.3"; a "+" part stays in.
  return std::string(v.substr(0, v.find('-')));
}

bool IsDevBuildVersion(std::string_view version) {
  // A text without a base, such as "dev", "1" or "", counts as a development build.
  return !extractBaseSemver(version) || describeSuffixLength(dropV(version)) > 0;
}

std::string normalizePrereleaseIdentifiers(std::string_view pre) {
  std::string out;
  for (std::string_view id : util::Split(pre, '.')) {
    if (!out.empty()) out += '.';
    size_t letters = 0;
    while (letters < id.size() && std::isalpha(static_cast<unsigned char>(id[letters]))) ++letters;
    std::string_view digits = id.substr(letters);
    // A run of letters followed by digits without a leading zero splits in two: "beta2" becomes
    // "beta.2", while "rc01", "x7y" and "beta" stay whole.
    bool split = letters > 0 && isDigits(digits) && !(digits.size() > 1 && digits[0] == '0');
    if (split) {
      out.append(id.substr(0, letters));
      out += '.';
      out.append(digits);
    } else {
      out.append(id);
    }
  }
  return out;
}

std::string normalizeSemver(std::string_view version) {
  std::string_view v = dropV(version);
  v.remove_suffix(describeSuffixLength(v));
  size_t dash = v.find('-');
  if (dash != std::string_view::npos && dash > 0) {
    return "v" + std::string(v.substr(0, dash)) + "-" +
           normalizePrereleaseIdentifiers(v.substr(dash + 1));
  }
  return "v" + std::string(v);
}

int compareSemver(std::string_view a, std::string_view b) {
  std::optional<Parsed> pa = parse(a), pb = parse(b);
  // An invalid text sorts below any valid one, and two invalid texts are equal.
  if (!pa || !pb) return pa ? 1 : (pb ? -1 : 0);
  for (auto [x, y] : {std::pair{&pa->major, &pb->major}, std::pair{&pa->minor, &pb->minor},
                      std::pair{&pa->patch, &pb->patch}}) {
    if (int c = compareNumbers(*x, *y)) return c;
  }
  if (pa->pre.empty() || pb->pre.empty()) {
    // With equal numbers, a release outranks any pre-release: "1.2.3" beats "1.2.3-rc.1".
    return pa->pre.empty() == pb->pre.empty() ? 0 : (pa->pre.empty() ? 1 : -1);
  }
  for (size_t i = 0; i < pa->pre.size() && i < pb->pre.size(); ++i) {
    const std::string& x = pa->pre[i];
    const std::string& y = pb->pre[i];
    bool nx = isDigits(x), ny = isDigits(y);
    // Numeric identifiers rank below alphanumeric ones and compare by value; two alphanumeric ones
    // compare as text, so "beta" beats "alpha".
    int c = nx && ny ? compareNumbers(x, y) : (nx ? -1 : (ny ? 1 : x.compare(y)));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (pa->pre.size() == pb->pre.size()) return 0;
  // When one list is a prefix of the other, the longer ranks higher: "alpha.1" beats "alpha".
  return pa->pre.size() < pb->pre.size() ? -1 : 1;
}

bool isNewer(std::string_view candidate, std::string_view current) {
  if (!extractBaseSemver(candidate) || !extractBaseSemver(current)) return false;
  // "01.2.3" passes the base check but fails parse, so it sorts first and is never newer.
  return compareSemver(normalizeSemver(candidate), normalizeSemver(current)) > 0;
}

}  // namespace quorlant::update
