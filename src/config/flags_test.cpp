/*
 * Tests for the flag parser and the duration helpers. They cover the accepted argument syntaxes,
 * the exact error messages, how list flags accumulate, Visit, Set and IsSet, the *Var forms, the
 * usage text, and round trips of ParseDuration and FormatDuration. Most parsing tests go through
 * the parse helper, which builds a fresh "serve" set for each call. The helper copies the results
 * out so they can be compared after the set is gone.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorlant::config {
namespace {

using namespace std::chrono_literals;

// The fields are copied out of the FlagSet because the set owns the registered storage, and that
// storage is destroyed when parse returns.
struct Parsed {
  std::string host;
  int port;
  bool noBrowser;
  std::vector<std::string> origins;
  util::Duration timeout;
  std::vector<std::string> args;
  std::string err;
};

// A new set is built on every call, because Parse may run only once per set. The values are read
// even when Parse fails, so an error case still returns its defaults. err is the error's message,
// and the tests treat "" as success.
Parsed parse(const std::vector<std::string>& args) {
  FlagSet fs("serve");
  std::string* host = fs.String("host", "127.0.0.1", "Host to bind to");
  int* port = fs.Int("port", 3815, "Port to listen on");
  bool* noBrowser = fs.Bool("no-browser", false, "Don't open browser");
  std::vector<std::string>* origins = fs.StringList("public-origin", "Trusted origin");
  util::Duration* timeout = fs.Duration("timeout", 30s, "Time limit");
  util::Error err = fs.Parse(args);
  return {*host, *port, *noBrowser, *origins, *timeout, fs.Args(), err.message()};
}

TEST(FlagSetTest, ParsesTheAcceptedSyntaxes) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int port;
    bool noBrowser;
    std::vector<std::string> rest;
  };
  // "-host -port" shows that a flag taking a value swallows the next argument even when it looks
  // like a flag. In "-port 1 serve -port 2", parsing stops at "serve", so the second -port stays
  // positional. A lone "-" is itself positional, while "--" is dropped. "-port=-5" is the way to
  // pass a negative number.
  const Case cases[] = {
      {{"-port", "9000"}, "127.0.0.1", 9000, false, {}},
      {{"--port", "9000"}, "127.0.0.1", 9000, false, {}},
      {{"-port=9000"}, "127.0.0.1", 9000, false, {}},
      {{"--port=9000", "-host=0.0.0.0"}, "0.0.0.0", 9000, false, {}},
      {{"-host="}, "", 3815, false, {}},  // an explicit empty value
      {{"-host", "-port"}, "-port", 3815, false, {}},  // the next argument is the value
      {{"-no-browser"}, "127.0.0.1", 3815, true, {}},
      {{"--no-browser=true", "-no-browser=false"}, "127.0.0.1", 3815, false, {}},
      {{"-no-browser", "false"}, "127.0.0.1", 3815, true, {"false"}},  // booleans take no argument
      {{"-port", "1", "serve", "-port", "2"}, "127.0.0.1", 1, false, {"serve", "-port", "2"}},
      {{"--", "-port", "2"}, "127.0.0.1", 3815, false, {"-port", "2"}},
      {{"-", "-port", "2"}, "127.0.0.1", 3815, false, {"-", "-port", "2"}},
      {{"-port=-5"}, "127.0.0.1", -5, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.noBrowser, c.noBrowser);
    EXPECT_EQ(p.args, c.rest);
  }
}

TEST(FlagSetTest, RejectsBadInputWithItsMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The error always names the flag with a single dash and without its "=value", as in "--nope=1"
  // giving "-nope". 99999999999 fits no int, so the message says out of range rather than parse
  // error. "---port" and the empty name in "-=1" are syntax errors, not undefined flags.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "8080x"}, "invalid value \"8080x\" for flag -port: parse error"},
      {{"-port", "99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-no-browser=maybe"}, "invalid boolean value \"maybe\" for -no-browser: parse error"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-timeout", "5"}, "invalid value \"5\" for flag -timeout: time: missing unit in duration \"5\""},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(parse(c.args).err, c.err);
  }
  // The set defines no flags, so -help is not captured as a flag. Is checks that the error is
  // ErrHelp itself, not merely a value with the same text.
  FlagSet fs("x");
  EXPECT_TRUE(fs.Parse({"-help"}).Is(ErrHelp));
}

TEST(FlagSetTest, ListFlagsAccumulateTrimmedCommaSeparatedParts) {
  // The first use yields "a.example" and "b.example", with the spaces trimmed and the two empty
  // parts dropped. The second use appends "c.example" instead of replacing the list.
  Parsed p = parse({"-public-origin", "a.example, b.example,,", "--public-origin=c.example"});
  ASSERT_EQ(p.err, "");
  EXPECT_EQ(p.origins, (std::vector<std::string>{"a.example", "b.example", "c.example"}));

  // Text made only of commas and blanks gives an empty list, the same as empty text.
  EXPECT_EQ(splitFlagList(""), std::vector<std::string>{});
  EXPECT_EQ(splitFlagList(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(splitFlagList(" x ,y"), (std::vector<std::string>{"x", "y"}));
}

TEST(FlagSetTest, VisitSeesOnlyFlagsGivenAndSetCountsAsGiven) {
  FlagSet fs("serve");
  fs.String("host", "127.0.0.1", "");
  fs.Int("port", 3815, "");
  fs.Bool("b", false, "");
  // Visit reports b before port although port was given first, because it walks the flags in name
  // order. The explicit -port 3815 equals the default, yet it is still listed.
  ASSERT_TRUE(fs.Parse({"-port", "3815", "-b"}).ok());  // a default value given explicitly still counts
  std::vector<std::string> seen;
  fs.Visit([&](const Flag& f) { seen.push_back(f.Name + "=" + f.Value->String()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"b=true", "port=3815"}));
  EXPECT_FALSE(fs.IsSet("host"));
  // Set marks host as given, but Lookup still reports the registered default in DefValue.
  ASSERT_TRUE(fs.Set("host", "h").ok());
  EXPECT_TRUE(fs.IsSet("host"));
  EXPECT_EQ(fs.Lookup("host")->DefValue, "127.0.0.1");
  EXPECT_EQ(fs.Set("nope", "1").message(), "no such flag -nope");
  // This is the second Parse on this set, so it fails even with no arguments.
  EXPECT_FALSE(fs.Parse({}).ok());  // only once
}

TEST(FlagSetTest, VarWritesThroughTheCallersVariable) {
  FlagSet fs("x");
  std::string s = "unchanged";
  int64_t n = 0;
  fs.StringVar(&s, "s", "def", "");
  fs.Int64Var(&n, "n", 7, "");
  // Registration writes the default through the caller's pointer before any parsing, which
  // overwrites "unchanged".
  EXPECT_EQ(s, "def");  // registration stores the default
  ASSERT_TRUE(fs.Parse({"-n", "9000000000"}).ok());
  // 9000000000 is larger than the maximum 32-bit int, which shows that Int64Var stores the full
  // 64-bit value.
  EXPECT_EQ(n, 9000000000);
  // Reusing a name throws even when the new flag is a different kind.
  EXPECT_THROW(fs.Bool("s", false, ""), std::logic_error);
}

TEST(FlagSetTest, UsageListsFlagsInNameOrderWithTypesAndDefaults) {
  FlagSet fs("serve");
  fs.String("host", "127.0.0.1", "Host to bind to");
  fs.Int("port", 3815, "Port to listen on");
  fs.Int("public-port", 0, "External port");
  fs.Bool("v", false, "Verbose");
  fs.Bool("no-browser", false, "Don't open browser on startup");
  fs.String("config", "", "Read settings from `file`");
  fs.Duration("wait", 1500ms, "How long to wait");
  fs.StringList("origin", "Trusted origin\n(repeatable)");
  // Names are sorted. Defaults equal to the kind's zero value are omitted: 0, "" and false. String
  // defaults are quoted, and int and duration defaults are not. The backquoted `file` becomes the
  // type word, and its quotes are removed from the help text. A one-letter boolean keeps its help
  // on the same line, after a tab. A newline in the help text continues under the same indent.
  EXPECT_EQ(fs.Usage(),
            "Usage of serve:\n"
            "  -config file\n"
            "    \tRead settings from file\n"
            "  -host string\n"
            "    \tHost to bind to (default \"127.0.0.1\")\n"
            "  -no-browser\n"
            "    \tDon't open browser on startup\n"
            "  -origin value\n"
            "    \tTrusted origin\n"
            "    \t(repeatable)\n"
            "  -port int\n"
            "    \tPort to listen on (default 3815)\n"
            "  -public-port int\n"
            "    \tExternal port\n"
            "  -v\tVerbose\n"
            "  -wait duration\n"
            "    \tHow long to wait (default 1.5s)\n");
}

TEST(DurationTest, ParsesAndFormatsGoDurations) {
  struct Case {
    std::string text;
    util::Duration want;
    std::string formatted;
  };
  // "1h30m" formats as "1h30m0s" because the seconds field is printed once hours or minutes are
  // present. ".5h" shows that a fraction needs no leading digit. "+12us" shows an explicit plus
  // sign.
  const Case cases[] = {
      {"0", 0ns, "0s"},
      {"1.5s", 1500ms, "1.5s"},
      {"1h30m", 90min, "1h30m0s"},
      {"-2m3.25s", -(2min + 3250ms), "-2m3.25s"},
      {"300ms", 300ms, "300ms"},
      {"+12us", 12us, "12\xC2\xB5s"},
      {"7ns", 7ns, "7ns"},
      {".5h", 30min, "30m0s"},
      {"1h1m1.000000001s", 1h + 1min + 1s + 1ns, "1h1m1.000000001s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(*d, c.want);
    EXPECT_EQ(FormatDuration(*d), c.formatted);
  }
  // "0" alone is valid, but "1" is not, because only zero may omit the unit. "3000000h" is 1.08e19
  // ns, which exceeds the int64 maximum of about 9.22e18, so it is rejected as invalid.
  const std::pair<std::string, std::string> bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& [text, err] : bad) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_EQ(d.error().message(), err);
  }
}

}  // namespace
}  // namespace quorlant::config
