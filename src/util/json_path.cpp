// Zero-copy JSON path-query reader: validation, lookup, readings.
//
// Everything here runs in loops over byte offsets; nothing recurses on the
// input's nesting depth. The scans over string bodies and skipped containers
// (json_path_scan.inc) take 64-byte blocks on x86-64, with AVX2 where the
// processor has it and SSE2 otherwise, turning each block into bit masks
// (quotes, backslashes, brackets, control and non-ASCII bytes) handled
// without a branch per byte; elsewhere, and for the last bytes of a text,
// they go one 8-byte word (SWAR) or one byte at a time.
#include "util/json_path.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

// QUORLANT_JSON_PORTABLE leaves out the x86 scanners (to test the portable
// ones on x86).
#if defined(__x86_64__) && defined(__SSE2__) && !defined(QUORLANT_JSON_PORTABLE)
#include <immintrin.h>
#define QUORLANT_JSON_X86 1
#endif

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QUORLANT_JSON_SWAR 1
#endif

namespace quorlant::util {
namespace {

constexpr size_t kNone = std::string_view::npos;

inline bool IsWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline size_t SkipWs(const char* p, size_t n, size_t i) {
  while (i < n && static_cast<unsigned char>(p[i]) <= ' ' && IsWs(p[i])) ++i;
  return i;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------
// Helpers the block scanners share.

// The bytes that may follow a backslash, other than 'u'.
constexpr struct SimpleEscapes {
  bool ok[256] = {};
  constexpr SimpleEscapes() {
    for (unsigned char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) ok[c] = true;
  }
} kSimpleEscapes;

inline bool IsSimpleEscape(unsigned char c) { return kSimpleEscapes.ok[c]; }

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  unsigned char l = static_cast<unsigned char>(c) | 0x20;
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// Reads four hex digits at p[i..i+4).
inline bool Hex4(const char* p, size_t n, size_t i, uint32_t* out) {
  if (n < 4 || i > n - 4) return false;
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexValue(p[i + k]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  *out = v;
  return true;
}

// p[i] is a backslash. Index just past a well-formed escape, or kNone.
inline size_t ValidateEscape(const char* p, size_t n, size_t i) {
  if (i + 1 >= n) return kNone;
  unsigned char e = static_cast<unsigned char>(p[i + 1]);
  if (IsSimpleEscape(e)) return i + 2;
  uint32_t cp;
  if (e == 'u' && Hex4(p, n, i + 2, &cp)) return i + 6;
  return kNone;
}

inline bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// p[i] >= 0x80. Checks the run of multi-byte sequences starting there
// (well-formed UTF-8 only: no overlongs, no surrogates, nothing above
// U+10FFFF). Index of the first ASCII byte after the run, or kNone.
inline size_t ValidateUtf8Run(const char* s, size_t n, size_t i) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  while (i < n && p[i] >= 0x80) {
    unsigned char c = p[i];
    if (c < 0xC2) return kNone;  // continuation byte or overlong 2-byte lead
    if (c < 0xE0) {
      if (n - i < 2 || !IsCont(p[i + 1])) return kNone;
      i += 2;
    } else if (c < 0xF0) {
      if (n - i < 3) return kNone;
      unsigned char c1 = p[i + 1];
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // E0: no overlongs
      unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // ED: no surrogates
      if (c1 < lo || c1 > hi || !IsCont(p[i + 2])) return kNone;
      i += 3;
    } else if (c < 0xF5) {
      if (n - i < 4) return kNone;
      unsigned char c1 = p[i + 1];
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // F0: no overlongs
      unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // F4: nothing above U+10FFFF
      if (c1 < lo || c1 > hi || !IsCont(p[i + 2]) || !IsCont(p[i + 3])) return kNone;
      i += 4;
    } else {
      return kNone;
    }
  }
  return i;
}

// Mask bits below `bits` cleared (all of them from 64 on).
inline uint64_t ClearBelow(uint64_t m, size_t bits) {
  return bits >= 64 ? 0 : m & (~uint64_t{0} << bits);
}

struct SkipState {
  size_t depth = 0;
  bool in_string = false;
};

#ifdef QUORLANT_JSON_X86
constexpr uint64_t kEvenBits = 0x5555555555555555ULL;

// The bytes of a 64-byte block escaped by a backslash, from the mask of its
// backslashes: each byte after a run of odd length (backslashes escaped
// within a run are left out; they escape nothing and are always valid).
// *carry (0 or 1) says the block's first byte is escaped by a run at the end
// of the previous block, and is set for the next. Adding a run's start bit to
// the run carries to the byte after it, so the parity of the run's length
// follows from whether it started on an even or an odd bit.
inline uint64_t EscapedBytes(uint64_t backslash, uint64_t* carry) {
  uint64_t first = *carry;
  uint64_t b = backslash & ~first;  // an escaped backslash escapes nothing
  uint64_t starts = b & ~(b << 1);
  uint64_t even_ends = (b + (starts & kEvenBits)) & ~b;
  uint64_t odd_sum;
  *carry = __builtin_add_overflow(b, starts & ~kEvenBits, &odd_sum) ? 1 : 0;
  uint64_t odd_ends = odd_sum & ~b;
  return (even_ends & ~kEvenBits) | (odd_ends & kEvenBits) | first;
}

// Bit i set when an odd number of bits 0..i are set.
inline uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}
#endif

// ---------------------------------------------------------------------------
// Block scanners, one set per instruction set (json_path_scan.inc).

#ifdef QUORLANT_JSON_X86
// Chosen once: every x86-64 has SSE2; AVX2 doubles the block where present.
// (An initializer of another file that runs first sees false and uses SSE2.)
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

#define QJ_NAME(x) x##Avx2
#define QJ_ATTR __attribute__((target("avx2")))
#define QJ_WIDTH size_t{32}
#define QJ_SHIFT 0
#define QJ_BLOCK __m256i
#define QJ_LOAD(ptr) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptr))
#define QJ_MASK(v) static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(v)))
#define QJ_EQ(x, c) QJ_MASK(_mm256_cmpeq_epi8((x), _mm256_set1_epi8(c)))
#define QJ_SPECIAL(x) QJ_MASK(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), (x)))  // signed: 0x80-0xFF too
#define QJ_HIGH(x) QJ_MASK(x)
// '[' | 0x20 == '{' and ']' | 0x20 == '}'; no other byte maps to either.
#define QJ_OPEN(x) QJ_MASK(_mm256_cmpeq_epi8(_mm256_or_si256((x), _mm256_set1_epi8(0x20)), _mm256_set1_epi8(0x7B)))
#define QJ_CLOSE(x) QJ_MASK(_mm256_cmpeq_epi8(_mm256_or_si256((x), _mm256_set1_epi8(0x20)), _mm256_set1_epi8(0x7D)))
#include "util/json_path_scan.inc"

#define QJ_NAME(x) x##Sse2
#define QJ_ATTR
#define QJ_WIDTH size_t{16}
#define QJ_SHIFT 0
#define QJ_BLOCK __m128i
#define QJ_LOAD(ptr) _mm_loadu_si128(reinterpret_cast<const __m128i*>(ptr))
#define QJ_MASK(v) static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(v)))
#define QJ_EQ(x, c) QJ_MASK(_mm_cmpeq_epi8((x), _mm_set1_epi8(c)))
#define QJ_SPECIAL(x) QJ_MASK(_mm_cmplt_epi8((x), _mm_set1_epi8(0x20)))  // signed: 0x80-0xFF too
#define QJ_HIGH(x) QJ_MASK(x)
#define QJ_OPEN(x) QJ_MASK(_mm_cmpeq_epi8(_mm_or_si128((x), _mm_set1_epi8(0x20)), _mm_set1_epi8(0x7B)))
#define QJ_CLOSE(x) QJ_MASK(_mm_cmpeq_epi8(_mm_or_si128((x), _mm_set1_epi8(0x20)), _mm_set1_epi8(0x7D)))
#include "util/json_path_scan.inc"
#endif  // QUORLANT_JSON_X86

#ifdef QUORLANT_JSON_SWAR
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// High bit set in each byte below c (c <= 0x20 here). A borrow can only
// mark a byte above a true hit, never hide one.
inline uint64_t BytesBelow(uint64_t v, unsigned char c) { return (v - kOnes * c) & ~v & kHigh; }
inline uint64_t BytesEqual(uint64_t v, unsigned char c) { return BytesBelow(v ^ (kOnes * c), 1); }

#define QJ_NAME(x) x##Swar
#define QJ_ATTR
#define QJ_WIDTH size_t{8}
#define QJ_SHIFT 3
#define QJ_BLOCK uint64_t
#define QJ_LOAD(ptr) Load64(ptr)
#define QJ_EQ(x, c) BytesEqual((x), (c))
#define QJ_SPECIAL(x) (BytesBelow((x), 0x20) | ((x) & kHigh))
#define QJ_BRACKETS(x) (BytesEqual((x) | (kOnes * 0x20), 0x7B) | BytesEqual((x) | (kOnes * 0x20), 0x7D))
#include "util/json_path_scan.inc"
#endif  // QUORLANT_JSON_SWAR

// ---------------------------------------------------------------------------
// Skipping (no validation; bounded by n; never recursive).

// i is just past an opening quote. Index just past the closing quote, or
// kNone when the string never ends.
size_t SkipStringBody(const char* p, size_t n, size_t i) {
#ifdef QUORLANT_JSON_X86
  // Most strings are short (keys, ids, kinds): one 16-byte look first.
  if (i + 16 <= n) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('"'))));
    unsigned b = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
    if (q != 0 && (b == 0 || __builtin_ctz(q) < __builtin_ctz(b))) {
      return i + static_cast<size_t>(__builtin_ctz(q)) + 1;
    }
  }
  if (kHaveAvx2 && SkipStringBlocksAvx2(p, n, &i)) return i;
  if (SkipStringBlocksSse2(p, n, &i)) return i;
#endif
#ifdef QUORLANT_JSON_SWAR
  if (SkipStringBlocksSwar(p, n, &i)) return i;
#endif
  while (i < n) {
    char c = p[i];
    if (c == '"') return i + 1;
    i += c == '\\' ? 2 : 1;  // the escaped byte, whatever it is, cannot end the string
  }
  return kNone;
}

// p[i] is '[' or '{'. Index just past the matching close, or kNone. Brackets
// are counted, not matched by type: this is a skip, not a check.
size_t SkipContainer(const char* p, size_t n, size_t i) {
  SkipState st;
#ifdef QUORLANT_JSON_X86
  if (kHaveAvx2 && SkipContainerBlocksAvx2(p, n, &i, &st)) return i;
  if (SkipContainerBlocksSse2(p, n, &i, &st)) return i;
#endif
#ifdef QUORLANT_JSON_SWAR
  if (SkipContainerBlocksSwar(p, n, &i, &st)) return i;
#endif
  while (i < n) {
    char c = p[i];
    if (st.in_string) {
      if (c == '"') {
        st.in_string = false;
      } else if (c == '\\') {
        ++i;
      }
    } else if (c == '"') {
      st.in_string = true;
    } else if (c == '[' || c == '{') {
      ++st.depth;
    } else if (c == ']' || c == '}') {
      if (--st.depth == 0) return i + 1;
    }
    ++i;
  }
  return kNone;
}

inline bool IsNumberByte(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

inline size_t NumberTokenEnd(const char* p, size_t n, size_t i) {
  while (i < n && IsNumberByte(p[i])) ++i;
  return i;
}

inline bool HasLiteral(const char* p, size_t n, size_t i, std::string_view lit) {
  return n - i >= lit.size() && std::memcmp(p + i, lit.data(), lit.size()) == 0;
}

// i at the first byte of a value. Index just past it, or kNone.
size_t SkipValue(const char* p, size_t n, size_t i) {
  switch (p[i]) {
    case '"':
      return SkipStringBody(p, n, i + 1);
    case '{':
    case '[':
      return SkipContainer(p, n, i);
    case 't':
      return HasLiteral(p, n, i, "true") ? i + 4 : kNone;
    case 'f':
      return HasLiteral(p, n, i, "false") ? i + 5 : kNone;
    case 'n':
      return HasLiteral(p, n, i, "null") ? i + 4 : kNone;
    default:
      if (p[i] == '-' || IsDigit(p[i])) return NumberTokenEnd(p, n, i);
      return kNone;
  }
}

// ---------------------------------------------------------------------------
// Validation.

// i just past an opening quote. Index just past the closing quote, or kNone
// when the string is malformed.
size_t ValidateStringBody(const char* p, size_t n, size_t i) {
  int r;
#ifdef QUORLANT_JSON_X86
  // Most strings are short (keys, ids, kinds): one 16-byte look first.
  if (i + 16 <= n) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('"'))));
    unsigned other = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')), _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)))));
    if (q != 0 && (other == 0 || __builtin_ctz(q) < __builtin_ctz(other))) {
      return i + static_cast<size_t>(__builtin_ctz(q)) + 1;
    }
  }
  if (kHaveAvx2 && (r = ValidateStringBlocksAvx2(p, n, &i)) != 0) return r > 0 ? i : kNone;
  if ((r = ValidateStringBlocksSse2(p, n, &i)) != 0) return r > 0 ? i : kNone;
#endif
#ifdef QUORLANT_JSON_SWAR
  if ((r = ValidateStringBlocksSwar(p, n, &i)) != 0) return r > 0 ? i : kNone;
#endif
  (void)r;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      i = ValidateEscape(p, n, i);
    } else if (c >= 0x80) {
      i = ValidateUtf8Run(p, n, i);
    } else if (c < 0x20) {
      return kNone;
    } else {
      ++i;
      continue;
    }
    if (i == kNone) return kNone;
  }
  return kNone;
}

// p[i] is '-' or a digit. Index just past a number of the JSON grammar, or
// kNone.
size_t ValidateNumber(const char* p, size_t n, size_t i) {
  if (p[i] == '-') {
    if (++i >= n) return kNone;
  }
  if (p[i] == '0') {
    ++i;
  } else if (p[i] >= '1' && p[i] <= '9') {
    ++i;
    while (i < n && IsDigit(p[i])) ++i;
  } else {
    return kNone;
  }
  if (i < n && p[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(p[i])) return kNone;
    while (i < n && IsDigit(p[i])) ++i;
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    if (i >= n || !IsDigit(p[i])) return kNone;
    while (i < n && IsDigit(p[i])) ++i;
  }
  return i;
}

// One bit per open container (1 = object), kept on the heap only past 1024
// levels, so nesting depth costs memory (1 bit a level), never stack.
class NestingStack {
 public:
  bool empty() const { return depth_ == 0; }
  bool top() const {
    size_t d = depth_ - 1;
    return (words_[d >> 6] >> (d & 63)) & 1;
  }
  void push(bool object) {
    size_t w = depth_ >> 6;
    if (w >= cap_) Grow();
    uint64_t bit = uint64_t{1} << (depth_ & 63);
    if (object) {
      words_[w] |= bit;
    } else {
      words_[w] &= ~bit;
    }
    ++depth_;
  }
  void pop() { --depth_; }

 private:
  void Grow() {
    if (heap_.empty()) heap_.assign(small_, small_ + cap_);
    heap_.resize(cap_ * 2);
    cap_ = heap_.size();
    words_ = heap_.data();
  }

  uint64_t small_[16];
  std::vector<uint64_t> heap_;
  uint64_t* words_ = small_;
  size_t cap_ = 16;
  size_t depth_ = 0;
};

// ---------------------------------------------------------------------------
// Numbers.

struct NumberParts {
  bool negative = false;
  std::string_view int_digits;
  std::string_view frac_digits;
  int64_t exponent = 0;  // clamped to +-1e15, far past any double or int64
};

// The whole of s must be a number of the JSON grammar.
bool ParseNumberParts(std::string_view s, NumberParts* out) {
  const char* p = s.data();
  size_t n = s.size();
  if (n == 0 || (p[0] != '-' && !IsDigit(p[0]))) return false;
  if (ValidateNumber(p, n, 0) != n) return false;
  size_t i = 0;
  if (p[i] == '-') {
    out->negative = true;
    ++i;
  }
  size_t start = i;
  while (i < n && IsDigit(p[i])) ++i;
  out->int_digits = s.substr(start, i - start);
  if (i < n && p[i] == '.') {
    start = ++i;
    while (i < n && IsDigit(p[i])) ++i;
    out->frac_digits = s.substr(start, i - start);
  }
  if (i < n) {  // exponent
    ++i;
    bool neg = false;
    if (p[i] == '+' || p[i] == '-') neg = p[i++] == '-';
    int64_t e = 0;
    for (; i < n; ++i) {
      if (e < 1000000000000000LL) e = e * 10 + (p[i] - '0');
    }
    out->exponent = neg ? -e : e;
  }
  return true;
}

// The digits of a number as one sequence (integer digits, then fraction
// digits), and where the first non-zero one sits relative to the point.
struct Significand {
  const NumberParts& parts;
  size_t size() const { return parts.int_digits.size() + parts.frac_digits.size(); }
  char at(size_t k) const {
    size_t ni = parts.int_digits.size();
    return k < ni ? parts.int_digits[k] : parts.frac_digits[k - ni];
  }
  // Index of the first non-zero digit, or size() when the number is zero.
  size_t first_nonzero() const {
    size_t k = 0;
    while (k < size() && at(k) == '0') ++k;
    return k;
  }
  // Count of digits from the first non-zero one to the decimal point (may be
  // zero or negative for magnitudes below 1).
  int64_t integer_digits(size_t first) const {
    return static_cast<int64_t>(parts.int_digits.size()) + parts.exponent -
           static_cast<int64_t>(first);
  }
};

int64_t IntFromParts(const NumberParts& parts) {
  Significand sig{parts};
  size_t first = sig.first_nonzero();
  if (first == sig.size()) return 0;
  int64_t count = sig.integer_digits(first);
  if (count <= 0) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (count > 19) return parts.negative ? kMin : kMax;
  uint64_t v = 0;  // at most 19 digits: fits
  for (int64_t k = 0; k < count; ++k) {
    size_t idx = first + static_cast<size_t>(k);
    v = v * 10 + static_cast<uint64_t>(idx < sig.size() ? sig.at(idx) - '0' : 0);
  }
  constexpr uint64_t kMagMax = uint64_t{1} << 63;  // |INT64_MIN|
  if (parts.negative) {
    if (v >= kMagMax) return kMin;
    return -static_cast<int64_t>(v);
  }
  if (v > static_cast<uint64_t>(kMax)) return kMax;
  return static_cast<int64_t>(v);
}

double FloatFromText(std::string_view s, const NumberParts& parts) {
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    Significand sig{parts};
    size_t first = sig.first_nonzero();
    bool huge = first < sig.size() && sig.integer_digits(first) > 0;
    d = huge ? DBL_MAX : 0.0;
    return parts.negative ? -d : d;
  }
  if (r.ec != std::errc()) return 0;
  return d;
}

// Writes cp as UTF-8 at d; returns the end.
char* AppendUtf8(char* d, uint32_t cp) {
  if (cp < 0x80) {
    *d++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *d++ = static_cast<char>(0xC0 | (cp >> 6));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (cp >> 12));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (cp >> 18));
    *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return d;
}

constexpr uint32_t kReplacement = 0xFFFD;

// Whether a raw (undecoded) key equals the wanted key.
bool KeyEquals(std::string_view raw, std::string_view want) {
  if (raw.size() == want.size()) {
    if (std::memcmp(raw.data(), want.data(), raw.size()) != 0) return false;
    // Equal bytes; with an escape inside, the decoded key would be shorter.
    return std::memchr(raw.data(), '\\', raw.size()) == nullptr;
  }
  if (raw.size() < want.size() || std::memchr(raw.data(), '\\', raw.size()) == nullptr) return false;
  return DecodeJsonString(raw) == want;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading values.

// The value at text[pos] (white space skipped). Arrays and objects are left
// open: their raw text runs to the end of `text` until measured.
JsonValue ValueAt(std::string_view text, size_t pos) {
  const char* p = text.data();
  size_t n = text.size();
  size_t i = SkipWs(p, n, pos);
  if (i >= n) return {};
  switch (p[i]) {
    case '{':
      return JsonValue(JsonKind::kObject, text.substr(i), true);
    case '[':
      return JsonValue(JsonKind::kArray, text.substr(i), true);
    case '"': {
      size_t e = SkipStringBody(p, n, i + 1);
      if (e == kNone) return {};
      return JsonValue(JsonKind::kString, text.substr(i, e - i));
    }
    case 't':
      return HasLiteral(p, n, i, "true") ? JsonValue(JsonKind::kTrue, text.substr(i, 4)) : JsonValue();
    case 'f':
      return HasLiteral(p, n, i, "false") ? JsonValue(JsonKind::kFalse, text.substr(i, 5)) : JsonValue();
    case 'n':
      return HasLiteral(p, n, i, "null") ? JsonValue(JsonKind::kNull, text.substr(i, 4)) : JsonValue();
    default:
      if (p[i] == '-' || IsDigit(p[i])) {
        return JsonValue(JsonKind::kNumber, text.substr(i, NumberTokenEnd(p, n, i) - i));
      }
      return {};
  }
}

// The value at text[*pos], measured; *pos moves just past it (to the end of
// text when it is missing or never closes).
JsonValue ScanValue(std::string_view text, size_t* pos) {
  JsonValue v = ValueAt(text, *pos);
  if (!v.Exists()) {
    *pos = text.size();
    return v;
  }
  size_t start = static_cast<size_t>(v.raw_.data() - text.data());
  if (v.open_) {
    v.open_ = false;
    size_t e = SkipContainer(text.data(), text.size(), start);
    if (e == kNone) {
      *pos = text.size();  // unterminated: raw_ keeps the rest of the text
      return v;
    }
    v.raw_ = text.substr(start, e - start);
    *pos = e;
    return v;
  }
  *pos = start + v.raw_.size();
  return v;
}

JsonValue JsonValue::Of(std::string_view text) { return ValueAt(text, 0); }

std::string_view JsonValue::Raw() const {
  if (!open_) return raw_;
  size_t e = SkipContainer(raw_.data(), raw_.size(), 0);
  return e == kNone ? raw_ : raw_.substr(0, e);
}

std::string JsonValue::String() const {
  if (kind_ != JsonKind::kString) return {};
  return DecodeJsonString(raw_.substr(1, raw_.size() - 2));
}

std::string JsonValue::Text() const {
  switch (kind_) {
    case JsonKind::kMissing:
    case JsonKind::kNull:
      return {};
    case JsonKind::kString:
      return String();
    default:
      return std::string(Raw());
  }
}

bool JsonValue::StringView(std::string_view* out) const {
  if (kind_ != JsonKind::kString) return false;
  std::string_view inner = raw_.substr(1, raw_.size() - 2);
  if (std::memchr(inner.data(), '\\', inner.size()) != nullptr) return false;
  *out = inner;
  return true;
}

int64_t JsonValue::Int() const {
  switch (kind_) {
    case JsonKind::kTrue:
      return 1;
    case JsonKind::kNumber: {
      NumberParts parts;
      return ParseNumberParts(raw_, &parts) ? IntFromParts(parts) : 0;
    }
    case JsonKind::kString: {
      std::string s = String();
      NumberParts parts;
      return ParseNumberParts(s, &parts) ? IntFromParts(parts) : 0;
    }
    default:
      return 0;
  }
}

double JsonValue::Float() const {
  switch (kind_) {
    case JsonKind::kTrue:
      return 1;
    case JsonKind::kNumber: {
      NumberParts parts;
      return ParseNumberParts(raw_, &parts) ? FloatFromText(raw_, parts) : 0;
    }
    case JsonKind::kString: {
      std::string s = String();
      NumberParts parts;
      return ParseNumberParts(s, &parts) ? FloatFromText(s, parts) : 0;
    }
    default:
      return 0;
  }
}

bool JsonValue::Bool() const {
  switch (kind_) {
    case JsonKind::kTrue:
      return true;
    case JsonKind::kString: {
      std::string s = String();
      return s == "true" || s == "1";
    }
    case JsonKind::kNumber: {
      NumberParts parts;
      if (!ParseNumberParts(raw_, &parts)) return false;
      Significand sig{parts};
      return sig.first_nonzero() < sig.size();
    }
    default:
      return false;
  }
}

JsonValue JsonValue::Key(std::string_view key) const {
  if (kind_ != JsonKind::kObject) return {};
  const char* p = raw_.data();
  size_t n = raw_.size();
  size_t i = 1;
  for (;;) {
    i = SkipWs(p, n, i);
    if (i >= n || p[i] != '"') return {};
    size_t ks = i + 1;
    size_t ke = SkipStringBody(p, n, ks);
    if (ke == kNone) return {};
    std::string_view raw_key(p + ks, ke - 1 - ks);
    i = SkipWs(p, n, ke);
    if (i >= n || p[i] != ':') return {};
    i = SkipWs(p, n, i + 1);
    if (i >= n) return {};
    if (KeyEquals(raw_key, key)) return ValueAt(raw_, i);
    i = SkipValue(p, n, i);
    if (i == kNone) return {};
    i = SkipWs(p, n, i);
    if (i >= n || p[i] != ',') return {};
    ++i;
  }
}

void JsonValue::Keys(std::span<const std::string_view> keys, std::span<JsonValue> out) const {
  for (JsonValue& v : out) v = JsonValue();
  size_t count = std::min(keys.size(), out.size());
  if (kind_ != JsonKind::kObject || count == 0) return;
  const char* p = raw_.data();
  size_t n = raw_.size();
  size_t left = count;
  size_t i = 1;
  for (;;) {
    i = SkipWs(p, n, i);
    if (i >= n || p[i] != '"') return;
    size_t ks = i + 1;
    size_t ke = SkipStringBody(p, n, ks);
    if (ke == kNone) return;
    std::string_view raw_key(p + ks, ke - 1 - ks);
    i = SkipWs(p, n, ke);
    if (i >= n || p[i] != ':') return;
    i = SkipWs(p, n, i + 1);
    if (i >= n) return;
    size_t matches = 0;
    for (size_t k = 0; k < count; ++k) {
      if (!out[k].Exists() && KeyEquals(raw_key, keys[k])) ++matches;
    }
    if (matches > 0) {
      // The last key wanted stays unmeasured, like Key(); earlier ones are
      // measured, since the scan has to step over them anyway.
      JsonValue v = matches == left ? ValueAt(raw_, i) : ScanValue(raw_, &i);
      if (!v.Exists()) return;
      for (size_t k = 0; k < count; ++k) {
        if (!out[k].Exists() && KeyEquals(raw_key, keys[k])) out[k] = v;
      }
      left -= matches;
      if (left == 0) return;
    } else {
      i = SkipValue(p, n, i);
      if (i == kNone) return;
    }
    i = SkipWs(p, n, i);
    if (i >= n || p[i] != ',') return;
    ++i;
  }
}

JsonValue JsonValue::Index(size_t index) const {
  if (kind_ != JsonKind::kArray) return {};
  const char* p = raw_.data();
  size_t n = raw_.size();
  size_t i = 1;
  for (size_t k = 0;; ++k) {
    i = SkipWs(p, n, i);
    if (i >= n) return {};
    if (k == index) return ValueAt(raw_, i);  // missing at ']'
    i = SkipValue(p, n, i);
    if (i == kNone) return {};
    i = SkipWs(p, n, i);
    if (i >= n || p[i] != ',') return {};
    ++i;
  }
}

namespace {
// A path step as an array index: decimal digits only, no overflow.
bool ParseIndex(std::string_view step, size_t* out) {
  if (step.empty() || step.size() > 18) return false;
  size_t v = 0;
  for (char c : step) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  *out = v;
  return true;
}
}  // namespace

JsonValue JsonValue::Get(std::string_view path) const {
  JsonValue cur = *this;
  if (path.empty()) return cur;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string_view step =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (cur.kind_ == JsonKind::kObject) {
      cur = cur.Key(step);
    } else if (cur.kind_ == JsonKind::kArray) {
      size_t index;
      if (!ParseIndex(step, &index)) return {};
      cur = cur.Index(index);
    } else {
      return {};
    }
    if (!cur.Exists() || dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

bool JsonValue::NextElement(size_t* pos, JsonValue* out) const {
  if (kind_ != JsonKind::kArray) return false;
  const char* p = raw_.data();
  size_t n = raw_.size();
  size_t i = SkipWs(p, n, *pos);
  if (i >= n || p[i] == ']') {
    *pos = n;
    return false;
  }
  JsonValue v = ScanValue(raw_, &i);
  if (!v.Exists()) {
    *pos = n;
    return false;
  }
  i = SkipWs(p, n, i);
  *pos = (i < n && p[i] == ',') ? i + 1 : n;
  *out = v;
  return true;
}

bool JsonValue::NextMember(size_t* pos, std::string_view* raw_key, JsonValue* out) const {
  if (kind_ != JsonKind::kObject) return false;
  const char* p = raw_.data();
  size_t n = raw_.size();
  size_t i = SkipWs(p, n, *pos);
  *pos = n;  // until a whole member has been read
  if (i >= n || p[i] != '"') return false;
  size_t ks = i + 1;
  size_t ke = SkipStringBody(p, n, ks);
  if (ke == kNone) return false;
  i = SkipWs(p, n, ke);
  if (i >= n || p[i] != ':') return false;
  ++i;
  JsonValue v = ScanValue(raw_, &i);
  if (!v.Exists()) return false;
  i = SkipWs(p, n, i);
  if (i < n && p[i] == ',') *pos = i + 1;
  *raw_key = std::string_view(p + ks, ke - 1 - ks);
  *out = v;
  return true;
}

JsonValue JsonGet(std::string_view json, std::string_view path) { return JsonValue::Of(json).Get(path); }

std::string DecodeJsonString(std::string_view in) {
  const char* p = in.data();
  size_t n = in.size();
  if (std::memchr(p, '\\', n) == nullptr) return std::string(in);
  // Written through a pointer with room for one block past the input left;
  // only malformed escapes (U+FFFD, 3 bytes, for 2) can outgrow it.
  constexpr size_t kSlack = 64;
  std::string out(n + kSlack, '\0');
  char* d = out.data();
  size_t i = 0;
  for (;;) {
    bool found = false;
#ifdef QUORLANT_JSON_X86
    if (kHaveAvx2) found = CopyPlainBlocksAvx2(p, n, &i, &d);
    if (!found) found = CopyPlainBlocksSse2(p, n, &i, &d);
#endif
#ifdef QUORLANT_JSON_SWAR
    if (!found) found = CopyPlainBlocksSwar(p, n, &i, &d);
#endif
    if (!found) {
      while (i < n && p[i] != '\\') *d++ = p[i++];
      if (i >= n) break;
    }
    // p[i] is a backslash.
    if (i + 1 >= n) {
      d = AppendUtf8(d, kReplacement);
      break;
    }
    char e = p[i + 1];
    i += 2;
    switch (e) {
      case '"': *d++ = '"'; break;
      case '\\': *d++ = '\\'; break;
      case '/': *d++ = '/'; break;
      case 'b': *d++ = '\b'; break;
      case 'f': *d++ = '\f'; break;
      case 'n': *d++ = '\n'; break;
      case 'r': *d++ = '\r'; break;
      case 't': *d++ = '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!Hex4(p, n, i, &cp)) {
          d = AppendUtf8(d, kReplacement);
          break;
        }
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (n - i >= 6 && p[i] == '\\' && p[i + 1] == 'u' && Hex4(p, n, i + 2, &low) &&
              low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            cp = kReplacement;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = kReplacement;
        }
        d = AppendUtf8(d, cp);
        break;
      }
      default:
        d = AppendUtf8(d, kReplacement);
        break;
    }
    size_t used = static_cast<size_t>(d - out.data());
    if (out.size() - used < (n - i) + kSlack) {
      out.resize(used + (n - i) + 2 * kSlack);
      d = out.data() + used;
    }
  }
  out.resize(static_cast<size_t>(d - out.data()));
  return out;
}

bool JsonValid(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  NestingStack stack;
  size_t i = SkipWs(p, n, 0);

value:
  if (i >= n) return false;
  switch (p[i]) {
    case '{':
      i = SkipWs(p, n, i + 1);
      if (i < n && p[i] == '}') {
        ++i;
        goto after_value;
      }
      stack.push(true);
      goto key;
    case '[':
      i = SkipWs(p, n, i + 1);
      if (i < n && p[i] == ']') {
        ++i;
        goto after_value;
      }
      stack.push(false);
      goto value;
    case '"':
      i = ValidateStringBody(p, n, i + 1);
      if (i == kNone) return false;
      goto after_value;
    case 't':
      if (!HasLiteral(p, n, i, "true")) return false;
      i += 4;
      goto after_value;
    case 'f':
      if (!HasLiteral(p, n, i, "false")) return false;
      i += 5;
      goto after_value;
    case 'n':
      if (!HasLiteral(p, n, i, "null")) return false;
      i += 4;
      goto after_value;
    default:
      if (p[i] != '-' && !IsDigit(p[i])) return false;
      i = ValidateNumber(p, n, i);
      if (i == kNone) return false;
      goto after_value;
  }

key:
  if (i >= n || p[i] != '"') return false;
  i = ValidateStringBody(p, n, i + 1);
  if (i == kNone) return false;
  i = SkipWs(p, n, i);
  if (i >= n || p[i] != ':') return false;
  i = SkipWs(p, n, i + 1);
  goto value;

after_value:
  i = SkipWs(p, n, i);
  if (stack.empty()) return i == n;
  if (i >= n) return false;
  if (p[i] == ',') {
    i = SkipWs(p, n, i + 1);
    if (stack.top()) goto key;
    goto value;
  }
  if (p[i] == (stack.top() ? '}' : ']')) {
    stack.pop();
    ++i;
    goto after_value;
  }
  return false;
}

}  // namespace quorlant::util
