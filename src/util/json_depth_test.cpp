#include "util/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlant::util {
namespace {

TEST(JsonNestingDepth, Table) {
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {"", 0},
      {"12", 0},
      {R"("[{")", 0},  // brackets inside a string
      {"{}", 1},
      {R"({"a":[1,{"b":[]}],"c":{}})", 4},
      {"[[]] [[[]]]", 3},  // the deepest point, not the last
      {R"(["a\"[[",["x"]])", 2},   // an escaped quote does not end the string
      {R"(["a\\",[["x"]]])", 3},   // an escaped backslash does not escape the quote
      {R"(["\u005b",1])", 1},
      {"]]][", 1},  // stray closers never go below zero
      {"[[[", 3},   // unterminated
      {std::string(100000, '[') + std::string(100000, ']'), 100000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonNestingDepth(c.text), c.want) << c.text.substr(0, 40);
  }
}

}  // namespace
}  // namespace quorlant::util
