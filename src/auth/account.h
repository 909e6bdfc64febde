// The account login, status and logout as whole flows, for the `auth`
// command and the server's account endpoints: each caller supplies its own
// way of showing progress and reporting warnings.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "auth/claude_settings.h"
#include "auth/device.h"
#include "config/config.h"
#include "util/context.h"
#include "util/error.h"

namespace quorlant::auth {

struct LoginHooks {
  // The device code was issued: show UserCode and VerificationURIComplete.
  std::function<void(const DeviceCodeResponse&)> onDeviceCode;
  // Each answer that keeps the poll going, with the interval in force.
  std::function<void(const std::string& code, util::Duration interval)> onPending;
  // The gateway key could not be obtained; the login goes on without it.
  std::function<void(const util::Error&)> onGatewayFailed;
  // Claude Code's settings were (err ok) or could not be written.
  std::function<void(const util::Error&)> onClaudeSettings;
  // Replacements for tests and the server; empty means the defaults.
  std::string deviceEndpoint;
  std::string tokenEndpoint;
  std::function<util::Error(const std::string& url, const std::string& key)> writeClaudeSettings;
  // The wait between token requests (see PollOptions::wait).
  std::function<util::Error(const util::Context&, util::Duration)> wait;
};

// Where a login stopped.
enum class LoginStage {
  Done,
  ClientConfig,  // the account service did not tell the client id
  NoClientID,    // there is no client id at all
  DeviceCode,    // asking for the device code failed
  Poll,          // denied, expired, cancelled or another provider error
  Save,          // the credentials could not be saved
};

struct LoginResult {
  LoginStage stage = LoginStage::Done;
  util::Error err;  // the cause when stage is not Done
  config::AuthCredentials creds;
  bool gatewayActive = false;
};

// Runs the whole login on `ctx`: client id, device code, polling, gateway
// key, Claude Code settings, and saving the credentials into `cfg`.
LoginResult Login(const util::Context& ctx, config::Config& cfg, const LoginHooks& hooks);

enum class SessionState { None, Active, Expired };

// What may be shown about a login: no token or key.
struct AccountStatus {
  bool loggedIn = false;
  std::string email, userID, orgID, gatewayURL;
  bool gatewayActive = false;
  SessionState session = SessionState::None;
  bool canRefresh = false;  // a refresh token is stored
};
AccountStatus StatusOf(const config::AuthCredentials& c);

struct LogoutResult {
  bool wasLoggedIn = false;
  util::Error revokeErr;               // revoking the gateway key failed
  bool claudeSettingsCleared = false;  // whether Claude Code's files were handled
  util::Error userSettingsErr;
  bool userSettingsExisted = false;
  ProjectClearResult project;
  util::Error credentialsErr;  // the credentials could not be removed
};

struct LogoutHooks {
  bool clearClaudeSettings = true;
  // Replacements; empty means ClearClaudeSettings and ClearProjectClaudeSettings.
  std::function<util::Result<bool>()> clearUser;
  std::function<ProjectClearResult()> clearProject;
};

// Revokes the gateway key (a failure is only reported), clears Claude
// Code's gateway entries when asked, and removes the credentials from `cfg`.
// Nothing happens when nobody is logged in.
LogoutResult Logout(const util::Context& ctx, config::Config& cfg, const LogoutHooks& hooks = {});

}  // namespace quorlant::auth
