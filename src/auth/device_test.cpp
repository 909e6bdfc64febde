/*
 * Tests the device flow against a local fake identity provider. FakeProvider registers handlers
 * for the device and token paths on FakeServer. It answers the token path from a queue of scripted
 * (status, body) pairs and records every form it receives. The polling tests replace the wait with
 * a recorder, so no real time passes and the recorded intervals show how slow_down changes the
 * pace; one test instead cancels a real wait from another thread. The EnsureValidToken tests start
 * from a fixed login in a temporary data directory and check which calls reach the provider and
 * what ends up in cfg and on disk.
 */
#include "auth/device.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "config/testing_env.h"
#include "platform/http_testing.h"

namespace quorlant::auth {
namespace {

using namespace std::chrono_literals;
using platform::testing::FakeServer;

// An identity provider whose token endpoint answers from a script, one
// (status, body) pair per request; it records every request's form.
class FakeProvider {
 public:
  // The handlers run on the server's threads, so each handler does its work under mu_, and the
  // form getters read the recorded forms under it as well.
  FakeProvider() {
    fake_.server().Post("/user_management/authorize/device",
                        [this](const httplib::Request& r, httplib::Response& w) {
                          std::lock_guard<std::mutex> l(mu_);
                          deviceForms_.push_back(r.body);
                          w.status = deviceStatus_;
                          w.set_content(deviceBody_, "application/json");
                        });
    fake_.server().Post("/user_management/authenticate",
                        [this](const httplib::Request& r, httplib::Response& w) {
                          std::lock_guard<std::mutex> l(mu_);
                          tokenForms_.push_back(r.body);
                          // An exhausted script answers 500 with no body, so an unexpected extra
                          // poll fails with "token request failed (500)".
                          if (script_.empty()) {
                            w.status = 500;
                            return;
                          }
                          auto [status, body] = script_.front();
                          script_.pop_front();
                          w.status = status;
                          w.set_content(body, "application/json");
                        });
  }
  // Device and Script set what later requests will see, so tests call them before the call that
  // reaches the server.
  void Device(int status, std::string body) {
    deviceStatus_ = status;
    deviceBody_ = std::move(body);
  }
  void Script(std::deque<std::pair<int, std::string>> s) { script_ = std::move(s); }
  std::vector<std::string> TokenForms() {
    std::lock_guard<std::mutex> l(mu_);
    return tokenForms_;
  }
  std::vector<std::string> DeviceForms() {
    std::lock_guard<std::mutex> l(mu_);
    return deviceForms_;
  }
  std::string base() const { return fake_.url(); }

 private:
  FakeServer fake_;
  std::mutex mu_;
  int deviceStatus_ = 200;
  std::string deviceBody_;
  std::deque<std::pair<int, std::string>> script_;
  std::vector<std::string> tokenForms_, deviceForms_;
};

// A complete token answer with an extra member, which decoding must ignore.
const char* kToken =
    R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,)"
    R"("user":{"id":"user_1","email":"ada@example.com"},"organization_id":"org_1","extra":[1]})";

TEST(DeviceCode, RequestAndDecoding) {
  FakeProvider idp;
  idp.Device(200,
             R"({"device_code":"dev","user_code":"ABCD-EFGH","verification_uri":"https://v",)"
             R"("verification_uri_complete":"https://v?c=1","expires_in":600,"unknown":true})");
  // The "?drop=me" query must be stripped. The space in the client id arrives form-encoded as "+".
  auto dc = RequestDeviceCode(util::Context::Background(), "client 1",
                              DeviceAuthorizationURL(idp.base()) + "?drop=me");
  ASSERT_TRUE(dc.ok()) << dc.error().message();
  EXPECT_EQ(dc->DeviceCode, "dev");
  EXPECT_EQ(dc->UserCode, "ABCD-EFGH");
  EXPECT_EQ(dc->VerificationURIComplete, "https://v?c=1");
  EXPECT_EQ(dc->ExpiresIn, 600);
  EXPECT_EQ(dc->Interval, 5) << "an answer without interval polls every 5 seconds";
  EXPECT_EQ(idp.DeviceForms(), std::vector<std::string>{"client_id=client+1"});

  struct Case {
    int status;
    const char* body;
    const char* want;
  } failures[] = {
      {400, "no such client", "device code request failed (400): no such client"},
      {200, "{not json", "decoding device code response: "},
      {200, R"({"interval":"5"})", "decoding device code response: "},
  };
  // The last two cases are 200 answers that fail decoding: one is not JSON, and one has the
  // interval as text. Only the message prefix is checked.
  for (const Case& c : failures) {
    idp.Device(c.status, c.body);
    auto r =
        RequestDeviceCode(util::Context::Background(), "c", DeviceAuthorizationURL(idp.base()));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
  }
}

TEST(DeviceCode, PollingFollowsTheProvidersAnswers) {
  const std::string pending = R"({"error":"authorization_pending"})";
  const std::string slow = R"({"error":"slow_down"})";
  struct Case {
    const char* name;
    std::deque<std::pair<int, std::string>> script;
    int64_t expiresIn;
    const char* wantError;   // "" for success
    std::vector<int> waits;  // seconds waited before each request
  } cases[] = {
      {"pending then slow_down twice",
       {{400, pending}, {400, slow}, {400, slow}, {200, kToken}},
       600,
       "",
       {5, 5, 10, 15}},
      {"denied",
       {{400, pending}, {400, R"({"error":"access_denied"})"}},
       600,
       "access denied by user",
       {5, 5}},
      {"expired token", {{400, R"({"error":"expired_token"})"}}, 600, "device code expired", {5}},
      {"expires_in 0", {{200, kToken}}, 0, "device code expired", {}},
      {"other code",
       {{400, R"({"error":"invalid_grant","error_description":"bad code"})"}},
       600,
       "auth error: invalid_grant: bad code",
       {5}},
      {"empty object", {{400, "{}"}}, 600, "auth error: : ", {5}},
      {"text body", {{400, "oops"}}, 600, "token request failed (400): oops", {5}},
      {"broken token", {{200, R"({"expires_in":"soon"})"}}, 600, "decoding token: ", {5}},
  };
  // Each case gets a fresh provider, so every script and form count starts empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider idp;
    idp.Script(c.script);
    DeviceCodeResponse dc;
    dc.DeviceCode = "dev-1";
    dc.Interval = 5;
    dc.ExpiresIn = c.expiresIn;
    std::vector<int> waits;
    PollOptions opts;
    opts.tokenEndpoint = TokenURL(idp.base());
    // Recording instead of sleeping keeps the test instant. Returning an empty Error lets the
    // polling go on.
    opts.wait = [&](const util::Context&, util::Duration d) {
      waits.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      return util::Error();
    };
    auto tok = PollForToken(util::Context::Background(), "client-1", dc, opts);
    EXPECT_EQ(waits, c.waits);
    // One request follows each wait, so the counts must match. In the "expires_in 0" case, neither
    // a wait nor a request happens.
    EXPECT_EQ(idp.TokenForms().size(), c.waits.size());
    // An empty wantError marks a case that must succeed, and only then is the first form's exact
    // encoding checked.
    if (*c.wantError == '\0') {
      ASSERT_TRUE(tok.ok()) << tok.error().message();
      EXPECT_EQ(tok->AccessToken, "at-1");
      EXPECT_EQ(tok->User.Email, "ada@example.com");
      EXPECT_EQ(tok->OrgID, "org_1");
      EXPECT_EQ(idp.TokenForms()[0],
                "client_id=client-1&device_code=dev-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3A"
                "grant-type%3Adevice_code");
    } else {
      ASSERT_FALSE(tok.ok());
      EXPECT_EQ(tok.error().message().rfind(c.wantError, 0), 0u) << tok.error().message();
    }
  }
}

TEST(DeviceCode, PollingEndsWithTheContext) {
  FakeProvider idp;
  DeviceCodeResponse dc;
  dc.Interval = 30;
  dc.ExpiresIn = 600;
  // With a 30 s interval and a cancel after 50 ms, the real WaitOrDone must return early with the
  // cancel error. No token request is ever sent.
  util::Context ctx = util::Context::WithCancel(util::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  PollOptions opts;
  opts.tokenEndpoint = TokenURL(idp.base());
  auto tok = PollForToken(ctx, "c", dc, opts);
  canceller.join();
  ASSERT_FALSE(tok.ok());
  EXPECT_TRUE(tok.error().Is(util::ErrCanceled)) << tok.error().message();
  EXPECT_TRUE(idp.TokenForms().empty());
}

TEST(Credentials, ExpiryAllowsFiveMinutesOfSlack) {
  // Builds ExpiresAt strings relative to now, in the same format CredentialsFromToken writes.
  auto at = [](std::chrono::seconds fromNow) {
    return util::Time::Now().Add(fromNow).FormatRFC3339Nano();
  };
  struct Case {
    std::string expiresAt;
    bool expired;
  } cases[] = {
      {at(4min), true}, {at(6min), false}, {at(-1h), true}, {"", true}, {"tomorrow", true},
  };
  // 4 minutes ahead falls inside the five-minute slack, so it counts as expired, while 6 minutes
  // is valid. Empty and unparsable values are expired.
  for (const Case& c : cases) {
    config::AuthCredentials cr;
    cr.AccessToken = "at";
    cr.ExpiresAt = c.expiresAt;
    EXPECT_EQ(IsExpired(cr), c.expired) << c.expiresAt;
    EXPECT_EQ(Valid(cr), !c.expired) << c.expiresAt;
  }

  TokenResponse tok;
  tok.AccessToken = "a";
  tok.ExpiresIn = 600;
  tok.User = {"u", "e@x"};
  config::AuthCredentials cr = CredentialsFromToken(tok);
  EXPECT_FALSE(IsExpired(cr));
  // 20 characters fits YYYY-MM-DDTHH:MM:SSZ: whole seconds and a Z offset.
  EXPECT_EQ(cr.ExpiresAt.size(), 20u) << "whole seconds in UTC: " << cr.ExpiresAt;
  EXPECT_EQ(cr.ExpiresAt.back(), 'Z');
  EXPECT_EQ(cr.UserEmail, "e@x");
}

class EnsureValidTokenTest : public ::testing::Test {
 protected:
  // Every case starts logged in with the gateway fields set, so the refresh test can check that
  // they survive. DataDir points at the temporary folder, so saving writes there.
  void SetUp() override {
    cfg.DataDir = dir.path();
    cfg.Auth.AccessToken = "old-at";
    cfg.Auth.RefreshToken = "old-rt";
    cfg.Auth.UserEmail = "ada@example.com";
    cfg.Auth.GatewayKey = "gk";
    cfg.Auth.GatewayURL = "https://gw/";
  }
  util::Result<config::AuthCredentials> ensure() {
    return EnsureValidToken(util::Context::Background(), cfg, "client-1", TokenURL(idp.base()));
  }
  config::testing::TempDir dir;
  FakeProvider idp;
  config::Config cfg;
};

TEST_F(EnsureValidTokenTest, ValidOrUnrefreshableLoginsMakeNoRequest) {
  // First a valid login returns the stored credentials. Then a login with no expiry and no refresh
  // token fails, and then an empty login fails. None of these may reach the provider.
  cfg.Auth.ExpiresAt = util::Time::Now().Add(1h).FormatRFC3339Nano();
  auto c = ensure();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->AccessToken, "old-at");

  cfg.Auth.ExpiresAt = "";
  cfg.Auth.RefreshToken = "";
  c = ensure();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "session expired; run 'quorlant auth login'");

  cfg.Auth = {};
  c = ensure();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "not logged in; run 'quorlant auth login'");
  EXPECT_TRUE(idp.TokenForms().empty());
}

TEST_F(EnsureValidTokenTest, RefreshKeepsTheGatewayAndSaves) {
  idp.Script({{200, R"({"access_token":"new-at","refresh_token":"new-rt","expires_in":3600,)"
                    R"("user":{"id":"user_1","email":"ada@example.com"}})"}});
  auto c = ensure();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->AccessToken, "new-at");
  EXPECT_EQ(c->RefreshToken, "new-rt");
  EXPECT_EQ(c->GatewayKey, "gk");
  EXPECT_EQ(c->GatewayURL, "https://gw/");
  // The refresh form lists client_id, grant_type and refresh_token in that order, and carries the
  // old refresh token.
  EXPECT_EQ(
      idp.TokenForms(),
      std::vector<std::string>{"client_id=client-1&grant_type=refresh_token&refresh_token=old-rt"});
  // The refreshed credentials were also stored in cfg in memory.
  EXPECT_EQ(cfg.Auth, *c);

  // What was saved is what the next command loads.
  config::testing::ScopedEnv env;
  // Both the data directory and HOME point at the temporary folder, so LoadMinimal reads the file
  // just saved.
  env.Set("QUORLANT_DATA_DIR", dir.path());
  env.Set("HOME", dir.path());
  auto loaded = config::LoadMinimal();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Auth, *c);
}

TEST_F(EnsureValidTokenTest, FailedRefreshLeavesTheLoginAlone) {
  // A 401 with plain text yields an outer message around RefreshAccessToken's status error.
  idp.Script({{401, "refresh token revoked"}});
  const config::AuthCredentials before = cfg.Auth;
  auto c = ensure();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "token refresh failed (run 'quorlant auth login'): token refresh failed (401): refresh "
            "token revoked");
  // A failed refresh must leave the login exactly as the copy taken before.
  EXPECT_EQ(cfg.Auth, before);
}

}  // namespace
}  // namespace quorlant::auth
