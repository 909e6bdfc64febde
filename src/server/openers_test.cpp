/*
 * Tests opener detection against fake executables in a temporary tree, the launch each kind of
 * opener gets, shell quoting, and how a session's working directory is read from its transcript
 * and checked.
 */
#include "server/openers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs_testing.h"

namespace quorlant::server {
namespace {

using platform::testing::TempDir;

void Fake(const std::string& path) {
  // A shell script with mode 0755 stands in for an installed program.
  platform::testing::WriteFile(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> IDs(const std::vector<Opener>& list) {
  std::vector<std::string> ids;
  for (const Opener& o : list) ids.push_back(o.ID);
  return ids;
}

TEST(DetectOpeners, WalksTheTableInOrderFromPathAndDesktopEntries) {
  TempDir t;
  platform::testing::MakeDir(t / "bin1");
  platform::testing::MakeDir(t / "bin2");
  platform::testing::MakeDir(t / "apps");
  platform::testing::MakeDir(t / "opt");
  Fake(t / "bin1/x-terminal-emulator");
  Fake(t / "bin1/kitty");
  Fake(t / "bin2/code");
  Fake(t / "bin2/zeditor");  // the second name of its row
  Fake(t / "bin2/xdg-open");
  // Installed outside PATH, known only through its desktop entry.
  Fake(t / "opt/sublime_text");
  platform::testing::WriteFile(t / "apps/sublime_text.desktop",
                               "[Desktop Entry]\nExec=" + t / "opt/sublime_text" + " %F\n");
  // An entry whose program is gone adds nothing.
  platform::testing::WriteFile(t / "apps/cursor.desktop", "[Desktop Entry]\nExec=/gone/cursor\n");

  // bin1 comes before bin2 on the PATH, and apps is the only desktop-entry folder.
  OpenerEnv env{t / "bin1" + ":" + t / "bin2", {t / "apps"}};
  auto list = detectOpenersIn(env);
  // The order follows the table, not the PATH: files comes first though xdg-open lives in bin2 and
  // kitty in bin1. cursor is missing because its entry names a program that is gone.
  EXPECT_EQ(IDs(list),
            (std::vector<std::string>{"files", "vscode", "zed", "sublime", "kitty", "terminal"}));
  for (const Opener& o : list) {
    if (o.ID == "zed") EXPECT_EQ(o.Bin, t / "bin2/zeditor");
    // sublime is found only through its desktop entry, and the %F field code of the Exec line is
    // not part of Bin.
    if (o.ID == "sublime") EXPECT_EQ(o.Bin, t / "opt/sublime_text");
    if (o.ID == "terminal") EXPECT_EQ(o.Kind, "terminal");
    if (o.ID == "files") EXPECT_EQ(o.Kind, "files");
  }
  // A PATH naming a folder that does not exist, with no desktop folders, finds nothing.
  EXPECT_TRUE(detectOpenersIn(OpenerEnv{t / "empty", {}}).empty());
}

TEST(OpenerLaunch, ByKind) {
  const std::string dir = "/work/my proj";
  auto editor = openerLaunch(Opener{"vscode", "VS Code", "editor", "/usr/bin/code"}, dir);
  ASSERT_TRUE(editor.ok());
  EXPECT_EQ(editor->program, "/usr/bin/code");
  EXPECT_EQ(editor->args, std::vector<std::string>{dir});

  auto files = openerLaunch(Opener{"files", "File Manager", "files", "/usr/bin/xdg-open"}, dir);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->args, std::vector<std::string>{dir});

  auto term = openerLaunch(Opener{"kitty", "kitty", "terminal", "/usr/bin/kitty"}, dir);
  ASSERT_TRUE(term.ok());
  // A terminal does not get the folder as a bare argument; kitty gets -d before it.
  EXPECT_EQ(term->args, (std::vector<std::string>{"-d", dir}));

  // Any kind other than files, editor and terminal is an error.
  auto action = openerLaunch(Opener{"x", "X", "action", "/bin/x"}, dir);
  ASSERT_FALSE(action.ok());
  EXPECT_EQ(action.error().message(), "unsupported opener kind: action");
}

TEST(ShellQuote, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc-DEF_123", "abc-DEF_123"},
      {"", ""},
      {"-rf", "'-rf'"},
      {"/home/u/my project", "'/home/u/my project'"},
      {"it's", "'it'\"'\"'s'"},
      {"$(rm -rf /)", "'$(rm -rf /)'"},
      {"caf\u00e9", "'caf\u00e9'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shellQuote(c.in), c.want) << c.in;
}

TEST(ReadSessionCwd, FirstTwentyLinesAndTheThreeKeys) {
  TempDir t;
  auto file = [&](const std::string& name, const std::string& text) {
    platform::testing::WriteFile(t / name, text);
    return t / name;
  };
  std::string filler;
  for (int i = 0; i < 20; i++) filler += "{\"type\":\"x\"}\n";

  EXPECT_EQ(readSessionCwd(file("a", "{\"cwd\":\"/a\"}\n")), "/a");
  // A non-JSON line and a blank line are skipped, and the last line needs no trailing newline.
  EXPECT_EQ(readSessionCwd(file("b", "not json\n\n{\"payload\":{\"cwd\":\"/b\"}}")), "/b");
  EXPECT_EQ(readSessionCwd(file("c", "{\"data\":{\"context\":{\"cwd\":\"/c\"}}}\n")), "/c");
  // A number is no directory: the next path of the same line is tried.
  EXPECT_EQ(readSessionCwd(file("d", "{\"cwd\":42,\"payload\":{\"cwd\":\"/d\"}}\n")), "/d");
  // An empty cwd is passed over, and a later line supplies the answer.
  EXPECT_EQ(readSessionCwd(file("e", "{\"cwd\":\"\"}\n{\"cwd\":\"/e\"}\n")), "/e");
  EXPECT_EQ(readSessionCwd(file("f", filler + "{\"cwd\":\"/late\"}\n")), "");
  EXPECT_EQ(readSessionCwd(t / "missing"), "");
}

TEST(ResolveSessionDir, TranscriptThenProject) {
  TempDir t;
  platform::testing::MakeDir(t / "work");
  platform::testing::MakeDir(t / "proj");
  platform::testing::WriteFile(t / "s.jsonl", "{\"cwd\":\"" + t / "work" + "\"}\n");
  platform::testing::WriteFile(t / "gone.jsonl", "{\"cwd\":\"" + t / "deleted" + "\"}\n");

  store::Session s;
  s.FilePath = t / "s.jsonl";
  s.Project = t / "proj";
  // The transcript's cwd exists, so it wins over the project.
  EXPECT_EQ(resolveSessionDir(s), t / "work");
  s.FilePath = t / "gone.jsonl";
  // The recorded cwd was never created, so the project is used instead.
  EXPECT_EQ(resolveSessionDir(s), t / "proj");
  s.Project = "proj";  // a name, not a folder
  // A relative project name fails isDir's absolute-path check, leaving no directory.
  EXPECT_EQ(resolveSessionDir(s), "");

  EXPECT_FALSE(isDir(""));
  EXPECT_FALSE(isDir("relative"));
  // An existing file is not a directory.
  EXPECT_FALSE(isDir(t / "s.jsonl"));
  EXPECT_TRUE(isDir(t / "work"));
}

}  // namespace
}  // namespace quorlant::server
