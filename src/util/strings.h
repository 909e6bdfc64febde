// Small text helpers shared by every package.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace quorlant::util {

// printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list ap);

// Go's %q: the text in double quotes with backslash escapes; bytes that are
// not valid UTF-8 are written as \x escapes.
std::string Quote(std::string_view s);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::string_view TrimSpace(std::string_view s);  // ASCII and Unicode white space at both ends
// The parts of s between the separators, empty ones included: "a//b" gives
// "a", "", "b" and "" gives one empty part. The views point into s.
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace quorlant::util
