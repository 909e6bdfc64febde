/*
 * Exercises the account flows against a fake account service and a temporary data folder. A login
 * whose service config carries no client id must stop before any device code. A logout whose key
 * revocation fails must still remove the stored login and, when told not to, leave Claude Code's
 * settings untouched.
 */
#include "auth/account.h"

#include <gtest/gtest.h>

#include <atomic>

#include "config/testing_env.h"
#include "platform/http_testing.h"

namespace quorlant::auth {
namespace {

using platform::testing::FakeServer;

TEST(Account, LoginNeedsAClientID) {
  FakeServer fake;
  fake.server().Get("/auth/cli/config", [](const httplib::Request&, httplib::Response& w) {
    // The config answer has a gateway URL but no client id, and cfg has none either, so Login
    // stops at NoClientID.
    w.set_content(R"({"gateway_url":"https://gw"})", "application/json");
  });
  config::testing::TempDir dir;
  config::Config cfg;
  cfg.DataDir = dir.path();
  cfg.VossaryURL = fake.url();
  bool shown = false;
  LoginHooks hooks;
  hooks.onDeviceCode = [&](const DeviceCodeResponse&) { shown = true; };
  LoginResult r = Login(util::Context::Background(), cfg, hooks);
  EXPECT_EQ(r.stage, LoginStage::NoClientID);
  EXPECT_EQ(r.err.message(), "WorkOS client ID not available");
  EXPECT_FALSE(shown);
}

TEST(Account, LogoutWithoutClearingClaudeSettings) {
  FakeServer fake;
  std::atomic<int> revokes{0};
  fake.server().Post("/auth/cli/revoke", [&](const httplib::Request&, httplib::Response& w) {
    ++revokes;
    // Every revoke answers 500, so Logout gets a revoke error.
    w.status = 500;
  });
  config::testing::TempDir dir;
  config::Config cfg;
  cfg.DataDir = dir.path();
  cfg.VossaryURL = fake.url();
  config::AuthCredentials creds;
  creds.AccessToken = "at";
  creds.GatewayKey = "gk";
  creds.UserEmail = "ada@example.com";
  // An expiry in the past makes the session Expired, while the refresh token alone makes
  // canRefresh true.
  creds.ExpiresAt = "2000-01-01T00:00:00Z";
  creds.RefreshToken = "rt";
  ASSERT_TRUE(cfg.SaveAuthCredentials(creds).ok());

  AccountStatus st = StatusOf(cfg.Auth);
  EXPECT_TRUE(st.loggedIn && st.gatewayActive && st.canRefresh);
  EXPECT_EQ(st.session, SessionState::Expired);

  bool touched = false;
  LogoutHooks hooks;
  // With clearing turned off, the clearUser replacement must never be called.
  hooks.clearClaudeSettings = false;
  hooks.clearUser = [&]() -> util::Result<bool> {
    touched = true;
    return true;
  };
  LogoutResult r = Logout(util::Context::Background(), cfg, hooks);
  EXPECT_TRUE(r.wasLoggedIn);
  EXPECT_EQ(r.revokeErr.message(), "vossary revoke failed (500): ");
  EXPECT_FALSE(touched);
  EXPECT_TRUE(r.credentialsErr.ok());
  EXPECT_TRUE(cfg.Auth.Empty()) << "a failed revoke does not keep the login";
  EXPECT_EQ(StatusOf(cfg.Auth).session, SessionState::None);

  // The second logout finds no access token, returns early and sends no revoke, so the count stays
  // at 1.
  r = Logout(util::Context::Background(), cfg, hooks);
  EXPECT_FALSE(r.wasLoggedIn);
  EXPECT_EQ(revokes.load(), 1);
}

}  // namespace
}  // namespace quorlant::auth
