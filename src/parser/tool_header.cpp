/*
 * Builds bracketed tool-call headers from a label and a detail. It first collapses white space and
 * replaces "]" with ")", so the header stays on one line and closes only at its end.
 * whitespaceLenAt recognises ASCII white space and selected Unicode white space directly from
 * UTF-8 bytes. collapseWhitespace uses it to merge each run of white space into a single blank.
 */
#include "parser/tool_header.h"

namespace quorlant::parser {

size_t whitespaceLenAt(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // The bytes from 0x80 to 0xC1 are continuation bytes or overlong lead bytes, and none of them
  // starts white space.
  if (c < 0xC2) return 0;
  size_t left = s.size() - i;
  if (c == 0xC2) return left >= 2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0) ? 2 : 0;
  if (left < 3) return 0;
  unsigned char c1 = at(i + 1), c2 = at(i + 2);
  switch (c) {
    case 0xE1:  // U+1680 ogham space mark
      return c1 == 0x9A && c2 == 0x80 ? 3 : 0;
    case 0xE2:
      if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
      return c1 == 0x81 && c2 == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000 ideographic space
      return c1 == 0x80 && c2 == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::string collapseWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = whitespaceLenAt(text, i);
    if (n > 0) {
      pending_space = !out.empty();
      i += n;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string sanitizeToolLabel(std::string_view text) {
  std::string out = collapseWhitespace(text);
  for (char& c : out) {
    if (c == ']') c = ')';
  }
  return out;
}

std::string formatToolHeader(std::string_view label, std::string_view detail) {
  std::string l = sanitizeToolLabel(label);
  std::string d = sanitizeToolLabel(detail);
  if (l.empty()) l = "Tool";
  std::string out;
  out.reserve(l.size() + d.size() + 4);
  out.push_back('[');
  out += l;
  if (!d.empty()) {
    out += ": ";
    out += d;
  }
  out.push_back(']');
  return out;
}

}  // namespace quorlant::parser
