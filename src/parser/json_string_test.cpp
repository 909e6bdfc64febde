#include "parser/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "util/json_path.h"

namespace quorlant::parser {
namespace {

TEST(JsonStringLiteral, Table) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\r\tc\b\f", R"("a\nb\r\tc\b\f")"},
      {std::string("nul\0x\x01\x1f", 7), R"("nul\u0000x\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\""},
      {"</script>", R"("</script>")"},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
      {"cut \xe2\x82", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xef\xbf\xbd kept", "\"\xef\xbf\xbd kept\""},
  };
  for (const Case& c : cases) {
    const std::string got = JsonStringLiteral(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_TRUE(util::JsonValid(got)) << got;
  }
}

// For valid UTF-8, the same text as the JSON library writes, and read back
// to the text it came from.
TEST(JsonStringLiteral, AgreesWithTheJsonLibrary) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xf4\x8f\xbf\xbf";
  for (const std::string& text : {all, std::string("line\nbreak \"quoted\""), std::string(70000, 'x') + "\n"}) {
    const std::string got = JsonStringLiteral(text);
    EXPECT_EQ(got, nlohmann::json(text).dump());
    EXPECT_EQ(util::JsonValue::Of(got).String(), text);
  }
}

// A literal is taken as written exactly when writing its text again gives
// it back, and its decoded length is then that text's.
TEST(JsonStringLiteral, LiteralsAsWritten) {
  struct Case {
    const char* literal;
    bool asWritten;
  } cases[] = {
      {R"("")", true},
      {R"("plain")", true},
      {R"("a\nb\"c\\d\t\r\b\f")", true},
      {R"("\u0000\u001f\u000b")", true},
      {"\"caf\xc3\xa9\"", true},
      {R"("\u00e9")", false},   // written as the character itself
      {R"("\u000a")", false},   // written as \n
      {R"("\u001F")", false},   // upper-case hex
      {R"("\u0020")", false},
      {R"("a\/b")", false},
      {R"("\ud83d\ude00")", false},
      {R"(plain)", false},
      {R"(")", false},
  };
  for (const Case& c : cases) {
    size_t length = 0;
    EXPECT_EQ(IsJsonStringLiteralAsWritten(c.literal, &length), c.asWritten) << c.literal;
    if (!c.asWritten) continue;
    const std::string text = util::JsonValue::Of(c.literal).String();
    EXPECT_EQ(length, text.size()) << c.literal;
    EXPECT_EQ(JsonStringLiteral(text), c.literal);
  }
}

}  // namespace
}  // namespace quorlant::parser
