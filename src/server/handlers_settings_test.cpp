// The settings endpoints: what a browser on this machine and a proxied
// client are told, refused updates that must save nothing, and changes that
// land in config.toml; the account login stream, status and the update
// check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <future>
#include <mutex>

#include "parser/agents.h"
#include "parser/fs.h"
#include "platform/fs_testing.h"
#include "platform/http_testing.h"
#include "server/api_test_env.h"
#include "update/check.h"

namespace quorlant::server {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using platform::testing::ReadFile;
using platform::testing::TempDir;

class SettingsAPI : public ::testing::Test {
 protected:
  // Each call builds a fresh ApiServer. The fixture's data dir and two claude dirs are set first,
  // then the test's configure runs, so a test can override them. A given store replaces the env's
  // database.
  void Start(const std::function<void(config::Config&)>& configure = nullptr,
             store::Store* st = nullptr) {
    api = std::make_unique<ApiServer>(st ? st : env.db.get(), nullptr, std::vector<Option>{},
                                      [&](config::Config& c) {
                                        c.DataDir = tmp / "data";
                                        c.AgentDirs = {{parser::AgentClaude, {"/c1", "/c2"}}};
                                        if (configure) configure(c);
                                      });
  }
  Reply Put(const std::string& body, const httplib::Headers& h = {}) {
    return Call(*api, "PUT", "/api/v1/settings", body, h);
  }
  static httplib::Headers Bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  // config.toml is written under tmp/data and removed with the fixture.
  TempDir tmp;
  sync::testing::SyncEnv env;
  std::unique_ptr<ApiServer> api;
};

TEST_F(SettingsAPI, AnswersTheConfiguration) {
  Start([](config::Config& c) {
    // Mode, binary and arguments; the empty arguments must be left out of the answer.
    c.Terminal = {"custom", "kitty", ""};
    c.GithubToken = "ghp_x";
    c.AuthToken = "tok";
  });
  Reply r = Get(*api, "/api/v1/settings");
  ASSERT_EQ(r.status, 200);
  // One key per registered agent, including agents without configured directories.
  ASSERT_EQ(r.value["agent_dirs"].size(), parser::Registry().size());
  EXPECT_EQ(r.value["agent_dirs"]["claude"], json({"/c1", "/c2"}));
  EXPECT_EQ(r.value["agent_dirs"]["codex"], json::array());
  EXPECT_EQ(r.value["terminal"], json({{"mode", "custom"}, {"custom_bin", "kitty"}}));
  EXPECT_EQ(r.value["github_configured"], true);
  // Not set by the fixture, so this checks the default host.
  EXPECT_EQ(r.value["host"], "127.0.0.1");
  // Revealed because the test client is local and no proxy is configured.
  EXPECT_EQ(r.value["auth_token"], "tok");
  EXPECT_EQ(r.value["remote_access"], false);
  // The GitHub token must appear nowhere in the body, not just under some key.
  EXPECT_EQ(r.body.find("ghp_x"), std::string::npos);
}

TEST_F(SettingsAPI, TokenWithheldBehindAProxy) {
  // Behind a proxy every client arrives from loopback, so the peer address
  // cannot show that the browser is on this machine.
  struct Case {
    const char* name;
    std::function<void(config::Config&)> configure;
  } cases[] = {
      {"public url", [](config::Config& c) { c.PublicURL = "https://box.example"; }},
      {"managed proxy", [](config::Config& c) { c.Proxy.Mode = "caddy"; }},
  };
  for (const Case& c : cases) {
    // A fresh server per case, so the two proxy settings are tested separately.
    Start([&](config::Config& cfg) {
      cfg.AuthToken = "tok";
      c.configure(cfg);
    });
    // The request carries the right bearer token, yet the token is still withheld.
    Reply r = Call(*api, "GET", "/api/v1/settings", "", Bearer("tok"));
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_FALSE(r.value.contains("auth_token")) << c.name;
    EXPECT_EQ(r.body.find("tok"), std::string::npos) << c.name;
  }
}

TEST_F(SettingsAPI, RefusedUpdatesSaveNothing) {
  Start();
  struct Case {
    std::string body, error;
  } cases[] = {
      {"", "invalid JSON"},
      {"{x", "invalid JSON"},
      {"[]", "invalid JSON"},
      {R"({"auth_token":1})", "invalid JSON"},
      {R"({"remote_access":"yes"})", "invalid JSON"},
      {R"({"remote_access":true,"terminal":{"mode":"auto"}})",
       "terminal config must be updated via POST /api/v1/config/terminal"},
  };
  for (const Case& c : cases) {
    Reply r = Put(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // Even the valid remote_access in the terminal case was not applied.
  EXPECT_EQ(Get(*api, "/api/v1/settings").value["remote_access"], false);
  struct stat st {};
  // stat failing shows config.toml was never created.
  EXPECT_NE(::stat((tmp / "data/config.toml").c_str(), &st), 0);
}

TEST_F(SettingsAPI, ReadOnlyStoreRefuses) {
  // Wraps the env database so the server sees a read-only store.
  ReadOnlyStore ro(*env.db);
  Start(nullptr, &ro);
  Reply r = Put(R"({"remote_access":true})");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.error(), "settings cannot be modified in read-only mode");
}

TEST_F(SettingsAPI, ChangesRoundTripThroughConfigFile) {
  Start();
  // Turning remote access on never leaves it without a token.
  Reply on = Put(R"({"remote_access":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.value["remote_access"], true);
  const std::string token = on.value.value("auth_token", "");
  EXPECT_EQ(token.size(), 43u);

  const std::string path = tmp / "data/config.toml";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The config file holds secrets and is written owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("remote_access = true"), std::string::npos) << text;
  EXPECT_NE(text.find(token), std::string::npos) << text;

  // From now on the token is required, also of the local browser.
  EXPECT_EQ(Put(R"({"auth_token":"chosen"})").status, 401);
  // The generated token authorizes replacing itself with "chosen".
  Reply changed = Put(R"({"auth_token":"chosen"})", Bearer(token));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.value["auth_token"], "chosen");
  EXPECT_EQ(changed.value["remote_access"], true);
  // An empty body object changes nothing.
  EXPECT_EQ(Put("{}", Bearer("chosen")).value, changed.value);

  // Switching remote access off keeps the chosen token in the file.
  Reply off = Put(R"({"remote_access":false})", Bearer("chosen"));
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.value["remote_access"], false);
  text = ReadFile(path);
  EXPECT_NE(text.find("remote_access = false"), std::string::npos) << text;
  EXPECT_NE(text.find("chosen"), std::string::npos) << text;
  // The atomic writer leaves no temporary file behind.
  std::vector<parser::DirEntry> entries;
  ASSERT_TRUE(parser::ReadDir(tmp / "data", &entries));
  // Checks that no leftover ".tmp-" file remains in the data directory.
  for (const parser::DirEntry& e : entries) EXPECT_EQ(e.name.find(".tmp-"), std::string::npos);
}

TEST_F(SettingsAPI, AccountStatusShowsNoSecret) {
  struct Case {
    const char* name;
    config::AuthCredentials creds;
    json want;
  } cases[] = {
      {"logged out",
       {},
       {{"logged_in", false}, {"gateway_active", false}, {"session_status", "none"}}},
      {"active with gateway",
       {"acc-secret", "ref-secret", "2999-01-01T00:00:00Z", "u1", "a@b.example", "", "gw-secret",
        "https://gw.example"},
       {{"logged_in", true},
        {"email", "a@b.example"},
        {"user_id", "u1"},
        {"gateway_active", true},
        {"gateway_url", "https://gw.example"},
        {"session_status", "active"}}},
      {"expired without gateway",
       {"acc-secret", "", "2000-01-01T00:00:00Z", "u1", "", "org", "", ""},
       {{"logged_in", true},
        {"user_id", "u1"},
        {"org_id", "org"},
        {"gateway_active", false},
        {"session_status", "expired"}}},
  };
  for (const Case& c : cases) {
    Start([&](config::Config& cfg) { cfg.Auth = c.creds; });
    Reply r = Get(*api, "/api/v1/account/status");
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.value, c.want) << c.name;
    // Every secret value contains "secret", so one search covers them all.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.name;
  }
}

TEST_F(SettingsAPI, LogoutRevokesTheKeyAndForgetsTheLogin) {
  platform::testing::FakeServer vossary;
  int status = 200;
  std::vector<json> revoked;
  // Records each revoke body and answers with the current status, so a refusing service can be
  // simulated.
  vossary.server().Post("/auth/cli/revoke", [&](const httplib::Request& q, httplib::Response& w) {
    revoked.push_back(json::parse(q.body, nullptr, false));
    w.status = status;
  });
  const config::AuthCredentials creds{"acc", "ref",    "2999-01-01T00:00:00Z", "u1", "a@b.example",
                                      "",    "gw-key", "https://gw.example"};
  // A service that refuses the revocation does not keep the user logged in.
  for (int answer : {200, 500}) {
    status = answer;
    revoked.clear();
    Start([&](config::Config& c) {
      // The trailing slash on the base URL must still reach /auth/cli/revoke.
      c.VossaryURL = vossary.url() + "/";
      // Saved before the server starts, so the gateway key is in config.toml (checked below).
      ASSERT_TRUE(c.SaveAuthCredentials(creds).ok());
    });
    ASSERT_NE(ReadFile(tmp / "data/config.toml").find("gw-key"), std::string::npos);
    // A non-JSON body still logs out, and clear_gateway stays false.
    Reply r = Call(*api, "POST", "/api/v1/account/logout", "not json");
    EXPECT_EQ(r.status, 200) << answer;
    EXPECT_EQ(r.value, json({{"success", true}})) << answer;
    EXPECT_EQ(revoked, std::vector<json>({{{"email", "a@b.example"}, {"gateway_key", "gw-key"}}}));
    EXPECT_EQ(Get(*api, "/api/v1/account/status").value["session_status"], "none");
    EXPECT_EQ(ReadFile(tmp / "data/config.toml").find("gw-key"), std::string::npos) << answer;
    // A second logout answers already_logged_out without another revoke, so revoked stays at one
    // entry.
    EXPECT_EQ(Call(*api, "POST", "/api/v1/account/logout").value,
              json({{"already_logged_out", true}}));
    EXPECT_EQ(revoked.size(), 1u);
  }
}

TEST_F(SettingsAPI, UpdateCheckNeverFails) {
  platform::testing::FakeServer releases;
  int status = 200;
  // The asset name uses this build's OS and architecture so the release matches the running
  // platform.
  const std::string asset =
      "quorlant_2.0.0_" + update::BuildOS() + "_" + update::BuildArch() + ".tar.gz";
  releases.server().Get("/api/latest", [&](const httplib::Request&, httplib::Response& w) {
    w.status = status;
    w.set_content(R"({"tag_name":"v2.0.0","body":"","assets":[{"name":")" + asset +
                      R"(","size":1,"browser_download_url":")" + releases.url("/dl/a") + R"("}]})",
                  "application/json");
  });
  ::setenv("QUORLANT_RELEASE_URL", releases.url().c_str(), 1);
  struct Case {
    std::string version;
    int status;
    json want;
  } cases[] = {
      {"1.0.0",
       200,
       {{"update_available", true}, {"current_version", "1.0.0"}, {"latest_version", "v2.0.0"}}},
      {"2.0.0", 200, {{"update_available", false}, {"current_version", "2.0.0"}}},
      {"1.5.0", 500, {{"update_available", false}, {"current_version", "1.5.0"}}},
  };
  for (const Case& c : cases) {
    status = c.status;
    // A fresh data dir per case keeps one case's cached answer out of the next.
    TempDir data;  // the answer is cached there
    api = std::make_unique<ApiServer>(
        env.db.get(), nullptr,
        std::vector<Option>{WithVersion({c.version}), WithDataDir(data.path())});
    Reply r = Get(*api, "/api/v1/update/check");
    EXPECT_EQ(r.status, 200) << c.version;
    EXPECT_EQ(r.value, c.want) << c.version;
    // The server is released before its data directory goes out of scope.
    api.reset();
  }
  ::unsetenv("QUORLANT_RELEASE_URL");
}

// An identity provider and account service on one loopback server: the
// token endpoint answers from a script, the gateway exchange from a status.
class AccountLogin : public SettingsAPI {
 protected:
  void SetUp() override {
    fake.server().Get("/auth/cli/config", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(R"({"client_id":"client_1"})", "application/json");
    });
    // Interval 2 and expires_in 600 are the numbers the polling assertions rely on.
    fake.server().Post("/device", [](const httplib::Request&, httplib::Response& w) {
      w.set_content(R"({"device_code":"dev-secret","user_code":"ABCD-EFGH",)"
                    R"("verification_uri":"https://idp.example/activate",)"
                    R"("verification_uri_complete":"https://idp.example/activate?c=ABCD",)"
                    R"("interval":2,"expires_in":600})",
                    "application/json");
    });
    fake.server().Post("/token", [this](const httplib::Request&, httplib::Response& w) {
      std::lock_guard l(mu);
      // An exhausted script answers 500, which the handler reports as "token exchange failed: ".
      if (script.empty()) return void(w.status = 500);
      auto [status, body] = script.front();
      script.pop_front();
      w.status = status;
      w.set_content(body, "application/json");
    });
    fake.server().Post("/auth/cli/exchange", [this](const httplib::Request&, httplib::Response& w) {
      // Always the same gateway body, so a test changes only the status (502 in
      // GatewayFailureStillLogsIn).
      w.status = exchangeStatus;
      w.set_content(R"({"gateway_key":"gk-secret","email":"ada@corp.example",)"
                    R"("gateway_url":"https://gw.example"})",
                    "application/json");
    });
  }
  void StartLogin(std::function<util::Error(const util::Context&, util::Duration)> wait = nullptr) {
    // Device and token requests go to the fake server. The Claude settings writer records "url
    // key" instead of touching files.
    AccountLoginHooks hooks{fake.url("/device"), fake.url("/token"),
                            [this](const std::string& url, const std::string& key) {
                              std::lock_guard l(mu);
                              claudeSettings.push_back(url + " " + key);
                              return util::Error();
                            },
                            wait};
    if (!hooks.wait) {
      // The default wait records each interval and returns at once, so polling runs without
      // sleeping.
      hooks.wait = [this](const util::Context& ctx, util::Duration d) {
        std::lock_guard l(mu);
        waits.push_back(d);
        return ctx.Err();
      };
    }
    api = std::make_unique<ApiServer>(env.db.get(), nullptr,
                                      std::vector<Option>{WithAccountLoginHooks(hooks)},
                                      [&](config::Config& c) {
                                        c.DataDir = tmp / "data";
                                        // No client ID is set, so login must fetch it from
                                        // /auth/cli/config.
                                        c.VossaryURL = fake.url();
                                      });
  }
  Reply Login() { return Call(*api, "POST", "/api/v1/account/login"); }

  platform::testing::FakeServer fake;
  // Guards the script, waits and claudeSettings, which the fake server's handlers share with the
  // test thread.
  std::mutex mu;
  std::deque<std::pair<int, std::string>> script;
  int exchangeStatus = 200;
  std::vector<util::Duration> waits;
  std::vector<std::string> claudeSettings;
};

// The user email differs from the gateway's, so tests can tell which one was kept.
const char* kTokenAnswer =
    R"({"access_token":"at-secret","refresh_token":"rt-secret","expires_in":3600,)"
    R"("user":{"id":"user_1","email":"ada@example.com"},"organization_id":"org_1"})";

TEST_F(AccountLogin, StreamsProgressAndSavesTheLogin) {
  // One pending answer and two slow_downs before the token. Only the pending answer yields a
  // polling event.
  script = {{400, R"({"error":"authorization_pending"})"},
            {400, R"({"error":"slow_down"})"},
            {400, R"({"error":"slow_down"})"},
            {200, kTokenAnswer}};
  StartLogin();
  Reply r = Login();
  ASSERT_EQ(r.status, 200);
  using Ev = std::pair<std::string, std::string>;
  EXPECT_THAT(SSEEvents(r.body),
              ElementsAre(Ev{"device_code", R"({"verification_uri_complete":)"
                                            R"("https://idp.example/activate?c=ABCD",)"
                                            R"("user_code":"ABCD-EFGH","expires_in":600})"},
                          Ev{"polling", R"({"status":"waiting"})"},
                          Ev{"done", R"({"email":"ada@corp.example","user_id":"user_1",)"
                                     R"("gateway_active":true})"}))
      << r.body;
  // Each slow_down lengthens every later wait by 5 s.
  EXPECT_THAT(waits, ElementsAre(2s, 2s, 7s, 12s));
  // Exactly one Claude settings write, with the gateway URL and key.
  EXPECT_THAT(claudeSettings, ElementsAre("https://gw.example gk-secret"));
  // No token, key or device code may reach the browser stream.
  for (const char* secret : {"at-secret", "rt-secret", "gk-secret", "dev-secret"}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  }

  Reply st = Get(*api, "/api/v1/account/status");
  EXPECT_EQ(st.value["logged_in"], true);
  EXPECT_EQ(st.value["gateway_active"], true);
  EXPECT_EQ(st.value["org_id"], "org_1");
  // The secrets kept out of the stream must still be saved to config.toml.
  const std::string saved = ReadFile(tmp / "data/config.toml");
  EXPECT_NE(saved.find("at-secret"), std::string::npos);
  EXPECT_NE(saved.find("gk-secret"), std::string::npos);
}

TEST_F(AccountLogin, FailuresEndWithOneErrorEvent) {
  struct Case {
    std::deque<std::pair<int, std::string>> script;
    std::string error;  // the last event's data
  } cases[] = {
      {{{400, R"({"error":"access_denied","error_description":"user said no"})"}},
       R"({"message":"access denied by user","description":"user said no"})"},
      {{{400, R"({"error":"expired_token"})"}}, R"({"message":"device code expired"})"},
      {{{400, R"({"error":"invalid_grant","error_description":"bad code"})"}},
       R"({"message":"invalid_grant","description":"bad code"})"},
  };
  for (Case& c : cases) {
    script = c.script;
    StartLogin();
    Reply r = Login();
    auto events = SSEEvents(r.body);
    // Exactly two events: the device code, then one error. No extra events come after the refusal.
    ASSERT_EQ(events.size(), 2u) << r.body;
    EXPECT_EQ(events[0].first, "device_code");
    EXPECT_EQ(events[1], std::make_pair(std::string("error"), c.error));
    // A refused login saves nothing.
    EXPECT_EQ(Get(*api, "/api/v1/account/status").value["logged_in"], false) << c.error;
  }
}

TEST_F(AccountLogin, GatewayFailureStillLogsIn) {
  script = {{200, kTokenAnswer}};
  exchangeStatus = 502;
  StartLogin();
  Reply r = Login();
  auto events = SSEEvents(r.body);
  ASSERT_FALSE(events.empty()) << r.body;
  // Falls back to the token's email and reports no gateway.
  EXPECT_EQ(events.back(),
            std::make_pair(std::string("done"),
                           std::string(R"({"email":"ada@example.com",)"
                                       R"("user_id":"user_1","gateway_active":false})")));
  EXPECT_TRUE(claudeSettings.empty());
  EXPECT_EQ(Get(*api, "/api/v1/account/status").value["logged_in"], true);
}

TEST_F(AccountLogin, OneLoginAtATime) {
  std::promise<void> polling, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  script = {{200, kTokenAnswer}, {400, R"({"error":"access_denied"})"}};
  // The first wait blocks until released, so the first login still holds the flag when the second
  // arrives.
  StartLogin([&](const util::Context& ctx, util::Duration) {
    if (calls++ == 0) {
      polling.set_value();
      released.wait();
    }
    return ctx.Err();
  });
  auto first = std::async(std::launch::async, [&] { return Login(); });
  // Waits until the first login is polling before trying the second.
  polling.get_future().wait();
  Reply second = Login();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "login already in progress");
  // Releasing the first login lets it finish with the token answer.
  release.set_value();
  EXPECT_EQ(SSEEvents(first.get().body).back().first, "done");
  // The flag is cleared however the login ended: after the success above,
  // then after a refusal.
  for (const char* message : {"access denied by user", "token exchange failed: "}) {
    Reply again = Login();
    ASSERT_EQ(again.status, 200) << message;
    auto events = SSEEvents(again.body);
    ASSERT_FALSE(events.empty()) << message;
    EXPECT_EQ(events.back().first, "error");
    EXPECT_NE(events.back().second.find(message), std::string::npos) << events.back().second;
  }
}

}  // namespace
}  // namespace quorlant::server
