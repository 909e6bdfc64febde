/*
 * Tests the Config writers (GitHub token, terminal, auth, settings, generated secrets) against a
 * real config file in a ConfigEnv directory. Each test starts from a fresh environment and a
 * record that knows only its data directory, runs one writer, then checks the file's exact text
 * and mode and which record fields changed. Together the cases fix the output form: keys sorted,
 * tables after top-level keys, table keys indented two spaces, and unknown keys kept. They also
 * check that failures leave both file and record untouched, and that parallel writers lose no
 * keys.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <thread>

#include "config/config.h"
#include "config/testing_env.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorlant::config {
namespace {

using testing::ConfigEnv;
using testing::exists;
using testing::fileMode;
using testing::readFile;
using testing::writeFile;

// Only DataDir is set, so writers target the environment's config path and every other field
// starts at its default, which lets tests see exactly which fields a writer refreshes.
Config recordFor(const ConfigEnv& e) {
  Config cfg;
  cfg.DataDir = e.dataDir();
  return cfg;
}

// True when every character of s is in alphabet; an empty s passes.
bool onlyChars(const std::string& s, const std::string& alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

// The 62 letters and digits shared by both base64 alphabets; callers add "-_" for the URL-safe
// form or "+/=" for the standard padded form.
const std::string kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A secret written into a 0644 file must leave it 0600, whichever writer stores it.
TEST(WritersTest, SecretWrittenIntoAWorldReadableFileEndsOwnerOnly) {
  ConfigEnv e;
  writeFile(e.configPath(), "remote_access = true\n", 0644);
  Config cfg = recordFor(e);
  ASSERT_TRUE(cfg.SaveGithubToken("ghp_secret").ok());
  EXPECT_EQ(fileMode(e.configPath()), 0600u);
  // The existing key is kept and the new key is sorted before it.
  EXPECT_EQ(readFile(e.configPath()), "github_token = \"ghp_secret\"\nremote_access = true\n");

  // Rewrites the same text at 0644 so the second writer has to narrow the mode again on its own.
  writeFile(e.configPath(), readFile(e.configPath()), 0644);
  ASSERT_TRUE(cfg.EnsureAuthToken().ok());
  EXPECT_EQ(fileMode(e.configPath()), 0600u);
  // No temporary file is left beside it.
  int entries = 0;
  // Only the config and its lock file may remain; a leftover temporary file would make a third
  // entry.
  for (const auto& entry : std::filesystem::directory_iterator(e.dataDir())) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "config.toml" || name == "config.lock") << name;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
}

TEST(WritersTest, EveryWriterKeepsUnknownKeysAndSortsThem) {
  struct Case {
    std::string name;
    std::function<util::Error(Config&)> write;
    std::string want;
    // Checks the in-memory record after the write, beside the file text.
    std::function<bool(const Config&)> recordUpdated;
  };
  // Unknown top-level keys, an [auth] table and an unknown [extra] table holding an array, so each
  // writer has to carry data it does not model.
  const std::string before =
      "zeta = \"z\"\ncustom_x = 1\n[auth]\naccess_token = \"old\"\n[extra]\nk = [1, 2]\n";
  const Case cases[] = {
      {"github", [](Config& c) { return c.SaveGithubToken("t"); },
       "custom_x = 1\ngithub_token = \"t\"\nzeta = \"z\"\n\n[auth]\n  access_token = \"old\"\n\n"
       "[extra]\n  k = [1, 2]\n",
       [](const Config& c) { return c.GithubToken == "t"; }},
      {"terminal with empty custom values", [](Config& c) { return c.SaveTerminalConfig("auto", "", ""); },
       "custom_x = 1\nzeta = \"z\"\n\n[auth]\n  access_token = \"old\"\n\n[extra]\n  k = [1, 2]\n\n"
       "[terminal]\n  custom_args = \"\"\n  custom_bin = \"\"\n  mode = \"auto\"\n",
       [](const Config& c) { return c.Terminal == TerminalConfig{"auto", "", ""}; }},
      {"auth with empty gateway key",
       [](Config& c) {
         // GatewayKey is empty yet is still written as gateway_key = "", while clearing auth drops
         // the whole [auth] table.
         return c.SaveAuthCredentials({.AccessToken = "a", .RefreshToken = "r", .ExpiresAt = "2030-01-01T00:00:00Z",
                                       .UserID = "u", .UserEmail = "e@x", .OrgID = "o", .GatewayKey = "",
                                       .GatewayURL = "https://g"});
       },
       "custom_x = 1\nzeta = \"z\"\n\n[auth]\n  access_token = \"a\"\n  expires_at = \"2030-01-01T00:00:00Z\"\n"
       "  gateway_key = \"\"\n  gateway_url = \"https://g\"\n  org_id = \"o\"\n  refresh_token = \"r\"\n"
       "  user_email = \"e@x\"\n  user_id = \"u\"\n\n[extra]\n  k = [1, 2]\n",
       [](const Config& c) { return c.Auth.AccessToken == "a" && c.Auth.GatewayURL == "https://g"; }},
      {"clear auth", [](Config& c) { return c.ClearAuthCredentials(); },
       "custom_x = 1\nzeta = \"z\"\n\n[extra]\n  k = [1, 2]\n",
       [](const Config& c) { return c.Auth.Empty() && c.Auth.UserID.empty(); }},
      {"settings", [](Config& c) { return c.SaveSettings({{"auth_token", "tok"}, {"remote_access", true}}); },
       "auth_token = \"tok\"\ncustom_x = 1\nremote_access = true\nzeta = \"z\"\n\n[auth]\n"
       "  access_token = \"old\"\n\n[extra]\n  k = [1, 2]\n",
       [](const Config& c) { return c.AuthToken == "tok" && c.RemoteAccess; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv e;
    writeFile(e.configPath(), before, 0600);
    Config cfg = recordFor(e);
    // A value the file does not hold: the clear case must empty it, and the auth case must
    // overwrite it from the new credentials.
    cfg.Auth.UserID = "stale";
    ASSERT_TRUE(c.write(cfg).ok());
    EXPECT_EQ(readFile(e.configPath()), c.want);
    EXPECT_TRUE(c.recordUpdated(cfg));
  }
}

// No data directory exists beforehand; the writer creates it owner-only, and the file holds just
// the one key.
TEST(WritersTest, CreatesTheDataDirectoryOwnerOnly) {
  ConfigEnv e;
  Config cfg = recordFor(e);
  ASSERT_TRUE(cfg.SaveGithubToken("t").ok());
  EXPECT_EQ(fileMode(e.dataDir()), 0700u);
  EXPECT_EQ(fileMode(e.configPath()), 0600u);
  EXPECT_EQ(readFile(e.configPath()), "github_token = \"t\"\n");
}

// SaveSettings writes every value as given, but refreshes a record field only when the value's
// kind fits it. Text "yes" for remote_access leaves RemoteAccess false. In the terminal table,
// mode "custom" is taken, custom_bin 5 is a number so Bin stays "bin", and the absent custom_args
// keeps "args".
TEST(WritersTest, SaveSettingsRefreshesTheRecordOnlyFromKnownKindsAndKeys) {
  ConfigEnv e;
  Config cfg = recordFor(e);
  cfg.Terminal = {"old", "bin", "args"};
  ASSERT_TRUE(cfg.SaveSettings({
                                   {"remote_access", "yes"},  // a text: written, record unchanged
                                   {"github_token", "gh"},
                                   {"terminal", SettingsTable{{"mode", "custom"}, {"custom_bin", 5}}},
                                   {"other", std::vector<SettingValue>{1, 2.5, "x"}},
                               })
                  .ok());
  EXPECT_FALSE(cfg.RemoteAccess);
  EXPECT_EQ(cfg.GithubToken, "gh");
  EXPECT_EQ(cfg.Terminal, (TerminalConfig{"custom", "bin", "args"}));
  EXPECT_EQ(readFile(e.configPath()),
            "github_token = \"gh\"\nother = [1, 2.5, \"x\"]\nremote_access = \"yes\"\n\n"
            "[terminal]\n  custom_bin = 5\n  mode = \"custom\"\n");

  // A whole TerminalConfig value replaces all three record fields and is written out as a table of
  // three sorted keys.
  ASSERT_TRUE(cfg.SaveSettings({{"terminal", TerminalConfig{"a", "b", "c"}}}).ok());
  EXPECT_EQ(cfg.Terminal, (TerminalConfig{"a", "b", "c"}));
  EXPECT_NE(readFile(e.configPath()).find("[terminal]\n  custom_args = \"c\"\n  custom_bin = \"b\"\n  mode = \"a\"\n"),
            std::string::npos);
}

// 43 unpadded characters is the URL-safe base64 length of 32 bytes.
TEST(WritersTest, GeneratedSecretsHaveTheirFormsAndAreKept) {
  ConfigEnv e;
  Config cfg = recordFor(e);
  ASSERT_TRUE(cfg.EnsureAuthToken().ok());
  EXPECT_EQ(cfg.AuthToken.size(), 43u);
  EXPECT_TRUE(onlyChars(cfg.AuthToken, kBase64 + "-_"));
  // The cursor secret uses the standard alphabet with padding, so it has 44 characters and ends in
  // '='.
  ASSERT_TRUE(cfg.ensureCursorSecret().ok());
  EXPECT_EQ(cfg.CursorSecret.size(), 44u);
  EXPECT_EQ(cfg.CursorSecret.back(), '=');
  EXPECT_TRUE(onlyChars(cfg.CursorSecret, kBase64 + "+/="));
  // Both secrets land in the same file, sorted by key.
  EXPECT_EQ(readFile(e.configPath()),
            "auth_token = \"" + cfg.AuthToken + "\"\ncursor_secret = \"" + cfg.CursorSecret + "\"\n");

  // A record that has a token does not touch the file, even a broken one.
  writeFile(e.configPath(), "broken = [", 0600);
  // Returns ok without reading the file, so the broken text survives.
  ASSERT_TRUE(cfg.EnsureAuthToken().ok());
  EXPECT_EQ(readFile(e.configPath()), "broken = [");
}

// The second record was loaded before the first stored a token, so its EnsureAuthToken must find
// the token in the file and adopt it rather than store a second one.
TEST(WritersTest, AdoptsASecretAnotherProcessStoredMeanwhile) {
  ConfigEnv e;
  Config first = recordFor(e);
  Config second = recordFor(e);  // loaded before the first stored its token
  ASSERT_TRUE(first.EnsureAuthToken().ok());
  ASSERT_TRUE(second.EnsureAuthToken().ok());
  EXPECT_EQ(second.AuthToken, first.AuthToken);
  EXPECT_EQ(readFile(e.configPath()), "auth_token = \"" + first.AuthToken + "\"\n");
}

TEST(WritersTest, MalformedFileBlocksEveryWriterAndIsNotChanged) {
  struct Case {
    std::string name;
    std::function<util::Error(Config&)> write;
    std::string errPrefix;
  };
  // A prefix shared by every case; the column number is left unchecked.
  const std::string invalid = "existing config invalid: line 1, column ";
  const Case cases[] = {
      {"github", [](Config& c) { return c.SaveGithubToken("t"); }, "reading config file: " + invalid},
      {"terminal", [](Config& c) { return c.SaveTerminalConfig("a", "b", "c"); }, "reading config file: " + invalid},
      {"settings", [](Config& c) { return c.SaveSettings({{"x", 1}}); }, "reading config file: " + invalid},
      {"auth", [](Config& c) { return c.SaveAuthCredentials({.AccessToken = "a"}); }, "reading config file: " + invalid},
      {"clear", [](Config& c) { return c.ClearAuthCredentials(); }, "reading config file: " + invalid},
      {"auth token", [](Config& c) { return c.EnsureAuthToken(); }, invalid},
      {"cursor secret", [](Config& c) { return c.ensureCursorSecret(); }, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv e;
    writeFile(e.configPath(), "a = = 1\n", 0600);
    Config cfg = recordFor(e);
    util::Error err = c.write(cfg);
    ASSERT_FALSE(err.ok());
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
    EXPECT_EQ(err.message().rfind(c.errPrefix, 0), 0u) << err.message();
    EXPECT_EQ(readFile(e.configPath()), "a = = 1\n");
    // A failed writer must not have refreshed the record.
    EXPECT_TRUE(cfg.GithubToken.empty());
    EXPECT_TRUE(cfg.Terminal.Mode.empty());
  }
}

// An 8-byte file-size limit is below the length of the new text, so the temporary write fails
// while the old file stays readable.
TEST(WritersTest, FailedWriteLeavesTheOldFileAndTheRecord) {
  ConfigEnv e;
  Config cfg = recordFor(e);
  ASSERT_TRUE(cfg.SaveGithubToken("before").ok());
  const std::string old = readFile(e.configPath());
  // A file-size limit makes the write of the temporary file fail (EFBIG),
  // which also works when the tests run as root.
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  // By default, going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process; ignoring it makes
  // the write return EFBIG.
  auto prevHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 8;
  setrlimit(RLIMIT_FSIZE, &tiny);
  util::Error err = cfg.SaveGithubToken("a-token-longer-than-the-limit");
  // Restored at once so the test's later reads and the runner are not limited.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, prevHandler);

  ASSERT_FALSE(err.ok());
  // The cause is wrapped twice under "writing config:" and names the temporary file beside the
  // config, whose name starts with ".tmp-".
  EXPECT_EQ(err.message().rfind("writing config: writing config: write " + e.configPath() + ".tmp-", 0), 0u)
      << err.message();
  EXPECT_NE(err.message().find(": file too large"), std::string::npos) << err.message();
  EXPECT_EQ(cfg.GithubToken, "before");
  EXPECT_EQ(readFile(e.configPath()), old);
  // The failed temporary file must have been removed.
  for (const auto& entry : std::filesystem::directory_iterator(e.dataDir())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
  }
}

// Eight threads, each with its own record, store ten distinct keys apiece. All 80 keys must
// survive, which holds only if each write rereads the file under the lock before merging.
TEST(WritersTest, ConcurrentReadModifyWritesLoseNothing) {
  ConfigEnv e;
  constexpr int kWriters = 8, kRounds = 10;
  std::vector<std::thread> threads;
  std::vector<util::Error> errors(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Config cfg = recordFor(e);  // each its own record, like separate processes
      // A thread stops at its first error, and that error is kept for the check after join.
      for (int r = 0; r < kRounds && errors[w].ok(); ++r) {
        errors[w] = cfg.SaveSettings({{"key_" + std::to_string(w) + "_" + std::to_string(r), true}});
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& err : errors) ASSERT_TRUE(err.ok()) << err.message();
  std::string text = readFile(e.configPath());
  for (int w = 0; w < kWriters; ++w) {
    for (int r = 0; r < kRounds; ++r) {
      std::string key = "key_" + std::to_string(w) + "_" + std::to_string(r) + " = true\n";
      EXPECT_NE(text.find(key), std::string::npos) << key;
    }
  }
}

TEST(WritersTest, TextThatIsNotUTF8IsRefusedBeforeWriting) {
  ConfigEnv e;
  writeFile(e.configPath(), "x = 1\n", 0600);
  Config cfg = recordFor(e);
  // The byte 0xff cannot start a UTF-8 sequence.
  util::Error err = cfg.SaveGithubToken("bad\xff");
  // Marshaling fails before the file is opened, so neither the file nor the record changes.
  EXPECT_EQ(err.message(), "writing config: marshaling config: text \"bad\\xff\" is not valid UTF-8");
  EXPECT_EQ(readFile(e.configPath()), "x = 1\n");
  EXPECT_EQ(cfg.GithubToken, "");
}

}  // namespace
}  // namespace quorlant::config
