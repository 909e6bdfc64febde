// Shared by the JSON reader's tests and fuzz targets, which compare it with
// nlohmann's parser (the reference).
#pragma once

#include <cstddef>
#include <string>

namespace quorlant::util::jsontest {

// The reference parser is stricter than the grammar in two places, both
// harmless for transcripts: it rejects \u escapes of lone surrogates and
// numbers beyond the double range. This rewrites both away without changing
// whether the text is grammatical (same length; hex digits stay hex digits):
// surrogate escapes become \u0041 and exponent digits become 0. Mantissas of
// more than 300 digits cannot be rewritten so; *longMantissa (when given) is
// set for them.
inline std::string Neutralise(std::string s, bool* longMantissa = nullptr) {
  if (longMantissa) *longMantissa = false;
  for (size_t i = 0; (i = s.find("\\u", i)) != std::string::npos; i += 2) {
    if (s.size() - i < 6) break;
    unsigned v = 0;
    bool hex = true;
    for (size_t k = i + 2; k < i + 6; ++k) {
      char c = s[k];
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      if (c >= '0' && c <= '9') {
        v = v * 16 + static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
      } else {
        hex = false;
      }
    }
    if (hex && v >= 0xD800 && v <= 0xDFFF) s.replace(i + 2, 4, "0041");
  }
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    run = (s[i] >= '0' && s[i] <= '9') ? run + 1 : 0;
    if (run > 300 && longMantissa) *longMantissa = true;
    if (s[i] != 'e' && s[i] != 'E') continue;
    size_t k = i + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) s[k] = '0';
  }
  return s;
}

}  // namespace quorlant::util::jsontest
