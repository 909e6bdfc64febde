/*
 * Carries out the three `quorlant auth` subcommands in the terminal. runAuth picks login, logout
 * or status/whoami from the first argument, and each handler first loads the minimal config,
 * ending the process through fatal if that fails. Login hands the whole account flow to
 * auth::Login, with hooks that print the device code, open the browser and report the gateway and
 * Claude-settings outcomes; it then turns the stage where Login stopped into a fatal message.
 * Logout and status make network calls bounded by a thirty-second limit, and status may refresh an
 * expired session and reload the config before it prints the session line.
 */
#include "quorlant/auth_command.h"

#include <cstdio>

#include "auth/account.h"
#include "auth/vossary.h"
#include "config/config.h"
#include "platform/launch.h"
#include "quorlant/fatal.h"
#include "quorlant/signals.h"

namespace quorlant::cmd {

namespace {

// The network calls of logout and status give up after this long, so a
// service that accepts the connection and never answers cannot hang them.
constexpr auto kAccountCallLimit = std::chrono::seconds(30);

// Either returns the config or ends the process, with the context naming which load failed
// ("loading config" or, after a refresh, "reloading config").
config::Config loadConfig(const char* context) {
  util::Result<config::Config> cfg = config::LoadMinimal();
  if (!cfg.ok()) fatal("%s: %s", context, cfg.error().message().c_str());
  return std::move(*cfg);
}

// Hands the address to the desktop's browser; a failure to start it is of
// no consequence, the address is on the screen.
void openBrowser(const std::string& url) {
  (void)platform::StartDetached(platform::OpenWithDefaultApp(url));
}

void runAuthLogin() {
  config::Config cfg = loadConfig("loading config");
  // Login runs under the signal context's cancellable context; Restore below is reached only on
  // success, because every failing stage ends in fatal.
  std::unique_ptr<signalContext> sig = signalContext::Install(util::Context::Background());

  auth::LoginHooks hooks;
  // The address and code are printed and flushed before the browser is started, so they are on
  // screen even when no browser can be launched.
  hooks.onDeviceCode = [](const auth::DeviceCodeResponse& dc) {
    std::printf("\nOpen this URL in your browser:\n\n");
    std::printf("  %s\n\n", dc.VerificationURIComplete.c_str());
    std::printf("Confirmation code: %s\n\n", dc.UserCode.c_str());
    std::printf("Waiting for authentication...\n");
    std::fflush(stdout);
    openBrowser(dc.VerificationURIComplete);
  };
  // A gateway failure is only a warning: the login still completes and the process exits with
  // status 0.
  hooks.onGatewayFailed = [](const util::Error& err) {
    std::fprintf(stderr, "warning: gateway key provisioning failed: %s\n", err.message().c_str());
    std::fprintf(stderr, "You can retry with 'quorlant auth login'.\n");
  };
  // Called with an empty error on success, which prints the confirmation line instead of a
  // warning.
  hooks.onClaudeSettings = [](const util::Error& err) {
    if (err) {
      std::fprintf(stderr, "warning: could not update Claude settings: %s\n",
                   err.message().c_str());
    } else {
      std::printf("Claude Code configured for gateway.\n");
    }
  };
  auth::LoginResult res = auth::Login(sig->ctx(), cfg, hooks);
  const char* cause = res.err.message().c_str();
  // Every stage other than Done ends the process, so only a finished login reaches the "Logged in"
  // line. ClientConfig names two ways to supply the client ID without the account service.
  switch (res.stage) {
    case auth::LoginStage::Done:
      break;
    case auth::LoginStage::ClientConfig:
      fatal(
          "could not fetch auth config from vossary: %s\nAlternatively, set "
          "QUORLANT_WORKOS_CLIENT_ID or add workos_client_id to ~/.quorlant/config.toml",
          cause);
    case auth::LoginStage::NoClientID:
      fatal("WorkOS client ID not available");
    case auth::LoginStage::DeviceCode:
    case auth::LoginStage::Poll:
      fatal("auth login: %s", cause);
    case auth::LoginStage::Save:
      fatal("saving credentials: %s", cause);
  }
  std::printf("Logged in as %s\n", res.creds.UserEmail.c_str());
  std::fflush(stdout);
  sig->Restore();
}

void runAuthLogout() {
  config::Config cfg = loadConfig("loading config");
  // With no access token there is nothing to revoke or clear, so no network call is made.
  if (cfg.Auth.AccessToken.empty()) {
    std::printf("Not logged in.\n");
    return;
  }
  util::Context ctx = util::Context::WithTimeout(util::Context::Background(), kAccountCallLimit);
  auth::LogoutResult res = auth::Logout(ctx, cfg);
  // Failures to revoke or to clear settings are warnings and the remaining clean-up still runs;
  // only a failure to clear the stored credentials is fatal.
  if (res.revokeErr) {
    std::fprintf(stderr, "warning: could not revoke gateway key: %s\n",
                 res.revokeErr.message().c_str());
  }
  if (res.userSettingsErr) {
    std::fprintf(stderr, "warning: could not clear Claude settings: %s\n",
                 res.userSettingsErr.message().c_str());
  } else if (res.userSettingsExisted) {
    std::printf("Cleared gateway settings from ~/.claude/settings.json\n");
  }
  if (res.project.err) {
    std::fprintf(stderr, "warning: could not clear project Claude settings: %s\n",
                 res.project.err.message().c_str());
  }
  // One line per project settings file cleared, such as the settings.local.json under the git root
  // that contains the working directory.
  for (const std::string& path : res.project.cleared) {
    std::printf("Cleared gateway settings from %s\n", path.c_str());
  }
  if (res.credentialsErr) fatal("clearing credentials: %s", res.credentialsErr.message().c_str());
  std::printf("Logged out.\n");
}

void runAuthStatus() {
  config::Config cfg = loadConfig("loading config");
  auth::AccountStatus st = auth::StatusOf(cfg.Auth);
  if (!st.loggedIn) {
    std::printf("Not logged in.\nRun 'quorlant auth login' to authenticate.\n");
    return;
  }
  std::printf("Email:   %s\n", st.email.c_str());
  std::printf("User ID: %s\n", st.userID.c_str());
  if (!st.orgID.empty()) std::printf("Org ID:  %s\n", st.orgID.c_str());
  if (st.gatewayActive)
    std::printf("Gateway: active (%s)\n", st.gatewayURL.c_str());
  else
    std::printf("Gateway: not configured\n");

  // Only an expired session triggers a refresh. The client ID comes from the config or, failing
  // that, from the account service; if neither yields one, the stored state is printed unchanged.
  if (st.session == auth::SessionState::Expired) {
    util::Context ctx = util::Context::WithTimeout(util::Context::Background(), kAccountCallLimit);
    std::string clientID = cfg.WorkOSClientID;
    if (clientID.empty()) {
      auto c = auth::FetchCLIConfig(ctx, auth::ResolveVossaryURL(cfg));
      if (c.ok()) clientID = c->ClientID;
    }
    if (!clientID.empty()) {
      auto fresh = auth::EnsureValidToken(ctx, cfg, clientID,
                                          auth::TokenURL(auth::ResolveWorkOSAPIURL(cfg)));
      // A successful refresh rewrites the stored tokens, so the config is reloaded and the status
      // recomputed; a failed refresh is silent and the earlier status stands.
      if (fresh.ok()) {
        cfg = loadConfig("reloading config");
        st = auth::StatusOf(cfg.Auth);
      }
    }
  }
  // When no refresh happened or it failed, canRefresh decides which hint follows "expired".
  if (st.session == auth::SessionState::Active)
    std::printf("Session: active\n");
  else if (st.canRefresh)
    std::printf("Session: expired (will refresh automatically)\n");
  else
    std::printf("Session: expired (run 'quorlant auth login')\n");
}

}  // namespace

// Returns 1 only for usage errors; arguments after the subcommand are ignored and "whoami" is the
// same as "status".
int runAuth(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: quorlant auth <login|logout|status>\n");
    return 1;
  }
  const std::string& sub = args[0];
  if (sub == "login")
    runAuthLogin();
  else if (sub == "logout")
    runAuthLogout();
  else if (sub == "status" || sub == "whoami")
    runAuthStatus();
  else {
    std::fprintf(stderr, "unknown auth command: %s\n", sub.c_str());
    return 1;
  }
  // Flushed so that everything printed reaches a pipe before the caller exits.
  std::fflush(stdout);
  return 0;
}

}  // namespace quorlant::cmd
