/*
 * Text helpers: printf-style formatting into std::string, quoting for display with escapes, prefix
 * and suffix tests, trimming of ASCII and listed multi-byte UTF-8 spaces, and splitting on one
 * byte. Sprintf forwards to VSprintf, and Quote relies on Utf8SeqLen to tell valid multi-byte
 * sequences from bytes it must escape.
 */
#include "util/strings.h"

#include <cstdio>
#include <vector>

namespace quorlant::util {

std::string VSprintf(const char* fmt, va_list ap) {
  va_list ap2;
  // vsnprintf consumes ap, so a copy is kept for the second pass when the stack buffer is too
  // small.
  va_copy(ap2, ap);
  char buf[256];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  // A negative count means formatting failed, and the result is an empty string.
  if (n < 0) {
    va_end(ap2);
    return std::string();
  }
  if (static_cast<size_t>(n) < sizeof buf) {
    va_end(ap2);
    return std::string(buf, static_cast<size_t>(n));
  }
  std::string out(static_cast<size_t>(n), '\0');
  // Example: 300 characters of output give n = 300. out then holds 300 chars and the size passed
  // is 301, so the terminator lands in the slot std::string keeps after its last character.
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms are rejected. For example, C0 80 decodes to 0 with n = 2, which is below 0x80,
  // so the result is 0.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8SeqLen(s, i);
      // A byte that starts no valid sequence becomes \x plus two lowercase hex digits. Only that
      // one byte is consumed, so the next byte is examined afresh.
      if (n == 0) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

// substr clamps when p is longer than s, which gives a shorter view that cannot compare equal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string_view TrimSpace(std::string_view s) {
  auto is_space_at_front = [](std::string_view t) -> size_t {
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (c == 0xC2 && t.size() >= 2 && (static_cast<unsigned char>(t[1]) == 0x85 ||
                                       static_cast<unsigned char>(t[1]) == 0xA0)) return 2;
    if (c == 0xE2 && t.size() >= 3) {
      unsigned char c1 = static_cast<unsigned char>(t[1]), c2 = static_cast<unsigned char>(t[2]);
      if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
      if (c1 == 0x81 && c2 == 0x9F) return 3;
    }
    if (c == 0xE3 && t.size() >= 3 && static_cast<unsigned char>(t[1]) == 0x80 &&
        static_cast<unsigned char>(t[2]) == 0x80) return 3;
    if (c == 0xE1 && t.size() >= 3 && static_cast<unsigned char>(t[1]) == 0x9A &&
        static_cast<unsigned char>(t[2]) == 0x80) return 3;
    return 0;
  };
  while (!s.empty()) {
    size_t n = is_space_at_front(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // Trailing: check the last 1..3 bytes.
  while (!s.empty()) {
    bool trimmed = false;
    // A tail of n bytes is trimmed only when it is one whole space sequence of exactly n bytes. A
    // multi-byte space is therefore found at its own length, while its lone final byte is rejected
    // at n = 1.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      std::string_view tail = s.substr(s.size() - n);
      if (is_space_at_front(tail) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    // Every separator makes a boundary. "" gives one empty part, and "a,,b" gives "a", "" and "b".
    // The parts are views into s.
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace quorlant::util
