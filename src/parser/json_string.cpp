#include "parser/json_string.h"

#include "parser/utf8.h"

namespace quorlant::parser {

namespace {

// Bytes copied unchanged: printable ASCII and DEL, except the quote and the backslash.
bool plainASCII(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string JsonStringLiteral(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    // A run of plain bytes is appended in one call rather than byte by byte.
    size_t run = i;
    while (run < text.size() && plainASCII(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, i, run - i);
    if (run == text.size()) break;
    i = run;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t len = 1;
      // Only a one-byte kRuneError result is replaced with U+FFFD; a longer sequence is copied as
      // it stands.
      if (DecodeRune(text, i, &len) == kRuneError && len == 1) {
        AppendRune(&out, kRuneError);
      } else {
        out.append(text, i, len);
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

bool IsJsonStringLiteralAsWritten(std::string_view literal, size_t* decodedLength) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return false;
  const std::string_view body = literal.substr(1, literal.size() - 2);
  size_t length = body.size();
  for (size_t i = body.find('\\'); i != std::string_view::npos; i = body.find('\\', i)) {
    if (i + 1 >= body.size()) return false;
    switch (body[i + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        length -= 1;
        i += 2;
        break;
      case 'u': {
        // Only the control characters without a short escape are written so.
        if (i + 6 > body.size()) return false;
        const std::string_view hex = body.substr(i + 2, 4);
        if (hex[0] != '0' || hex[1] != '0' || (hex[2] != '0' && hex[2] != '1') || !isLowerHex(hex[3])) {
          return false;
        }
        const int c = (hex[2] - '0') * 16 + (hex[3] <= '9' ? hex[3] - '0' : hex[3] - 'a' + 10);
        // These five have short escapes, which JsonStringLiteral would write instead.
        if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return false;
        length -= 5;
        i += 6;
        break;
      }
      default:
        return false;  // "\/", which is written as "/"
    }
  }
  *decodedLength = length;
  return true;
}

bool JsonStringIs(util::JsonValue v, std::string_view s) {
  std::string_view view;
  // A string without escapes is compared through a view with no copy; otherwise, once the value is
  // known to be a string, its decoded text is compared.
  if (v.StringView(&view)) return view == s;
  return v.IsString() && v.String() == s;
}

}  // namespace quorlant::parser
