#include "parser/json_array_stream.h"

#include <algorithm>
#include <streambuf>

namespace quorlant::parser {

namespace {

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A scalar token's text for an error message, kept short.
bool endsToken(int c) {
  return c < 0 || isSpace(c) || c == ',' || c == ']' || c == '}' || c == ':';
}

}  // namespace

JsonArrayStream::JsonArrayStream(std::istream& in, size_t max_depth)
    : in_(in), max_depth_(max_depth) {}

int JsonArrayStream::Get() {
  if (pos_ == len_) {
    if (read_failed_ || at_end_) return -1;
    // Straight from the stream buffer, taking only what it holds after each
    // refill, so that bytes delivered before a failing read are not lost.
    std::streambuf* sb = in_.rdbuf();
    pos_ = len_ = 0;
    try {
      if (sb == nullptr || sb->sgetc() == std::char_traits<char>::eof()) {
        at_end_ = true;
        return -1;
      }
      std::streamsize avail = std::max<std::streamsize>(sb->in_avail(), 1);
      len_ = static_cast<size_t>(sb->sgetn(buf_, std::min<std::streamsize>(avail, sizeof buf_)));
    } catch (...) {
      read_failed_ = true;
      return -1;
    }
    if (len_ == 0) return -1;
  }
  return static_cast<unsigned char>(buf_[pos_++]);
}

// The next byte that is not white space, left unread; -1 at the end.
int JsonArrayStream::PeekSignificant() {
  while (true) {
    int c = Get();
    if (c < 0) return -1;
    if (!isSpace(c)) {
      pos_--;
      return c;
    }
  }
}

util::Error JsonArrayStream::Truncated() const {
  util::Error cause =
      util::Error::New(read_failed_ ? "read error" : "input truncated before the closing ']'");
  return util::Error::Wrap("reading array", cause);
}

util::Error JsonArrayStream::Open() {
  int c = PeekSignificant();
  if (c < 0) {
    return util::Error::Wrap("reading opening token",
                             util::Error::New(read_failed_ ? "read error" : "EOF"));
  }
  if (c == '[') {
    pos_++;
    return util::Error();
  }
  std::string token(1, static_cast<char>(c));
  pos_++;
  if (c != '{') {
    // A scalar: show it whole (bounded), as a reader of tokens would.
    while (token.size() < 64) {
      int n = Get();
      if (endsToken(n)) break;
      token += static_cast<char>(n);
    }
  }
  return util::Error::Format("expected JSON array, got %s", token.c_str());
}

util::Result<bool> JsonArrayStream::Next(std::string* element) {
  element->clear();
  if (done_) return false;
  int c = PeekSignificant();
  if (c < 0) return Truncated();
  if (c == ']') {
    pos_++;
    done_ = true;
    return false;
  }
  if (!first_) {
    if (c != ',') return util::Error::Format("unexpected %c in array", c);
    pos_++;
    c = PeekSignificant();
    if (c < 0) return Truncated();
  }
  if (c == ',' || c == ']') return util::Error::Format("unexpected %c in array", c);
  first_ = false;

  // Copy one value: a container up to its matching close, or a scalar up to
  // the next delimiter. Brackets inside strings do not count.
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  while (true) {
    c = Get();
    if (c < 0) return Truncated();
    if (in_string) {
      element->push_back(static_cast<char>(c));
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return true;
      }
      continue;
    }
    if (depth == 0 && !element->empty() && endsToken(c)) {
      pos_--;  // the delimiter after a scalar belongs to the array
      return true;
    }
    element->push_back(static_cast<char>(c));
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth_) return util::Error::New("nesting too deep");
    } else if (c == ']' || c == '}') {
      if (depth == 0) return util::Error::Format("unexpected %c in array", c);
      if (--depth == 0) return true;
    }
  }
}

}  // namespace quorlant::parser
