/*
 * Parses the archive's timestamp text into a UTC util::Time, and logs texts that cannot be parsed.
 * Any text that does not fit gives the zero time. A small cursor-based Scanner reads fixed-width
 * digit fields and single separators, and parseTimestamp calls it field by field in layout order,
 * rejecting any trailing bytes. Two layouts are accepted. One is "YYYY-MM-DDThh:mm:ss" with an
 * optional fraction and a required "Z" or "±hh:mm" zone. The other puts a blank in place of "T"
 * and has no zone.
 */
#include <string>
#include <string_view>

#include "parser/jsonl.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  // Reads exactly n ASCII digits. On failure the cursor stays put and *v is left untouched. Four
  // digits at most can never overflow int.
  bool Digits(size_t n, int* v) {
    if (i_ + n > t_.size()) return false;
    int x = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = t_[i_ + k];
      if (c < '0' || c > '9') return false;
      x = x * 10 + (c - '0');
    }
    *v = x;
    i_ += n;
    return true;
  }
  bool Expect(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool DigitAt(size_t k) const { return k < t_.size() && t_[k] >= '0' && t_[k] <= '9'; }
  char Peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  bool Done() const { return i_ == t_.size(); }

  // A fraction of seconds: "." or "," and one or more digits. Digits past
  // the ninth are below a nanosecond and are dropped.
  void Fraction(int* ns) {
    // A separator with no digit after it is not a fraction, so the cursor stays on it and the
    // later Done check fails. For example, ".123" gives ns = 123000000.
    if ((Peek() != '.' && Peek() != ',') || !DigitAt(i_ + 1)) return;
    ++i_;
    int scale = 100000000;
    while (DigitAt(i_)) {
      *ns += (t_[i_] - '0') * scale;
      scale /= 10;
      ++i_;
    }
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

// The instants the archive's text form holds: four-digit years from the zero
// time on. Anything outside is treated like an unparseable text.
bool InRange(const util::Time& t) {
  static const util::Time kLast = *util::Time::FromCivil(9999, 12, 31, 23, 59, 59, 999999999);
  return t >= util::Time() && t <= kLast;
}

}  // namespace

util::Time parseTimestamp(std::string_view text) {
  if (text.empty()) return {};
  Scanner s(text);
  int year, month, day, hour, minute, second, ns = 0;
  if (!s.Digits(4, &year) || !s.Expect('-') || !s.Digits(2, &month) || !s.Expect('-') ||
      !s.Digits(2, &day)) {
    return {};
  }
  bool zoned;
  if (s.Expect('T')) {
    zoned = true;
  } else if (s.Expect(' ')) {
    zoned = false;  // "2006-01-02 15:04:05": no zone, read as UTC
  } else {
    return {};
  }
  if (!s.Digits(2, &hour) || !s.Expect(':') || !s.Digits(2, &minute) || !s.Expect(':') ||
      !s.Digits(2, &second)) {
    return {};
  }
  s.Fraction(&ns);
  int offset = 0;
  if (zoned) {
    if (s.Expect('Z')) {
      offset = 0;
    } else if (s.Peek() == '+' || s.Peek() == '-') {
      int sign = s.Peek() == '-' ? -1 : 1;
      // Consumes the sign that Peek has just seen.
      s.Expect(s.Peek());
      int oh, om;
      if (!s.Digits(2, &oh) || !s.Expect(':') || !s.Digits(2, &om) || oh > 23 || om > 59) {
        return {};
      }
      // For example, "-05:30" gives -1 * (5*3600 + 30*60) = -19800 seconds.
      offset = sign * (oh * 3600 + om * 60);
    } else {
      return {};
    }
  }
  if (!s.Done()) return {};
  std::optional<util::Time> t =
      util::Time::FromCivil(year, month, day, hour, minute, second, ns, offset);
  if (!t || !InRange(*t)) return {};
  return *t;
}

void logParseError(std::string_view text) {
  // Shows at most 100 bytes of the text, and a trailing "..." marks that it was cut.
  std::string shown(text.substr(0, 100));
  if (text.size() > 100) shown += "...";
  util::Logf("unparseable timestamp %s: no matching layout", util::Quote(shown).c_str());
}

}  // namespace quorlant::parser
