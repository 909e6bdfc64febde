// UTF-8 stepping for the parsers' character rules (code-point counts,
// Unicode letters and decimal digits). Invalid bytes read as U+FFFD, one
// byte at a time, so every byte string can be walked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorlant::parser {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point at s[i] (i < s.size()); *len gets its byte length.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);
// Appends the UTF-8 form of `cp`.
void AppendRune(std::string* out, char32_t cp);
// Number of code points (an invalid byte counts as one).
size_t RuneCount(std::string_view s);
// Unicode general category tests.
bool IsUnicodeLetter(char32_t cp);
bool IsUnicodeDecimalDigit(char32_t cp);
char32_t ToLowerRune(char32_t cp);

}  // namespace quorlant::parser
