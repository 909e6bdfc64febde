#include "util/path_match.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace quorlant::util {

const Error ErrBadPattern = Error::Sentinel("syntax error in pattern");

namespace {

constexpr char32_t kInvalid = 0xFFFD;

// One character of a name or pattern: its code point (U+FFFD for a byte that
// is not valid UTF-8) and its bytes.
struct Char {
  char32_t cp = 0;
  std::string_view bytes;
  bool valid = true;
};

// Decodes the character at s[i] and advances i.
Char NextChar(std::string_view s, size_t* i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const size_t start = *i;
  const unsigned char c = b(start);
  size_t len = 0;
  char32_t cp = 0;
  if (c < 0x80) {
    len = 1;
    cp = c;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  }
  bool ok = len > 0 && start + len <= s.size();
  for (size_t k = 1; ok && k < len; ++k) {
    if ((b(start + k) & 0xC0) != 0x80) ok = false;
    else cp = (cp << 6) | (b(start + k) & 0x3F);
  }
  // Overlong three- and four-byte forms, surrogates, beyond U+10FFFF.
  if (ok && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
  if (ok && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
  if (!ok) {
    *i = start + 1;
    return Char{kInvalid, s.substr(start, 1), false};
  }
  *i = start + len;
  return Char{cp, s.substr(start, len), true};
}

struct Token {
  enum Kind { kLiteral, kAny, kStar, kClass } kind = kLiteral;
  std::string_view literal;                          // kLiteral: its bytes
  bool negated = false;                              // kClass
  std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass
};

// One class member character (after an optional backslash). Fails on the end
// of the pattern, on '-' or ']' where a character is due, and on invalid
// UTF-8; a class must also not end right after it.
bool ClassChar(std::string_view p, size_t* i, char32_t* out) {
  if (*i >= p.size() || p[*i] == '-' || p[*i] == ']') return false;
  if (p[*i] == '\\') {
    ++*i;
    if (*i >= p.size()) return false;
  }
  Char c = NextChar(p, i);
  if (!c.valid) return false;
  *out = c.cp;
  return *i < p.size();
}

bool Tokenize(std::string_view p, std::vector<Token>* out) {
  size_t i = 0;
  while (i < p.size()) {
    Token t;
    switch (p[i]) {
      case '*':
        t.kind = Token::kStar;
        ++i;
        break;
      case '?':
        t.kind = Token::kAny;
        ++i;
        break;
      case '\\': {
        ++i;
        if (i >= p.size()) return false;
        t.literal = NextChar(p, &i).bytes;
        break;
      }
      case '[': {
        t.kind = Token::kClass;
        ++i;
        if (i < p.size() && p[i] == '^') {
          t.negated = true;
          ++i;
        }
        for (;;) {
          if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
            ++i;
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!ClassChar(p, &i, &lo)) return false;
          hi = lo;
          if (p[i] == '-') {
            ++i;
            if (!ClassChar(p, &i, &hi)) return false;
          }
          t.ranges.emplace_back(lo, hi);
        }
        break;
      }
      default:
        t.literal = NextChar(p, &i).bytes;
        break;
    }
    out->push_back(std::move(t));
  }
  return true;
}

bool TokenMatches(const Token& t, const Char& c) {
  switch (t.kind) {
    case Token::kLiteral:
      return t.literal == c.bytes;
    case Token::kAny:
      return c.cp != '/';
    case Token::kClass: {
      bool in = false;
      for (const auto& [lo, hi] : t.ranges) {
        if (lo <= c.cp && c.cp <= hi) in = true;
      }
      return in != t.negated;
    }
    case Token::kStar:
      break;
  }
  return false;
}

}  // namespace

Result<bool> PathMatch(std::string_view pattern, std::string_view name) {
  std::vector<Token> tokens;
  if (!Tokenize(pattern, &tokens)) return ErrBadPattern;
  std::vector<Char> chars;
  for (size_t i = 0; i < name.size();) chars.push_back(NextChar(name, &i));

  // next[j]: tokens k+1.. match chars j..; cur[j]: tokens k.. match chars j..
  // Filled from the last token backwards; O(tokens x chars), no backtracking.
  const size_t n = chars.size();
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  next[n] = 1;  // no tokens match only the empty rest
  for (size_t k = tokens.size(); k-- > 0;) {
    const Token& t = tokens[k];
    if (t.kind == Token::kStar) {
      cur[n] = next[n];
      for (size_t j = n; j-- > 0;) {
        cur[j] = next[j] || (chars[j].cp != '/' && cur[j + 1]);
      }
    } else {
      cur[n] = 0;
      for (size_t j = 0; j < n; ++j) cur[j] = TokenMatches(t, chars[j]) && next[j + 1];
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

}  // namespace quorlant::util
