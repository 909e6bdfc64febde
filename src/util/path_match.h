// Shell-style matching of path names against a pattern.
//
// Pattern syntax:
//   '*'            any run of characters other than '/'
//   '?'            one character other than '/'
//   '[' ['^'] { c | c '-' c } ']'
//                  one character in (or, with '^', not in) the class; the
//                  class must not be empty and may match '/'
//   '\' c          the character c itself (also inside a class)
//   c              the character c itself
// Characters are UTF-8 code points; a byte that is not valid UTF-8 counts as
// one character.
//
// Stateless and thread-safe.
#pragma once

#include <string_view>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::util {

// "syntax error in pattern".
extern const Error ErrBadPattern;

// Whether the whole of `name` matches `pattern`. A malformed pattern (an
// unclosed or empty class, a trailing backslash, a range with a missing end,
// invalid UTF-8 inside a class) fails with ErrBadPattern, whatever the name.
Result<bool> PathMatch(std::string_view pattern, std::string_view name);

}  // namespace quorlant::util
