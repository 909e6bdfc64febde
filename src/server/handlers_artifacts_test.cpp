// The artifact and settings-file endpoints over a temporary tree of
// projects: one named by an archived transcript, one only by a Claude Code
// project folder, one whose directory is gone, and files that try to lead
// reads out of a project.
#include "server/handlers_artifacts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fs_testing.h"
#include "server/api_test_env.h"

namespace quorlant::server {
namespace {

using namespace testing;
using platform::testing::MakeDir;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// Each case pairs a name with whether it counts. Case matters in the stem. The extension must be
// exactly lower-case ".md" with nothing after it. An empty stem (".md") and a blank inside the
// stem ("PL AN.md") both fail.
TEST(IsAllCapsFilename, Names) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"CLAUDE.md", true},    {"AGENTS.md", true}, {"PLAN-2.md", true},  {"MY_NOTES.md", true},
      {"Claude.md", false},   {".md", false},      {"NOTES.txt", false}, {"PLAN.MD", false},
      {"PLAN.md.bak", false}, {"PL AN.md", false},
  };
  // The name is streamed after the check so that a failure report says which case broke.
  for (const Case& c : cases) EXPECT_EQ(isAllCapsFilename(c.name), c.want) << c.name;
}

// Builds the whole tree under a temporary directory. alpha holds root files of every kind plus
// links; beta is known only through a Claude Code project folder; gamma holds nothing listable;
// and "gone" is never created. HOME is moved into the tree so the global settings file is read
// from there.
class ArtifactsAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    alpha = tmp / "alpha";
    beta = tmp / "beta";
    outside = tmp / "outside";
    // alpha/DOCS.md is made a directory, not a file, so an all-capitals ".md" name that is a
    // directory must not appear in the listing. agents/nested and skills/empty must not appear
    // either: the second has no SKILL.md.
    for (const std::string& d :
         {alpha + "/.claude/agents/nested", alpha + "/.claude/skills/deploy",
          alpha + "/.claude/skills/empty", alpha + "/DOCS.md", alpha + "/docs", alpha + "/src",
          beta + "/.claude/skills/ship", outside, tmp / "transcripts", tmp / "home/.claude",
          tmp / "gamma"}) {
      MakeDir(d);
    }
    // "# rules\n" is 8 bytes, the size the listing expects for CLAUDE.md.
    WriteFile(alpha + "/CLAUDE.md", "# rules\n");
    WriteFile(alpha + "/PLAN.md", "plan");
    // README.md and CHANGELOG.md are all capitals but are usual repository documents, so neither
    // the listing nor the content endpoint offers them. Lower-case readme.md fails the name rule.
    WriteFile(alpha + "/README.md", "readme");
    WriteFile(alpha + "/CHANGELOG.md", "changes");
    WriteFile(alpha + "/readme.md", "lower");
    WriteFile(alpha + "/src/main.c", "int main;");
    WriteFile(alpha + "/docs/inside.md", "inside");
    WriteFile(alpha + "/.claude/agents/reviewer.md", "reviewer");
    // Not ".md", so the agents listing skips it while keeping reviewer.md.
    WriteFile(alpha + "/.claude/agents/notes.txt", "x");
    WriteFile(alpha + "/.claude/skills/deploy/SKILL.md", "deploy");
    // EXACT.md is 1<<20 = 1048576 bytes, exactly the content limit, and BIG.md is 1048577. The
    // first is served whole; the second is refused with 413 yet still listed.
    WriteFile(alpha + "/EXACT.md", std::string(1 << 20, 'e'));
    WriteFile(alpha + "/BIG.md", std::string((1 << 20) + 1, 'b'));
    WriteFile(outside + "/SECRET.md", "secret");
    // ESCAPE.md is a root link to a file outside every project. It is listed, because the listing
    // only reads names and sizes. Reading it is refused.
    ASSERT_EQ(::symlink((outside + "/SECRET.md").c_str(), (alpha + "/ESCAPE.md").c_str()), 0);
    // A relative link that stays inside the project. Its listed size is the link's own length,
    // since links are not followed: "docs/inside.md" is 14 bytes. Reading it yields the target's
    // text, "inside".
    ASSERT_EQ(::symlink("docs/inside.md", (alpha + "/LINKED.md").c_str()), 0);
    WriteFile(beta + "/.claude/skills/ship/SKILL.md", "ship it");
    // gamma's only file is an excluded README.md, so gamma has nothing to list and is missing from
    // the expected answer.
    WriteFile(tmp / "gamma/README.md", "only a readme");

    // Archived projects, in the archive's order: alpha, alpha-again (same
    // directory), gamma (nothing to list), gone (directory missing).
    archive("alpha", alpha);
    // A second archived project with the same directory: the listing must still show alpha once,
    // under the first name.
    archive("alpha-again", alpha);
    archive("gamma", tmp / "gamma");
    // The directory for "gone" is never made, so this project must be dropped from the listing and
    // from content access.
    archive("gone", tmp / "gone");
    // Known only from Claude Code's own project folder; the first
    // transcript records no directory.
    const std::string folder = env.Dir(parser::AgentClaude) + "/-work-beta";
    MakeDir(folder);
    WriteFile(folder + "/a.jsonl", "{\"type\":\"summary\"}\n");
    WriteFile(folder + "/b.jsonl", "not json\n{\"cwd\":\"" + beta + "\"}\n");

    // HOME is saved, then pointed at tmp/home so that the "global" settings file comes from the
    // tree. TearDown restores it.
    const char* home = std::getenv("HOME");
    savedHome = home ? home : "";
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    // The server's agent directories come from the sync environment, which is where the Claude
    // Code project folder above was written.
    api = std::make_unique<ApiServer>(env.db.get(), nullptr, std::vector<Option>{},
                                      [&](config::Config& c) { c.AgentDirs = env.Dirs(); });
  }
  void TearDown() override {
    // The server is stopped before HOME is restored, so no request handled during teardown sees
    // the real home.
    api.reset();
    ::setenv("HOME", savedHome.c_str(), 1);
  }
  // The archive learns a project's directory from its transcript. Each call writes a one-line
  // transcript whose "cwd" is the directory, then seeds a two-message session pointing at that
  // file.
  void archive(const std::string& project, const std::string& cwd) {
    const std::string transcript = tmp / ("transcripts/" + project + ".jsonl");
    WriteFile(transcript, "{\"type\":\"user\",\"cwd\":\"" + cwd + "\"}\n");
    store::Session s = MakeSession(project, "2024-05-01T10:00:00Z");
    s.Project = project;
    s.FilePath = transcript;
    Seed(*env.db, s, MakeMessages(project, 2));
  }
  // The path goes through query encoding so that slashes, "//./" and ".." reach the handler
  // unchanged.
  Reply Content(const std::string& path) {
    return Get(*api, "/api/v1/artifacts/content?path=" + httplib::detail::encode_query_param(path));
  }

  TempDir tmp;
  std::string alpha, beta, outside, savedHome;
  sync::testing::SyncEnv env;
  std::unique_ptr<ApiServer> api;
};

// The expected order is alpha then beta. Within alpha come the root files sorted by name, then
// agent definitions, then skills, each with an absolute path equal to dir + "/" + name.
TEST_F(ArtifactsAPI, ListsEachExistingProjectOnce) {
  Reply r = Get(*api, "/api/v1/artifacts");
  ASSERT_EQ(r.status, 200);
  auto file = [](const std::string& dir, const std::string& name, int64_t size) {
    return json{{"name", name}, {"path", dir + "/" + name}, {"size", size}};
  };
  // ESCAPE.md is sized without following the link, so its size is the length of the stored target
  // path, the same as the string used to create it.
  const int64_t escapeLink = static_cast<int64_t>((outside + "/SECRET.md").size());
  json want = {{"projects",
                {{{"name", "alpha"},
                  {"dir", alpha},
                  {"files",
                   {file(alpha, "BIG.md", (1 << 20) + 1), file(alpha, "CLAUDE.md", 8),
                    file(alpha, "ESCAPE.md", escapeLink), file(alpha, "EXACT.md", 1 << 20),
                    file(alpha, "LINKED.md", 14), file(alpha, "PLAN.md", 4),
                    file(alpha, ".claude/agents/reviewer.md", 8),
                    file(alpha, ".claude/skills/deploy/SKILL.md", 6)}}},
                 {{"name", "beta"},
                  {"dir", beta},
                  {"files", {file(beta, ".claude/skills/ship/SKILL.md", 7)}}}}}};
  EXPECT_EQ(r.value, want);
}

// Each case is checked against both the status and the text. Refusals cover paths outside any
// existing project, paths that are inside a project but not listed, and the size limit.
// Non-canonical paths such as "//./" and in-project links must still be accepted.
TEST_F(ArtifactsAPI, ContentOnlyForListedFilesInsideTheProject) {
  struct Case {
    std::string path;
    int status;
    std::string want;  // the body, or the error for a refusal
  } cases[] = {
      {"", 400, "path parameter required"},
      {"alpha/CLAUDE.md", 403, "absolute path required"},
      {alpha + "/../outside/SECRET.md", 403, "path not within a known project"},
      {tmp / "gone/CLAUDE.md", 403, "path not within a known project"},
      {alpha, 403, "path not within a known project"},
      // A link at the root that leads out of the project.
      {alpha + "/ESCAPE.md", 403, "path not within a known project"},
      // Inside the project, but not something the listing offers.
      {alpha + "/src/main.c", 403, "not an artifact file"},
      {alpha + "/docs/inside.md", 403, "not an artifact file"},
      {alpha + "/README.md", 403, "not an artifact file"},
      {alpha + "/NOPE.md", 404, "file not found"},
      {alpha + "/BIG.md", 413, "file too large (1048577 bytes, max 1MB)"},
      {alpha + "//./CLAUDE.md", 200, "# rules\n"},
      {alpha + "/LINKED.md", 200, "inside"},
      {beta + "/.claude/skills/ship/SKILL.md", 200, "ship it"},
  };
  for (const Case& c : cases) {
    Reply r = Content(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // On success the raw body is compared; on a refusal, the error message from the JSON answer.
    EXPECT_EQ(r.status == 200 ? r.body : r.error(), c.want) << c.path;
  }
  // A plain HTTP client reads the file that is exactly at the limit, checking the plain-text UTF-8
  // content type and that none of its 1048576 bytes are cut.
  httplib::Client cli("127.0.0.1", api->port());
  auto exact = cli.Get("/api/v1/artifacts/content?path=" +
                       httplib::detail::encode_query_param(alpha + "/EXACT.md"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(exact->body, std::string(1 << 20, 'e'));
}

// Settings files come back in a fixed order: the global file first, then each project's
// settings.json before its settings.local.json. Parsed objects are returned as objects; anything
// else comes back as text.
TEST_F(ArtifactsAPI, ConfigFilesWithKeysRedacted) {
  WriteFile(
      tmp / "home/.claude/settings.json",
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-gateway-secret","BASE":"https://gw"},"model":"m"})");
  // "[1, 2]" is valid JSON but not an object, so it comes back under "_raw" as text, the same as
  // the unparseable "{broken".
  WriteFile(alpha + "/.claude/settings.json", "[1, 2]");
  WriteFile(beta + "/.claude/settings.json", "{broken");
  // The ".local" file gets scope "local"; the plain project file gets scope "project".
  WriteFile(beta + "/.claude/settings.local.json", R"({"permissions":{"allow":["Bash"]}})");
  Reply r = Get(*api, "/api/v1/config/files");
  ASSERT_EQ(r.status, 200);
  // Every value under "env" is redacted, BASE included, not just the one named like a token;
  // "model" outside env is kept.
  json want = {{"files",
                {{{"path", tmp / "home/.claude/settings.json"},
                  {"scope", "global"},
                  {"project", ""},
                  {"content",
                   {{"env", {{"ANTHROPIC_AUTH_TOKEN", "[redacted]"}, {"BASE", "[redacted]"}}},
                    {"model", "m"}}}},
                 {{"path", alpha + "/.claude/settings.json"},
                  {"scope", "project"},
                  {"project", "alpha"},
                  {"content", {{"_raw", "[1, 2]"}}}},
                 {{"path", beta + "/.claude/settings.json"},
                  {"scope", "project"},
                  {"project", "beta"},
                  {"content", {{"_raw", "{broken"}}}},
                 {{"path", beta + "/.claude/settings.local.json"},
                  {"scope", "local"},
                  {"project", "beta"},
                  {"content", {{"permissions", {{"allow", {"Bash"}}}}}}}}}};
  EXPECT_EQ(r.value, want);
  // The secret must not appear anywhere in the raw body, not only in the parsed value.
  EXPECT_EQ(r.body.find("sk-gateway-secret"), std::string::npos);
}

}  // namespace
}  // namespace quorlant::server
