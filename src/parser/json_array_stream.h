// A reader of one large top-level JSON array, one element at a time.
//
// Chat exports hold every conversation of an account in one array that can
// run to gigabytes; the reader hands each element over as its own JSON text
// so that memory holds one element, never the whole array. It checks only
// the framing (strings, brackets and nesting depth); each element's text is
// decoded by the caller.
//
// Only the closing "]" ends an array successfully: input that ends before
// it, or a read error, is reported as an error (the export was cut off), so
// that a partial export is never taken for a complete one.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::parser {

class JsonArrayStream {
 public:
  // Nesting deeper than this inside one element is refused, so that a
  // recursive decoder given an element can never exhaust the stack.
  static constexpr size_t kMaxDepth = 500;

  explicit JsonArrayStream(std::istream& in, size_t max_depth = kMaxDepth);

  // Reads up to the opening "[". Errors: "reading opening token: <cause>"
  // (empty input, a read error) and "expected JSON array, got <token>"
  // (the first token shown as it stands, "{" for an object).
  util::Error Open();

  // The next element's JSON text into *element and true; false after the
  // closing "]". Errors: "reading array: input truncated before the closing
  // ']'" (also "read error" as the cause when the stream failed), "nesting
  // too deep", and "unexpected <char> in array" for framing faults such as
  // "[1 2]" or "[,]". Anything after the closing "]" is not read.
  util::Result<bool> Next(std::string* element);

 private:
  // The next byte, or -1 at the end of input or on a read error.
  int Get();
  int PeekSignificant();
  util::Error Truncated() const;

  std::istream& in_;
  size_t max_depth_;
  char buf_[64 * 1024];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool read_failed_ = false;
  bool at_end_ = false;
  bool first_ = true;
  bool done_ = false;
};

}  // namespace quorlant::parser
