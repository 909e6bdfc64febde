/*
 * Tests JsonArrayStream, which hands out the raw text of each element of one JSON array read from
 * a stream. ReadAll calls Open once, then Next until it reports the end or an error, and keeps
 * every element returned before the stop. Each case therefore pins both the output and the exact
 * error text.
 */
#include "parser/json_array_stream.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace quorlant::parser {
namespace {

struct Outcome {
  std::vector<std::string> elements;
  std::string error;  // of Open or of the Next that stopped
};

// Elements read before a failure are kept, so a case can expect both: "no comma" yields "1" and
// then fails on 2.
Outcome ReadAll(std::istream& in, size_t depth = JsonArrayStream::kMaxDepth) {
  Outcome o;
  JsonArrayStream s(in, depth);
  if (util::Error e = s.Open()) {
    o.error = e.message();
    return o;
  }
  std::string el;
  while (true) {
    // Next gives an error, or false at the end of the array, or true with the element's text in
    // el.
    auto next = s.Next(&el);
    if (!next.ok()) {
      o.error = next.error().message();
      return o;
    }
    if (!*next) return o;
    o.elements.push_back(el);
  }
}

Outcome ReadAll(const std::string& text, size_t depth = JsonArrayStream::kMaxDepth) {
  std::istringstream in(text);
  return ReadAll(in, depth);
}

TEST(JsonArrayStreamTest, ElementsAndFraming) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> elements;
    std::string error;
  };
  // The message for every input that ends before ']', whether inside an element, after a comma or
  // right after '['.
  const std::string truncated = "reading array: input truncated before the closing ']'";
  const std::vector<Case> cases = {
      {"empty array", " [ ] ", {}, ""},
      {"objects with brackets in strings",
       R"([{"a":"]}[\"{"}, {"b":[1,{"c":null}]}])",
       {R"({"a":"]}[\"{"})", R"({"b":[1,{"c":null}]})"},
       ""},
      {"scalars", R"([1, "x", true , null,-2.5e3])", {"1", R"("x")", "true", "null", "-2.5e3"}, ""},
      {"escaped backslash before quote", R"(["a\\", "b"])", {R"("a\\")", R"("b")"}, ""},
      {"nothing after the bracket is read", R"([{}] garbage {)", {"{}"}, ""},
      {"cut inside an element", R"([{"a":1},{"b":)", {R"({"a":1})"}, truncated},
      {"cut after an element", R"([{"a":1},)", {R"({"a":1})"}, truncated},
      {"cut before any element", "[", {}, truncated},
      {"cut inside a string", R"([{"a":"abc)", {}, truncated},
      {"no comma", "[1 2]", {"1"}, "unexpected 2 in array"},
      {"leading comma", "[,1]", {}, "unexpected , in array"},
      {"trailing comma", "[1,]", {"1"}, "unexpected ] in array"},
      {"object instead of array", R"({"a":[]})", {}, "expected JSON array, got {"},
      {"string instead of array", R"("text")", {}, R"(expected JSON array, got "text")"},
      {"empty input", "  ", {}, "reading opening token: EOF"},
  };
  for (const Case& c : cases) {
    Outcome o = ReadAll(c.input);
    EXPECT_EQ(o.elements, c.elements) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
  }
}

TEST(JsonArrayStreamTest, ElementsLargerThanTheReadBuffer) {
  const std::string big(200 * 1024, 'x');
  const std::string a = R"({"t":")" + big + R"("})";
  // Each element is over 200 KiB, and the second one, after a comma, must come back byte for byte.
  Outcome o = ReadAll("[" + a + "," + a + "]");
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.elements.size(), 2u);
  EXPECT_EQ(o.elements[1], a);
}

TEST(JsonArrayStreamTest, NestingIsBounded) {
  // Ten nested arrays sit inside the outer one: a bound of 10 accepts them and a bound of 9 does
  // not.
  const std::string deep = std::string(10, '[') + std::string(10, ']');
  EXPECT_EQ(ReadAll("[" + deep + "]", 10).error, "");
  EXPECT_EQ(ReadAll("[" + deep + "]", 9).error, "nesting too deep");
  // The default bound stops a pathological element long before a decoder's
  // recursion could matter.
  const std::string hostile = "[" + std::string(1 << 20, '[');
  // The million brackets never close, yet the error must be the nesting bound, not truncation.
  EXPECT_EQ(ReadAll(hostile).error, "nesting too deep");
}

// A stream that delivers `data` and then fails as a broken disk or a
// dropped connection would.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::string data) : data_(std::move(data)) {}

 protected:
  // The data in small refills, then a failure.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // Once all data is served, the throw reaches std::istream, which catches it and sets badbit;
    // the reader must report that as a read error, not as EOF.
    if (served_ >= data_.size()) throw std::runtime_error("device error");
    // At most 5 bytes per refill, so the 13-byte first input arrives as 5, 5 and 3 bytes.
    const size_t n = std::min<size_t>(5, data_.size() - served_);
    setg(data_.data() + served_, data_.data() + served_, data_.data() + served_ + n);
    served_ += n;
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string data_;
  size_t served_ = 0;
};

TEST(JsonArrayStreamTest, ReadErrorIsNotTheEndOfTheArray) {
  {
    // The first element completes; the failure strikes inside the second.
    FailingBuf buf(R"([{"a":1},{"b")");
    std::istream in(&buf);
    Outcome o = ReadAll(in);
    EXPECT_EQ(o.elements, std::vector<std::string>{R"({"a":1})"});
    EXPECT_EQ(o.error, "reading array: read error");
  }
  {
    // With no data at all, the first refill throws while Open is reading.
    FailingBuf buf("");
    std::istream in(&buf);
    EXPECT_EQ(ReadAll(in).error, "reading opening token: read error");
  }
}

}  // namespace
}  // namespace quorlant::parser
