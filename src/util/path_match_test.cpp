/*
 * Checks PathMatch against a table of pattern, name and expected result. Also checks that each
 * malformed pattern fails with ErrBadPattern and its message, whatever the name.
 */
#include "util/path_match.h"

#include <gtest/gtest.h>

#include <string>

namespace quorlant::util {
namespace {

TEST(PathMatchTest, Table) {
  struct Case {
    const char* pattern;
    std::string name;
    bool match;
  };
  // A backslash outside a class escapes the next character, so "a\\b" means "ab". ']' and '-'
  // outside a class are plain characters. The run of 200 'x' has no 'y', so the match must fail
  // without slow backtracking.
  const Case cases[] = {
      {"node_modules", "node_modules", true},
      {"node_modules", "node_modules2", false},
      {"*", "abc", true},
      {"*", "", true},
      {"*", "a/b", false},  // '*' stops at '/'
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"*.jsonl", "x.jsonl", true},
      {"*.jsonl", ".jsonl", true},
      {"*x*x*x*y", std::string(200, 'x'), false},  // many stars, no blow-up
      {"?", "a", true},
      {"?", "/", false},
      {"?", "é", true},  // one character, two bytes
      {"??", "é", false},
      {"?", "\xff", true},  // an invalid byte counts as one character
      {"[abc]", "b", true},
      {"[^abc]", "b", false},
      {"[^abc]", "d", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[/]", "/", true},  // a class may match '/'
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[é-ë]", "ê", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\b", "ab", true},
      {"]", "]", true},
      {"-", "-", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    auto r = PathMatch(c.pattern, c.name);
    ASSERT_TRUE(r.ok()) << c.pattern << ": " << r.error().message();
    EXPECT_EQ(*r, c.match) << "pattern " << c.pattern << " name " << c.name;
  }
}

TEST(PathMatchTest, MalformedPatternsFailWhateverTheName) {
  // The patterns are an empty class, ranges with no end, a class that opens on '-', trailing
  // backslashes, an invalid byte inside a class, and an unclosed class after a star.
  for (const char* p : {"[", "[]", "[^]", "[a", "[a-", "[a-]", "[-a]", "a\\", "[\\", "x[\xff]", "*[z"}) {
    for (const char* name : {"", "a", "x", "[", "zz"}) {
      auto r = PathMatch(p, name);
      ASSERT_FALSE(r.ok()) << "pattern " << p << " name " << name;
      EXPECT_TRUE(r.error().Is(ErrBadPattern));
      EXPECT_EQ(r.error().message(), "syntax error in pattern");
    }
  }
}

}  // namespace
}  // namespace quorlant::util
