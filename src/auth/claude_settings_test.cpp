#include "auth/claude_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "auth/settings_json.h"
#include "config/testing_env.h"

namespace quorlant::auth {
namespace {

using config::testing::readFile;
using config::testing::TempDir;

// Creates any missing parent folders so a test can put a file anywhere under its temporary
// directory. Binary mode keeps the text byte for byte, which the untouched-file checks compare
// against.
void writeAll(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps only the permission bits (mask 0777), so results compare directly with 0600 or 0755. A
// missing file yields 0, which fails every such comparison.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A temporary file plus a rename gives the path a new inode, so an unchanged inode shows the file
// was not rewritten. A missing file yields 0.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A settings file as Claude Code and its users leave it: other members,
// other env entries, numbers in several spellings, and a command with "&&".
const char* kUserFile = R"json({
  "permissions": {"allow": ["Bash(npm test)"], "deny": []},
  "env": {"FOO": "bar", "ANTHROPIC_BASE_URL": "https://old/"},
  "model": "opus",
  "hooks": {"PostToolUse": [{"command": "make fmt && make lint", "timeout": 1.0}]},
  "limits": [1e3, 1.10, -0.5E-3, 12345678901234567890123, 7, 0.1]
})json";

TEST(ClaudeSettings, LoginWritesTheGatewayAndKeepsEverythingElse) {
  TempDir home;
  const std::string path = home / ".claude/settings.json";
  writeAll(path, kUserFile);
  ::chmod(path.c_str(), 0644);
  // The file starts at mode 0644. The URL has no trailing slash and comes back with one, and the
  // key appears in the header value after "Bearer ".
  ASSERT_TRUE(writeClaudeSettingsAt(path, "https://gw.example", "sk-1").ok());
  EXPECT_EQ(readFile(path), R"json({
    "env": {
        "ANTHROPIC_BASE_URL": "https://gw.example/",
        "ANTHROPIC_CUSTOM_HEADERS": "x-litellm-api-key: Bearer sk-1",
        "FOO": "bar"
    },
    "hooks": {
        "PostToolUse": [
            {
                "command": "make fmt \u0026\u0026 make lint",
                "timeout": 1.0
            }
        ]
    },
    "limits": [
        1e3,
        1.10,
        -0.5E-3,
        12345678901234567890123,
        7,
        0.1
    ],
    "model": "opus",
    "permissions": {
        "allow": [
            "Bash(npm test)"
        ],
        "deny": []
    }
}
)json");
  EXPECT_EQ(modeOf(path), 0600u) << "the file now holds the gateway key";

  ASSERT_TRUE(clearClaudeSettingsAt(path).ok());
  auto after = ParseJSONValue(readFile(path));
  auto before = ParseJSONValue(kUserFile);
  ASSERT_TRUE(after.ok() && before.ok());
  // The parsed values are compared rather than the text, because the cleared file keeps the
  // rewritten layout. The old ANTHROPIC_BASE_URL is dropped from the expectation: login overwrote
  // it and logout removed it. FOO and every other member must still match.
  before->members["env"].members.erase("ANTHROPIC_BASE_URL");
  EXPECT_EQ(*after, *before) << "only the two entries are gone";
}

TEST(ClaudeSettings, LoginCreatesTheFolderAndFile) {
  TempDir home;
  const std::string path = home / ".claude/settings.json";
  // The last case shows the slash rule: an empty URL becomes "/", and a URL that already ends in
  // "/" is kept as it is.
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {{"https://gw.example", "https://gw.example/"},
               {"https://gw.example/", "https://gw.example/"},
               {"", "/"}};
  for (const Case& c : cases) {
    // The folder is removed each round so that every case creates it anew, with mode 0755 for the
    // folder and 0600 for the file.
    std::filesystem::remove_all(home / ".claude");
    ASSERT_TRUE(writeClaudeSettingsAt(path, c.url, "k").ok());
    EXPECT_EQ(modeOf(home / ".claude"), 0755u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(readFile(path), std::string("{\n    \"env\": {\n        \"ANTHROPIC_BASE_URL\": \"") +
                                  c.want +
                                  "\",\n        \"ANTHROPIC_CUSTOM_HEADERS\": \"x-litellm-api-key: "
                                  "Bearer k\"\n    }\n}\n");
  }
}

TEST(ClaudeSettings, FilesAreRewrittenOnlyWhenAnEntryChanges) {
  TempDir home;
  const std::string path = home / "settings.json";
  struct Case {
    const char* name;
    std::string content;
  } untouched[] = {
      {"no env", R"({"n": 1.50, "s": "a&b"})"},
      {"env is text", R"({"env": "FOO=1", "n": 2.0})"},
      {"env without gateway", R"({"env": {"FOO": "1"},   "n": 1e2})"},
      {"null", "null"},
  };
  // None of these has a gateway entry, so clearing must succeed and leave both the bytes and the
  // inode unchanged. A text "env" and a null document count as nothing to clear, not as errors.
  for (const Case& c : untouched) {
    writeAll(path, c.content);
    ino_t inode = inodeOf(path);
    ASSERT_TRUE(clearClaudeSettingsAt(path).ok()) << c.name;
    EXPECT_EQ(readFile(path), c.content) << c.name;
    EXPECT_EQ(inodeOf(path), inode) << c.name;
  }

  // Logging in again to the same gateway leaves the file as it is.
  ASSERT_TRUE(writeClaudeSettingsAt(path, "https://gw/", "k").ok());
  const std::string written = readFile(path);
  ino_t inode = inodeOf(path);
  // This login differs only by the missing slash. After the slash is added the entries are equal,
  // so neither the inode nor the text changes.
  ASSERT_TRUE(writeClaudeSettingsAt(path, "https://gw", "k").ok());
  EXPECT_EQ(inodeOf(path), inode);
  EXPECT_EQ(readFile(path), written);

  // "env" as text is replaced at login; "env" left empty goes at logout.
  writeAll(path, R"({"env": "FOO=1"})");
  // The text "env" becomes an object holding the two entries. Clearing then removes both entries
  // and the now-empty "env" itself, so only an empty object remains.
  ASSERT_TRUE(writeClaudeSettingsAt(path, "https://gw/", "k").ok());
  ASSERT_TRUE(clearClaudeSettingsAt(path).ok());
  EXPECT_EQ(readFile(path), "{}\n");
}

TEST(ClaudeSettings, UnparsableFilesAreLeftAlone) {
  TempDir home;
  const std::string path = home / "settings.json";
  // An unclosed object, a top-level array and a leading comment are all refused by both functions.
  // The bare "null" that clearing accepted above is not among them.
  for (const char* content : {"{\"env\": {", "[1, 2]", "// comment\n{}"}) {
    writeAll(path, content);
    util::Error w = writeClaudeSettingsAt(path, "https://gw/", "k");
    util::Error c = clearClaudeSettingsAt(path);
    for (const util::Error& e : {w, c}) {
      ASSERT_FALSE(e.ok()) << content;
      // rfind at position 0 matches only at the start, so this checks that the message begins
      // "parsing <path>: ".
      EXPECT_EQ(e.message().rfind("parsing " + path + ": ", 0), 0u) << e.message();
    }
    EXPECT_EQ(readFile(path), content);
  }
}

TEST(ClaudeSettings, ASymlinkedFileIsWrittenWhereItLives) {
  TempDir home;
  const std::string real = home / "dotfiles/claude.json";
  const std::string link = home / ".claude/settings.json";
  writeAll(real, R"({"model": "opus"})");
  std::filesystem::create_directories(home / ".claude");
  std::filesystem::create_symlink(real, link);
  // The write goes through the link: the link stays a link and the entries land in the target
  // file. The rename does not turn the link into a plain file.
  ASSERT_TRUE(writeClaudeSettingsAt(link, "https://gw/", "k").ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(readFile(real).find("ANTHROPIC_CUSTOM_HEADERS"), std::string::npos);
}

TEST(ClaudeSettings, UserFileFollowsHome) {
  TempDir home;
  config::testing::ScopedEnv env;
  env.Set("HOME", home.path());
  // Before any login the file does not exist, so logout reports false instead of failing.
  auto existed = ClearClaudeSettings();
  ASSERT_TRUE(existed.ok());
  EXPECT_FALSE(*existed);
  EXPECT_FALSE(std::filesystem::exists(home / ".claude")) << "logout creates nothing";

  // After a login, logout leaves an empty object instead of deleting the file, and reports that
  // the file existed.
  ASSERT_TRUE(WriteClaudeSettings("https://gw", "k").ok());
  existed = ClearClaudeSettings();
  ASSERT_TRUE(existed.ok());
  EXPECT_TRUE(*existed);
  EXPECT_EQ(readFile(home / ".claude/settings.json"), "{}\n");

  // Without HOME the user path cannot be built, and the error names the variable.
  env.Unset("HOME");
  EXPECT_EQ(WriteClaudeSettings("https://gw", "k").message(),
            "determining home directory: $HOME is not defined");
}

TEST(ClaudeSettings, ProjectFilesAtTheGitRoot) {
  TempDir tree;
  const std::string repo = tree / "repo";
  std::filesystem::create_directories(repo + "/.git");
  std::filesystem::create_directories(repo + "/src/deep");
  const std::string local = repo + "/.claude/settings.local.json";
  writeAll(local, R"({"env": {"ANTHROPIC_CUSTOM_HEADERS": "x", "KEEP": "1"}})");

  // The search starts two levels below the root, which checks the upward walk. Only
  // settings.local.json exists, so it is the only file listed, and KEEP survives.
  ProjectClearResult r = clearProjectClaudeSettingsAt(repo + "/src/deep");
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.cleared, std::vector<std::string>{local});
  EXPECT_EQ(readFile(local), "{\n    \"env\": {\n        \"KEEP\": \"1\"\n    }\n}\n");

  // A worktree's ".git" is a file; it marks the root as well.
  const std::string worktree = tree / "wt";
  writeAll(worktree + "/.git", "gitdir: ../repo/.git\n");
  EXPECT_EQ(findGitRoot(worktree), worktree);

  std::filesystem::create_directories(tree / "plain");
  // The plain folder is not inside a repository in the tree. The search may still find a root
  // further up, so only the absence of the tree's path is checked.
  EXPECT_EQ(findGitRoot(tree / "plain").find(tree.path()), std::string::npos);

  writeAll(repo + "/.claude/settings.json", "{broken");
  // settings.json is handled before settings.local.json, so its parse failure stops the walk.
  // cleared stays empty, and the error adds "clearing <path>: " in front of the parse message.
  r = clearProjectClaudeSettingsAt(repo);
  EXPECT_TRUE(r.cleared.empty());
  EXPECT_EQ(r.err.message().rfind("clearing " + repo + "/.claude/settings.json: parsing ", 0), 0u)
      << r.err.message();
}

}  // namespace
}  // namespace quorlant::auth
