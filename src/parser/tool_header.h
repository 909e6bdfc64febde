// The one-line header that introduces a tool call in a message's display
// text: "[Label: detail]" or "[Label]". The web UI finds tool calls by a "["
// at the start of a line, so labels are cleaned to stay on one line and never
// close the bracket early.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorlant::parser {

// Trims white space; an empty result stays empty. Otherwise every "]" becomes
// ")" and every run of white space (ASCII and Unicode) becomes one blank.
std::string sanitizeToolLabel(std::string_view text);

// Cleans label and detail with sanitizeToolLabel; an empty label becomes
// "Tool". Gives "[label: detail]" when the detail is non-empty, else "[label]".
std::string formatToolHeader(std::string_view label, std::string_view detail);

// The words of `text` (separated by runs of ASCII or Unicode white space)
// joined by single blanks; leading and trailing white space is dropped.
std::string collapseWhitespace(std::string_view text);

// Byte length of the white-space character that starts at s[i] (ASCII
// blanks and controls \t..\r, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), or 0 when s[i] starts none.
size_t whitespaceLenAt(std::string_view s, size_t i);

}  // namespace quorlant::parser
