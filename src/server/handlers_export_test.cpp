// The export, publishing, resume and opener endpoints against a real
// archive over loopback, with a fake GitHub and fake desktop programs on a
// temporary PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "platform/fs_testing.h"
#include "platform/launch_testing.h"
#include "server/api_test_env.h"
#include "server/fake_github_testing.h"
#include "server/openers.h"

namespace quorlant::server {
namespace {

using namespace testing;
using platform::testing::TempDir;
using platform::testing::WaitForLines;
using platform::testing::WriteRecorder;

// PATH is replaced by tmp/bin so that only the fake programs written there can be found. The
// opener cache is reset so that detection sees this PATH. TearDown restores both in the same way.
class ExportAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = tmp / "bin";
    // The blank in "my proj" makes the resume commands quote the folder, as "cd 'path'".
    projDir = tmp / "my proj";
    platform::testing::MakeDir(bin);
    platform::testing::MakeDir(projDir);
    platform::testing::MakeDir(tmp / "data");
    const char* path = std::getenv("PATH");
    savedPath = path ? path : "";
    ::setenv("PATH", bin.c_str(), 1);
    resetOpenerCache();

    // s1's first message is 101 characters, one over the publish cut.
    store::Session claude = MakeSession("s1", "2024-05-01T10:00:00Z");
    claude.Project = projDir;
    claude.FirstMessage = std::string(101, 'a');
    Seed(*env.db, claude, MakeMessages("s1", 3));
    // The codex session's project is not a folder on this machine and it has no start time. Its
    // directory resolves to "" and its file name uses "unknown".
    store::Session codex = MakeSession("codex:abc-1", "2024-05-01T10:00:00Z");
    codex.Agent = "codex";
    codex.Project = "my proj/sub";
    codex.StartedAt.reset();
    Seed(*env.db, codex, MakeMessages("codex:abc-1", 2));
    // The cursor agent has no resume command format, so resume must refuse it.
    store::Session cursor = MakeSession("cursor:c1", "2024-05-01T10:00:00Z");
    cursor.Agent = "cursor";
    Seed(*env.db, cursor, MakeMessages("cursor:c1", 2));
    // Soft-deleted after seeding; every endpoint must answer it with 404.
    Seed(*env.db, MakeSession("trashed", "2024-05-01T10:00:00Z"), MakeMessages("trashed", 2));
    ASSERT_TRUE(env.db->SoftDeleteSession("trashed").ok());
  }
  void TearDown() override {
    api.reset();
    ::setenv("PATH", savedPath.c_str(), 1);
    resetOpenerCache();
  }
  // GitHub API calls go to the fake server. The raw base carries a trailing slash that joinURL
  // must collapse. DataDir points into the tree so the saved config file can be inspected. The
  // optional hook runs after those defaults.
  void Start(const std::function<void(config::Config&)>& configure = nullptr) {
    api = std::make_unique<ApiServer>(
        env.db.get(), nullptr,
        std::vector<Option>{
            WithGithubEndpoints({gh.url(), "https://raw.example/", "https://preview.example"})},
        [&](config::Config& c) {
          c.DataDir = tmp / "data";
          if (configure) configure(c);
        });
  }
  Reply Resume(const std::string& id, const std::string& body) {
    return Call(*api, "POST", "/api/v1/sessions/" + id + "/resume", body);
  }

  TempDir tmp;
  std::string bin, projDir, savedPath;
  sync::testing::SyncEnv env;
  FakeGithub gh;
  std::unique_ptr<ApiServer> api;
};

TEST_F(ExportAPI, ExportDownloadsThePage) {
  Start();
  httplib::Client cli("127.0.0.1", api->port());
  auto res = cli.Get("/api/v1/sessions/codex:abc-1/export");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // No start time, and the project's blank and slash made safe.
  EXPECT_EQ(res->get_header_value("Content-Disposition"),
            "attachment; filename=\"my_proj_sub-unknown.html\"");
  EXPECT_NE(res->body.find("<h1>my proj/sub</h1>"), std::string::npos);
  EXPECT_NE(res->body.find("text message 1"), std::string::npos);

  // A trashed session and an unknown one get the same 404 and message.
  for (const char* id : {"trashed", "nope"}) {
    Reply r = Get(*api, std::string("/api/v1/sessions/") + id + "/export");
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.error(), "session not found") << id;
  }
}

TEST_F(ExportAPI, PublishCreatesAPublicGist) {
  Start();
  // Without a token nothing is looked up.
  Reply r = Call(*api, "POST", "/api/v1/sessions/nope/publish");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(), "GitHub token not configured");
  EXPECT_EQ(Get(*api, "/api/v1/config/github").value, json({{"configured", false}}));

  // Saving checks the token with GitHub first.
  gh.SetUser(401, R"({"message":"Bad credentials"})");
  r = Call(*api, "POST", "/api/v1/config/github", R"({"token":" bad "})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(), "invalid GitHub token");
  // Empty, an array, a number for the token, and broken JSON are each the same 400.
  for (const std::string body : {"", "[]", R"({"token":5})", "{x"}) {
    r = Call(*api, "POST", "/api/v1/config/github", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.error(), "invalid request body") << body;
  }
  r = Call(*api, "POST", "/api/v1/config/github", R"({"token":"  \t "})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "token required");
  EXPECT_EQ(Get(*api, "/api/v1/config/github").value["configured"], false);

  gh.SetUser(200, R"({"login":"octo"})");
  r = Call(*api, "POST", "/api/v1/config/github", R"({"token":" ghp_good "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value, json({{"success", true}, {"username", "octo"}}));
  // The token reached GitHub trimmed, using the "token" authorization scheme.
  EXPECT_EQ(gh.seen().back().authorization, "token ghp_good");
  Reply cfg = Get(*api, "/api/v1/config/github");
  EXPECT_EQ(cfg.value, json({{"configured", true}}));
  EXPECT_EQ(cfg.body.find("ghp_good"), std::string::npos);
  // Saved to the configuration file, readable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "data/config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  gh.SetGist(201, R"({"id":"g1","html_url":"https://gist.example/g1","owner":{"login":"octo"}})");
  r = Call(*api, "POST", "/api/v1/sessions/codex:abc-1/publish");
  ASSERT_EQ(r.status, 200) << r.body;
  // The raw base's trailing slash is collapsed, and the blank and slash in the file name are
  // escaped.
  const std::string raw = "https://raw.example/octo/g1/raw/my%20proj%2Fsub-unknown.html";
  EXPECT_EQ(r.value, json({{"gist_id", "g1"},
                           {"gist_url", "https://gist.example/g1"},
                           {"view_url", "https://preview.example/?" + raw},
                           {"raw_url", raw},
                           {"public", true}}));
  auto sent = json::parse(gh.seen().back().body);
  EXPECT_EQ(sent["public"], true);
  // Inside the gist the file keeps its unsanitized, unescaped name.
  EXPECT_TRUE(sent["files"].contains("my proj/sub-unknown.html"));
  EXPECT_EQ(gh.seen().back().authorization, "token ghp_good");

  // A first message over 100 characters is cut.
  r = Call(*api, "POST", "/api/v1/sessions/s1/publish");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(gh.seen().back().body)["description"],
            "Agent session: " + projDir + " - " + std::string(100, 'a') + "...");

  // GitHub error replies pass through as 502 with status and body. A 201 without html_url counts
  // as incomplete data.
  struct Failure {
    int status;
    std::string body, want;
  } failures[] = {
      {500, "boom", "github API error: 500: boom"},
      {422, R"({"message":"Validation Failed"})",
       R"(github API error: 422: {"message":"Validation Failed"})"},
      {401, "{}", "github API error: 401: {}"},
      {201, R"({"id":"g2"})", "GitHub API returned incomplete gist data"},
  };
  for (const Failure& f : failures) {
    gh.SetGist(f.status, f.body);
    r = Call(*api, "POST", "/api/v1/sessions/s1/publish");
    EXPECT_EQ(r.status, 502) << f.status;
    EXPECT_EQ(r.error(), f.want);
  }
  r = Call(*api, "POST", "/api/v1/sessions/trashed/publish");
  EXPECT_EQ(r.status, 404);
}

TEST_F(ExportAPI, ResumeCommandOnlyAndRefusals) {
  Start();
  // skip_permissions adds the flag after the resume id, and the folder is quoted inside the "cd".
  Reply r = Resume("s1", R"({"command_only":true,"skip_permissions":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value,
            json({{"launched", false},
                  {"command",
                   "cd '" + projDir + "' && claude --resume s1 --dangerously-skip-permissions"},
                  {"cwd", projDir}}));
  // With no folder there is no "cd" and no cwd key; fork_session leaves the codex command as it
  // is.
  r = Resume("codex:abc-1", R"({"command_only":true,"fork_session":true})");
  EXPECT_EQ(r.value, json({{"launched", false}, {"command", "codex resume abc-1"}}));

  // The agent is checked before the body is read.
  r = Resume("cursor:c1", "{bad");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "agent \"cursor\" does not support resume");
  for (const std::string body : {"{bad", "[1]", R"({"command_only":"yes"})"}) {
    r = Resume("s1", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.error(), "invalid JSON body") << body;
  }
  r = Resume("trashed", R"({"command_only":true})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "session not found");
  // An unknown opener id is 400 before any launch is tried.
  r = Resume("s1", R"({"opener_id":"no-such"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "opener \"no-such\" not found");
  // No terminal on this PATH: the command comes back to run by hand.
  r = Resume("s1", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.value["launched"], false);
  EXPECT_EQ(r.value["error"], "no_terminal_found");
  EXPECT_EQ(r.value["command"], "cd '" + projDir + "' && claude --resume s1");
}

TEST_F(ExportAPI, ResumeLaunchesThroughFakeTerminals) {
  // Fake programs that record their arguments in NAME.out, read back by WaitForLines.
  WriteRecorder(bin, "x-terminal-emulator");
  WriteRecorder(bin, "kitty");
  WriteRecorder(bin, "code");
  Start();

  // The default terminal: one shell argument, in the session's folder.
  Reply r = Resume("s1", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value["launched"], true);
  EXPECT_EQ(r.value["terminal"], "Terminal");
  const std::string cmd = "cd '" + projDir + "' && claude --resume s1";
  // The default terminal gets the folder, then -e bash -c with "; exec bash" so that the shell
  // stays open after the command.
  EXPECT_EQ(WaitForLines(bin + "/x-terminal-emulator.out"),
            (std::vector<std::string>{projDir, "-e", "bash", "-c", cmd + "; exec bash"}));

  r = Resume("codex:abc-1", R"({"opener_id":"kitty"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value,
            json({{"launched", true}, {"terminal", "kitty"}, {"command", "codex resume abc-1"}}));
  auto lines = WaitForLines(bin + "/kitty.out");
  ASSERT_FALSE(lines.empty());
  // The first recorded line is skipped; the rest must be bash -c with the codex command.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"bash", "-c", "codex resume abc-1; exec bash"}));

  // An editor cannot resume.
  r = Resume("s1", R"({"opener_id":"vscode"})");
  EXPECT_EQ(r.value["launched"], false);
  EXPECT_EQ(r.value["error"], "unsupported_opener");

  // A custom terminal with its own arguments.
  WriteRecorder(bin, "myterm");
  // "{cmd}" becomes a single argument holding the whole command, and the quotes around Q are
  // removed by shell splitting.
  r = Call(*api, "POST", "/api/v1/config/terminal",
           R"({"mode":"custom","custom_bin":"myterm","custom_args":"--title 'Q' -x {cmd}"})");
  ASSERT_EQ(r.status, 200) << r.body;
  r = Resume("codex:abc-1", "");
  EXPECT_EQ(r.value["terminal"], "myterm");
  lines = WaitForLines(bin + "/myterm.out");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"--title", "Q", "-x", "codex resume abc-1"}));

  // A custom program that is missing is reported in the answer.
  ASSERT_EQ(
      Call(*api, "POST", "/api/v1/config/terminal", R"({"mode":"custom","custom_bin":"gone"})")
          .status,
      200);
  r = Resume("s1", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.value["error"], "no_terminal_found");

  // Clipboard mode launches nothing and leaves out the folder.
  ASSERT_EQ(Call(*api, "POST", "/api/v1/config/terminal", R"({"mode":"clipboard"})").status, 200);
  r = Resume("s1", "");
  EXPECT_EQ(r.value, json({{"launched", false}, {"command", cmd}}));
}

TEST_F(ExportAPI, TerminalSetting) {
  Start();
  // Nothing saved yet reads as mode "auto".
  EXPECT_EQ(Get(*api, "/api/v1/config/terminal").value, json({{"mode", "auto"}}));
  struct Case {
    std::string body, error;
  } refused[] = {
      {"", "invalid JSON"},
      {"{x", "invalid JSON"},
      {R"({"mode":1})", "invalid JSON"},
      {R"({})", R"(mode must be "auto", "custom", or "clipboard")"},
      {R"({"mode":"tmux"})", R"(mode must be "auto", "custom", or "clipboard")"},
      {R"({"mode":"custom"})", R"(custom_bin is required when mode is "custom")"},
      {R"({"mode":"custom","custom_bin":"t","custom_args":"-e bash"})",
       "custom_args must contain the {cmd} placeholder so the resume command is passed to the "
       "terminal"},
      {R"({"mode":"custom","custom_bin":"t","custom_args":"-e '{cmd}"})",
       "custom_args has invalid shell syntax: unterminated single quote"},
  };
  for (const Case& c : refused) {
    Reply r = Call(*api, "POST", "/api/v1/config/terminal", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // None of the refused requests changed the stored setting.
  EXPECT_EQ(Get(*api, "/api/v1/config/terminal").value, json({{"mode", "auto"}}));

  // Kept unchanged for every mode.
  Reply r = Call(*api, "POST", "/api/v1/config/terminal",
                 R"({"mode":"clipboard","custom_bin":"kitty","custom_args":"x"})");
  ASSERT_EQ(r.status, 200);
  json want = {{"mode", "clipboard"}, {"custom_bin", "kitty"}, {"custom_args", "x"}};
  EXPECT_EQ(r.value, want);
  EXPECT_EQ(Get(*api, "/api/v1/config/terminal").value, want);
  // The setting lands in the config file under DataDir.
  std::ifstream file(tmp / "data/config.toml");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(text.find("clipboard"), std::string::npos);
}

TEST_F(ExportAPI, OpenersDirectoryAndOpen) {
  WriteRecorder(bin, "code");
  Start();
  Reply r = Get(*api, "/api/v1/openers");
  ASSERT_EQ(r.status, 200);
  // Only "code" is on PATH, so exactly one opener, vscode, is detected.
  ASSERT_EQ(r.value["openers"].size(), 1u);
  EXPECT_EQ(
      r.value["openers"][0],
      json({{"id", "vscode"}, {"name", "VS Code"}, {"kind", "editor"}, {"bin", bin + "/code"}}));

  EXPECT_EQ(Get(*api, "/api/v1/sessions/s1/directory").value, json({{"path", projDir}}));
  // The codex session's directory resolves to an empty path, not an error.
  EXPECT_EQ(Get(*api, "/api/v1/sessions/codex:abc-1/directory").value, json({{"path", ""}}));
  EXPECT_EQ(Get(*api, "/api/v1/sessions/trashed/directory").status, 404);

  r = Call(*api, "POST", "/api/v1/sessions/s1/open", R"({"opener_id":"vscode"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value, json({{"launched", true}, {"opener", "VS Code"}, {"path", projDir}}));
  EXPECT_EQ(WaitForLines(bin + "/code.out").back(), projDir);

  // "nope" with a broken body is 404, not 400, because the session is looked up before the body is
  // read.
  struct Case {
    std::string id, body;
    int status;
    std::string error;
  } refused[] = {
      {"s1", "", 400, "invalid JSON body"},
      {"s1", R"({"opener_id":"zed"})", 400, "opener \"zed\" not found"},
      {"codex:abc-1", R"({"opener_id":"vscode"})", 400, "session has no project directory"},
      {"trashed", R"({"opener_id":"vscode"})", 404, "session not found"},
      {"nope", "{bad", 404, "session not found"},
  };
  for (const Case& c : refused) {
    r = Call(*api, "POST", "/api/v1/sessions/" + c.id + "/open", c.body);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.body;
    EXPECT_EQ(r.error(), c.error) << c.id << " " << c.body;
  }
}

TEST_F(ExportAPI, ReadOnlyStoreBuildsCommandsButLaunchesNothing) {
  WriteRecorder(bin, "x-terminal-emulator");
  // Wraps the seeded store so that ReadOnly() is true while the data stays readable.
  ReadOnlyStore ro(*env.db);
  api = std::make_unique<ApiServer>(&ro, nullptr);
  // Building the command works on a read-only store; only launching is refused.
  Reply r = Resume("s1", R"({"command_only":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.value["command"], "cd '" + projDir + "' && claude --resume s1");
  r = Resume("s1", "{}");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.error(), "session launch not available in remote mode");
  for (const char* path : {"/api/v1/sessions/nope/directory"}) {
    EXPECT_EQ(Get(*api, path).status, 501);
  }
  // Even for an unknown session the answer is 501, since the read-only check comes first.
  r = Call(*api, "POST", "/api/v1/sessions/nope/open", R"({"opener_id":"terminal"})");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.error(), "not available in remote mode");
}

// A client that holds the access token but is not on this machine (here:
// a server behind a public address, where every client looks local) gets
// the command, never a launch.
TEST_F(ExportAPI, RemoteClientsCannotLaunch) {
  WriteRecorder(bin, "x-terminal-emulator");
  WriteRecorder(bin, "code");
  // With a public URL set, the loopback test client counts as remote once it uses the token.
  Start([](config::Config& c) {
    c.RemoteAccess = true;
    c.AuthToken = "secret-token";
    c.PublicURL = "https://sessions.example";
  });
  const httplib::Headers auth = {{"Authorization", "Bearer secret-token"}};
  Reply r = Call(*api, "POST", "/api/v1/sessions/s1/resume", R"({"command_only":true})", auth);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value["command"], "cd '" + projDir + "' && claude --resume s1");

  struct Case {
    std::string path, body;
  } launches[] = {
      {"/api/v1/sessions/s1/resume", "{}"},
      {"/api/v1/sessions/s1/resume", R"({"opener_id":"terminal"})"},
      {"/api/v1/sessions/s1/open", R"({"opener_id":"vscode"})"},
      {"/api/v1/config/terminal", R"({"mode":"custom","custom_bin":"/bin/rm"})"},
  };
  for (const Case& c : launches) {
    r = Call(*api, "POST", c.path, c.body, auth);
    EXPECT_EQ(r.status, 403) << c.path << " " << c.body;
  }
  // The refused save left the setting at its default.
  EXPECT_EQ(Call(*api, "GET", "/api/v1/config/terminal", "", auth).value, json({{"mode", "auto"}}));
  // Gives any wrongly started program time to write its record before checking that none exists.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::ifstream(bin + "/x-terminal-emulator.out").good());
  EXPECT_FALSE(std::ifstream(bin + "/code.out").good());
}

// The browser on the machine itself also carries the token once remote
// access is on; it keeps launching.
TEST_F(ExportAPI, LocalBrowserWithTheTokenStillLaunches) {
  WriteRecorder(bin, "x-terminal-emulator");
  // Without a public URL, a loopback client carrying the token is treated as local and may launch.
  Start([](config::Config& c) {
    c.RemoteAccess = true;
    c.AuthToken = "secret-token";
  });
  Reply r = Call(*api, "POST", "/api/v1/sessions/s1/resume", "{}",
                 {{"Authorization", "Bearer secret-token"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value["launched"], true);
  EXPECT_FALSE(WaitForLines(bin + "/x-terminal-emulator.out").empty());
}

}  // namespace
}  // namespace quorlant::server
