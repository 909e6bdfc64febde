// The OAuth 2.0 device authorization grant against the identity provider's
// user-management API: ask for a device code, poll (or try once) for the
// token, turn the token into stored credentials, and keep them fresh with
// the refresh token.
//
// Every call runs on the caller's Context and sets no time limit of its
// own. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/config.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

namespace quorlant::auth {

struct DeviceCodeResponse {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int64_t Interval = 0;   // seconds between token requests
  int64_t ExpiresIn = 0;  // seconds the device code lives
};

struct TokenUser {
  std::string ID;
  std::string Email;
};

struct TokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
  TokenUser User;
  std::string OrgID;
};

// The token endpoint's error object while the user has not finished.
struct DeviceError {
  std::string Error;
  std::string Description;
};

// The identity provider's API base used when none is configured.
extern const char* const kDefaultWorkOSAPIURL;

// The configured identity-provider base (trailing "/" removed), else the default.
std::string ResolveWorkOSAPIURL(const config::Config& cfg);
// The two endpoints under a base URL.
std::string DeviceAuthorizationURL(const std::string& base);
std::string TokenURL(const std::string& base);

// POSTs client_id to `endpoint` (empty: the default one). An interval of 0
// in the answer becomes 5 seconds.
util::Result<DeviceCodeResponse> RequestDeviceCode(const util::Context& ctx,
                                                   const std::string& clientID,
                                                   const std::string& endpoint);

// Exactly one token request. On success exactly one of the token and the
// provider's error object is set.
struct DeviceExchange {
  std::optional<TokenResponse> token;
  std::optional<DeviceError> deviceError;
};
util::Result<DeviceExchange> TryExchangeDeviceCode(const util::Context& ctx,
                                                   const std::string& clientID,
                                                   const std::string& deviceCode,
                                                   const std::string& tokenEndpoint);

// Waits `d`, or less when the context ends first (then returns its error).
util::Error WaitOrDone(const util::Context& ctx, util::Duration d);

struct PollOptions {
  std::string tokenEndpoint;  // empty: the default one
  // Waits `d` or until the context ends (then returns its error). Null: a
  // real wait. Tests pass their own to observe the intervals.
  std::function<util::Error(const util::Context&, util::Duration d)> wait;
  // Told each provider answer that keeps the poll going
  // ("authorization_pending" or "slow_down") and the interval now in force.
  std::function<void(const std::string& code, util::Duration interval)> onPending;
};

// Waits one interval, asks once, and repeats until the user has finished,
// refused ("access denied by user"), the code expired ("device code
// expired"), another provider error ("auth error: <code>: <description>"),
// a transport failure or the end of the context. "slow_down" adds 5 s to
// the interval for good.
util::Result<TokenResponse> PollForToken(const util::Context& ctx, const std::string& clientID,
                                         const DeviceCodeResponse& dc,
                                         const PollOptions& opts = {});

// A new token for the refresh token (grant_type refresh_token).
util::Result<TokenResponse> RefreshAccessToken(const util::Context& ctx,
                                               const std::string& tokenEndpoint,
                                               const std::string& clientID,
                                               const std::string& refreshToken);

// Credentials from a token answer; ExpiresAt is now + ExpiresIn in UTC with
// whole seconds; the gateway fields stay empty.
config::AuthCredentials CredentialsFromToken(const TokenResponse& tok);

// Expired when ExpiresAt is empty or unparsable, or from five minutes before it.
bool IsExpired(const config::AuthCredentials& c);
bool Valid(const config::AuthCredentials& c);

// The stored credentials when valid; else refreshes them (keeping the
// gateway key and URL) and saves them into `cfg`. A failed refresh leaves
// `cfg` as it was.
util::Result<config::AuthCredentials> EnsureValidToken(const util::Context& ctx,
                                                       config::Config& cfg,
                                                       const std::string& clientID,
                                                       const std::string& tokenEndpoint);

}  // namespace quorlant::auth
