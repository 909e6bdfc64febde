/*
 * Reads a JSON text into a JSONValue tree and writes such a tree back as indented text.
 * ParseJSONValue first rejects texts nested deeper than kMaxDepth, then lets nlohmann's SAX parser
 * drive Builder, which assembles containers on its own stack. FormatJSONValue walks the tree
 * recursively through write and writeString. Object members come out in the std::map's key order,
 * and strings are escaped so the output can also sit inside HTML or JavaScript.
 */
#include "auth/settings_json.h"

#include <nlohmann/json.hpp>

#include "util/json_depth.h"

namespace quorlant::auth {

using util::Error;

namespace {

// ParseJSONValue applies this limit to the raw text before any parsing begins.
constexpr size_t kMaxDepth = 512;

// Builds a JSONValue from the parser's events with an explicit stack, so
// no recursion is needed while reading.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Every scalar event ends up in put, which either makes the value the document result or
  // attaches it to the innermost open container.
  bool null() override { return put(JSONValue{}); }
  bool boolean(bool v) override {
    JSONValue b = JSONValue::Of(JSONValue::Kind::Bool);
    b.boolean = v;
    return put(std::move(b));
  }
  // Integers are stored as the decimal text of their parsed value, while floats keep the raw text
  // the parser saw.
  bool number_integer(number_integer_t v) override { return number(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return number(s); }
  bool string(string_t& s) override { return put(JSONValue::String(std::move(s))); }
  // Returning false stops the parse with error_ still empty; ParseJSONValue covers that case with
  // its generic message.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // The container records now the key it will be stored under, because keys read inside it
    // overwrite pendingKey_ before it closes. For an element of an array this recorded key is
    // stale but never used.
    stack_.push_back({JSONValue::Object(), pendingKey_});
    return true;
  }
  bool key(string_t& k) override {
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    stack_.push_back({JSONValue::Of(JSONValue::Kind::Array), pendingKey_});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  JSONValue result;
  const std::string& error() const { return error_; }

 private:
  // One container still being filled.
  struct Open {
    JSONValue value;
    std::string key;  // the member name it will be stored under
  };

  bool number(std::string text) {
    return put(JSONValue::Of(JSONValue::Kind::Number, std::move(text)));
  }
  // With no open container the value is the whole document. Otherwise arrays append and objects
  // assign, so a repeated key replaces the earlier member.
  bool put(JSONValue v, std::string key) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    JSONValue& top = stack_.back().value;
    if (top.kind == JSONValue::Kind::Array)
      top.items.push_back(std::move(v));
    else
      top.members[std::move(key)] = std::move(v);
    return true;
  }
  bool put(JSONValue v) { return put(std::move(v), pendingKey_); }
  // Pops the innermost container and stores it in its parent, or as the result, under the key
  // captured when it started. The parser sends end events only for containers it started, so the
  // stack is not empty here.
  bool close() {
    Open o = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(o.value), std::move(o.key));
  }

  std::vector<Open> stack_;
  std::string pendingKey_;
  std::string error_;
};

void writeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript; keep them escaped.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes that the escape already stands for.
      i += 2;
    } else {
      out += char(c);
    }
  }
  out += '"';
}

// Pretty-prints v at nesting level depth, four spaces per level; the caller has already indented
// the current line. Empty containers stay on one line as [] or {}. Otherwise each element sits on
// its own line, comma-separated, with the closing bracket at the parent's indent.
void write(std::string& out, const JSONValue& v, int depth) {
  auto indent = [&](int d) { out.append(size_t(d) * 4, ' '); };
  switch (v.kind) {
    case JSONValue::Kind::Null:
      out += "null";
      return;
    case JSONValue::Kind::Bool:
      out += v.boolean ? "true" : "false";
      return;
    case JSONValue::Kind::Number:
      out += v.text;
      return;
    case JSONValue::Kind::String:
      writeString(out, v.text);
      return;
    case JSONValue::Kind::Array: {
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < v.items.size(); ++i) {
        indent(depth + 1);
        write(out, v.items[i], depth + 1);
        out += i + 1 < v.items.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += ']';
      return;
    }
    case JSONValue::Kind::Object: {
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      size_t i = 0;
      for (const auto& [k, m] : v.members) {
        indent(depth + 1);
        writeString(out, k);
        out += ": ";
        write(out, m, depth + 1);
        // The pre-increment counts the members written so far, so the last one gets no comma.
        out += ++i < v.members.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

util::Result<JSONValue> ParseJSONValue(std::string_view text) {
  // Measured on the raw text, so an overly deep document is refused before anything is built.
  if (util::JsonNestingDepth(text) > kMaxDepth) {
    return Error::Format("nesting deeper than %zu levels", kMaxDepth);
  }
  Builder b;
  // The final true makes the parse strict, so any content after the value also fails.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok) return Error::New(b.error().empty() ? "invalid JSON" : b.error());
  return std::move(b.result);
}

std::string FormatJSONValue(const JSONValue& v) {
  std::string out;
  write(out, v, 0);
  // The text always ends with exactly one line break.
  out += '\n';
  return out;
}

}  // namespace quorlant::auth
