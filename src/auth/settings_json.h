// A JSON document kept as written where it matters for rewriting a file
// that other programs own: numbers keep their exact text, and writing puts
// object members in sorted order with four spaces of indentation.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorlant::auth {

struct JSONValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a number's text as read, or a string's content
  std::vector<JSONValue> items;
  std::map<std::string, JSONValue> members;  // a later duplicate key wins

  static JSONValue Of(Kind k, std::string text = {}) {
    JSONValue v;
    v.kind = k;
    v.text = std::move(text);
    return v;
  }
  static JSONValue Object() { return Of(Kind::Object); }
  static JSONValue String(std::string s) { return Of(Kind::String, std::move(s)); }
  bool isObject() const { return kind == Kind::Object; }
  friend bool operator==(const JSONValue&, const JSONValue&) = default;
};

// Parses one JSON text (nesting up to 512 levels).
util::Result<JSONValue> ParseJSONValue(std::string_view text);

// Members sorted by name at every level, four spaces per level, a final
// line break; "<", ">" and "&" in strings as \u003c, \u003e, \u0026; numbers
// as their text.
std::string FormatJSONValue(const JSONValue& v);

}  // namespace quorlant::auth
