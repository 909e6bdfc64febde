/*
 * Tests the CLI install with shell scripts written into temporary folders; each prints a chosen
 * --version line and exits with a chosen status. GetBinaryVersion, DecideCliInstall and
 * ReadCliInstallSetting are checked through case tables. The CliInstallRunTest fixture makes an
 * app folder holding a v0.2.0 sidecar and points HOME at a fresh folder. It then runs the whole
 * InstallCliToPath with a map as the environment and a vector collecting log lines. Each test
 * asserts on the exact log lines and on the files left behind.
 */
#include "cli_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "platform/fs_testing.h"

namespace quorlant::desktop {
namespace {

using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// A program that prints `output` for --version and exits with `status`.
void WriteProgram(const std::string& path, const std::string& output, int status = 0) {
  // The output goes inside single quotes after printf '%s\n', so it is printed literally as long
  // as it contains no single quote. chmod 0755 makes the script runnable.
  WriteFile(path,
            "#!/bin/sh\nprintf '%s\\n' '" + output + "'\nexit " + std::to_string(status) + "\n");
  ::chmod(path.c_str(), 0755);
}

std::string VersionLine(const std::string& version) {
  // GetBinaryVersion reads only the first two words; the rest of the line shows that trailing text
  // is ignored.
  return "quorlant " + version + " (commit abc123, built 2026-12-01T00:00:00Z)";
}

TEST(CliInstallTest, GetBinaryVersionReadsOnlyOurVersionLine) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string output;
    int status;
    std::optional<std::string> version;
  };
  // Every case rewrites the same path. "padded" checks trimming and splitting on tabs, "ours but
  // failing" checks that a nonzero exit discards printed output, and "name only" checks that one
  // word is not enough.
  const Case cases[] = {
      {"ours", VersionLine("v1.2.3"), 0, "v1.2.3"},
      {"padded", "  \n quorlant\tv1.2.3\n", 0, "v1.2.3"},
      {"ours but failing", VersionLine("v1.2.3"), 1, std::nullopt},
      {"another program", "other v1.2.3", 0, std::nullopt},
      {"name only", "quorlant", 0, std::nullopt},
      {"capitalised", "Quorlant v1.2.3", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string program = dir / "prog";
    WriteProgram(program, c.output, c.status);
    EXPECT_EQ(GetBinaryVersion(program), c.version) << c.name;
  }
  WriteFile(dir / "data", "not a program");
  // A file with no interpreter line and no execute bit cannot start, so, like a missing file, it
  // has no version.
  EXPECT_EQ(GetBinaryVersion(dir / "data"), std::nullopt);
  EXPECT_EQ(GetBinaryVersion(dir / "missing"), std::nullopt);
}

TEST(CliInstallTest, DecisionTable) {
  using A = CliInstallAction;
  const std::optional<std::string> none;
  struct Case {
    std::optional<std::string> sidecar;
    bool exists;
    std::optional<std::string> installed;
    A action;
  };
  // The rows follow DecideCliInstall's order of checks. No target installs whatever the versions
  // are; then come an unknown sidecar, an unknown installed version, equality, newer in either
  // direction, and words that isNewer orders neither way.
  const Case cases[] = {
      {"v1.2.0", false, none, A::kInstall},
      {none, false, none, A::kInstall},
      {"v1.2.0", true, "v1.2.0", A::kKeep},
      {"v1.2.0", true, "v1.1.9", A::kUpdate},
      {"v1.10.0", true, "v1.9.0", A::kUpdate},     // numeric, not text order
      {"v1.2.0", true, "v1.2.0-rc1", A::kUpdate},  // a release after its candidate
      {"v1.2.0", true, "v1.3.0", A::kSkipNewer},   // `quorlant update` got further
      {"v1.2.0", true, "v1.2.1-rc1", A::kSkipNewer},
      {"v1.2.0", true, none, A::kSkipForeign},  // another program, or not one at all
      {none, true, "v1.2.0", A::kSkipUnknownSidecar},
      {none, true, none, A::kSkipUnknownSidecar},
      {"v1.2.0", true, "dev", A::kSkipUnordered},
      {"v1.2.0-3-gabc1234", true, "v1.2.0", A::kSkipUnordered},
  };
  for (const Case& c : cases) {
    // The failure text shows the sidecar over the target. It prints "foreign" for an existing
    // target without a version and "nothing" when no target exists.
    EXPECT_EQ(DecideCliInstall(c.sidecar, c.exists, c.installed), c.action)
        << c.sidecar.value_or("none") << " over "
        << (c.exists ? c.installed.value_or("foreign") : std::string("nothing"));
  }
}

TEST(CliInstallTest, SettingsFileSwitchesOffOnlyWithAnExplicitFalse) {
  TempDir dir;
  struct Case {
    const char* text;
    std::optional<bool> setting;
  };
  // The nested row shows that a same-named key at depth 2 is neither read nor counted as a repeat,
  // so the top-level false still applies. The truncated and empty rows fail parsing.
  const Case cases[] = {
      {R"({"cli_install_to_path": false})", false},
      {R"({"cli_install_to_path": true, "other": 1})", true},
      {R"({"cli_install_to_path": null})", std::nullopt},
      {R"({"cli_install_to_path": "false"})", std::nullopt},
      {R"({"cli_install_to_path": 0})", std::nullopt},
      {R"({"cli_install_to_path": false, "cli_install_to_path": false})", std::nullopt},
      {R"({"nested": {"cli_install_to_path": true}, "cli_install_to_path": false})", false},
      {R"([false])", std::nullopt},
      {R"({"cli_install_to_path": fal)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "settings.json", c.text);
    EXPECT_EQ(ReadCliInstallSetting(dir / "settings.json"), c.setting) << c.text;
  }
  EXPECT_EQ(ReadCliInstallSetting(dir / "missing.json"), std::nullopt);
}

class CliInstallRunTest : public ::testing::Test {
 protected:
  // Only the plain-named sidecar exists at first. The desktop executable itself is never created,
  // since only its folder is used for the lookup.
  void SetUp() override {
    platform::testing::MakeDir(root_ / "app");
    WriteProgram(App("quorlant"), VersionLine("v0.2.0"));
    env_["HOME"] = home_.path();
  }

  std::vector<std::string> Run() {
    std::vector<std::string> log;
    CliInstallOptions options;
    // Looks env_ up at call time, so a test can change variables between runs.
    options.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      return it == env_.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    options.executable = App("quorlant-desktop");
    options.log = [&log](std::string_view line) { log.emplace_back(line); };
    InstallCliToPath(options);
    return log;
  }

  // The executable is root_/app/quorlant-desktop, which makes root_/app the folder searched for
  // sidecars.
  std::string App(const std::string& name) const { return root_ / ("app/" + name); }
  std::string Target() const { return home_ / ".local/bin/quorlant"; }

  TempDir root_;
  TempDir home_;
  std::map<std::string, std::string> env_;
};

// Each install line is expected to follow this line, as happens where AdHocCodeSign reports
// kUnsupported.
const std::string kCodesignSkipped = "[quorlant] codesign skipped: this system has no code signing";

TEST_F(CliInstallRunTest, InstallsWhereNothingIsThenLeavesTheSameVersionAlone) {
  EXPECT_EQ(Run(), (std::vector<std::string>{kCodesignSkipped,
                                             "[quorlant] Installed CLI v0.2.0 to " + Target()}));
  EXPECT_EQ(ReadFile(Target()), ReadFile(App("quorlant")));
  struct stat first {};
  ASSERT_EQ(::stat(Target().c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 07777, 0755u);
  // The temporary name is gone because the rename moved that file onto the target.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".local/bin/quorlant.tmp"));

  // An unchanged application touches nothing on its next start.
  EXPECT_TRUE(Run().empty());
  struct stat second {};
  ASSERT_EQ(::stat(Target().c_str(), &second), 0);
  // An unchanged inode shows that no rename happened: kKeep returns before Install.
  EXPECT_EQ(second.st_ino, first.st_ino);
}

TEST_F(CliInstallRunTest, ExistingTargetTable) {
  struct Case {
    const char* name;
    std::string target_output;  // empty: a data file, not a program
    int status;
    bool replaced;
    std::string log;  // the line after any codesign line
  };
  const std::string target = Target();
  // "failing program" prints our version line but exits 3, so, like another program and a data
  // file, it counts as foreign. Only the older release is replaced.
  const Case cases[] = {
      {"older release", VersionLine("v0.1.5"), 0, true,
       "[quorlant] Updated CLI v0.2.0 to " + target},
      {"newer release", VersionLine("v0.3.0"), 0, false,
       "[quorlant] " + target + " is newer (v0.3.0 over v0.2.0), skipping CLI install"},
      {"another program", "mytool 9.9", 0, false,
       "[quorlant] " + target +
           " is not this program's CLI, leaving it alone, skipping CLI install"},
      {"failing program", VersionLine("v0.1.0"), 3, false,
       "[quorlant] " + target +
           " is not this program's CLI, leaving it alone, skipping CLI install"},
      {"data file", "", 0, false,
       "[quorlant] " + target +
           " is not this program's CLI, leaving it alone, skipping CLI install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::MakeDir(home_ / ".local/bin");
    if (c.target_output.empty()) {
      WriteFile(target, "user data");
    } else {
      WriteProgram(target, c.target_output, c.status);
    }
    const std::string before = ReadFile(target);
    std::vector<std::string> log = Run();
    ASSERT_FALSE(log.empty());
    // back() skips the codesign line that comes before an install line.
    EXPECT_EQ(log.back(), c.log);
    EXPECT_EQ(ReadFile(target), c.replaced ? ReadFile(App("quorlant")) : before);
  }
}

TEST_F(CliInstallRunTest, SwitchesSkipSilently) {
  // The first run shows that a variable other than "1" and the string "false" in the settings file
  // both leave the install on.
  env_["QUORLANT_DESKTOP_SKIP_CLI_INSTALL"] = "true";  // only "1" counts
  platform::testing::MakeDir(home_ / ".quorlant");
  WriteFile(home_ / ".quorlant/desktop-settings.json", R"({"cli_install_to_path": "false"})");
  EXPECT_EQ(Run().back(), "[quorlant] Installed CLI v0.2.0 to " + Target());
  // Removing the target means the later runs would install if nothing stopped them, and the final
  // exists check proves they did not.
  std::filesystem::remove(Target());

  env_["QUORLANT_DESKTOP_SKIP_CLI_INSTALL"] = "1";
  EXPECT_TRUE(Run().empty());
  env_.erase("QUORLANT_DESKTOP_SKIP_CLI_INSTALL");
  WriteFile(home_ / ".quorlant/desktop-settings.json", R"({"cli_install_to_path": false})");
  EXPECT_TRUE(Run().empty());
  EXPECT_FALSE(std::filesystem::exists(Target()));
}

TEST_F(CliInstallRunTest, SidecarLookupAndVersionProblems) {
  // The target-named backend comes first.
  WriteProgram(App(SidecarCandidates()[0]), VersionLine("v0.4.0"));
  EXPECT_EQ(Run().back(), "[quorlant] Installed CLI v0.4.0 to " + Target());

  // A sidecar without a version is not put over an existing file...
  WriteProgram(App(SidecarCandidates()[0]), "broken", 1);
  EXPECT_EQ(Run(), std::vector<std::string>{
                       "[quorlant] could not determine sidecar version, skipping CLI install"});
  EXPECT_EQ(GetBinaryVersion(Target()), "v0.4.0");
  // ...but is installed where nothing is.
  std::filesystem::remove(Target());
  // With the target removed, kInstall applies despite the unknown version, and the log shows
  // "vunknown".
  EXPECT_EQ(Run().back(), "[quorlant] Installed CLI vunknown to " + Target());

  std::filesystem::remove(App(SidecarCandidates()[0]));
  std::filesystem::remove(App("quorlant"));
  EXPECT_EQ(Run(), std::vector<std::string>{
                       "[quorlant] could not locate sidecar binary, skipping CLI install"});
  WriteProgram(App("quorlant"), VersionLine("v0.2.0"));
  // With HOME removed, the settings check is skipped and the run is expected to end with the
  // home-directory message.
  env_.erase("HOME");
  EXPECT_EQ(Run(), std::vector<std::string>{
                       "[quorlant] could not determine home directory, skipping CLI install"});
}

TEST_F(CliInstallRunTest, FailuresLeaveTheTargetAsItWas) {
  // The folder cannot be made: one failure line and nothing else.
  WriteFile(home_ / ".local", "a file where the folder should be");
  std::vector<std::string> log = Run();
  ASSERT_EQ(log.size(), 1u);
  // rfind at position 0 is a prefix test, because the remainder of the message is the system's
  // error text.
  EXPECT_EQ(log[0].rfind("[quorlant] CLI install failed: creating ", 0), 0u) << log[0];
  EXPECT_EQ(ReadFile(home_ / ".local"), "a file where the folder should be");

  // A link left under the temporary name is replaced, not written through.
  std::filesystem::remove(home_ / ".local");
  platform::testing::MakeDir(home_ / ".local/bin");
  WriteProgram(Target(), VersionLine("v0.1.0"));
  WriteFile(root_ / "elsewhere", "keep me");
  // The symlink under the temporary name points outside. Install unlinks it before creating the
  // copy, so "elsewhere" keeps its contents and the target receives the sidecar.
  std::filesystem::create_symlink(root_ / "elsewhere", home_ / ".local/bin/quorlant.tmp");
  EXPECT_EQ(Run().back(), "[quorlant] Updated CLI v0.2.0 to " + Target());
  EXPECT_EQ(ReadFile(root_ / "elsewhere"), "keep me");
  EXPECT_EQ(ReadFile(Target()), ReadFile(App("quorlant")));
}

}  // namespace
}  // namespace quorlant::desktop
