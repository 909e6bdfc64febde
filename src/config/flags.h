// FlagSet: the command-line flag parser shared by every command.
//
// Syntax, for a flag named "port":
//   -port 3815   --port 3815   -port=3815   --port=3815
// A boolean flag takes no separate argument: "-no-browser" sets it to true,
// "-no-browser=false" to false ("-no-browser false" leaves "false" as the
// first positional argument). Parsing stops at the first argument that is
// not a flag ("-" on its own counts as one) or after "--"; what is left is
// Args(). An undefined flag is an error ("flag provided but not defined:
// -x"); "-h", "-help" and "--help", when not defined, give ErrHelp.
//
// Registration returns a pointer to storage owned by the set (or writes
// through a caller's pointer for the *Var forms); it stays valid for the
// life of the set. Defining a name twice is a programming error and throws
// std::logic_error.
//
// A FlagSet is not synchronised: register, parse and read it on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

namespace quorlant::config {

// Returned by Parse for -h/-help when no such flag is defined.
extern const util::Error ErrHelp;  // "flag: help requested"

// The value behind one flag. Custom kinds (such as a repeatable list)
// implement it and are registered with FlagSet::Var.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses `text` into the value; the error text is shown to the user.
  virtual util::Error Set(std::string_view text) = 0;
  // The current value as text; also used to record the default.
  virtual std::string String() const = 0;
  // Boolean flags take no separate argument.
  virtual bool IsBoolFlag() const { return false; }
  // Word printed after the flag's name in the usage text; empty for none.
  virtual std::string TypeName() const { return "value"; }
  // The text of the kind's zero value; a default equal to it is not
  // printed in the usage text.
  virtual std::string ZeroString() const { return ""; }
  // Whether a printed default is quoted: (default "x") rather than (default x).
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string Name;
  std::string Usage;     // help text
  std::string DefValue;  // default value as text
  FlagValue* Value = nullptr;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  const std::string& Name() const { return name_; }

  std::string* String(const std::string& name, std::string def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int* Int(const std::string& name, int def, const std::string& usage);
  int64_t* Int64(const std::string& name, int64_t def, const std::string& usage);
  // Go-style durations: "300ms", "1.5s", "1h30m".
  util::Duration* Duration(const std::string& name, util::Duration def, const std::string& usage);
  // Repeatable list: every use appends its comma-separated, trimmed,
  // non-empty parts.
  std::vector<std::string>* StringList(const std::string& name, const std::string& usage);

  void StringVar(std::string* p, const std::string& name, std::string def, const std::string& usage);
  void BoolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  void IntVar(int* p, const std::string& name, int def, const std::string& usage);
  void Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void DurationVar(util::Duration* p, const std::string& name, util::Duration def,
                   const std::string& usage);
  void StringListVar(std::vector<std::string>* p, const std::string& name, const std::string& usage);
  // Registers a custom value; the set takes ownership.
  void Var(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage);

  // Parses the arguments that follow the command (no program name). May be
  // called once; later calls fail.
  util::Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }

  // Positional arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th positional argument, or "" when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // The flag of that name, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // True when the flag was given on the command line (or through Set).
  bool IsSet(std::string_view name) const;
  // Sets a flag as if it had been given; it then counts as set.
  util::Error Set(std::string_view name, std::string_view value);

  // Flags given on the command line, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Every flag, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // One entry per flag, in name order:
  //   "  -port int\n    \tPort to listen on (default 3815)\n"
  // A backquoted word in the help text names the argument ("a `file`").
  std::string Defaults() const;
  // "Usage of <name>:\n" followed by Defaults().
  std::string Usage() const;

 private:
  void define(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage);
  // One argument at a time; returns false when flag parsing is over.
  bool parseOne(size_t* i, const std::vector<std::string>& args, util::Error* err);

  std::string name_;
  bool parsed_ = false;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
};

// Go duration syntax: a sequence of decimal numbers with optional fraction
// and a unit (ns, us, µs, ms, s, m, h), optionally signed; "0" alone is
// allowed. Errors read `time: invalid duration "x"`.
util::Result<util::Duration> ParseDuration(std::string_view text);
// The Go form of a duration: "0s", "1.5s", "1h2m3s", "300ms".
std::string FormatDuration(util::Duration d);

// Splits at every ",", trims each part and drops the empty ones; "" gives
// an empty list.
std::vector<std::string> splitFlagList(std::string_view text);

// The value of a repeatable list flag: Set appends the parts of
// splitFlagList(text), so repeated uses accumulate; String joins with ",".
// Writes into a caller's list, or into its own when given none.
class stringListFlag : public FlagValue {
 public:
  explicit stringListFlag(std::vector<std::string>* target = nullptr);
  util::Error Set(std::string_view text) override;
  std::string String() const override;
  const std::vector<std::string>& values() const { return *p_; }
  std::vector<std::string>* target() { return p_; }

 private:
  std::vector<std::string> own_;
  std::vector<std::string>* p_;
};

}  // namespace quorlant::config
