/*
 * Checks the help text's layout and the command dispatcher. The dispatcher tests run the built
 * program as a child process inside a testing::World, then compare its exit status, standard
 * output and standard error with what each command line should give.
 */
#include "quorlant/dispatch.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "quorlant/build_stamps.h"
#include "quorlant/test_support.h"

namespace quorlant::cmd {
namespace {

using testing::World;

// Splits text at newlines. A final "\n" adds no empty last element, so the 49 help lines give 49
// entries.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(HelpText, ShapeAndAlignment) {
  const std::string text = helpText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> l = lines(text);
  ASSERT_EQ(l.size(), 49u);
  EXPECT_EQ(l[0], "quorlant " + Version() + " - Local web viewer for AI agent sessions");
  // Descriptions start at column 36 in the usage lines (8-21) and at column
  // 30 in the environment lines (24-36).
  for (int i = 7; i <= 20; ++i) EXPECT_TRUE(l[i][34] == ' ' && l[i][35] != ' ') << l[i];
  for (int i = 23; i <= 35; ++i) EXPECT_TRUE(l[i][28] == ' ' && l[i][29] != ' ') << l[i];
}

TEST(Dispatch, CommandLines) {
  World w;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected in standard output
    std::string err;  // expected in standard error
  };
  // Leaves out the build time so that any build of the same version and commit matches.
  const std::string versionPrefix = "quorlant " + Version() + " (commit " + Commit() + ", built ";
  const std::vector<Case> cases = {
      {{"version", "extra"}, 0, versionPrefix, ""},
      {{"--version"}, 0, versionPrefix, ""},
      {{"-v"}, 0, versionPrefix, ""},
      {{"help", "x"}, 0, "Environment variables:", ""},
      {{"--help"}, 0, "Usage:\n  quorlant [flags]", ""},
      // One dash: no command word, so the serve flags reject it.
      {{"-version"},
       2,
       "",
       "flag provided but not defined: -version\nUsage: quorlant [serve] [flags]"},
      {{"serve", "-h"}, 0, "", "Usage: quorlant [serve] [flags]\n\nFlags:\n"},
      {{"-port", "x"}, 2, "", "invalid value \"x\" for flag -port"},
      {{"serve", "-port", "99999"},
       1,
       "",
       "fatal: invalid serve config: port 99999 is out of range; use 1 to 65535\n"},
      {{"-proxy", "caddy"},
       1,
       "",
       "fatal: invalid serve config: managed caddy requires public_url\n"},
      {{"serve", "-proxy", "squid"}, 1, "", "loading config: invalid proxy mode \"squid\"\n"},
      {{"prune"}, 1, "", "error: at least one filter is required\nuse --project"},
  };
  // Each case starts a fresh child in the same World. The joined arguments, each followed by a
  // space (for example "serve -h "), label any failure.
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    auto child = w.Run(c.args);
    ASSERT_TRUE(child) << name;
    // A missing status fails the case at once, before its output is checked.
    auto status = child->Wait(testing::kStartLimit);
    ASSERT_TRUE(status) << name;
    EXPECT_EQ(*status, c.status) << name << "\nstdout: " << child->Stdout()
                                 << "\nstderr: " << child->Stderr();
    // An empty expectation always passes, because find("") returns 0; for example, "serve -h"
    // checks only standard error.
    EXPECT_NE(child->Stdout().find(c.out), std::string::npos) << name << child->Stdout();
    EXPECT_NE(child->Stderr().find(c.err), std::string::npos) << name << child->Stderr();
  }
}

// regex_match must cover the whole of standard output, so the version line has to be the only line
// and end in exactly one newline.
TEST(Dispatch, VersionLineForTheDesktop) {
  World w;
  auto child = w.Run({"--version"});
  ASSERT_TRUE(child->Wait(testing::kStartLimit));
  // The desktop takes the second word as the installed version.
  EXPECT_TRUE(std::regex_match(
      child->Stdout(),
      std::regex(
          R"(quorlant v\d+\.\d+\.\d+ \(commit \S+, built \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z\)\n)")))
      << child->Stdout();
}

}  // namespace
}  // namespace quorlant::cmd
