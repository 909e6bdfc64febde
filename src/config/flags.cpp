/*
 * A command-line flag parser in the manner of Go's flag package, with duration parsing and
 * formatting alongside. FlagSet::define registers each flag once, taking ownership of its
 * FlagValue and recording its default text. The typed helpers return a pointer to the storage the
 * value writes into. Parse walks the arguments once through parseOne, calls each value's Set,
 * records the flag in actual_ and keeps what follows the flags as positional arguments. Defaults
 * and Usage render help text from the registered flags, and DurationValue relies on ParseDuration
 * and FormatDuration.
 */
#include "config/flags.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "util/strings.h"

namespace quorlant::config {

using util::Error;

// Parse returns this when -help or -h is given and no flag of that name is defined, so callers can
// print usage instead of an error.
const Error ErrHelp = Error::Sentinel("flag: help requested");

namespace {

// Sentinels returned by the typed parsers; parseOne quotes their message inside its own error.
const Error kErrParse = Error::Sentinel("parse error");
const Error kErrRange = Error::Sentinel("value out of range");

// Decimal integer with an optional sign, within [lo, hi].
template <typename T>
Error parseDecimal(std::string_view text, T* out) {
  // One leading '+' is removed, because std::from_chars rejects it, and a second '+' is refused; a
  // '-' is left for from_chars. For example, "+42" gives 42, "++1" gives a parse error, and
  // "99999999999" for an int gives a range error.
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+') return kErrParse;
  T v{};
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return kErrRange;
  // Trailing characters, as in "12x", fail, and *out is left untouched on every error.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return kErrParse;
  *out = v;
  return Error();
}

// Go's strconv.ParseBool.
Error parseBool(std::string_view text, bool* out) {
  // Exactly these twelve spellings are accepted; anything else, including "yes" or " true", is a
  // parse error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) { *out = true; return Error(); }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) { *out = false; return Error(); }
  }
  return kErrParse;
}

// A flag value that writes into the caller's variable or into its own.
template <typename T>
class TypedValue : public FlagValue {
 public:
  // A null target makes the value keep its own storage. The default is written into the target at
  // construction, so registering a flag overwrites the caller's variable with the default before
  // any parsing.
  TypedValue(T* target, T def) : p_(target ? target : &own_) { *p_ = std::move(def); }
  T* target() { return p_; }

 protected:
  T own_{};
  T* p_;
};

class StringValue : public TypedValue<std::string> {
 public:
  using TypedValue::TypedValue;
  Error Set(std::string_view text) override { *p_ = std::string(text); return Error(); }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }
};

class BoolValue : public TypedValue<bool> {
 public:
  using TypedValue::TypedValue;
  Error Set(std::string_view text) override { return parseBool(text, p_); }
  std::string String() const override { return *p_ ? "true" : "false"; }
  // Marks the flag as taking no separate argument; parseOne then sets it to "true" unless "=value"
  // is given.
  bool IsBoolFlag() const override { return true; }
  // An empty type name leaves the argument name out of the help line.
  std::string TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }
};

template <typename T>
class IntValue : public TypedValue<T> {
 public:
  using TypedValue<T>::TypedValue;
  // Accepts the decimal forms parseDecimal allows, limited to the range of T.
  Error Set(std::string_view text) override { return parseDecimal(text, this->p_); }
  std::string String() const override { return std::to_string(*this->p_); }
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }
};

class DurationValue : public TypedValue<util::Duration> {
 public:
  using TypedValue::TypedValue;
  Error Set(std::string_view text) override {
    auto d = ParseDuration(text);
    if (!d.ok()) return d.error();
    *p_ = *d;
    return Error();
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }
};

// "a `file` path" names the argument "file" and reads "a file path";
// otherwise the argument is named by the value's kind.
void unquoteUsage(const Flag& f, std::string* argName, std::string* usage) {
  *usage = f.Usage;
  // Only the first pair of backquotes counts. For example, usage "a `file` path" gives argName
  // "file" and usage "a file path". Without a closing backquote the usage stays as it is, and the
  // argument is named by TypeName.
  size_t open = f.Usage.find('`');
  if (open != std::string::npos) {
    size_t close = f.Usage.find('`', open + 1);
    if (close != std::string::npos) {
      *argName = f.Usage.substr(open + 1, close - open - 1);
      *usage = f.Usage.substr(0, open) + *argName + f.Usage.substr(close + 1);
      return;
    }
  }
  *argName = f.Value->TypeName();
}

}  // namespace

// ---- stringListFlag ----

std::vector<std::string> splitFlagList(std::string_view text) {
  // Splits on commas, trims each part and drops empty ones: " a, ,b " gives a and b, and "" gives
  // an empty list.
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    part = util::TrimSpace(part);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Unlike TypedValue, this leaves the caller's vector as it is, so its current items become the
// flag's default text.
stringListFlag::stringListFlag(std::vector<std::string>* target) : p_(target ? target : &own_) {}

Error stringListFlag::Set(std::string_view text) {
  // Each use appends, so "-x a,b -x c" collects a, b and c.
  for (auto& part : splitFlagList(text)) p_->push_back(std::move(part));
  return Error();
}

std::string stringListFlag::String() const {
  std::string out;
  for (size_t i = 0; i < p_->size(); ++i) {
    if (i) out += ',';
    out += (*p_)[i];
  }
  return out;
}

// ---- FlagSet ----

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

void FlagSet::define(std::unique_ptr<FlagValue> value, const std::string& name,
                     const std::string& usage) {
  // A name that is empty, starts with '-' or contains '=', or one that is already defined, throws
  // std::logic_error instead of returning an Error.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::logic_error("flag " + util::Quote(name) + " has an invalid name");
  }
  if (formal_.count(name)) {
    throw std::logic_error(name_ + " flag redefined: " + name);
  }
  Flag f;
  f.Name = name;
  f.Usage = usage;
  // The default text comes from the value's state at definition; Defaults later compares it with
  // ZeroString.
  f.DefValue = value->String();
  // Flag keeps a raw pointer, while owned_ keeps the value alive for the FlagSet's lifetime.
  f.Value = value.get();
  owned_.push_back(std::move(value));
  formal_.emplace(name, std::move(f));
}

// The returned pointer stays valid as long as this FlagSet lives.
std::string* FlagSet::String(const std::string& name, std::string def, const std::string& usage) {
  auto v = std::make_unique<StringValue>(nullptr, std::move(def));
  auto* p = v->target();
  define(std::move(v), name, usage);
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  auto v = std::make_unique<BoolValue>(nullptr, def);
  auto* p = v->target();
  define(std::move(v), name, usage);
  return p;
}

int* FlagSet::Int(const std::string& name, int def, const std::string& usage) {
  auto v = std::make_unique<IntValue<int>>(nullptr, def);
  auto* p = v->target();
  define(std::move(v), name, usage);
  return p;
}

int64_t* FlagSet::Int64(const std::string& name, int64_t def, const std::string& usage) {
  auto v = std::make_unique<IntValue<int64_t>>(nullptr, def);
  auto* p = v->target();
  define(std::move(v), name, usage);
  return p;
}

util::Duration* FlagSet::Duration(const std::string& name, util::Duration def,
                                  const std::string& usage) {
  auto v = std::make_unique<DurationValue>(nullptr, def);
  auto* p = v->target();
  define(std::move(v), name, usage);
  return p;
}

std::vector<std::string>* FlagSet::StringList(const std::string& name, const std::string& usage) {
  auto v = std::make_unique<stringListFlag>();
  auto* p = v->target();
  define(std::move(v), name, usage);
  return p;
}

void FlagSet::StringVar(std::string* p, const std::string& name, std::string def,
                        const std::string& usage) {
  define(std::make_unique<StringValue>(p, std::move(def)), name, usage);
}
void FlagSet::BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  define(std::make_unique<BoolValue>(p, def), name, usage);
}
void FlagSet::IntVar(int* p, const std::string& name, int def, const std::string& usage) {
  define(std::make_unique<IntValue<int>>(p, def), name, usage);
}
void FlagSet::Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  define(std::make_unique<IntValue<int64_t>>(p, def), name, usage);
}
void FlagSet::DurationVar(util::Duration* p, const std::string& name, util::Duration def,
                          const std::string& usage) {
  define(std::make_unique<DurationValue>(p, def), name, usage);
}
void FlagSet::StringListVar(std::vector<std::string>* p, const std::string& name,
                            const std::string& usage) {
  define(std::make_unique<stringListFlag>(p), name, usage);
}
void FlagSet::Var(std::unique_ptr<FlagValue> value, const std::string& name,
                  const std::string& usage) {
  define(std::move(value), name, usage);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Reports only flags set successfully by Parse or Set; a flag left at its default counts as unset.
bool FlagSet::IsSet(std::string_view name) const { return actual_.count(name) > 0; }

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Error::Format("no such flag -%.*s", int(name.size()), name.data());
  if (Error err = it->second.Value->Set(value)) return err;
  // The flag is recorded as set only after its Set succeeds.
  actual_[it->first] = &it->second;
  return Error();
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  // Visit covers only the flags that were set, while VisitAll covers every defined flag.
  for (const auto& [name, f] : actual_) fn(*f);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) fn(f);
}

// Handles the flag at args[*i] and advances *i past whatever it consumed. A false return ends
// parsing: either *err is set, or the argument is positional or "--". A lone "-" counts as
// positional.
bool FlagSet::parseOne(size_t* i, const std::vector<std::string>& args, Error* err) {
  const std::string& s = args[*i];
  if (s.size() < 2 || s[0] != '-') return false;  // a positional argument
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      // The "--" itself is consumed, so it does not show up among the positional arguments.
      ++*i;
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(minuses);
  // Rejects forms such as "---x" and "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = Error::Format("bad flag syntax: %s", s.c_str());
    return false;
  }
  ++*i;

  bool hasValue = false;
  std::string_view value;
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  std::string nm(name);
  auto it = formal_.find(nm);
  if (it == formal_.end()) {
    // An undefined help flag yields ErrHelp rather than the plain undefined-flag error.
    if (nm == "help" || nm == "h") *err = ErrHelp;
    else *err = Error::Format("flag provided but not defined: -%s", nm.c_str());
    return false;
  }
  Flag& f = it->second;
  // Boolean flags never take the next argument. "-v false" sets v to true and leaves "false" as
  // the first positional argument, while "-v=false" turns the flag off.
  if (f.Value->IsBoolFlag()) {
    if (hasValue) {
      if (Error e = f.Value->Set(value)) {
        *err = Error::Format("invalid boolean value %s for -%s: %s", util::Quote(value).c_str(),
                             nm.c_str(), e.message().c_str());
        return false;
      }
    } else if (Error e = f.Value->Set("true")) {
      *err = Error::Format("invalid boolean flag %s: %s", nm.c_str(), e.message().c_str());
      return false;
    }
  } else {
    // Other flags take the next argument whatever it looks like, so "-name -x" sets name to "-x".
    if (!hasValue && *i < args.size()) {
      value = args[*i];
      ++*i;
      hasValue = true;
    }
    if (!hasValue) {
      *err = Error::Format("flag needs an argument: -%s", nm.c_str());
      return false;
    }
    if (Error e = f.Value->Set(value)) {
      *err = Error::Format("invalid value %s for flag -%s: %s", util::Quote(value).c_str(),
                           nm.c_str(), e.message().c_str());
      return false;
    }
  }
  actual_[it->first] = &f;
  return true;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // parsed_ is set before parsing, so even a failed Parse blocks a second call.
  if (parsed_) return Error::Format("%s: flags already parsed", name_.c_str());
  parsed_ = true;
  size_t i = 0;
  Error err;
  while (i < args.size() && parseOne(&i, args, &err)) {
  }
  // On error, args_ is left untouched.
  if (err) return err;
  // Everything from the first argument not consumed as a flag counts as positional.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

// Builds one entry per defined flag, in formal_'s order, with the argument name (from backquotes
// or the value's type) after the flag name. Each newline in the usage continues on a new indented
// line.
std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : formal_) {
    std::string line = "  -" + f.Name;
    std::string argName, usage;
    unquoteUsage(f, &argName, &usage);
    if (!argName.empty()) line += " " + argName;
    // A one-letter boolean flag fits on its line; everything else wraps.
    if (line.size() <= 4) line += "\t";
    else line += "\n    \t";
    for (char c : usage) {
      if (c == '\n') line += "\n    \t";
      else line += c;
    }
    // The default is shown only when it differs from the zero text, quoted for string flags. For
    // example, an int flag defaulting to 0 shows nothing, while one defaulting to 3815 shows "
    // (default 3815)".
    if (f.DefValue != f.Value->ZeroString()) {
      line += " (default ";
      line += f.Value->QuoteDefault() ? util::Quote(f.DefValue) : f.DefValue;
      line += ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::Usage() const {
  std::string head = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  return head + Defaults();
}

// ---- durations ----

namespace {

// These are counts of nanoseconds, which ParseDuration and FormatDuration treat as util::Duration
// ticks.
constexpr uint64_t kNs = 1, kUs = 1000 * kNs, kMs = 1000 * kUs, kSec = 1000 * kMs,
                   kMin = 60 * kSec, kHour = 60 * kMin;

bool unitScale(std::string_view u, uint64_t* out) {
  // Besides "us", two non-ASCII spellings also map to microseconds.
  static const std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", kNs}, {"us", kUs}, {"\xC2\xB5s", kUs}, {"\xCE\xBCs", kUs},
      {"ms", kMs}, {"s", kSec}, {"m", kMin},        {"h", kHour},
  };
  for (const auto& [name, scale] : kUnits) {
    if (u == name) { *out = scale; return true; }
  }
  return false;
}

}  // namespace

// Parses a sequence of number-and-unit pairs such as "1h30m" or "1.5s", with an optional sign
// before the whole text. Each number may have a fraction and must have a unit, except for the bare
// text "0". The amounts add up in nanoseconds, and every step is checked against 2^63, so overflow
// gives an error instead of wrapping.
util::Result<util::Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::Format("time: invalid duration %s", util::Quote(orig).c_str()); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "0", "-0" and "+0" are the only texts allowed without a unit.
  if (s == "0") return util::Duration(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = uint64_t(1) << 63;
  uint64_t total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    uint64_t v = 0;
    size_t n = 0;
    while (n < s.size() && isDigit(s[n])) {
      // Checked before multiplying, so v * 10 plus one digit cannot wrap.
      if (v > (kMax - 1) / 10) return invalid();  // overflow
      v = v * 10 + uint64_t(s[n] - '0');
      if (v > kMax) return invalid();
      ++n;
    }
    bool pre = n > 0;
    s.remove_prefix(n);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t m = 0;
      bool overflow = false;
      while (m < s.size() && isDigit(s[m])) {
        if (!overflow) {
          // Fraction digits beyond what fits are skipped, so a very long fraction loses precision
          // but stays valid.
          if (frac > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
          else {
            frac = frac * 10 + uint64_t(s[m] - '0');
            scale *= 10;
          }
        }
        ++m;
      }
      post = m > 0;
      s.remove_prefix(m);
    }
    // A number with no digits on either side of the '.', as in ".s", is invalid, while ".5s" and
    // "5.s" are accepted.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or '.', so "1h30m" reads "h" here and leaves "30m" for
    // the next round.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) {
      return Error::Format("time: missing unit in duration %s", util::Quote(orig).c_str());
    }
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (!unitScale(unitName, &unit)) {
      return Error::Format("time: unknown unit %s in duration %s", util::Quote(unitName).c_str(),
                           util::Quote(orig).c_str());
    }
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (frac > 0) {
      // For example, "1.5h" gives v = 1 * 3600e9, and frac 5 with scale 10 adds 5 * 360e9, for
      // 5400e9 ns in all. The double arithmetic can round for long fractions.
      v += uint64_t(double(frac) * (double(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  if (neg) return util::Duration(total == kMax ? std::numeric_limits<int64_t>::min() : -int64_t(total));
  // A positive total must fit in int64_t, at most 2^63 - 1; only the negative side can reach 2^63.
  if (total > kMax - 1) return invalid();
  return util::Duration(int64_t(total));
}

// A duration under a second is written with one unit (ns, micro or ms) and a trimmed fraction.
// Anything longer is written as hours, minutes and seconds, with a fractional second. Digits are
// appended in reverse, and the string is flipped at the end.
std::string FormatDuration(util::Duration d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also handles the lowest int64_t, which has no positive
  // counterpart.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  std::string rev;  // built backwards
  // Appends the fraction of v / 10^prec without trailing zeros; returns the integer part.
  auto frac = [&rev](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) rev += char('0' + digit);
      v /= 10;
    }
    if (print) rev += '.';
    return v;
  };
  auto integer = [&rev](uint64_t v) {
    if (v == 0) { rev += '0'; return; }
    while (v > 0) { rev += char('0' + v % 10); v /= 10; }
  };
  // For example, 1500 ns falls below a millisecond: prec 3 writes the "5" and the point, frac
  // returns 1, and the result reads 1.5 followed by the microsecond unit.
  if (u < kSec) {
    if (u == 0) return "0s";
    int prec;
    if (u < kUs) { rev = "sn"; prec = 0; }
    else if (u < kMs) { rev = "s\xB5\xC2"; prec = 3; }  // "µs", reversed bytes
    else { rev = "sm"; prec = 6; }
    integer(frac(u, prec));
  } else {
    // For example, 90 s leaves 90 after frac with no fraction, and 30 seconds plus 1 minute give
    // "1m30s". 3600 s gives "1h0m0s", because once a larger unit appears the smaller ones are
    // always written.
    rev = "s";
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        integer(u);
      }
    }
  }
  // The sign goes last because the string is flipped below.
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace quorlant::config
