// `quorlant auth` run as a child process against a fake identity provider
// and account service on loopback.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "platform/http_testing.h"
#include "quorlant/test_support.h"

namespace quorlant::cmd {
namespace {

using config::testing::readFile;
using testing::World;

// The identity provider and the account service in one server. The token
// endpoint answers from a script; the last answer repeats.
class FakeAccount {
 public:
  // All handlers read the public fields on every request, so a test can change configStatus,
  // exchangeStatus, revokeStatus or tokens after construction, as long as it does so before
  // running the program.
  FakeAccount() {
    auto& s = fake_.server();
    s.Get("/auth/cli/config", [this](const httplib::Request&, httplib::Response& w) {
      w.status = configStatus;
      // On a failure status the body stays empty, which is why the expected fatal message has
      // nothing after "(503): ".
      if (configStatus != 200) return;
      w.set_content(R"({"client_id":"client_test","gateway_url":"https://gw.example"})",
                    "application/json");
    });
    // The device answer sets an interval of one second, so the poll that follows a pending answer
    // comes soon.
    s.Post("/user_management/authorize/device",
           [this](const httplib::Request& r, httplib::Response& w) {
             record("device " + r.body);
             w.set_content(
                 R"({"device_code":"dev-1","user_code":"WXYZ-1234","verification_uri":)"
                 R"("https://login.example/activate","verification_uri_complete":)"
                 R"("https://login.example/activate?code=WXYZ-1234","interval":1,"expires_in":60})",
                 "application/json");
           });
    // Answers are served from the front of the script and popped only while more than one remains,
    // so the last answer repeats for every later poll or refresh. The default script gives one
    // authorization_pending and then a success.
    s.Post("/user_management/authenticate",
           [this](const httplib::Request& r, httplib::Response& w) {
             record("token " + r.body);
             std::lock_guard<std::mutex> l(mu_);
             auto [status, body] = tokens.front();
             if (tokens.size() > 1) tokens.pop_front();
             w.status = status;
             w.set_content(body, "application/json");
           });
    // The body is sent even when the status is a failure, and the program echoes that body in its
    // warning, as the "gateway refused" case expects.
    s.Post("/auth/cli/exchange", [this](const httplib::Request& r, httplib::Response& w) {
      record("exchange " + r.body);
      w.status = exchangeStatus;
      w.set_content(
          R"({"gateway_key":"gk-secret","email":"ada@corp.example","gateway_url":"https://gw.example"})",
          "application/json");
    });
    s.Post("/auth/cli/revoke", [this](const httplib::Request& r, httplib::Response& w) {
      record("revoke " + r.body);
      w.status = revokeStatus;
    });
  }

  // Both services point at the same server, the account service's address with a trailing slash
  // and the identity provider's without; the map is added to the child's environment.
  std::map<std::string, std::string> Env() const {
    return {{"QUORLANT_VOSSARY_URL", fake_.url("/")}, {"QUORLANT_WORKOS_API_URL", fake_.url()}};
  }
  // Returns a copy taken under the lock, because handlers record requests from the server's
  // threads.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  bool Saw(const std::string& prefix) {
    for (const std::string& r : Requests()) {
      if (r.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Public so that a test can swap the script; each pair is an HTTP status and a JSON body.
  std::deque<std::pair<int, std::string>> tokens = {
      {400, R"({"error":"authorization_pending"})"},
      {200, R"({"access_token":"at-secret","refresh_token":"rt-secret","expires_in":3600,)"
            R"("user":{"id":"user_1","email":"ada@idp.example"},"organization_id":"org_1"})"}};
  int configStatus = 200, exchangeStatus = 200, revokeStatus = 200;

 private:
  // Each entry is the endpoint's word followed by the raw request body, which is what Saw matches
  // as a prefix.
  void record(std::string r) {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(std::move(r));
  }
  platform::testing::FakeServer fake_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

using testing::Finished;

// Runs the program in `dir` (so that the git root it sees is ours).
Finished runIn(const World& w, const std::string& dir, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& extra) {
  // The shell changes to $1 (dir), shifts it off and execs the remaining arguments, so the
  // program's working directory is dir; "sh" fills $0.
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"",
                                   "sh",      dir,  testing::programPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunToEnd(argv, w.Env(extra));
}

TEST(AuthCommand, LoginStatusLogout) {
  World w;
  FakeAccount acct;
  // A browser that notes the address it was asked to open.
  const std::string bin = w.root() + "/bin";
  World::writeFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"${0%/*}/opened\"\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  auto env = acct.Env();
  env["PATH"] = bin;

  const std::string settings = w.home() + "/.claude/settings.json";
  // Keys the user already had must survive both login and logout.
  World::writeFile(settings, R"({"model": "opus", "cleanupPeriodDays": 30.0})");
  const std::string repo = w.root() + "/repo";
  // .git makes repo the git root, while the commands run from repo/app, below it.
  World::mkdirs(repo + "/.git");
  World::mkdirs(repo + "/app");
  const std::string projectLocal = repo + "/.claude/settings.local.json";
  // A project-local file that already points at the gateway; logout reduces it to an empty object.
  World::writeFile(projectLocal, R"({"env": {"ANTHROPIC_BASE_URL": "https://gw.example/"}})");

  Finished login = runIn(w, repo + "/app", {"auth", "login"}, env);
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  EXPECT_EQ(
      login.out,
      "\nOpen this URL in your browser:\n\n  https://login.example/activate?code=WXYZ-1234\n\n"
      "Confirmation code: WXYZ-1234\n\nWaiting for authentication...\n"
      "Claude Code configured for gateway.\nLogged in as ada@corp.example\n");
  // None of the tokens or the gateway key may be printed on either stream.
  for (const char* secret : {"at-secret", "rt-secret", "gk-secret"}) {
    EXPECT_EQ((login.out + login.err).find(secret), std::string::npos) << secret;
  }
  // The browser is started without waiting for it.
  for (int i = 0; i < 500 && readFile(bin + "/opened").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(readFile(bin + "/opened"), "https://login.example/activate?code=WXYZ-1234");
  EXPECT_TRUE(acct.Saw("device client_id=client_test"));
  EXPECT_TRUE(acct.Saw(R"(exchange {"access_token":"at-secret"})"));
  // The rewritten settings keep the existing keys in sorted order with four-space indents and add
  // an env block carrying the gateway URL and the key header; the file and the config are both
  // mode 0600.
  EXPECT_EQ(readFile(settings),
            "{\n    \"cleanupPeriodDays\": 30.0,\n    \"env\": {\n        \"ANTHROPIC_BASE_URL\": "
            "\"https://gw.example/\",\n        \"ANTHROPIC_CUSTOM_HEADERS\": \"x-litellm-api-key: "
            "Bearer gk-secret\"\n    },\n    \"model\": \"opus\"\n}\n");
  EXPECT_EQ(testing::fileMode(settings), 0600u);
  const std::string configFile = w.dataDir() + "/config.toml";
  EXPECT_EQ(testing::fileMode(configFile), 0600u);
  EXPECT_NE(readFile(configFile).find("gk-secret"), std::string::npos);

  const std::string status =
      "Email:   ada@corp.example\nUser ID: user_1\nOrg ID:  org_1\n"
      "Gateway: active (https://gw.example)\nSession: active\n";
  // Both words must print exactly the same five lines.
  for (const char* word : {"status", "whoami"}) {
    Finished st = runIn(w, repo, {"auth", word}, env);
    EXPECT_EQ(st.status, 0);
    EXPECT_EQ(st.out, status) << word;
  }

  // The extra argument checks that arguments after the subcommand are ignored.
  Finished logout = runIn(w, repo + "/app", {"auth", "logout", "ignored"}, env);
  ASSERT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out,
            "Cleared gateway settings from ~/.claude/settings.json\n"
            "Cleared gateway settings from " +
                projectLocal + "\nLogged out.\n");
  EXPECT_TRUE(acct.Saw(R"(revoke {"email":"ada@corp.example","gateway_key":"gk-secret"})"));
  EXPECT_EQ(readFile(settings),
            "{\n    \"cleanupPeriodDays\": 30.0,\n    \"model\": \"opus\"\n}\n");
  EXPECT_EQ(readFile(projectLocal), "{}\n");
  EXPECT_EQ(readFile(configFile).find("gk-secret"), std::string::npos);

  // After logout, status reports no login, and a second logout stops at the empty token.
  Finished after = runIn(w, repo, {"auth", "status"}, env);
  EXPECT_EQ(after.out, "Not logged in.\nRun 'quorlant auth login' to authenticate.\n");
  after = runIn(w, repo, {"auth", "logout"}, env);
  EXPECT_EQ(after.out, "Not logged in.\n");
}

TEST(AuthCommand, LoginFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeAccount&)> setup;
    std::map<std::string, std::string> env;
    int status;
    std::string err;  // expected in standard error
    std::string out;  // expected in standard output
  };
  // Each case prepares the fake, adds environment variables, and expects an exit status plus
  // substrings of stderr and stdout.
  const std::vector<Case> cases = {
      {"denied",
       [](FakeAccount& a) {
         // A single-entry script, so every poll gets access_denied.
         a.tokens = {{400, R"({"error":"access_denied"})"}};
       },
       {},
       1,
       "fatal: auth login: access denied by user\n",
       "Waiting for authentication...\n"},
      {"account service down, no client id",
       [](FakeAccount& a) { a.configStatus = 503; },
       {},
       1,
       "fatal: could not fetch auth config from vossary: vossary config request failed (503): "
       "\nAlternatively, set QUORLANT_WORKOS_CLIENT_ID or add workos_client_id to "
       "~/.quorlant/config.toml\n",
       ""},
      {"gateway refused",
       [](FakeAccount& a) { a.exchangeStatus = 403; },
       {{"QUORLANT_WORKOS_CLIENT_ID", "client_env"}},
       0,
       "warning: gateway key provisioning failed: vossary exchange failed (403): "
       "{\"gateway_key\":\"gk-secret\",\"email\":\"ada@corp.example\",\"gateway_url\":\"https://"
       "gw.example\"}\nYou can retry with 'quorlant auth login'.\n",
       "Logged in as ada@idp.example\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    FakeAccount acct;
    c.setup(acct);
    auto env = acct.Env();
    // No fake browser is placed on this PATH; the login still goes on because a browser that fails
    // to start is ignored.
    env["PATH"] = w.root();
    for (const auto& [k, v] : c.env) env[k] = v;
    Finished o = runIn(w, w.root(), {"auth", "login"}, env);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    // No case writes Claude settings, including the one that logs in without a gateway key.
    EXPECT_FALSE(testing::exists(w.home() + "/.claude")) << "no gateway, no Claude settings";
  }
}

TEST(AuthCommand, UsageAndStatusRefresh) {
  World w;
  FakeAccount acct;
  // Each usage error exits with 1 and prints only its message on standard error.
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"auth"}, "usage: quorlant auth <login|logout|status>\n"},
           {{"auth", "who"}, "unknown auth command: who\n"}}) {
    Finished o = runIn(w, w.root(), args, acct.Env());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, want);
  }

  // A login that expires within five minutes is refreshed before the session line.
  const std::string soon = util::Time::Now().Add(std::chrono::minutes(4)).FormatRFC3339Nano();
  World::writeFile(
      w.dataDir() + "/config.toml",
      "[auth]\naccess_token = \"at-old\"\nrefresh_token = \"rt-old\"\nexpires_at = \"" + soon +
          "\"\nuser_id = \"user_1\"\nuser_email = \"ada@corp.example\"\n");
  // The refresh answer carries no organization, so no Org ID line is printed, and the stored login
  // has no gateway, hence "not configured".
  acct.tokens = {{200, R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600,)"
                       R"("user":{"id":"user_1","email":"ada@corp.example"}})"}};
  // QUORLANT_WORKOS_CLIENT_ID is not set, so the client ID is fetched from the config endpoint and
  // appears in the refresh request.
  Finished o = runIn(w, w.root(), {"auth", "status"}, acct.Env());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(
      o.out,
      "Email:   ada@corp.example\nUser ID: user_1\nGateway: not configured\nSession: active\n");
  EXPECT_TRUE(
      acct.Saw("token client_id=client_test&grant_type=refresh_token&refresh_token=rt-old"));
  EXPECT_NE(readFile(w.dataDir() + "/config.toml").find("rt-new"), std::string::npos);

  // A refresh that fails is not reported; the stored login stays.
  World::writeFile(
      w.dataDir() + "/config.toml",
      "[auth]\naccess_token = \"at-old\"\nrefresh_token = \"rt-old\"\nexpires_at = \"\"\n");
  // With an empty expires_at the session counts as expired and a refresh is tried; invalid_grant
  // makes it fail, and the refresh token kept in the file still earns the "will refresh
  // automatically" line.
  acct.tokens = {{400, R"({"error":"invalid_grant"})"}};
  o = runIn(w, w.root(), {"auth", "status"}, acct.Env());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("Session: expired (will refresh automatically)\n"), std::string::npos)
      << o.out;
  EXPECT_NE(readFile(w.dataDir() + "/config.toml").find("rt-old"), std::string::npos);
}

}  // namespace
}  // namespace quorlant::cmd
