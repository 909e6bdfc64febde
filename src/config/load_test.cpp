/*
 * Tests for config loading. They cover the precedence among serve flags, config.toml, environment
 * variables and built-in defaults, and agent directory resolution. They also check error messages
 * for bad files, first-run creation of the data directory and cursor secret, the pg-serve loader,
 * and one-time migration from config.json. Each case builds its own ConfigEnv, a scratch home with
 * its own environment, so files and variables never carry over between cases. loadWith sets the
 * environment, writes the file, then parses flags before calling Load; the migration tests write
 * config.json first and let LoadMinimal or migrateJSONToTOML convert it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "config/config.h"
#include "config/flags.h"
#include "config/migrate.h"
#include "config/network.h"
#include "config/testing_env.h"
#include "util/log.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorlant::config {
namespace {

using testing::ConfigEnv;
using testing::exists;
using testing::fileMode;
using testing::readFile;
using testing::writeFile;
using Strings = std::vector<std::string>;

// Joins with commas and no trailing separator, so {"/x", "/y"} gives "/x,/y" and an empty vector
// gives "". This lets list-valued fields be compared as one string in the table below.
std::string join(const Strings& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

// Loads with `env` applied, `toml` as config.toml in the effective data
// directory (when non-empty) and `args` as serve flags.
util::Result<Config> loadWith(ConfigEnv& e, const std::map<std::string, std::string>& env,
                              const std::string& toml, const Strings& args) {
  // Starts from the scratch default data directory, so config.toml lands where Load looks for it
  // unless QUORLANT_DATA_DIR moves it.
  std::string dataDir = e.dataDir();
  for (const auto& [k, v] : env) {
    std::string value = v;
    // "@" stands for the scratch home, so paths stay inside it.
    if (!value.empty() && value[0] == '@') value = e.home.path() + value.substr(1);
    e.env.Set(k, value);
    // Only a non-empty value moves the file's location; the "data dir empty env is default" case
    // relies on an empty variable leaving the default in place.
    if (k == "QUORLANT_DATA_DIR" && !value.empty()) dataDir = value;
  }
  // An empty toml writes no file at all, so those cases exercise pure defaults and environment;
  // the file is written with mode 0600.
  if (!toml.empty()) writeFile(dataDir + "/config.toml", toml, 0600);
  // Flags must be registered before Parse; a parse failure is returned at once and Load never
  // runs.
  FlagSet fs("serve");
  RegisterServeFlags(fs);
  if (util::Error err = fs.Parse(args)) return err;
  return Load(&fs);
}

TEST(LoadTest, PrecedenceOfFlagsFileEnvironmentAndDefaults) {
  // One row per precedence rule: get renders a single Config field as a string so fields of any
  // type compare with EXPECT_EQ, and want may use "@/" to stand for the scratch home.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string toml;
    Strings args;
    std::function<std::string(const Config&)> get;
    std::string want;
  };
  auto publicURL = [](const Config& c) { return c.PublicURL; };
  auto workos = [](const Config& c) { return c.WorkOSClientID; };
  auto pgURL = [](const Config& c) { return c.PG.URL; };
  auto pgSchema = [](const Config& c) { return c.PG.Schema; };
  auto pgMachine = [](const Config& c) { return c.PG.MachineName; };
  // Booleans are rendered as "true"/"false" so they fit the string comparison.
  auto insecure = [](const Config& c) { return std::string(c.PG.AllowInsecure ? "true" : "false"); };
  auto claude = [](const Config& c) { return join(c.ResolveDirs("claude")); };
  auto gemini = [](const Config& c) { return join(c.ResolveDirs("gemini")); };
  auto amp = [](const Config& c) { return join(c.ResolveDirs("amp")); };
  auto hostPort = [](const Config& c) {
    return c.Host + ":" + std::to_string(c.Port) + (c.HostExplicit ? " explicit" : "");
  };
  // Shows DataDir and DBPath together, checking that the database path follows the resolved data
  // directory.
  auto dataDir = [](const Config& c) { return c.DataDir + " | " + c.DBPath; };
  // Rules the rows pin down: flags beat the file; the file beats the environment for the WorkOS
  // client id, but the environment beats the file for pg settings. Empty values count as unset.
  // "TRUE" and "1" enable allow_insecure but "yes" does not, and a true from either source wins.
  // Host, port and no-browser come only from flags. The amp, data dir and vossary keys in the file
  // are ignored.
  const Case cases[] = {
      {"public url default", {}, "", {}, publicURL, ""},
      {"public url from file", {}, "public_url = \"https://file.example\"\n", {}, publicURL,
       "https://file.example"},
      {"public url flag over file", {}, "public_url = \"https://file.example\"\n",
       {"-public-url", "https://flag.example"}, publicURL, "https://flag.example"},
      {"workos from env", {{"QUORLANT_WORKOS_CLIENT_ID", "env"}}, "", {}, workos, "env"},
      {"workos file over env", {{"QUORLANT_WORKOS_CLIENT_ID", "env"}}, "workos_client_id = \"file\"\n", {},
       workos, "file"},
      {"workos empty in file keeps env", {{"QUORLANT_WORKOS_CLIENT_ID", "env"}}, "workos_client_id = \"\"\n",
       {}, workos, "env"},
      {"pg url from file", {}, "[pg]\nurl = \"postgres://file\"\n", {}, pgURL, "postgres://file"},
      {"pg url env over file", {{"QUORLANT_PG_URL", "postgres://env"}}, "[pg]\nurl = \"postgres://file\"\n",
       {}, pgURL, "postgres://env"},
      {"pg url empty env counts as unset", {{"QUORLANT_PG_URL", ""}}, "[pg]\nurl = \"postgres://file\"\n",
       {}, pgURL, "postgres://file"},
      {"pg schema env over file", {{"QUORLANT_PG_SCHEMA", "envs"}}, "[pg]\nschema = \"files\"\n", {},
       pgSchema, "envs"},
      {"pg machine env over file", {{"QUORLANT_PG_MACHINE", "envm"}}, "[pg]\nmachine_name = \"filem\"\n", {},
       pgMachine, "envm"},
      {"pg machine from file", {}, "[pg]\nmachine_name = \"filem\"\n", {}, pgMachine, "filem"},
      {"insecure TRUE", {{"QUORLANT_PG_ALLOW_INSECURE", "TRUE"}}, "", {}, insecure, "true"},
      {"insecure 1", {{"QUORLANT_PG_ALLOW_INSECURE", "1"}}, "", {}, insecure, "true"},
      {"insecure yes", {{"QUORLANT_PG_ALLOW_INSECURE", "yes"}}, "", {}, insecure, "false"},
      {"insecure yes but file true", {{"QUORLANT_PG_ALLOW_INSECURE", "yes"}},
       "[pg]\nallow_insecure = true\n", {}, insecure, "true"},
      {"insecure file false keeps env true", {{"QUORLANT_PG_ALLOW_INSECURE", "true"}},
       "[pg]\nallow_insecure = false\n", {}, insecure, "true"},
      {"agent dirs default", {}, "", {}, claude, "@/.claude/projects"},
      {"agent dirs from file", {}, "claude_project_dirs = [\"/x\", \"/y\"]\n", {}, claude, "/x,/y"},
      {"agent dirs env over file", {{"CLAUDE_PROJECTS_DIR", "/env,dir"}},
       "claude_project_dirs = [\"/x\"]\n", {}, claude, "/env,dir"},  // one directory, not split
      {"agent dirs empty array keeps default", {}, "claude_project_dirs = []\n", {}, claude,
       "@/.claude/projects"},
      {"gemini dirs default", {}, "", {}, gemini, "@/.gemini"},
      {"gemini dirs from file", {}, "gemini_dirs = [\"/g1\", \"/g2\"]\n", {}, gemini, "/g1,/g2"},
      {"gemini dir env over file", {{"GEMINI_DIR", "/genv"}}, "gemini_dirs = [\"/g1\"]\n", {}, gemini,
       "/genv"},
      {"amp dirs default", {}, "", {}, amp, "@/.local/share/amp/threads"},
      {"amp dir from env", {{"AMP_DIR", "/aenv"}}, "", {}, amp, "/aenv"},
      {"amp has no file key", {}, "amp_dirs = [\"/a1\"]\namp_threads_dirs = [\"/a2\"]\n", {}, amp,
       "@/.local/share/amp/threads"},
      {"host and port only from flags", {}, "host = \"0.0.0.0\"\nport = 9000\n", {}, hostPort,
       "127.0.0.1:3815"},
      {"host and port flags", {}, "", {"-host", "0.0.0.0", "-port=9000"}, hostPort, "0.0.0.0:9000 explicit"},
      {"data dir from env", {{"QUORLANT_DATA_DIR", "@/data"}}, "data_dir = \"/elsewhere\"\n", {}, dataDir,
       "@/data | @/data/sessions.db"},
      {"data dir empty env is default", {{"QUORLANT_DATA_DIR", ""}}, "", {}, dataDir,
       "@/.quorlant | @/.quorlant/sessions.db"},
      {"vossary only from env", {{"QUORLANT_VOSSARY_URL", "https://v.example"}},
       "vossary_url = \"https://file.example\"\n", {}, [](const Config& c) { return c.VossaryURL; },
       "https://v.example"},
      {"no-browser flag", {}, "no_browser = true\n", {"-no-browser"},
       [](const Config& c) { return std::string(c.NoBrowser ? "true" : "false"); }, "true"},
      {"no-browser not from file", {}, "no_browser = true\n", {},
       [](const Config& c) { return std::string(c.NoBrowser ? "true" : "false"); }, "false"},
      {"proxy flag over file field", {}, "[proxy]\nmode = \"caddy\"\nbind_host = \"10.0.0.2\"\n",
       {"-proxy-bind-host", "10.0.0.3"},
       [](const Config& c) { return c.Proxy.Mode + " " + c.Proxy.Bin + " " + c.Proxy.BindHost; },
       "caddy caddy 10.0.0.3"},
      {"file public url stays an origin beside a flag's", {},
       "public_url = \"https://file.example\"\n", {"-public-url", "https://flag.example"},
       [](const Config& c) { return join(c.PublicOrigins); }, "https://file.example,https://flag.example"},
      {"public-origin flag replaces the list, the public url joins it", {},
       "public_url = \"https://file.example\"\npublic_origins = [\"http://o.example\"]\n",
       {"-public-origin", "http://a.example,http://b.example"},
       [](const Config& c) { return join(c.PublicOrigins); },
       "http://a.example,http://b.example,https://file.example"},
      {"public-origin and public-url flags drop the file's url", {},
       "public_url = \"https://file.example\"\n",
       {"-public-origin", "http://a.example", "-public-url", "https://flag.example"},
       [](const Config& c) { return join(c.PublicOrigins); }, "http://a.example,https://flag.example"},
      {"exclude patterns default", {}, "", {}, [](const Config& c) { return join(c.WatchExcludePatterns); },
       ".git,node_modules,__pycache__,.venv,venv,vendor,.next,.quorlant"},
      {"exclude patterns emptied by file", {}, "watch_exclude_patterns = []\n", {},
       [](const Config& c) { return join(c.WatchExcludePatterns); }, ""},
      {"blocked categories emptied by file", {}, "result_content_blocked_categories = []\n", {},
       [](const Config& c) { return join(c.ResultContentBlockedCategories); }, ""},
      {"terminal without mode ignored", {}, "[terminal]\ncustom_bin = \"kitty\"\n", {},
       [](const Config& c) { return c.Terminal.CustomBin; }, ""},
      {"terminal with mode", {}, "[terminal]\nmode = \"custom\"\ncustom_bin = \"kitty\"\n", {},
       [](const Config& c) { return c.Terminal.Mode + " " + c.Terminal.CustomBin; }, "custom kitty"},
      {"auth without access token ignored", {}, "[auth]\nuser_email = \"a@b\"\n", {},
       [](const Config& c) { return c.Auth.UserEmail; }, ""},
      {"auth with access token", {}, "[auth]\naccess_token = \"t\"\nuser_email = \"a@b\"\n", {},
       [](const Config& c) { return c.Auth.AccessToken + " " + c.Auth.UserEmail; }, "t a@b"},
      {"remote access from file", {}, "remote_access = true\n", {},
       [](const Config& c) { return std::string(c.RemoteAccess ? "true" : "false"); }, "true"},
      {"proxy subnets alone replace the proxy", {}, "[proxy]\nallowed_subnets = []\n", {},
       [](const Config& c) { return c.Proxy.Mode + "|" + join(c.Proxy.AllowedSubnets); }, "|"},
  };
  // A fresh ConfigEnv per row keeps one row's variables and config.toml out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv e;
    auto cfg = loadWith(e, c.env, c.toml, c.args);
    // ASSERT returns from the whole test, so a load failure stops the remaining rows too.
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    std::string want = c.want;
    // Replaces each "@" that is followed by "/" with the home path. "@/.quorlant |
    // @/.quorlant/sessions.db" gets both replaced, while "t a@b" stops the loop at its "@b",
    // leaving the email untouched.
    for (size_t at; (at = want.find('@')) != std::string::npos && want.compare(at, 2, "@/") == 0;) {
      want.replace(at, 1, e.home.path());
    }
    EXPECT_EQ(c.get(*cfg), want);
  }
}

// Only sources the user set count as configured: claude from the file and codex from the
// environment do, while gemini's default does not. The cursor_dirs file key is ignored, so cursor
// still resolves to its default.
TEST(LoadTest, UserConfiguredTellsFileAndEnvironmentFromDefaults) {
  ConfigEnv e;
  e.env.Set("CODEX_SESSIONS_DIR", "/codex");
  writeFile(e.configPath(), "claude_project_dirs = [\"/c\"]\ncursor_dirs = [\"/ignored\"]\n");
  // LoadMinimal takes no flag set, so only the file, environment and defaults apply.
  auto cfg = LoadMinimal();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_TRUE(cfg->IsUserConfigured("claude"));
  EXPECT_TRUE(cfg->IsUserConfigured("codex"));
  EXPECT_FALSE(cfg->IsUserConfigured("gemini"));
  EXPECT_FALSE(cfg->IsUserConfigured("chatgpt"));
  EXPECT_EQ(cfg->ResolveDirs("codex"), Strings{"/codex"});
  EXPECT_EQ(cfg->ResolveDirs("cursor"), Strings{e.home.path() + "/.cursor/projects"});
  // vscode-copilot has nine default directories; index 3 is checked as a representative path under
  // the home.
  EXPECT_EQ(cfg->ResolveDirs("vscode-copilot").size(), 9u);
  EXPECT_EQ(cfg->ResolveDirs("vscode-copilot")[3],
            e.home.path() + "/Library/Application Support/Code/User");
  // chatgpt resolves to no directories at all rather than to a default.
  EXPECT_TRUE(cfg->ResolveDirs("chatgpt").empty());
}

// A wrong-typed agent directory key does not fail the load: it logs one line, falls back to the
// default and is not counted as user-configured. An empty array also keeps the default but logs
// nothing.
TEST(LoadTest, BadAgentDirectoryKeysAreLoggedAndKeepTheDefault) {
  struct Case {
    std::string toml;
    std::string log;  // expected line, or "" for none
  };
  const Case cases[] = {
      {"claude_project_dirs = [\"a\", 1]\n", "config: claude_project_dirs: expected string array: element is integer"},
      {"claude_project_dirs = \"a\"\n", "config: claude_project_dirs: expected string array: got string"},
      {"claude_project_dirs = []\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    ConfigEnv e;
    writeFile(e.configPath(), c.toml);
    // The capture must exist before LoadMinimal runs to see its log lines.
    util::LogCapture logs;
    auto cfg = LoadMinimal();
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->ResolveDirs("claude"), Strings{e.home.path() + "/.claude/projects"});
    EXPECT_FALSE(cfg->IsUserConfigured("claude"));
    if (c.log.empty()) {
      EXPECT_FALSE(logs.Contains("claude_project_dirs"));
    } else {
      // Exactly one line is expected, so any extra logging also fails the case.
      EXPECT_EQ(logs.Lines(), Strings{c.log});
    }
  }
  // With the environment variable set the key is not looked at.
  ConfigEnv e;
  // When CLAUDE_PROJECTS_DIR is set the file key is skipped entirely, so even a wrongly typed
  // value produces no log.
  e.env.Set("CLAUDE_PROJECTS_DIR", "/env");
  writeFile(e.configPath(), "claude_project_dirs = \"a\"\n");
  util::LogCapture logs;
  auto cfg = LoadMinimal();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->ResolveDirs("claude"), Strings{"/env"});
  EXPECT_TRUE(logs.Lines().empty());
}

// Type errors in the file fail the load with the parse prefix and a key path that includes table
// and index, such as proxy.public_port or public_origins[1]. Value checks on the proxy mode,
// subnets, public url and origins report without that prefix.
TEST(LoadTest, MalformedFilesAndBadValuesFailWithTheirMessage) {
  struct Case {
    std::string toml;
    std::string err;
  };
  // Shared prefix for errors raised while decoding the file.
  const std::string p = "loading config file: parsing config: ";
  const Case cases[] = {
      {"github_token = 1\n", p + "github_token: expected string, found integer"},
      {"remote_access = \"yes\"\n", p + "remote_access: expected boolean, found string"},
      {"public_origins = \"x\"\n", p + "public_origins: expected array, found string"},
      {"public_origins = [\"a\", 2]\n", p + "public_origins[1]: expected string, found integer"},
      {"proxy = 1\n", p + "proxy: expected table, found integer"},
      {"[proxy]\npublic_port = \"x\"\n", p + "proxy.public_port: expected integer, found string"},
      {"[proxy]\npublic_port = 8443.0\n", p + "proxy.public_port: expected integer, found float"},
      {"[proxy]\npublic_port = 99999999999\n", p + "proxy.public_port: integer 99999999999 out of range"},
      {"[auth]\nexpires_at = 2024-01-02T03:04:05Z\n", p + "auth.expires_at: expected string, found date-time"},
      {"[pg]\nallow_insecure = 1\n", p + "pg.allow_insecure: expected boolean, found integer"},
      {"[proxy]\nmode = \"nginx\"\n", "invalid proxy mode \"nginx\""},
      {"[proxy]\nallowed_subnets = [\"300/8\"]\n",
       "invalid allowed subnets: parsing \"300/8\": invalid CIDR address: 300.0.0.0/8"},
      {"public_url = \"https://x.example/p\"\n", "invalid public url: \"https://x.example/p\" must not include a path"},
      {"public_origins = [\"nohost\"]\n", "invalid public origins: \"nohost\" must include a host"},
  };
  // Each row runs against a fresh environment so only its own file is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    ConfigEnv e;
    writeFile(e.configPath(), c.toml);
    auto cfg = LoadMinimal();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), c.err);
  }
}

// A TOML syntax error reports its position and must not rewrite the file, for example by appending
// a generated cursor secret.
TEST(LoadTest, SyntaxErrorsNameTheLineAndLeaveTheFileAlone) {
  ConfigEnv e;
  const std::string text = "github_token = \"x\"\nproxy = [\n";
  writeFile(e.configPath(), text);
  auto cfg = LoadMinimal();
  ASSERT_FALSE(cfg.ok());
  // rfind with position 0 only matches at the start, making this a prefix check; the parser's own
  // wording after the position is left unchecked.
  EXPECT_EQ(cfg.error().message().rfind("loading config file: parsing config: line 2, column 11: ", 0), 0u)
      << cfg.error().message();
  // The file must be byte-for-byte unchanged after the failed load.
  EXPECT_EQ(readFile(e.configPath()), text);
}

// The file's public_url is validated even though the -public-url flag would replace it, so a bad
// file value blocks the load.
TEST(LoadTest, FileValueFailsLoadEvenWhenAFlagWouldReplaceIt) {
  ConfigEnv e;
  auto cfg = loadWith(e, {}, "public_url = \"https://x.example/p\"\n", {"-public-url", "https://ok.example"});
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "invalid public url: \"https://x.example/p\" must not include a path");
}

// With no data directory and no file, the first load creates the directory with mode 0700 and
// config.toml with mode 0600. The file holds only a generated cursor_secret line.
TEST(LoadTest, FirstLoadCreatesTheDataDirectoryAndStoresOnlyTheCursorSecret) {
  ConfigEnv e;
  auto cfg = LoadMinimal();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(fileMode(e.dataDir()), 0700u);
  EXPECT_EQ(fileMode(e.configPath()), 0600u);
  // The secret is 44 characters ending in '='.
  ASSERT_EQ(cfg->CursorSecret.size(), 44u);
  EXPECT_EQ(cfg->CursorSecret.back(), '=');
  EXPECT_EQ(readFile(e.configPath()), "cursor_secret = \"" + cfg->CursorSecret + "\"\n");
  EXPECT_EQ(cfg->DBPath, e.dataDir() + "/sessions.db");
  // Beyond the file, the defaults put the database in the data directory and set a 30-second write
  // timeout.
  EXPECT_EQ(cfg->WriteTimeout, std::chrono::seconds(30));

  // The second load reads the stored secret instead of generating a new one.
  auto again = LoadMinimal();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->CursorSecret, cfg->CursorSecret);
}

// With HOME unset, the default data directory cannot be found; LoadMinimal and ResolveDataDir fail
// with the same message.
TEST(LoadTest, DefaultNeedsAHomeDirectory) {
  ConfigEnv e;
  e.env.Unset("HOME");
  auto cfg = LoadMinimal();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "determining home directory: $HOME is not defined");
  EXPECT_EQ(ResolveDataDir().error().message(), "determining home directory: $HOME is not defined");
}

// ResolveDataDir only computes the path: it follows QUORLANT_DATA_DIR but does not create the
// directory.
TEST(LoadTest, ResolveDataDirReadsNoFile) {
  ConfigEnv e;
  EXPECT_EQ(*ResolveDataDir(), e.dataDir());
  e.env.Set("QUORLANT_DATA_DIR", e.home.path() + "/d");
  EXPECT_EQ(*ResolveDataDir(), e.home.path() + "/d");
  EXPECT_FALSE(exists(e.home.path() + "/d"));
}

// For pg serve, network settings in the file are ignored: host, port, public url, origins, remote
// access and the proxy bind host keep their defaults. pg.url is still read from the file, and the
// -proxy and -no-browser flags apply.
TEST(LoadPGServeTest, NetworkSettingsComeOnlyFromFlags) {
  ConfigEnv e;
  writeFile(e.configPath(),
            "public_url = \"https://file.example\"\nremote_access = true\n"
            "public_origins = [\"https://o.example\"]\n"
            "[proxy]\nmode = \"caddy\"\nbind_host = \"10.0.0.1\"\n"
            "[pg]\nurl = \"postgres://db.example/x\"\n");
  FlagSet fs("pg serve");
  RegisterServeFlags(fs);
  // Only -proxy caddy and -no-browser are passed; every other network value must come from
  // defaults.
  ASSERT_TRUE(fs.Parse({"-proxy", "caddy", "-no-browser"}).ok());
  auto cfg = LoadPGServe(&fs);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Host, "127.0.0.1");
  EXPECT_FALSE(cfg->HostExplicit);
  EXPECT_EQ(cfg->Port, 3815);
  EXPECT_EQ(cfg->PublicURL, "");
  EXPECT_TRUE(cfg->PublicOrigins.empty());
  EXPECT_FALSE(cfg->RemoteAccess);
  EXPECT_TRUE(cfg->NoBrowser);
  EXPECT_EQ(cfg->Proxy, (ProxyConfig{.Mode = "caddy", .Bin = "caddy", .BindHost = "127.0.0.1"}));
  EXPECT_EQ(cfg->PG.URL, "postgres://db.example/x");
  EXPECT_FALSE(cfg->CursorSecret.empty());

  // A null flag set applies nothing.
  auto plain = LoadPGServe(nullptr);
  ASSERT_TRUE(plain.ok());
  // Without flags even the file's [proxy] table is not used, leaving a default-constructed
  // ProxyConfig.
  EXPECT_EQ(plain->Proxy, ProxyConfig{});
}

// ---- migration from config.json ----

const char* kOldJSON = R"({
  "github_token": "gh-secret",
  "remote_access": true,
  "proxy": {"mode": "caddy", "public_port": 8443, "allowed_subnets": ["10/8"], "tls_cert": null},
  "pg": {"url": "postgres://db.example/a", "allow_insecure": true},
  "claude_project_dirs": ["/a", "/b"],
  "terminal": {"mode": "custom", "custom_bin": "kitty", "custom_args": "-e"},
  "custom_float": 1.5,
  "custom_whole_float": 2.0,
  "custom_big": 18446744073709551615,
  "custom_null": null,
  "custom list": [1, null, {"k": "v"}],
  "nested": {"deeper": {"x": "line\nbreak \"q\""}}
})";

// Migration output sorts keys and puts top-level values first, then one blank-line-separated table
// per object, indented two spaces per nesting level. Null values, including the one inside a list,
// are dropped, and 2.0 becomes the integer 2. 18446744073709551615 does not fit exactly in a
// double, so it is written as 18446744073709551616.0. Keys with spaces are quoted and strings are
// escaped.
TEST(MigrationTest, WritesIntegersAsIntegersInTheFileFormat) {
  ConfigEnv e;
  writeFile(e.dataDir() + "/config.json", kOldJSON, 0644);
  // migrateJSONToTOML is called directly on a default Config, without going through Load.
  Config cfg = *Default();
  ASSERT_TRUE(migrateJSONToTOML(cfg).ok());
  EXPECT_EQ(readFile(e.configPath()),
            "claude_project_dirs = [\"/a\", \"/b\"]\n"
            "\"custom list\" = [1, { k = \"v\" }]\n"
            "custom_big = 18446744073709551616.0\n"
            "custom_float = 1.5\n"
            "custom_whole_float = 2\n"
            "github_token = \"gh-secret\"\n"
            "remote_access = true\n"
            "\n"
            "[nested]\n"
            "\n"
            "  [nested.deeper]\n"
            "    x = \"line\\nbreak \\\"q\\\"\"\n"
            "\n"
            "[pg]\n"
            "  allow_insecure = true\n"
            "  url = \"postgres://db.example/a\"\n"
            "\n"
            "[proxy]\n"
            "  allowed_subnets = [\"10/8\"]\n"
            "  mode = \"caddy\"\n"
            "  public_port = 8443\n"
            "\n"
            "[terminal]\n"
            "  custom_args = \"-e\"\n"
            "  custom_bin = \"kitty\"\n"
            "  mode = \"custom\"\n");
}

TEST(MigrationTest, LoadMigratesOnceAndReadsTheResult) {
  ConfigEnv e;
  const std::string json = e.dataDir() + "/config.json";
  writeFile(json, kOldJSON, 0644);
  auto cfg = LoadMinimal();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Proxy.PublicPort, 8443);
  EXPECT_EQ(cfg->Proxy.AllowedSubnets, Strings{"10.0.0.0/8"});
  EXPECT_EQ(cfg->PublicURL, "");
  EXPECT_EQ(cfg->GithubToken, "gh-secret");
  EXPECT_TRUE(cfg->RemoteAccess);
  EXPECT_TRUE(cfg->PG.AllowInsecure);
  EXPECT_EQ(cfg->ResolveDirs("claude"), (Strings{"/a", "/b"}));
  EXPECT_EQ(cfg->Terminal, (TerminalConfig{"custom", "kitty", "-e"}));

  // The original config.json must be gone, with its exact bytes preserved in the backup.
  EXPECT_FALSE(exists(json));
  EXPECT_EQ(readFile(json + ".bak"), kOldJSON);
  EXPECT_EQ(fileMode(json + ".bak"), 0600u);
  EXPECT_EQ(fileMode(e.configPath()), 0600u);
  // Unknown keys survive into config.toml, beside the generated secret.
  std::string toml = readFile(e.configPath());
  EXPECT_NE(toml.find("custom_float = 1.5\n"), std::string::npos);
  EXPECT_NE(toml.find("cursor_secret = \"" + cfg->CursorSecret + "\"\n"), std::string::npos);

  // A config.json that appears again later is left alone.
  writeFile(json, "{\"github_token\": \"other\"}", 0644);
  auto again = LoadMinimal();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->GithubToken, "gh-secret");
  EXPECT_EQ(readFile(json), "{\"github_token\": \"other\"}");
}

// A config.json that cannot be parsed, is not an object or nests too deeply fails the load with
// the migration prefix. It stays in place unchanged, and no config.toml is created.
TEST(MigrationTest, BrokenConfigJSONFailsAndStaysInPlace) {
  struct Case {
    std::string json;
    std::string errPrefix;
  };
  const Case cases[] = {
      {"{", "loading config file: parsing config.json for migration: [json.exception.parse_error.101]"},
      {"[1]", "loading config file: parsing config.json for migration: expected an object, found array"},
      {R"({"a":)" + std::string(50000, '[') + std::string(50000, ']') + "}",
       "loading config file: parsing config.json for migration: nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ConfigEnv e;
    writeFile(e.dataDir() + "/config.json", c.json);
    auto cfg = LoadMinimal();
    ASSERT_FALSE(cfg.ok());
    // Only the prefix is compared, since the parser appends its own detail after it.
    EXPECT_EQ(cfg.error().message().rfind(c.errPrefix, 0), 0u) << cfg.error().message();
    EXPECT_EQ(readFile(e.dataDir() + "/config.json"), c.json);
    // A failed migration must not leave a partial config.toml behind.
    EXPECT_FALSE(exists(e.configPath()));
  }
}

}  // namespace
}  // namespace quorlant::config
