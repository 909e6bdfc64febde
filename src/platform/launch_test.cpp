/*
 * Checks LookPath's search over a made-up PATH, StartDetached with a recorder program that writes
 * down its working directory and arguments, and the expected results of DesktopEntryProgram and
 * TerminalLaunch. Each test works in its own TempDir, where t / "x" gives a path inside it. The
 * started programs are detached, so the tests read their effect from the recorder's output file
 * instead of waiting for the process.
 */
#include "platform/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/desktop_entries.h"
#include "platform/fs_testing.h"
#include "platform/launch_testing.h"
#include "platform/terminals.h"

namespace quorlant::platform {
namespace {

using testing::TempDir;

void WriteExecutable(const std::string& path, const std::string& text) {
  // Mode 0755 gives every user execute permission, which LookPath requires.
  testing::WriteFile(path, text);
  ::chmod(path.c_str(), 0755);
}

TEST(LookPath, FindsCommandsTheWayAShellDoes) {
  TempDir t;
  testing::MakeDir(t / "a");
  testing::MakeDir(t / "b");
  WriteExecutable(t / "b/tool", "#!/bin/sh\n");
  testing::WriteFile(t / "a/tool", "not executable");  // skipped: no execute bit
  testing::MakeDir(t / "a/dir-tool");
  ::chmod((t / "a/dir-tool").c_str(), 0755);  // a directory never counts
  // a comes first, so its non-executable tool and its directory dir-tool are met before b; the
  // missing directory in the list is simply passed over.
  const std::string path = t / "a" + ":" + t / "missing" + ":" + t / "b";

  struct Case {
    std::string name;
    std::string want;  // "" = not found
  } cases[] = {
      {"tool", t / "b/tool"}, {t / "b/tool", t / "b/tool"},  // a path is taken as it is
      {t / "a/tool", ""},     {"dir-tool", ""},
      {"absent", ""},         {"", ""},
  };
  for (const Case& c : cases) {
    // A name with a slash is checked where it stands, so a/tool fails rather than falling through
    // to b/tool; the empty name fails at once.
    auto got = LookPath(c.name, path);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(StartDetached, PassesArgumentsUntouchedAndStartsInTheFolder) {
  TempDir t;
  // WriteRecorder returns the path of rec.out, which appears only once the recorder has finished.
  const std::string out = testing::WriteRecorder(t.path(), "rec");
  testing::MakeDir(t / "work dir");
  // Text that a shell would expand, split or run must arrive as it is.
  const std::vector<std::string> args = {"a b", "$(touch " + t / "pwned" + ")", "'q\"", "; ls",
                                         "*"};
  // The working directory's name has a blank, which must also reach the child unsplit.
  auto pid = StartDetached(LaunchSpec{.program = t / "rec", .args = args, .dir = t / "work dir"});
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  auto lines = testing::WaitForLines(out);
  // One line for the working directory plus one per argument; no argument holds a newline, so
  // lines map one to one.
  ASSERT_EQ(lines.size(), args.size() + 1);
  EXPECT_EQ(lines[0], t / "work dir");
  for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(lines[i + 1], args[i]);
  // No pwned file means the $(...) text was never run.
  EXPECT_FALSE(std::ifstream(t / "pwned").good());
}

TEST(StartDetached, ReportsWhatCannotStart) {
  TempDir t;
  testing::WriteRecorder(t.path(), "rec");
  // This call fails already in LookPath, before any spawn.
  auto missing = StartDetached(LaunchSpec{.program = t / "nope", .args = {}, .dir = ""});
  EXPECT_FALSE(missing.ok());
  // The recorder exists, so this call fails only at the spawn, when the child cannot enter the
  // directory.
  auto bad_dir = StartDetached(LaunchSpec{.program = t / "rec", .args = {}, .dir = t / "gone"});
  ASSERT_FALSE(bad_dir.ok());
  EXPECT_NE(bad_dir.error().message().find("starting"), std::string::npos)
      << bad_dir.error().message();
}

TEST(DesktopEntryProgram, ReadsTheMainGroupsExec) {
  TempDir t;
  testing::MakeDir(t / "bin");
  testing::MakeDir(t / "opt");
  testing::MakeDir(t / "user");
  testing::MakeDir(t / "system");
  WriteExecutable(t / "bin/ed", "#!/bin/sh\n");
  WriteExecutable(t / "opt/My Editor", "#!/bin/sh\n");
  const std::string path = t / "bin";
  // Quoted absolute program with field codes after it.
  testing::WriteFile(t / "system/quoted.desktop",
                     "[Desktop Entry]\nName=Q\nExec=\"" + t / "opt/My Editor" +
                         "\" --new %F\n[Desktop Action new]\nExec=other\n");
  // A bare name is looked up on the PATH; the action's Exec does not count.
  testing::WriteFile(t / "system/bare.desktop",
                     "[Desktop Action x]\nExec=nothing\n[Desktop Entry]\nExec=ed %U\r\n");
  testing::WriteFile(t / "system/missing.desktop", "[Desktop Entry]\nExec=absent-program\n");
  // The user's own entry hides the system one.
  testing::WriteFile(t / "system/hidden.desktop", "[Desktop Entry]\nExec=ed\n");
  testing::WriteFile(t / "user/hidden.desktop", "[Desktop Entry]\nExec=ed\nHidden=true\n");
  const std::vector<std::string> dirs = {t / "user", t / "system"};

  // The quoted path is kept whole with its blank, --new and %F are dropped, and the Exec under the
  // Desktop Action group is not used.
  EXPECT_EQ(DesktopEntryProgram("quoted.desktop", dirs, path), t / "opt/My Editor");
  // Here the entry group comes after an action group and ends in \r\n; ed is found on PATH.
  EXPECT_EQ(DesktopEntryProgram("bare.desktop", dirs, path), t / "bin/ed");
  EXPECT_EQ(DesktopEntryProgram("missing.desktop", dirs, path), "");
  // The user's entry is found first and is Hidden, so the system entry is never used.
  EXPECT_EQ(DesktopEntryProgram("hidden.desktop", dirs, path), "");
  EXPECT_EQ(DesktopEntryProgram("absent.desktop", dirs, path), "");
}

TEST(TerminalLaunch, CommandStaysOneShellArgumentAndFolderIsPassed) {
  const std::string dir = "/home/u/my project";
  const std::string cmd = "cd '/home/u/my project' && claude --resume 'a b'";
  // The list ends with an unknown id, so even an unrecognised terminal must follow the same rules.
  for (const char* id : {"kitty", "ghostty", "wezterm", "alacritty", "gnome-terminal", "konsole",
                         "xfce4-terminal", "foot", "xterm", "terminal", "unknown"}) {
    SCOPED_TRACE(id);
    LaunchSpec with = TerminalLaunch(id, "/usr/bin/term", dir, cmd);
    EXPECT_EQ(with.program, "/usr/bin/term");
    EXPECT_EQ(with.dir, dir);
    const auto& a = with.args;
    ASSERT_GE(a.size(), 3u);
    EXPECT_EQ(a[a.size() - 3], "bash");
    EXPECT_EQ(a[a.size() - 2], "-c");
    // "; exec bash" keeps a shell open in the terminal once the command ends.
    EXPECT_EQ(a.back(), cmd + "; exec bash");

    // Without a command the terminal only opens in the folder.
    LaunchSpec plain = TerminalLaunch(id, "/usr/bin/term", dir, "");
    EXPECT_EQ(plain.dir, dir);
    for (const std::string& arg : plain.args) EXPECT_NE(arg, "bash");
    // The folder reaches the terminal as one argument (or as its start
    // folder alone), never split at the blank.
    for (const std::string& arg : plain.args) EXPECT_NE(arg, "/home/u/my");
  }
}

}  // namespace
}  // namespace quorlant::platform
