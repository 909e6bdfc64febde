/*
 * Tests the environment sources and their merge. FakeEnv serves lookups from a fixed map, so no
 * test depends on this process's variables except the real-shell probe. TempDir makes a directory
 * per process and per instance, removed when the object is destroyed, where desktop.env files and
 * scripted fake shells are written. The fake shells show that a greeting cannot leak into names,
 * that source order holds, and that failing, missing and hanging shells give nothing.
 */
#include "environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorlant::desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("desktop_env_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Write(const fs::path& rel, const std::string& text, bool executable = false) {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
    // The scripts must be executable because ProbeLoginShell runs them as the shell program.
    if (executable) ::chmod((path_ / rel).c_str(), 0755);
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(DesktopEnvTest, ParsesLinesAsWritten) {
  struct Case {
    const char* text;
    EnvPairs want;
  } cases[] = {
      {"  NAME  =  some value  \nOTHER=a=b=c\n", {{"NAME", "some value"}, {"OTHER", "a=b=c"}}},
      {"EMPTY=\n=skipped\nno equals sign\n# COMMENT=1\n  # INDENTED=1\n\n", {{"EMPTY", ""}}},
      {"QUOTED=\"a b\"\nexport X=1\nSINGLE='$HOME'\n",
       {{"QUOTED", "\"a b\""}, {"export X", "1"}, {"SINGLE", "'$HOME'"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},  // the later one wins when merged
      {"A=1\nB=\xff\xfe\n", {}},               // not UTF-8: nothing from the file
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDesktopEnv(c.text), c.want) << c.text;
}

TEST(EnvListingTest, ReadsOnlyWhatFollowsTheMarker) {
  const std::string marker = std::string(kEnvMarker) + "\n";
  struct Case {
    const char* name;
    std::string output;
    EnvPairs want;
  } cases[] = {
      {"a greeting cannot reach the first variable",
       "Welcome back!\nLast login: today" + marker + std::string("PATH=/usr/bin\0HOME=/root\0", 25),
       {{"PATH", "/usr/bin"}, {"HOME", "/root"}}},
      {"values keep = and line breaks",
       marker + std::string("F=() { echo a=b\n}\0X=1\0", 21),
       {{"F", "() { echo a=b\n}"}, {"X", "1"}}},
      {"entries without a name are skipped",
       marker + std::string("=bad\0noequals\0\0OK=1", 19),
       {{"OK", "1"}}},
      {"no marker, no variables", std::string("PATH=/usr/bin\0", 14), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseEnvListing(c.output), c.want) << c.name;
}

TEST(LoginShellTest, PathAndFlags) {
  struct PathCase {
    std::map<std::string, std::string> env;
    std::string want;
  } paths[] = {
      {{}, "/bin/zsh"},
      {{{"SHELL", ""}}, "/bin/zsh"},
      {{{"SHELL", "   "}}, "/bin/zsh"},
      {{{"SHELL", "/bin/bash "}}, "/bin/bash "},  // run untrimmed
      {{{"SHELL", "/usr/bin/fish"}}, "/usr/bin/fish"},
  };
  for (const PathCase& c : paths) EXPECT_EQ(LoginShellPath(FakeEnv(c.env)), c.want);

  struct FlagCase {
    const char* shell;
    const char* want;
  } flags[] = {
      {"/bin/sh", "-c"},        {"/usr/bin/dash", "-c"},  {"/bin/busybox", "-c"},
      {"/usr/bin/fish", "-lc"}, {"/bin/bash", "-lic"},    {"/bin/zsh", "-lic"},
      {"/bin/sh ", "-lic"},     {"/opt/shells/", "-lic"}, {"fish", "-lc"},
  };
  for (const FlagCase& c : flags) EXPECT_EQ(LoginShellFlags(c.shell), c.want) << c.shell;
}

TEST(ResolveHomeDirTest, FirstUsableSource) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  } cases[] = {
      {{{"HOME", "/home/a"}, {"USERPROFILE", "/u"}}, "/home/a"},
      {{{"HOME", ""}, {"USERPROFILE", "C:\\Users\\a"}}, "C:\\Users\\a"},
      {{{"HOME", ""}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\Users\\a"}}, "C:\\Users\\a"},
      {{{"HOMEDRIVE", "C:"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveHomeDir(FakeEnv(c.env)), c.want);
}

TEST(BackendEnvironmentTest, LaterSourcesWin) {
  TempDir home;
  home.Write(".quorlant/desktop.env", "PATH=/from/file\nFOO=file\n");
  EnvPairs own = {{"PATH", "/own"}, {"FOO", "own"}, {"BAR", "own"}};
  std::map<std::string, std::string> vars = {{"HOME", home.path().string()},
                                             {"QUORLANT_DESKTOP_SKIP_LOGIN_SHELL_ENV", "0"}};

  EnvMap merged = BackendEnvironment(FakeEnv(vars), own);
  EXPECT_EQ(merged, (EnvMap{{"PATH", "/from/file"}, {"FOO", "file"}, {"BAR", "own"}}));

  vars["QUORLANT_DESKTOP_PATH"] = "";  // present, even empty, replaces PATH
  merged = BackendEnvironment(FakeEnv(vars), own);
  // at() also shows that PATH is present rather than missing.
  EXPECT_EQ(merged.at("PATH"), "");
  EXPECT_EQ(merged.at("FOO"), "file");
}

TEST(BackendEnvironmentTest, LoginShellSourceSitsBetweenOwnAndFile) {
  TempDir dir;
  // A "bash" whose start-up prints a greeting without a line break.
  dir.Write("bin/bash",
            "#!/bin/sh\nprintf 'Hello from .bashrc'\nexport FROM_SHELL=shell\n"
            "export FOO=shell\nexec /bin/sh -c \"$2\"\n",
            true);
  dir.Write("home/.quorlant/desktop.env", "FOO=file\n");
  std::map<std::string, std::string> vars = {{"HOME", (dir.path() / "home").string()},
                                             {"SHELL", (dir.path() / "bin/bash").string()}};
  EnvMap merged =
      BackendEnvironment(FakeEnv(vars), {{"FOO", "own"}, {"OWN", "1"}}, milliseconds(5000));
  EXPECT_EQ(merged["FROM_SHELL"], "shell");
  // The file value wins over the shell's FOO, which in turn won over the own value.
  EXPECT_EQ(merged["FOO"], "file");
  EXPECT_EQ(merged["OWN"], "1");
  for (const auto& [name, value] : merged) {
    EXPECT_EQ(name.find("Hello"), std::string::npos) << "greeting leaked into " << name;
  }
}

TEST(ProbeLoginShellTest, FailingOrHangingShellsGiveNothing) {
  TempDir dir;
  dir.Write("fails/bash", "#!/bin/sh\nexit 1\n", true);
  dir.Write("hangs/bash", "#!/bin/sh\nsleep 20\n", true);
  EXPECT_TRUE(ProbeLoginShell((dir.path() / "fails/bash").string(), milliseconds(3000)).empty());
  EXPECT_TRUE(ProbeLoginShell((dir.path() / "missing/bash").string(), milliseconds(3000)).empty());

  auto start = std::chrono::steady_clock::now();
  // The script would sleep for 20 s; the 300 ms limit and the kill should end the probe long
  // before the 5 s bound checked next.
  EXPECT_TRUE(ProbeLoginShell((dir.path() / "hangs/bash").string(), milliseconds(300)).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ProbeLoginShellTest, RealShellReportsItsEnvironment) {
  ::setenv("QUORLANT_PROBE_TEST", "line one\nline=two", 1);
  EnvPairs pairs = ProbeLoginShell("/bin/sh", milliseconds(3000));
  ::unsetenv("QUORLANT_PROBE_TEST");
  EnvMap merged;
  MergeEnvPairs(merged, pairs);
  EXPECT_EQ(merged["QUORLANT_PROBE_TEST"], "line one\nline=two");
}

}  // namespace
}  // namespace quorlant::desktop
