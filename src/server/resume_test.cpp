/*
 * Tests the per-agent resume command, the shell-word splitter and the terminal choice, each
 * through a table of cases or a sequence of calls. The DetectTerminal test writes a small
 * executable into a temporary directory so the custom program can be found on disk. It then checks
 * the automatic choice against a fixed list of openers.
 */
#include "server/resume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs_testing.h"

namespace quorlant::server {
namespace {

TEST(ResumeCommand, PerAgentAndFlag) {
  struct Case {
    std::string agent, id;
    bool skip, fork;
    std::string dir, want;
  } cases[] = {
      {"claude", "abc", false, false, "", "claude --resume abc"},
      {"claude", "abc", true, true, "/w/my proj",
       "cd '/w/my proj' && claude --resume abc --dangerously-skip-permissions --fork-session"},
      {"claude", "abc", false, true, "", "claude --resume abc --fork-session"},
      {"codex", "codex:abc", true, true, "/w", "codex resume abc"},
      {"copilot", "copilot:x-1", false, false, "", "copilot --resume=x-1"},
      {"gemini", "gemini:a b", true, false, "", "gemini --resume 'a b'"},
      {"opencode", "opencode:ses_1", false, false, "", "opencode --session ses_1"},
      {"amp", "amp:-T", false, true, "/w", "amp --resume '-T'"},
      // Only the agent's own prefix is removed.
      {"codex", "gemini:x", false, false, "", "codex resume 'gemini:x'"},
      {"claude", "it's", false, false, "", "claude --resume 'it'\"'\"'s'"},
  };
  // Rows to note: the codex row shows that flags and dir are ignored for agents other than claude.
  // The amp row shows an id starting with "-" quoted as '-T'. The "it's" row shows a single quote
  // written as '"'"' inside the quoted id.
  for (const Case& c : cases) {
    EXPECT_EQ(buildResumeCommand(c.agent, c.id, c.skip, c.fork, c.dir), c.want)
        << c.agent << " " << c.id;
  }
  // Agents missing from the format table, the empty name included, have no format.
  EXPECT_FALSE(resumeCommandFormat("cursor").has_value());
  EXPECT_FALSE(resumeCommandFormat("").has_value());
}

TEST(SplitShellWords, Cases) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"-e {cmd}", {"-e", "{cmd}"}, ""},
      {"  --title 'My Term' -x \"bash -c\" a\\ b ",
       {"--title", "My Term", "-x", "bash -c", "a b"},
       ""},
      {R"("a\"b\$c\d" 'x\y')", {R"(a"b$c\d)", R"(x\y)"}, ""},
      {"''", {""}, ""},
      {"", {}, ""},
      {"'unclosed {cmd}", {}, "unterminated single quote"},
      {"\"unclosed", {}, "unterminated double quote"},
      {"end\\", {}, "trailing backslash"},
  };
  // Each row expects either an exact error message or an exact word list. "''" must give one empty
  // word while "" gives none, and the backslash before d is kept inside double quotes.
  for (const Case& c : cases) {
    auto words = splitShellWords(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(words.ok()) << c.in;
      EXPECT_EQ(words.error().message(), c.error);
    } else {
      ASSERT_TRUE(words.ok()) << c.in << ": " << words.error().message();
      EXPECT_EQ(*words, c.want) << c.in;
    }
  }
}

TEST(DetectTerminal, CustomAndAutomatic) {
  platform::testing::TempDir t;
  // The file must exist and be executable (mode 0755 is set next) for the program lookup to accept
  // it.
  platform::testing::WriteFile(t / "myterm", "#!/bin/sh\n");
  ::chmod((t / "myterm").c_str(), 0755);
  const std::string cmd = "claude --resume 'a b'";
  std::string display;

  // 'Q x' stays one word, and {cmd} becomes the whole command as a single argument, with its
  // spaces and quotes.
  auto spec = detectTerminal(cmd, "/w", "custom", t / "myterm", "--title 'Q x' -e sh -c {cmd}", {},
                             &display);
  ASSERT_TRUE(spec.ok()) << spec.error().message();
  // display holds only the part of the path after the last "/".
  EXPECT_EQ(display, "myterm");
  EXPECT_EQ(spec->program, t / "myterm");
  EXPECT_EQ(spec->args, (std::vector<std::string>{"--title", "Q x", "-e", "sh", "-c", cmd}));
  EXPECT_EQ(spec->dir, "/w");

  // Empty custom arguments fall back to -e bash -c with "; exec bash" appended to the command.
  spec = detectTerminal(cmd, "", "custom", t / "myterm", "", {}, &display);
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec->args, (std::vector<std::string>{"-e", "bash", "-c", cmd + "; exec bash"}));

  // A missing program fails with the wrapped message. Only its prefix is compared because the rest
  // comes from the lookup's own error.
  spec = detectTerminal(cmd, "", "custom", t / "absent", "", {}, &display);
  ASSERT_FALSE(spec.ok());
  EXPECT_EQ(spec.error().message().rfind("custom terminal \"" + t / "absent" + "\" not found: ", 0),
            0u);
  // An unclosed quote in the custom arguments comes back wrapped with "parsing custom_args: ".
  spec = detectTerminal(cmd, "", "custom", t / "myterm", "'{cmd}", {}, &display);
  ASSERT_FALSE(spec.ok());
  EXPECT_EQ(spec.error().message(), "parsing custom_args: unterminated single quote");

  // Automatic: the desktop's default terminal wins over the ones listed
  // before it; without it the first terminal; a custom mode without a
  // program is automatic too.
  const std::vector<Opener> openers = {{"vscode", "VS Code", "editor", "/bin/code"},
                                       {"kitty", "kitty", "terminal", "/bin/kitty"},
                                       {"terminal", "Terminal", "terminal", "/bin/x-term"}};
  // Openers are listed as ID, name, kind and program. kitty comes before it, yet the opener with
  // ID "terminal" is chosen, and its name and program are used.
  spec = detectTerminal(cmd, "/w", "auto", "", "", openers, &display);
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(display, "Terminal");
  EXPECT_EQ(spec->program, "/bin/x-term");
  // Without the "terminal" opener, the first terminal, kitty, is taken. "custom" mode with no
  // program behaves as automatic here.
  spec = detectTerminal(cmd, "/w", "custom", "", "", {openers[0], openers[1]}, &display);
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(display, "kitty");
  EXPECT_EQ(spec->args.back(), cmd + "; exec bash");
  // Only an editor is listed, so no opener has kind "terminal".
  spec = detectTerminal(cmd, "/w", "", "", "", {openers[0]}, &display);
  ASSERT_FALSE(spec.ok());
  EXPECT_EQ(spec.error().message(), "no terminal found");
}

}  // namespace
}  // namespace quorlant::server
