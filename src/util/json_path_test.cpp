#include "util/json_path.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_path_differential.h"
#include "util/strings.h"

namespace quorlant::util {
namespace {

using namespace std::string_literals;

// A Claude Code style transcript line used by several tests.
const std::string kLine =
    R"({"parentUuid":"p-1","isSidechain":false,"cwd":"/home/u/proj",)"
    R"("message":{"role":"assistant","model":"m","content":[)"
    R"({"type":"thinking","thinking":"Let me think: \"quoted\" and a\\backslash"},)"
    R"({"type":"text","text":"Hello \u00e9\ud83d\ude00 world\nsecond line"},)"
    R"({"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls -la","a.b":[1,2,{"c":null}]}}],)"
    R"("usage":{"input_tokens":1234,"output_tokens":56,"cache_read_input_tokens":0}},)"
    R"("type":"assistant","uuid":"u-1","timestamp":"2025-01-02T03:04:05.678Z"})";

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(JsonValidTest, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      // Scalars and white space.
      {"0", true},
      {"-0", true},
      {"12", true},
      {"-1.5e10", true},
      {"1E+2", true},
      {"1e-2", true},
      {"true", true},
      {"false", true},
      {"null", true},
      {R"("")", true},
      {" \t\r\n{} \t\r\n", true},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"-", false},
      {"+1", false},
      {"1e", false},
      {"1e+", false},
      {"1.e3", false},
      {"-a", false},
      {"NaN", false},
      {"Infinity", false},
      {"tru", false},
      {"nul", false},
      {"truex", false},
      {"", false},
      {"   ", false},
      {"\f{}", false},  // form feed is not JSON white space
      {"\xEF\xBB\xBF{}", false},  // a byte order mark is not white space
      // Containers.
      {"{}", true},
      {"[]", true},
      {R"({"a":1,"a":2})", true},  // duplicate keys are allowed
      {R"({"a":[1,{"b":null}],"c":{"d":[[],{}]}})", true},
      {R"([1 , 2 ,"x" ])", true},
      {R"({ "a" : 1 , "b" : [ ] })", true},
      {"{", false},
      {"}", false},
      {"[1,]", false},
      {"[,1]", false},
      {R"({"a":1,})", false},
      {R"({"a"})", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {R"({"a":1 "b":2})", false},
      {"[1 2]", false},
      {"[}", false},
      {"{]", false},
      {R"({"a":1])", false},
      {"[1]]", false},
      {"{}{}", false},
      {"[] x", false},
      {"'a'", false},
      {"[1,2", false},
      // Strings and escapes.
      {R"("\"\\\/\b\f\n\r\t")", true},
      {R"("\u00e9\uD83D\uDE00")", true},
      {R"("\ud800")", true},  // a lone surrogate escape is grammatical
      {R"("\udc00x")", true},
      {"\"\x7f\"", true},
      {R"("abc)", false},
      {R"("\x")", false},
      {R"("\u12")", false},
      {R"("\u12g4")", false},
      {R"("\)", false},
      {R"("\U0041")", false},
      {"\"a\nb\"", false},
      {"\"\x1f\"", false},
      {"\"a\0b\""s, false},
      {"[1]\0"s, false},
      {"\xC3\xA9", false},  // non-ASCII outside a string
      // UTF-8.
      {"\"\xC3\xA9\"", true},                // U+00E9
      {"\"\xE2\x82\xAC\"", true},            // U+20AC
      {"\"\xF0\x9F\x98\x80\"", true},        // U+1F600
      {"\"\xF4\x8F\xBF\xBF\"", true},        // U+10FFFF
      {"\"\xED\x9F\xBF\"", true},            // U+D7FF
      {"\"\xEE\x80\x80\"", true},            // U+E000
      {"\"\xEF\xBF\xBF\"", true},            // U+FFFF
      {"\"\xC0\x80\"", false},               // overlong NUL
      {"\"\xC1\xBF\"", false},               // overlong
      {"\"\xE0\x80\x80\"", false},           // overlong
      {"\"\xE0\x9F\xBF\"", false},           // overlong
      {"\"\xF0\x8F\xBF\xBF\"", false},       // overlong
      {"\"\xED\xA0\x80\"", false},           // UTF-8-encoded surrogate U+D800
      {"\"\xED\xBF\xBF\"", false},           // U+DFFF
      {"\"\xF4\x90\x80\x80\"", false},       // U+110000
      {"\"\xF5\x80\x80\x80\"", false},
      {"\"\xFF\"", false},
      {"\"\x80\"", false},                   // lone continuation byte
      {"\"\xE2\x82\"", false},               // truncated sequence
      {"\"\xE2\x82", false},
      {"\"\xC3\"", false},
      {"\"\xC3", false},
      {"\"\xF0\x9F\x98\"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonValid(c.text), c.valid) << Quote(c.text);
  }
  EXPECT_TRUE(JsonValid(kLine));
}

// Every special byte at every offset of strings long enough to span two
// 64-byte blocks, so no block edge, stride or tail is left unchecked.
TEST(JsonValidTest, SpecialBytesAtEveryOffset) {
  struct Insert {
    std::string bytes;
    bool valid;
  };
  const Insert inserts[] = {
      {"\x01", false}, {"\x1f", false}, {"\n", false},  {"\x80", false}, {"\xC3", false},
      {"\xED\xA0\x80", false}, {"\xC3\xA9", true}, {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true}, {"\\n", true}, {"\\u0041", true}, {"\\\"", true},
      {"\\q", false}, {"\"", false},
  };
  for (size_t len = 0; len <= 140; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      for (const auto& ins : inserts) {
        std::string body = std::string(at, 'a') + ins.bytes + std::string(len - at, 'b');
        std::string doc = "{\"k\":\"" + body + "\",\"z\":7}";
        ASSERT_EQ(JsonValid(doc), ins.valid) << Quote(doc);
        if (ins.bytes == "\"") continue;  // ends the string early: not a lookup case
        // The skip in a lookup steps over the same string.
        EXPECT_EQ(JsonGet(doc, "z").Int(), 7) << Quote(doc);
      }
    }
  }
}

// All 2- and 3-byte sequences and a broad set of 4-byte ones against a
// reference decoder written from the definition of UTF-8.
TEST(JsonValidTest, Utf8AgainstReference) {
  auto reference = [](const unsigned char* b, size_t n) {
    size_t need;
    uint32_t cp;
    if (b[0] < 0x80) return false;  // not asked here
    if ((b[0] & 0xE0) == 0xC0) {
      need = 2, cp = b[0] & 0x1F;
    } else if ((b[0] & 0xF0) == 0xE0) {
      need = 3, cp = b[0] & 0x0F;
    } else if ((b[0] & 0xF8) == 0xF0) {
      need = 4, cp = b[0] & 0x07;
    } else {
      return false;
    }
    if (n != need) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((b[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[k] & 0x3F);
    }
    const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    return cp >= min[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  };
  size_t checked = 0;
  auto check = [&](std::initializer_list<unsigned> bytes) {
    unsigned char b[4];
    size_t n = 0;
    for (unsigned v : bytes) b[n++] = static_cast<unsigned char>(v);
    std::string doc = "\"" + std::string(reinterpret_cast<char*>(b), n) + "\"";
    ASSERT_EQ(JsonValid(doc), reference(b, n)) << Quote(doc);
    ++checked;
  };
  for (unsigned b0 = 0x80; b0 < 0x100; ++b0) {
    for (unsigned b1 = 0; b1 < 0x100; ++b1) check({b0, b1});
  }
  for (unsigned b0 = 0xE0; b0 < 0xF0; ++b0) {
    for (unsigned b1 = 0; b1 < 0x100; ++b1) {
      for (unsigned b2 = 0; b2 < 0x100; ++b2) check({b0, b1, b2});
    }
  }
  const unsigned tails[] = {0x80, 0xBF, 0x41, 0xC0};
  for (unsigned b0 = 0xF0; b0 < 0x100; ++b0) {
    for (unsigned b1 = 0; b1 < 0x100; ++b1) {
      for (unsigned b2 : tails) {
        for (unsigned b3 : tails) check({b0, b1, b2, b3});
      }
    }
  }
  EXPECT_GT(checked, 1000000u);
}

TEST(JsonValidTest, DeepNestingNeedsNoStack) {
  const size_t kDepth = 100000;
  std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects = Repeat(R"({"a":)", kDepth) + "1" + std::string(kDepth, '}');
  std::string mixed = Repeat(R"([{"a":)", kDepth) + "null" + Repeat("}]", kDepth);
  EXPECT_TRUE(JsonValid(arrays));
  EXPECT_TRUE(JsonValid(objects));
  EXPECT_TRUE(JsonValid(mixed));
  EXPECT_FALSE(JsonValid(arrays.substr(0, arrays.size() - 1)));
  EXPECT_FALSE(JsonValid(objects.substr(0, objects.size() - 1)));
  EXPECT_FALSE(JsonValid(std::string(kDepth, '[')));
  std::string crossed = arrays;
  crossed[kDepth] = '}';  // innermost close does not match
  EXPECT_FALSE(JsonValid(crossed));

  // Lookups over the same depth: no recursion either.
  std::string path = "0";
  for (int i = 1; i < 1000; ++i) path += ".0";
  EXPECT_TRUE(JsonGet(arrays, path).IsArray());
  EXPECT_EQ(JsonValue::Of(arrays).Raw().size(), arrays.size());
  EXPECT_EQ(JsonGet(objects, "a.a.a").Raw().size(), objects.size() - 18);
  std::string truncated = std::string(kDepth, '[');
  EXPECT_EQ(JsonValue::Of(truncated).Raw(), truncated);  // never closes: the rest of the text
  EXPECT_FALSE(JsonGet(Repeat(R"({"a":)", kDepth), "b").Exists());
  size_t visited = 0;
  JsonValue::Of(truncated).ForEachElement([&](JsonValue v) {
    ++visited;
    return true;
  });
  EXPECT_EQ(visited, 1u);
}

TEST(JsonGetTest, PathTable) {
  const std::string doc =
      R"({"type":"user","message":{"role":"assistant","content":[{"type":"text","text":"hi"},)"
      R"({"type":"tool_use","input":{"a.b":1}}],"usage":{"input_tokens":12}},"n":null,)"
      R"("dup":1,"dup":2,"e\u0073c":"escaped key","0":"zero","arr":[[1,2],[3]],)"
      R"("ws" : [ 1 , { "b" : "c" } ] , "last":true})";
  struct Case {
    std::string path;
    JsonKind kind;
    std::string raw;
  };
  const Case cases[] = {
      {"type", JsonKind::kString, R"("user")"},
      {"message.role", JsonKind::kString, R"("assistant")"},
      {"message.content.0.text", JsonKind::kString, R"("hi")"},
      {"message.content.1.type", JsonKind::kString, R"("tool_use")"},
      {"message.content.1.input", JsonKind::kObject, R"({"a.b":1})"},
      {"message.content.2", JsonKind::kMissing, ""},
      {"message.content.x", JsonKind::kMissing, ""},
      {"message.content.-1", JsonKind::kMissing, ""},
      {"message.content.", JsonKind::kMissing, ""},
      {"message.content.99999999999999999999999", JsonKind::kMissing, ""},
      {"message.usage.input_tokens", JsonKind::kNumber, "12"},
      {"message.usage", JsonKind::kObject, R"({"input_tokens":12})"},
      {"n", JsonKind::kNull, "null"},  // present, null included
      {"n.x", JsonKind::kMissing, ""},
      {"type.x", JsonKind::kMissing, ""},  // step into a string
      {"type.0", JsonKind::kMissing, ""},
      {"dup", JsonKind::kNumber, "1"},  // first occurrence wins
      {"esc", JsonKind::kString, R"("escaped key")"},  // escaped key matches its decoded text
      {"0", JsonKind::kString, R"("zero")"},  // numeric step on an object is a key
      {"arr.0.1", JsonKind::kNumber, "2"},
      {"arr.1", JsonKind::kArray, "[3]"},
      {"arr.01", JsonKind::kArray, "[3]"},
      {"ws.1.b", JsonKind::kString, R"("c")"},
      {"ws", JsonKind::kArray, R"([ 1 , { "b" : "c" } ])"},
      {"last", JsonKind::kTrue, "true"},
      {"missing", JsonKind::kMissing, ""},
      {"", JsonKind::kObject, doc},
  };
  for (const auto& c : cases) {
    JsonValue v = JsonGet(doc, c.path);
    EXPECT_EQ(v.kind(), c.kind) << c.path;
    EXPECT_EQ(v.Raw(), c.raw) << c.path;
    EXPECT_EQ(v.Exists(), c.kind != JsonKind::kMissing) << c.path;
  }
  // Key takes the key whole, dots included; Index counts elements.
  JsonValue input = JsonGet(doc, "message.content.1.input");
  EXPECT_EQ(input.Key("a.b").Int(), 1);
  EXPECT_FALSE(input.Get("a.b").Exists());
  EXPECT_EQ(JsonGet(doc, "arr").Index(1).Index(0).Int(), 3);
  EXPECT_FALSE(JsonGet(doc, "arr").Index(2).Exists());
  EXPECT_FALSE(JsonGet(doc, "type").Key("x").Exists());
  EXPECT_FALSE(JsonValue().Get("a").Exists());
  // Chained lookups from a value equal one lookup by the whole path.
  EXPECT_EQ(JsonGet(doc, "message").Get("content.1").Get("input.a.b").Raw(), "");
  EXPECT_EQ(JsonGet(doc, "message").Get("content").Index(0).Key("text").String(), "hi");
}

TEST(JsonGetTest, KeysInOnePass) {
  const std::string doc =
      R"({"big":{"a":[1,2,{"b":"]}"}]},"type":"user","n":null,"dup":1,"dup":2,"e\u0073c":3,"last":[7]})";
  std::string_view keys[] = {"last", "type", "missing", "dup", "n", "big", "esc", "type"};
  JsonValue v[std::size(keys)];
  JsonValue::Of(doc).Keys(keys, v);
  std::vector<std::string> raws;
  for (const auto& x : v) raws.emplace_back(x.Exists() ? x.Raw() : "<missing>");
  EXPECT_EQ(raws, (std::vector<std::string>{"[7]", R"("user")", "<missing>", "1", "null",
                                            R"({"a":[1,2,{"b":"]}"}]})", "3", R"("user")"}));
  // Each result equals the one Key() gives.
  for (size_t k = 0; k < std::size(keys); ++k) {
    EXPECT_EQ(v[k].Raw(), JsonValue::Of(doc).Key(keys[k]).Raw()) << keys[k];
  }
  EXPECT_EQ(v[0].Index(0).Int(), 7);

  // Not an object, truncated text, and an out span longer than keys.
  JsonValue w[3] = {JsonValue::Of("1"), JsonValue::Of("1"), JsonValue::Of("1")};
  std::string_view two[] = {"a", "b"};
  JsonValue::Of("[1]").Keys(two, w);
  for (const auto& x : w) EXPECT_FALSE(x.Exists());
  JsonValue::Of(R"({"a":1,"b":[2,)").Keys(two, w);
  EXPECT_EQ(w[0].Int(), 1);
  EXPECT_TRUE(w[1].IsArray());
  EXPECT_FALSE(w[2].Exists());
}

TEST(JsonGetTest, OfSkipsLeadingSpaceAndRejectsNonValues) {
  EXPECT_EQ(JsonValue::Of("  \n 42 ").Raw(), "42");
  EXPECT_EQ(JsonValue::Of(R"( "a\"b" tail)").Raw(), R"("a\"b")");
  EXPECT_EQ(JsonValue::Of("[1,2] tail").Raw(), "[1,2]");
  EXPECT_FALSE(JsonValue::Of("").Exists());
  EXPECT_FALSE(JsonValue::Of("  ").Exists());
  EXPECT_FALSE(JsonValue::Of("}").Exists());
  EXPECT_FALSE(JsonValue::Of("tru").Exists());
  EXPECT_FALSE(JsonValue::Of(R"("open)").Exists());
  EXPECT_FALSE(JsonValue::Of("x").Exists());
}

TEST(JsonValueTest, Readings) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string json;
    int64_t i;
    double f;
    bool b;
    std::string text;
  };
  const Case cases[] = {
      {"12", 12, 12, true, "12"},
      {"-7.9", -7, -7.9, true, "-7.9"},
      {"7.9", 7, 7.9, true, "7.9"},
      {"1e3", 1000, 1000, true, "1e3"},
      {"1.5E1", 15, 15, true, "1.5E1"},
      {"123e-2", 1, 1.23, true, "123e-2"},
      {"0.000", 0, 0, false, "0.000"},
      {"-0", 0, -0.0, false, "-0"},
      {"0.001", 0, 0.001, true, "0.001"},
      {"9223372036854775807", kMax, 9223372036854775807.0, true, "9223372036854775807"},
      {"9223372036854775808", kMax, 9223372036854775808.0, true, "9223372036854775808"},
      {"-9223372036854775808", kMin, -9223372036854775808.0, true, "-9223372036854775808"},
      {"-9223372036854775809", kMin, -9223372036854775809.0, true, "-9223372036854775809"},
      {"92233720368547758070", kMax, 92233720368547758070.0, true, "92233720368547758070"},
      {"1e18", 1000000000000000000, 1e18, true, "1e18"},
      {"1e19", kMax, 1e19, true, "1e19"},
      {"1e400", kMax, DBL_MAX, true, "1e400"},
      {"-1e400", kMin, -DBL_MAX, true, "-1e400"},
      {"1e-400", 0, 0, true, "1e-400"},  // non-zero, though no double holds it
      {"0e999999999999999999999", 0, 0, false, "0e999999999999999999999"},
      {"1e999999999999999999999", kMax, DBL_MAX, true, "1e999999999999999999999"},
      {"123456789012345678901234567890", kMax, 1.2345678901234568e29, true,
       "123456789012345678901234567890"},
      {R"("42")", 42, 42, false, "42"},
      {R"("1")", 1, 1, true, "1"},
      {R"("-3.5e2")", -350, -350, false, "-3.5e2"},
      {R"("true")", 0, 0, true, "true"},
      {R"("TRUE")", 0, 0, false, "TRUE"},
      {R"(" 12")", 0, 0, false, " 12"},
      {R"("12abc")", 0, 0, false, "12abc"},
      {R"("")", 0, 0, false, ""},
      {R"("\u0031\u0032")", 12, 12, false, "12"},
      {"true", 1, 1, true, "true"},
      {"false", 0, 0, false, "false"},
      {"null", 0, 0, false, ""},
      {"[1]", 0, 0, false, "[1]"},
      {R"({"a":1})", 0, 0, false, R"({"a":1})"},
  };
  for (const auto& c : cases) {
    JsonValue v = JsonValue::Of(c.json);
    EXPECT_EQ(v.Int(), c.i) << c.json;
    EXPECT_DOUBLE_EQ(v.Float(), c.f) << c.json;
    EXPECT_EQ(v.Bool(), c.b) << c.json;
    EXPECT_EQ(v.Text(), c.text) << c.json;
  }
  // Thousands of digits saturate instead of overflowing.
  std::string digits(100000, '9');
  EXPECT_EQ(JsonValue::Of(digits).Int(), kMax);
  EXPECT_EQ(JsonValue::Of("-" + digits).Int(), kMin);
  EXPECT_EQ(JsonValue::Of(digits).Float(), DBL_MAX);
  EXPECT_EQ(JsonValue::Of("0." + digits).Int(), 0);
  // Number text that is not a JSON number (only reachable without
  // validation) reads as zero.
  for (std::string bad : {"1-2", "--1", "1e", "1.2.3", "-"}) {
    JsonValue v = JsonValue::Of(bad);
    EXPECT_EQ(v.Int(), 0) << bad;
    EXPECT_EQ(v.Float(), 0) << bad;
    EXPECT_FALSE(v.Bool()) << bad;
  }
  JsonValue missing;
  EXPECT_EQ(missing.Int(), 0);
  EXPECT_EQ(missing.Float(), 0);
  EXPECT_FALSE(missing.Bool());
  EXPECT_EQ(missing.Text(), "");
  EXPECT_EQ(missing.String(), "");
  EXPECT_EQ(missing.Raw(), "");
}

TEST(JsonValueTest, StringDecoding) {
  struct Case {
    std::string inner;
    std::string decoded;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"abc", "abc"},
      {"", ""},
      {R"(a\"b\\c\/d)", "a\"b\\c/d"},
      {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83D\uDE00!)", "\xF0\x9F\x98\x80!"},
      {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
      {R"(\u0000)", "\0"s},
      {R"(\ud83d)", fffd},
      {R"(\ud83dx)", fffd + "x"},
      {R"(\ude00)", fffd},
      {R"(\ud83d\u0041)", fffd + "A"},
      {R"(\ud83d\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
      {R"(\ude00\ud83d)", fffd + fffd},
      // Malformed escapes (only reachable without validation).
      {R"(\u12)", fffd + "12"},
      {R"(\x)", fffd},
      {R"(abc\)", "abc" + fffd},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // UTF-8 copied as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeJsonString(c.inner), c.decoded) << c.inner;
    const std::string doc = "\"" + c.inner + "\"";
    JsonValue v = JsonValue::Of(doc);
    if (!v.IsString()) continue;  // a trailing backslash escapes the closing quote
    EXPECT_EQ(v.String(), c.decoded) << c.inner;
    std::string_view view;
    bool plain = c.inner.find('\\') == std::string::npos;
    EXPECT_EQ(v.StringView(&view), plain) << c.inner;
    if (plain) {
      EXPECT_EQ(view, c.inner);
    }
  }
  // String() is empty for other kinds; Text() gives their raw text.
  EXPECT_EQ(JsonValue::Of("12").String(), "");
  EXPECT_EQ(JsonGet(kLine, "message.content.1.text").String(),
            "Hello \xC3\xA9\xF0\x9F\x98\x80 world\nsecond line");
  EXPECT_EQ(JsonGet(kLine, "message.content.0.thinking").String(),
            "Let me think: \"quoted\" and a\\backslash");
}

TEST(JsonValueTest, IterationInDocumentOrder) {
  const std::string doc =
      R"({"b":1,"a":[true,null,"s",{"k":[]},-2.5,[]], "e\u0073c" : "x","b":2})";
  std::vector<std::string> members;
  JsonValue::Of(doc).ForEachMember([&](std::string_view key, JsonValue v) {
    members.push_back(std::string(key) + "=" + std::string(v.Raw()));
    return true;
  });
  EXPECT_EQ(members, (std::vector<std::string>{
                         "b=1", R"(a=[true,null,"s",{"k":[]},-2.5,[]])", R"(e\u0073c="x")", "b=2"}));

  std::vector<JsonKind> kinds;
  std::vector<std::string> raws;
  JsonGet(doc, "a").ForEachElement([&](JsonValue v) {
    kinds.push_back(v.kind());
    raws.emplace_back(v.Raw());
    return true;
  });
  EXPECT_EQ(kinds, (std::vector<JsonKind>{JsonKind::kTrue, JsonKind::kNull, JsonKind::kString,
                                          JsonKind::kObject, JsonKind::kNumber, JsonKind::kArray}));
  EXPECT_EQ(raws, (std::vector<std::string>{"true", "null", R"("s")", R"({"k":[]})", "-2.5", "[]"}));

  // Stopping early.
  int seen = 0;
  JsonGet(doc, "a").ForEachElement([&](JsonValue) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  seen = 0;
  JsonValue::Of(doc).ForEachMember([&](std::string_view, JsonValue) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);

  // Wrong kinds and empty containers visit nothing.
  seen = 0;
  JsonValue::Of(doc).ForEachElement([&](JsonValue) { return ++seen > 0; });
  JsonGet(doc, "a").ForEachMember([&](std::string_view, JsonValue) { return ++seen > 0; });
  JsonValue::Of("[ ]").ForEachElement([&](JsonValue) { return ++seen > 0; });
  JsonValue::Of("{ }").ForEachMember([&](std::string_view, JsonValue) { return ++seen > 0; });
  JsonValue().ForEachElement([&](JsonValue) { return ++seen > 0; });
  EXPECT_EQ(seen, 0);

  // Content blocks of a transcript line, as a parser reads them.
  std::vector<std::string> types;
  JsonGet(kLine, "message.content").ForEachElement([&](JsonValue block) {
    types.push_back(block.Get("type").String());
    return true;
  });
  EXPECT_EQ(types, (std::vector<std::string>{"thinking", "text", "tool_use"}));
}

// Random documents dense in what the scanners must get right (runs of
// backslashes before quotes, brackets and quotes inside strings, multi-byte
// characters) at every alignment: each element and member read back equals
// the text it was built from.
class RandomDoc {
 public:
  explicit RandomDoc(uint32_t seed) : rng_(seed) {}

  std::string String() {
    static const char* pieces[] = {"a", "a", "a", "a", "\\\\", "\\\"", "\\\\\\\"", "[", "]",
                                   "{", "}", ",", ":", "\\n", "\\u00e9", "\xC3\xA9", "\xF0\x9F\x98\x80"};
    std::string s = "\"";
    size_t len = rng_() % 4 == 0 ? rng_() % 200 : rng_() % 12;
    for (size_t i = 0; i < len; ++i) s += pieces[rng_() % std::size(pieces)];
    return s + "\"";
  }

  std::string Value(int depth) {
    switch (depth <= 0 ? rng_() % 3 : rng_() % 5) {
      case 0: return String();
      case 1: return std::to_string(static_cast<int>(rng_() % 2000) - 1000);
      case 2: return rng_() % 2 ? "true" : "null";
      case 3: {
        std::string s = "[";
        size_t n = rng_() % 5;
        for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + Value(depth - 1);
        return s + "]";
      }
      default: {
        std::string s = "{";
        size_t n = rng_() % 5;
        for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + String() + ":" + Value(depth - 1);
        return s + "}";
      }
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(JsonValueTest, RandomDocumentsReadBackExactly) {
  RandomDoc gen(7);
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<std::string> keys, values;
    std::string doc = "{";
    size_t n = 1 + static_cast<size_t>(iter % 6);
    for (size_t i = 0; i < n; ++i) {
      keys.push_back("k" + std::to_string(i));
      values.push_back(gen.Value(4));
      doc += (i ? "," : "") + ("\"" + keys.back() + "\":") + values.back();
    }
    doc += "}";
    ASSERT_TRUE(JsonValid(doc)) << doc;
    JsonValue root = JsonValue::Of(doc);
    ASSERT_EQ(root.Raw(), doc);
    size_t i = 0;
    root.ForEachMember([&](std::string_view key, JsonValue v) {
      EXPECT_EQ(key, keys[i]);
      EXPECT_EQ(v.Raw(), values[i]) << doc;
      ++i;
      return true;
    });
    ASSERT_EQ(i, n);
    for (size_t k = 0; k < n; ++k) {
      JsonValue v = root.Key(keys[k]);
      ASSERT_EQ(v.Raw(), values[k]) << doc;
      // Arrays read back element by element, by iteration and by index.
      size_t e = 0;
      v.ForEachElement([&](JsonValue el) {
        EXPECT_EQ(el.Raw(), v.Index(e).Raw()) << doc;
        ++e;
        return true;
      });
      if (v.IsString()) {
        EXPECT_EQ(v.String(), nlohmann::json::parse(values[k]).get<std::string>()) << doc;
      }
    }
  }
}

// Every prefix of a transcript line is invalid, and reading it never
// crashes; whatever string a lookup does find is the same as in the whole
// line (the scan up to the cut is the same).
TEST(JsonValueTest, TruncatedInputs) {
  const char* paths[] = {"type", "uuid", "parentUuid", "timestamp", "message.role",
                         "message.content.1.text", "message.content.2.input.command"};
  for (size_t len = 0; len < kLine.size(); ++len) {
    // An exactly sized heap buffer, so ASan sees any read past the cut.
    std::unique_ptr<char[]> buf(new char[len]);
    std::memcpy(buf.get(), kLine.data(), len);
    std::string_view prefix(buf.get(), len);
    ASSERT_FALSE(JsonValid(prefix)) << len;
    for (const char* path : paths) {
      JsonValue v = JsonGet(prefix, path);
      if (v.IsString()) {
        EXPECT_EQ(v.String(), JsonGet(kLine, path).String()) << len << " " << path;
      }
      (void)v.Int();
      (void)v.Float();
      (void)v.Text();
    }
    JsonValue root = JsonValue::Of(prefix);
    (void)root.Raw();
    root.ForEachMember([](std::string_view, JsonValue v) {
      (void)v.Raw();
      v.ForEachElement([](JsonValue e) {
        (void)e.Get("input.a.b.2.c").Raw();
        return true;
      });
      return true;
    });
  }
  // An array that never closes keeps its kind; its elements up to the cut
  // are read, and the unclosed inner one runs to the end of the text.
  std::vector<std::string> raws;
  JsonValue::Of("[1,[2,3").ForEachElement([&](JsonValue v) {
    raws.emplace_back(v.Raw());
    return true;
  });
  EXPECT_EQ(raws, (std::vector<std::string>{"1", "[2,3"}));
}

// Random mutations of realistic lines: JsonValid agrees with an independent
// parser except where the two are known to differ: a lone surrogate escape
// and a number beyond the double range are grammatical and accepted here; a
// leading byte order mark, skipped by the other parser, is rejected here.
TEST(JsonValidTest, AgreesWithReferenceParserOnMutations) {
  const std::string seeds[] = {
      kLine,
      R"({"a":[1,2.5e-3,-0,true,false,null,"\u00e9\n"],"b":{"c":{}}})",
      "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\", 1e10, {\"k\" : [ ]}]",
  };
  const std::string alphabet = "{}[]\",:\\u0123456789-+.eEtruefalsn \t\n\x01\x7f\x80\xBF\xC3\xE2\xED\xF0\xF4\xFF";
  std::mt19937 rng(12345);
  size_t agreed = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s = seeds[iter % std::size(seeds)];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = rng() % s.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: s[at] = c; break;
        case 1: s.insert(s.begin() + static_cast<long>(at), c); break;
        default: s.erase(at, 1); break;
      }
    }
    std::string neutral = jsontest::Neutralise(s);
    ASSERT_EQ(JsonValid(s), JsonValid(neutral)) << Quote(s);
    ASSERT_EQ(JsonValid(neutral), nlohmann::json::accept(neutral)) << Quote(s);
    agreed += JsonValid(s);
  }
  EXPECT_GT(agreed, 100u);  // some mutations stay valid
}

}  // namespace
}  // namespace quorlant::util
