// libFuzzer target for the JSON reader (build with clang and
// -DQUORLANT_FUZZ=ON). Every input goes through validation, lookups,
// iteration and every reading; ASan/UBSan catch memory and arithmetic
// faults, and the checks below catch wrong answers:
//  - JsonValid agrees with nlohmann::json::accept, apart from its known
//    departures from the grammar, none of which matters for transcripts: it
//    refuses lone surrogate escapes and numbers beyond the double range (see
//    Neutralise), skips a leading byte order mark, and takes a NUL byte for
//    the end of the input;
//  - on valid input, every value read through the reader equals what
//    nlohmann decodes for it, and every decoded string is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_path.h"
#include "util/json_path_differential.h"

namespace {

using quorlant::util::DecodeJsonString;
using quorlant::util::JsonKind;
using quorlant::util::JsonValid;
using quorlant::util::JsonValue;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_path_fuzz: check failed: %s\n", what);
    std::abort();
  }
}

bool ValidUtf8(std::string_view s) {
  // Reuse the validator: a JSON string of the bytes, with the bytes that
  // would need escaping swapped for a plain letter.
  std::string doc = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    doc.push_back(u < 0x20 || c == '"' || c == '\\' ? 'x' : c);
  }
  doc.push_back('"');
  return JsonValid(doc);
}

// Reads everything a parser could read of v; never asserts on the answers
// (the input may be invalid), only that reading is safe.
void ReadAll(const JsonValue& v) {
  (void)v.Raw();
  (void)v.Text();
  (void)v.Int();
  (void)v.Float();
  (void)v.Bool();
  std::string_view view;
  (void)v.StringView(&view);
}

// Walks v and j side by side (j is the reference parser's reading of the
// same valid text) up to a visit budget, comparing what the reader reports.
void Compare(const JsonValue& root, const nlohmann::json& jroot) {
  std::vector<std::pair<JsonValue, const nlohmann::json*>> work{{root, &jroot}};
  int budget = 2000;
  while (!work.empty() && budget-- > 0) {
    JsonValue v = work.back().first;
    const nlohmann::json* j = work.back().second;
    work.pop_back();
    switch (j->type()) {
      case nlohmann::json::value_t::null:
        Check(v.IsNull(), "null kind");
        break;
      case nlohmann::json::value_t::boolean:
        Check(v.IsBool() && v.Bool() == j->get<bool>(), "bool");
        break;
      case nlohmann::json::value_t::string: {
        Check(v.IsString(), "string kind");
        std::string s = v.String();
        Check(s == j->get_ref<const std::string&>(), "decoded string");
        Check(ValidUtf8(s), "decoded string is UTF-8");
        break;
      }
      case nlohmann::json::value_t::number_integer:
        Check(v.IsNumber() && v.Int() == j->get<int64_t>(), "integer");
        break;
      case nlohmann::json::value_t::number_unsigned: {
        uint64_t u = j->get<uint64_t>();
        int64_t want = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
        Check(v.IsNumber() && v.Int() == want, "unsigned integer");
        break;
      }
      case nlohmann::json::value_t::number_float:
        Check(v.IsNumber() && v.Float() == j->get<double>(), "float");
        break;
      case nlohmann::json::value_t::array: {
        Check(v.IsArray(), "array kind");
        size_t i = 0;
        v.ForEachElement([&](JsonValue e) {
          Check(i < j->size(), "array length");
          Check(v.Index(i).Raw() == e.Raw(), "index agrees with iteration");
          work.emplace_back(e, &(*j)[i]);
          ++i;
          return true;
        });
        Check(i == j->size(), "array length");
        break;
      }
      case nlohmann::json::value_t::object: {
        Check(v.IsObject(), "object kind");
        size_t members = 0;
        v.ForEachMember([&](std::string_view, JsonValue) {
          ++members;
          return true;
        });
        if (members != j->size()) break;  // duplicate keys: last one wins there, first here
        v.ForEachMember([&](std::string_view raw_key, JsonValue e) {
          std::string key = DecodeJsonString(raw_key);
          auto it = j->find(key);
          Check(it != j->end(), "member key");
          Check(v.Key(key).Raw() == e.Raw(), "key lookup agrees with iteration");
          work.emplace_back(e, &*it);
          return true;
        });
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libFuzzer's buffer is exactly sized, so ASan sees any read past its end.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = JsonValid(text);

  bool skip = false;
  std::string neutral = quorlant::util::jsontest::Neutralise(std::string(text), &skip);
  Check(JsonValid(neutral) == valid, "neutralising keeps validity");
  // The reference skips one leading byte order mark and stops at a NUL
  // byte; both make the text invalid here. Compare the rest.
  std::string_view ours = neutral, theirs = neutral;
  if (size_t nul = neutral.find('\0'); nul != std::string::npos) {
    Check(!valid, "NUL byte rejected");
    ours = theirs = theirs.substr(0, nul);
  }
  if (ours.substr(0, 3) == "\xEF\xBB\xBF") {
    Check(!valid, "byte order mark rejected");
    ours.remove_prefix(3);
  }
  if (!skip) {
    Check(JsonValid(ours) == nlohmann::json::accept(theirs), "JsonValid agrees with accept");
  }

  // Lookups and readings, valid or not.
  JsonValue root = JsonValue::Of(text);
  ReadAll(root);
  static const char* kPaths[] = {"type", "uuid", "message.content", "message.content.0.text",
                                 "0", "0.0.0", "a.b", "", "message.usage.input_tokens", "x.1"};
  for (const char* path : kPaths) ReadAll(root.Get(path));
  // A path taken from the input itself, so the fuzzer can steer lookups.
  size_t cut = std::min<size_t>(size, 16);
  ReadAll(root.Get(text.substr(0, cut)));
  ReadAll(root.Key(text.substr(0, cut)));
  (void)DecodeJsonString(text);

  int budget = 500;
  std::vector<JsonValue> work{root};
  while (!work.empty() && budget-- > 0) {
    JsonValue v = work.back();
    work.pop_back();
    ReadAll(v);
    v.ForEachElement([&](JsonValue e) {
      work.push_back(e);
      return budget-- > 0;
    });
    v.ForEachMember([&](std::string_view key, JsonValue e) {
      (void)DecodeJsonString(key);
      work.push_back(e);
      return budget-- > 0;
    });
  }

  if (valid) {
    Check(root.Exists(), "valid text has a value");
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    Check(root.Raw() == text.substr(b, e - b + 1), "root raw text");
    // Texts the reference refuses (lone surrogates, huge numbers) are
    // discarded here rather than compared.
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!j.is_discarded()) Compare(root, j);
  }
  return 0;
}
