// A zero-copy JSON path-query reader for transcript lines.
//
// JsonValue is a view onto the bytes of one JSON value inside a document the
// caller keeps alive; nothing is copied or allocated until a string is
// decoded. Lookups scan the text lazily, so reading three keys of a 200 KB
// line touches only the bytes before (and skips over) those keys.
//
//   if (!JsonValid(line)) continue;          // lines that are not JSON are skipped
//   JsonValue v = JsonGet(line, "message.content");
//   if (v.IsArray()) v.ForEachElement([](JsonValue block) { ...; return true; });
//
// Paths are dotted: "message.usage.input_tokens" names nested object keys and
// numeric steps index arrays ("content.0.text"). A key that appears twice
// resolves to its first occurrence. A path step over a value of the wrong kind
// gives a missing value.
//
// Lookups on text that is not valid JSON never crash, hang or recurse on the
// input's nesting depth; they give a missing or zero reading. Validate first
// (JsonValid) when the answer must be trusted. On such text an array or object
// whose closing bracket is never found still has its kind, and its Raw() runs
// to the end of the text; an unterminated string is missing.
//
// Cost: an object or array reached by Of/Get/Key/Index is not measured until
// its Raw() (or Text()) is asked for, so a lookup below it reads only the
// bytes up to the wanted key. Raw() of such a value scans it on every call;
// keep the string_view if it is needed twice. Values handed out by
// ForEachElement/ForEachMember are already measured.
//
// Thread safety: JsonValue is immutable; any number of threads may read the
// same document.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorlant::util {

enum class JsonKind {
  kMissing,  // the key or element is not present
  kNull,
  kFalse,
  kTrue,
  kNumber,
  kString,
  kArray,
  kObject,
};

class JsonValue {
 public:
  JsonValue() = default;  // missing

  // The value at the start of `text` (leading white space skipped). Missing
  // when text is empty or does not begin with a JSON value.
  static JsonValue Of(std::string_view text);

  JsonKind kind() const { return kind_; }
  // Present, null included.
  bool Exists() const { return kind_ != JsonKind::kMissing; }
  bool IsNull() const { return kind_ == JsonKind::kNull; }
  bool IsString() const { return kind_ == JsonKind::kString; }
  bool IsNumber() const { return kind_ == JsonKind::kNumber; }
  bool IsBool() const { return kind_ == JsonKind::kTrue || kind_ == JsonKind::kFalse; }
  bool IsArray() const { return kind_ == JsonKind::kArray; }
  bool IsObject() const { return kind_ == JsonKind::kObject; }

  // The exact JSON text of the value ("" when missing). For a string, the
  // quotes and escapes are included. A view into the caller's document.
  std::string_view Raw() const;

  // The decoded text of a string (escapes and surrogate pairs resolved; a
  // lone surrogate becomes U+FFFD). Empty for every other kind.
  std::string String() const;
  // Like String(), but for any other present kind its raw JSON text; empty
  // when missing or null.
  std::string Text() const;
  // For a string without escapes, the view of its contents without copying;
  // otherwise false.
  bool StringView(std::string_view* out) const;

  // Integer reading: a number truncated toward zero (saturated at the int64
  // bounds), a string holding a number parsed the same way, true = 1;
  // everything else 0. "A string holding a number" means its whole decoded
  // text is a JSON number ("12", "-3.5e2"); anything else reads as 0.
  int64_t Int() const;
  // Float reading: a number, or a string holding one; true = 1; else 0.
  // Magnitudes beyond the double range saturate at +-DBL_MAX (never inf);
  // ones too small to represent read as 0.
  double Float() const;
  // Boolean reading: true; the string "true" or "1"; a non-zero number.
  bool Bool() const;

  // Lookup below this value by dotted path (see file comment). An empty path
  // gives this value itself.
  JsonValue Get(std::string_view path) const;
  // One object key (no path splitting: the key may contain dots).
  JsonValue Key(std::string_view key) const;
  // One array element by index.
  JsonValue Index(size_t i) const;
  // Several keys of this object in one pass: out[k] becomes the value of
  // keys[k] (first occurrence; missing when absent or when this is not an
  // object). Where Key() per key would skip the same large values again,
  // this reads the object once:
  //   std::string_view keys[] = {"type", "uuid", "timestamp", "message"};
  //   JsonValue v[4];
  //   root.Keys(keys, v);
  // Only the first min(keys.size(), out.size()) entries are looked up; the
  // rest of out is set to missing.
  void Keys(std::span<const std::string_view> keys, std::span<JsonValue> out) const;

  // Visits array elements in order; fn(JsonValue) returns false to stop.
  // Does nothing for other kinds.
  template <typename Fn>
  void ForEachElement(Fn&& fn) const {
    if (kind_ != JsonKind::kArray) return;
    size_t pos = 1;
    JsonValue v;
    while (NextElement(&pos, &v)) {
      if (!fn(v)) return;
    }
  }

  // Visits object members in document order; fn(std::string_view raw_key,
  // JsonValue value) returns false to stop. raw_key is the key's JSON text
  // without the quotes (escapes not decoded; use DecodeJsonString for that).
  template <typename Fn>
  void ForEachMember(Fn&& fn) const {
    if (kind_ != JsonKind::kObject) return;
    size_t pos = 1;
    std::string_view key;
    JsonValue v;
    while (NextMember(&pos, &key, &v)) {
      if (!fn(key, v)) return;
    }
  }

  // Iteration steps behind ForEachElement/ForEachMember. `pos` is an offset
  // into the value's text, 1 to start.
  bool NextElement(size_t* pos, JsonValue* out) const;
  bool NextMember(size_t* pos, std::string_view* raw_key, JsonValue* out) const;

 private:
  JsonValue(JsonKind k, std::string_view raw, bool open = false)
      : kind_(k), open_(open), raw_(raw) {}
  friend JsonValue ScanValue(std::string_view text, size_t* pos);
  friend JsonValue ValueAt(std::string_view text, size_t pos);

  JsonKind kind_ = JsonKind::kMissing;
  // An array or object whose end has not been measured yet: raw_ runs from
  // its opening bracket to the end of the enclosing text.
  bool open_ = false;
  std::string_view raw_;
};

// True when `text` is exactly one JSON value (surrounding white space
// allowed) with valid UTF-8 in its strings: the grammar of RFC 8259, with no
// limit on nesting depth (no recursion) and duplicate keys allowed. Strict
// UTF-8: overlong forms, UTF-8-encoded surrogates and code points above
// U+10FFFF are rejected. A \u escape of a lone surrogate is grammatical and
// accepted (String() turns it into U+FFFD). A leading byte order mark is not
// white space and makes the text invalid.
bool JsonValid(std::string_view text);

// JsonValue::Of(json).Get(path).
JsonValue JsonGet(std::string_view json, std::string_view path);

// Decodes the inside of a JSON string literal (without its quotes). Escapes
// and surrogate pairs are resolved; a lone surrogate or a malformed escape
// becomes U+FFFD; other bytes are copied as they are.
std::string DecodeJsonString(std::string_view inner);

}  // namespace quorlant::util
