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
// (JsonValid) when the answer must be trusted.
//
// Thread safety: JsonValue is immutable; any number of threads may read the
// same document.
#pragma once

#include <cstdint>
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
  // quotes and escapes are included.
  std::string_view Raw() const { return raw_; }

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
  // everything else 0.
  int64_t Int() const;
  // Float reading: a number, or a string holding one; true = 1; else 0.
  double Float() const;
  // Boolean reading: true; the string "true" or "1"; a non-zero number.
  bool Bool() const;

  // Lookup below this value by dotted path (see file comment).
  JsonValue Get(std::string_view path) const;
  // One object key (no path splitting: the key may contain dots).
  JsonValue Key(std::string_view key) const;
  // One array element by index.
  JsonValue Index(size_t i) const;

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
  // into Raw(), 1 to start.
  bool NextElement(size_t* pos, JsonValue* out) const;
  bool NextMember(size_t* pos, std::string_view* raw_key, JsonValue* out) const;

 private:
  JsonValue(JsonKind k, std::string_view raw) : kind_(k), raw_(raw) {}
  friend JsonValue ScanValue(std::string_view text, size_t* pos);

  JsonKind kind_ = JsonKind::kMissing;
  std::string_view raw_;
};

// True when `text` is exactly one JSON value (surrounding white space
// allowed) with valid UTF-8 in its strings.
bool JsonValid(std::string_view text);

// JsonValue::Of(json).Get(path).
JsonValue JsonGet(std::string_view json, std::string_view path);

// Decodes the inside of a JSON string literal (without its quotes).
std::string DecodeJsonString(std::string_view inner);

}  // namespace quorlant::util
