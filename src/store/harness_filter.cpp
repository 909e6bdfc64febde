#include "store/harness_filter.h"

#include "util/strings.h"

namespace quorlant::store {

namespace {

// User messages the harness writes itself begin with one of these (after
// leading white space; compared exactly, case included).
constexpr std::string_view kHarnessPrefixes[] = {
    "This session is being continued",
    "[Request interrupted",
    "<task-notification>",
    "<command-message>",
    "<command-name>",
    "<local-command-",
    "Stop hook feedback:",
};

// The white space LTRIM removes before the prefix test: ASCII space, tab,
// LF, VT, FF, CR and the Unicode spaces (UTF-8 encoded).
constexpr std::string_view kTrimmedSpace =
    " \t\n\v\f\r"
    "\u0085\u00A0\u1680"
    "\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
    "\u2028\u2029\u202F\u205F\u3000\uFEFF";

}  // namespace

std::string SystemPrefixSQL(std::string_view content_expr, std::string_view role_expr) {
  std::string trimmed =
      "LTRIM(" + std::string(content_expr) + ", '" + std::string(kTrimmedSpace) + "')";
  std::string any;
  for (std::string_view p : kHarnessPrefixes) {
    if (!any.empty()) any += " OR ";
    // The prefixes are ASCII, so their byte length is their length in characters.
    any += util::Sprintf("substr(%s, 1, %zu) = '%.*s'", trimmed.c_str(), p.size(),
                         static_cast<int>(p.size()), p.data());
  }
  return "NOT (" + std::string(role_expr) + " = 'user' AND (" + any + "))";
}

}  // namespace quorlant::store
