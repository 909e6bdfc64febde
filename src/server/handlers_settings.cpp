// The settings page: agent directories, terminal, GitHub, listen address
// and remote access, the account login (a device-code event stream), its
// status and the update check. The remote-access token is answered only to
// a browser on this machine that does not come through a proxy; everyone
// else only learns whether remote access is on.
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "auth/account.h"
#include "auth/claude_settings.h"
#include "auth/device.h"
#include "auth/vossary.h"
#include "parser/agents.h"
#include "server/respond.h"
#include "server/server.h"
#include "store/store.h"
#include "update/check.h"
#include "util/log.h"

namespace quorlant::server {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Builds the settings answer in a fixed key order: agent_dirs, terminal, github_configured, host,
// port, then auth_token when allowed, then remote_access. The GitHub token itself is never copied
// in, only whether one is set.
ordered_json settingsJSON(const config::Config& cfg, bool revealToken) {
  json dirs = json::object();
  // Every registered agent gets a key, even one with no directories configured, which then maps to
  // whatever ResolveDirs returns for it (the tests see an empty array for codex).
  for (const parser::AgentDef& def : parser::Registry()) {
    dirs[def.Type.str()] = cfg.ResolveDirs(def.Type);
  }
  // An empty mode is reported as "auto"; custom_bin and custom_args appear only when set, so
  // {"custom","kitty",""} answers {"mode":"custom","custom_bin":"kitty"}.
  ordered_json terminal = {{"mode", cfg.Terminal.Mode.empty() ? "auto" : cfg.Terminal.Mode}};
  if (!cfg.Terminal.CustomBin.empty()) terminal["custom_bin"] = cfg.Terminal.CustomBin;
  if (!cfg.Terminal.CustomArgs.empty()) terminal["custom_args"] = cfg.Terminal.CustomArgs;
  ordered_json out = {{"agent_dirs", std::move(dirs)},
                      {"terminal", std::move(terminal)},
                      {"github_configured", !cfg.GithubToken.empty()},
                      {"host", cfg.Host},
                      {"port", cfg.Port}};
  // Both conditions are needed: a caller who may see the token still gets no auth_token key while
  // none is configured.
  if (revealToken && !cfg.AuthToken.empty()) out["auth_token"] = cfg.AuthToken;
  out["remote_access"] = cfg.RemoteAccess;
  return out;
}

}  // namespace

void Server::handleGetSettings(ResponseWriter& w, Request& r) {
  // Decided before the shared lock is taken. The JSON is then built under that lock so it shows
  // one consistent config, and it is written only after the lock is released.
  const bool reveal = mayRevealToken(r);
  ordered_json out;
  {
    std::shared_lock lk(mu);
    out = settingsJSON(cfg, reveal);
  }
  writeJSON(w, 200, out);
}

void Server::handleUpdateSettings(ResponseWriter& w, Request& r) {
  // A read-only store refuses with 501 before the body is even read.
  if (db->ReadOnly()) return writeError(w, 501, "settings cannot be modified in read-only mode");
  auto body = r.ReadBody(1u << 20);
  // The body is capped at 1 MiB (1u << 20 bytes). A failed read becomes a discarded value, so it
  // falls into the same 400 as malformed JSON or a non-object such as "[]".
  json req = body.ok() ? json::parse(*body, nullptr, false) : json(json::value_t::discarded);
  if (!req.is_object()) return writeError(w, 400, "invalid JSON");
  // A key whose value is null counts as absent, so {"auth_token":null} changes nothing rather than
  // failing the type check.
  auto present = [&](const char* key) {
    auto it = req.find(key);
    return it != req.end() && !it->is_null();
  };
  // Refused even when the other fields are valid, and before anything is saved.
  if (present("terminal")) {
    return writeError(w, 400, "terminal config must be updated via POST /api/v1/config/terminal");
  }
  config::SettingsTable updates;
  // Every type check runs before the lock and the save, so one bad field rejects the whole request
  // with nothing written.
  if (present("auth_token")) {
    if (!req["auth_token"].is_string()) return writeError(w, 400, "invalid JSON");
    updates["auth_token"] = req["auth_token"].get<std::string>();
  }
  if (present("remote_access")) {
    if (!req["remote_access"].is_boolean()) return writeError(w, 400, "invalid JSON");
    updates["remote_access"] = req["remote_access"].get<bool>();
  }
  // An empty object such as {} skips saving and simply answers the current settings.
  if (!updates.empty()) {
    util::Error err;
    {
      // Held across both writes, so the access check never sees remote
      // access on before it has a token.
      std::unique_lock lk(mu);
      err = cfg.SaveSettings(updates);
      // Runs whenever remote access is on after the save, not only when it was just switched on.
      // The token it yields is the one answered below.
      if (!err && cfg.RemoteAccess) err = cfg.EnsureAuthToken();
    }
    // The error is logged. The client gets only a generic 500 with no detail.
    if (err) {
      util::Logf("save settings: %s", err.message().c_str());
      return writeError(w, 500, "internal error");
    }
  }
  // Answering through the GET handler shows the saved state under the same token-reveal rule.
  handleGetSettings(w, r);
}

void Server::handleAccountStatus(ResponseWriter& w, Request& r) {
  config::AuthCredentials creds;
  {
    std::shared_lock lk(mu);
    // Credentials are copied under the shared lock, so StatusOf runs without holding mu.
    creds = cfg.Auth;
  }
  const auth::AccountStatus st = auth::StatusOf(creds);
  // A logged-out answer always carries these three fixed fields.
  if (!st.loggedIn) {
    return writeJSON(
        w, 200,
        ordered_json{{"logged_in", false}, {"gateway_active", false}, {"session_status", "none"}});
  }
  ordered_json out = {{"logged_in", true}};
  // Only non-empty identity fields are added. Access, refresh and gateway keys are never put in
  // the answer.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  text("email", st.email);
  text("user_id", st.userID);
  text("org_id", st.orgID);
  out["gateway_active"] = st.gatewayActive;
  text("gateway_url", st.gatewayURL);
  // Any session state other than Expired is reported as "active".
  out["session_status"] = st.session == auth::SessionState::Expired ? "expired" : "active";
  writeJSON(w, 200, out);
}

Option WithAccountLoginHooks(AccountLoginHooks hooks) {
  // The hooks are moved into the option and copied into the server when the option is applied.
  // Empty hook fields fall back to the real endpoints in handleAccountLogin.
  return [hooks = std::move(hooks)](Server& s) { s.loginHooks = hooks; };
}

void Server::handleAccountLogin(ResponseWriter& w, Request& r) {
  bool idle = false;
  // Only the caller that flips the flag from false to true proceeds; a concurrent login gets 409
  // without opening a stream.
  if (!loginInProgress.compare_exchange_strong(idle, true)) {
    return writeError(w, 409, "login already in progress");
  }
  // Resets the flag on every return path, including each fail(...) after the stream has opened.
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag.store(false); }
  } clearOnExit{loginInProgress};

  // Once the stream is open the status is already sent, so every later failure is an "error"
  // event, never a status code.
  auto stream = NewSSEStream(w);
  if (!stream.ok()) return writeError(w, 500, "streaming not supported");
  // Each call sends the single closing error event; every caller returns right after it.
  auto fail = [&](const std::string& message, const std::string& description = "") {
    ordered_json ev = {{"message", message}};
    if (!description.empty()) ev["description"] = description;
    stream->SendJSON("error", ev);
  };

  // Copied under the shared lock so the network calls below run without holding mu.
  std::string clientID, vossary, idp;
  {
    std::shared_lock lk(mu);
    clientID = cfg.WorkOSClientID;
    vossary = auth::ResolveVossaryURL(cfg);
    idp = auth::ResolveWorkOSAPIURL(cfg);
  }
  // With no client ID in config it is fetched from the account service. Still empty after that is
  // an error.
  if (clientID.empty()) {
    auto fetched = auth::FetchCLIConfig(r.ctx, vossary);
    if (!fetched.ok()) return fail("could not fetch auth config from vossary");
    clientID = fetched->ClientID;
  }
  if (clientID.empty()) return fail("WorkOS client ID not available");

  const AccountLoginHooks& hooks = loginHooks;
  auto dc = auth::RequestDeviceCode(
      r.ctx, clientID,
      hooks.deviceAuthURL.empty() ? auth::DeviceAuthorizationURL(idp) : hooks.deviceAuthURL);
  if (!dc.ok()) return fail("failed to request device code: " + dc.error().message());
  stream->SendJSON("device_code",
                   ordered_json{{"verification_uri_complete", dc->VerificationURIComplete},
                                {"user_code", dc->UserCode},
                                {"expires_in", dc->ExpiresIn}});

  // Polled here rather than through PollForToken: every pending answer is
  // an event, and the provider's description travels with a refusal.
  const std::string tokenURL = hooks.tokenURL.empty() ? auth::TokenURL(idp) : hooks.tokenURL;
  // For example, expires_in 600 gives a deadline ten minutes after the device code arrived.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(dc->ExpiresIn);
  util::Duration interval = std::chrono::seconds(dc->Interval);
  auth::TokenResponse tok;
  for (;;) {
    if (std::chrono::system_clock::now() > deadline) return fail("device code expired");
    // The wait comes before each exchange, so the first poll happens one interval after the device
    // code event.
    util::Error waited =
        hooks.wait ? hooks.wait(r.ctx, interval) : auth::WaitOrDone(r.ctx, interval);
    // A failed wait or a finished context means the client left. Nothing is sent because no one is
    // reading.
    if (waited || r.ctx.Done()) return;  // the client went away
    auto ex = auth::TryExchangeDeviceCode(r.ctx, clientID, dc->DeviceCode, tokenURL);
    // A transport or parse failure ends the login, unlike a provider refusal, which is handled
    // below.
    if (!ex.ok()) return fail("token exchange failed: " + ex.error().message());
    if (ex->token) {
      tok = std::move(*ex->token);
      break;
    }
    const auth::DeviceError& de = *ex->deviceError;
    // Only authorization_pending produces an event. slow_down silently adds 5 s to every later
    // wait: with interval 2 and two slow_downs, the waits are 2, 2, 7, 12 s. Every other code ends
    // the login with the provider's description.
    if (de.Error == "authorization_pending") {
      stream->SendJSON("polling", ordered_json{{"status", "waiting"}});
    } else if (de.Error == "slow_down") {
      interval += std::chrono::seconds(5);
    } else if (de.Error == "access_denied") {
      return fail("access denied by user", de.Description);
    } else if (de.Error == "expired_token") {
      return fail("device code expired");
    } else {
      // An unknown code is forwarded as the message itself, for example "invalid_grant".
      return fail(de.Error, de.Description);
    }
  }

  // Without a gateway key the login still counts: the account works, only
  // Claude Code is not pointed at the gateway.
  config::AuthCredentials creds = auth::CredentialsFromToken(tok);
  auto gateway = auth::ExchangeToken(r.ctx, vossary, creds.AccessToken);
  // On failure the credentials are saved without a gateway key, and "done" reports gateway_active
  // false.
  if (!gateway.ok()) {
    util::Logf("account login: gateway key provisioning failed: %s",
               gateway.error().message().c_str());
  } else {
    creds.GatewayKey = gateway->GatewayKey;
    creds.GatewayURL = gateway->GatewayURL;
    // The gateway's email replaces the token's email when it gives one.
    if (!gateway->Email.empty()) creds.UserEmail = gateway->Email;
    util::Error err = hooks.writeClaudeSettings
                          ? hooks.writeClaudeSettings(creds.GatewayURL, creds.GatewayKey)
                          : auth::WriteClaudeSettings(creds.GatewayURL, creds.GatewayKey);
    // A failed Claude settings write is only logged; the login still completes.
    if (err)
      util::Logf("account login: could not update Claude settings: %s", err.message().c_str());
  }
  util::Error saved;
  {
    std::unique_lock lk(mu);
    // Saved under the exclusive lock, so status readers never see a half-written login.
    saved = cfg.SaveAuthCredentials(creds);
  }
  if (saved) return fail("failed to save credentials: " + saved.message());
  // The done event carries no token or key.
  stream->SendJSON("done", ordered_json{{"email", creds.UserEmail},
                                        {"user_id", creds.UserID},
                                        {"gateway_active", !creds.GatewayKey.empty()}});
}

void Server::handleAccountLogout(ResponseWriter& w, Request& r) {
  config::AuthCredentials creds;
  std::string base;
  {
    std::shared_lock lk(mu);
    creds = cfg.Auth;
    base = auth::ResolveVossaryURL(cfg);
  }
  // Without an access token nothing is revoked or cleared.
  if (creds.AccessToken.empty()) {
    return writeJSON(w, 200, ordered_json{{"already_logged_out", true}});
  }
  bool clearGateway = false;
  // The body is optional. An unreadable or non-JSON body, or a non-boolean clear_gateway, leaves
  // clearGateway false.
  if (auto body = r.ReadBody(1u << 20); body.ok()) {
    json req = json::parse(*body, nullptr, false);
    if (req.is_object() && req.contains("clear_gateway") && req["clear_gateway"].is_boolean()) {
      clearGateway = req["clear_gateway"].get<bool>();
    }
  }
  // The key dies at the service even when the local files stay as they are;
  // a service that cannot be reached does not keep the user logged in.
  if (!creds.GatewayKey.empty()) {
    if (util::Error err = auth::RevokeKey(r.ctx, base, creds.GatewayKey, creds.UserEmail)) {
      util::Logf("account logout: could not revoke gateway key: %s", err.message().c_str());
    }
  }
  // Global and project Claude settings are cleared only on request, and each failure is only
  // logged.
  if (clearGateway) {
    if (auto cleared = auth::ClearClaudeSettings(); !cleared.ok()) {
      util::Logf("account logout: could not clear Claude settings: %s",
                 cleared.error().message().c_str());
    }
    if (auth::ProjectClearResult p = auth::ClearProjectClaudeSettings(); p.err) {
      util::Logf("account logout: could not clear project Claude settings: %s",
                 p.err.message().c_str());
    }
  }
  util::Error err;
  {
    std::unique_lock lk(mu);
    // This is the only failure that turns into an error status.
    err = cfg.ClearAuthCredentials();
  }
  if (err) return writeError(w, 500, "failed to clear credentials: " + err.message());
  writeJSON(w, 200, ordered_json{{"success", true}});
}

void Server::handleCheckUpdate(ResponseWriter& w, Request& r) {
  // Never an error status: the settings page only offers an update when
  // one was found.
  auto found = update::CheckForUpdate(version.Version, false, dataDir);
  // An error and "no update" both answer false with the running version.
  if (!found.ok() || !found->has_value()) {
    return writeJSON(
        w, 200, ordered_json{{"update_available", false}, {"current_version", version.Version}});
  }
  const update::UpdateInfo& info = **found;
  // A dev build is never offered an update but is flagged with is_dev_build. latest_version
  // appears only when known.
  ordered_json out = {{"update_available", !info.IsDevBuild},
                      {"current_version", info.CurrentVersion}};
  if (!info.LatestVersion.empty()) out["latest_version"] = info.LatestVersion;
  if (info.IsDevBuild) out["is_dev_build"] = true;
  writeJSON(w, 200, out);
}

}  // namespace quorlant::server
