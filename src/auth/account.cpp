/*
 * Runs the account flows over config::Config. Login goes from a client id to a device code, then
 * polls for a token and tries to trade it for a gateway key, which is also written into Claude
 * Code's settings. It then saves the credentials. StatusOf reduces stored credentials to what may
 * be shown, and Logout revokes the key, clears Claude Code's entries and removes the credentials.
 * Hooks let callers watch progress and replace endpoints or file operations, and only failures up
 * to and including the save stop a login.
 */
#include "auth/account.h"

#include "auth/vossary.h"

namespace quorlant::auth {

using util::Error;

LoginResult Login(const util::Context& ctx, config::Config& cfg, const LoginHooks& hooks) {
  LoginResult res;
  // Records the stage and cause and returns a copy of res, so every early return says where the
  // login stopped.
  auto fail = [&](LoginStage stage, Error err) {
    res.stage = stage;
    res.err = std::move(err);
    return res;
  };
  const std::string vossary = ResolveVossaryURL(cfg);
  std::string clientID = cfg.WorkOSClientID;
  // A client id already in cfg skips fetching the service's config. A fetched config may itself
  // carry no client id, which the next check catches.
  if (clientID.empty()) {
    auto c = FetchCLIConfig(ctx, vossary);
    if (!c.ok()) return fail(LoginStage::ClientConfig, c.error());
    clientID = c->ClientID;
  }
  if (clientID.empty())
    return fail(LoginStage::NoClientID, Error::New("WorkOS client ID not available"));

  const std::string idp = ResolveWorkOSAPIURL(cfg);
  // An empty hook endpoint means the one derived from the identity provider's URL.
  std::string deviceEndpoint =
      hooks.deviceEndpoint.empty() ? DeviceAuthorizationURL(idp) : hooks.deviceEndpoint;
  auto dc = RequestDeviceCode(ctx, clientID, deviceEndpoint);
  if (!dc.ok()) return fail(LoginStage::DeviceCode, dc.error());
  if (hooks.onDeviceCode) hooks.onDeviceCode(*dc);

  PollOptions poll;
  poll.tokenEndpoint = hooks.tokenEndpoint.empty() ? TokenURL(idp) : hooks.tokenEndpoint;
  poll.wait = hooks.wait;
  poll.onPending = hooks.onPending;
  auto tok = PollForToken(ctx, clientID, *dc, poll);
  if (!tok.ok()) return fail(LoginStage::Poll, tok.error());

  config::AuthCredentials creds = CredentialsFromToken(*tok);
  auto ex = ExchangeToken(ctx, vossary, creds.AccessToken);
  // A failed exchange is only reported. The login is still saved, without a gateway key, so
  // gatewayActive ends up false.
  if (!ex.ok()) {
    if (hooks.onGatewayFailed) hooks.onGatewayFailed(ex.error());
  } else {
    creds.GatewayKey = ex->GatewayKey;
    creds.GatewayURL = ex->GatewayURL;
    // An empty email from the exchange leaves the one taken from the token.
    if (!ex->Email.empty()) creds.UserEmail = ex->Email;
    Error werr = hooks.writeClaudeSettings
                     ? hooks.writeClaudeSettings(ex->GatewayURL, ex->GatewayKey)
                     : WriteClaudeSettings(ex->GatewayURL, ex->GatewayKey);
    // A settings write error only reaches this hook and never fails the login.
    if (hooks.onClaudeSettings) hooks.onClaudeSettings(werr);
  }
  // The save runs whether or not the exchange succeeded.
  if (Error e = cfg.SaveAuthCredentials(creds)) return fail(LoginStage::Save, e);
  res.creds = creds;
  res.gatewayActive = !creds.GatewayKey.empty();
  return res;
}

AccountStatus StatusOf(const config::AuthCredentials& c) {
  AccountStatus s;
  // Without an access token every field keeps its default, so loggedIn is false and session is
  // None.
  if (c.AccessToken.empty()) return s;
  s.loggedIn = true;
  s.email = c.UserEmail;
  s.userID = c.UserID;
  s.orgID = c.OrgID;
  s.gatewayURL = c.GatewayURL;
  s.gatewayActive = !c.GatewayKey.empty();
  s.session = IsExpired(c) ? SessionState::Expired : SessionState::Active;
  s.canRefresh = !c.RefreshToken.empty();
  return s;
}

LogoutResult Logout(const util::Context& ctx, config::Config& cfg, const LogoutHooks& hooks) {
  LogoutResult res;
  // When nobody is logged in, the result keeps all its defaults and neither the service nor any
  // file is touched.
  if (cfg.Auth.AccessToken.empty()) return res;
  res.wasLoggedIn = true;
  if (!cfg.Auth.GatewayKey.empty()) {
    // A revoke failure is kept in revokeErr and does not stop the logout.
    res.revokeErr = RevokeKey(ctx, ResolveVossaryURL(cfg), cfg.Auth.GatewayKey, cfg.Auth.UserEmail);
  }
  // clearUser and clearProject are only consulted when clearClaudeSettings is set.
  if (hooks.clearClaudeSettings) {
    res.claudeSettingsCleared = true;
    util::Result<bool> user = hooks.clearUser ? hooks.clearUser() : ClearClaudeSettings();
    if (user.ok())
      res.userSettingsExisted = *user;
    else
      res.userSettingsErr = user.error();
    res.project = hooks.clearProject ? hooks.clearProject() : ClearProjectClaudeSettings();
  }
  // The credentials are removed whatever happened to the revoke or the settings files.
  res.credentialsErr = cfg.ClearAuthCredentials();
  return res;
}

}  // namespace quorlant::auth
