/*
 * Implements the device authorization grant with form-encoded POSTs. RequestDeviceCode gets the
 * device and user codes. PollForToken then waits and calls TryExchangeDeviceCode in turn until the
 * token endpoint returns a token or a final error code, and decodeToken reads a 200 answer into a
 * TokenResponse. CredentialsFromToken turns that answer into stored credentials with an absolute
 * RFC 3339 expiry, IsExpired and Valid judge them with five minutes of slack, and EnsureValidToken
 * refreshes and saves them into the Config. No state is kept between calls, and every request runs
 * on the caller's Context.
 */
#include "auth/device.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/http_client.h"
#include "platform/json_answer.h"

namespace quorlant::auth {

using util::Error;

// Both the device endpoint and the token endpoint are built from this base when the caller passes
// no endpoint.
const char* const kDefaultWorkOSAPIURL = "https://api.workos.com";

namespace {

// Sent with every device-code token request. Form encoding turns its colons into %3A, as the tests
// compare.
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// POSTs form fields (sorted by name by the callers) to `url`.
util::Result<platform::HttpResponse> postForm(
    const util::Context& ctx, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& fields) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = platform::FormEncode(fields);
  // Only a transport failure comes back as an error. A non-200 status such as 400 arrives as a
  // response, and each caller judges it.
  return platform::HttpDo(ctx, req);
}

// Each field is read into the struct, and the errors are checked only at the end. A field of the
// wrong type, such as "expires_in" as text, sets the answer's error, which is returned. Unknown
// members such as "extra" are ignored.
util::Result<TokenResponse> decodeToken(const std::string& body) {
  auto a = platform::JSONAnswer::Parse(body);
  if (!a.ok()) return a.error();
  TokenResponse t;
  a->String("access_token", &t.AccessToken);
  a->String("refresh_token", &t.RefreshToken);
  a->Int("expires_in", &t.ExpiresIn);
  a->String("organization_id", &t.OrgID);
  // The user object is a separate reader with its own error state, so both errors are checked
  // below.
  platform::JSONAnswer user = a->Object("user");
  user.String("id", &t.User.ID);
  user.String("email", &t.User.Email);
  if (a->error()) return a->error();
  if (user.error()) return user.error();
  return t;
}

std::string tokenURLOrDefault(const std::string& endpoint) {
  return endpoint.empty() ? TokenURL(kDefaultWorkOSAPIURL) : endpoint;
}

}  // namespace

// Sleeps on a condition variable until the time is up, the context's deadline arrives (when it
// comes sooner than d), or a cancel hook signals it. The predicate ignores spurious wakeups. For
// example, with a deadline 10 s away and d of 30 s, the wait ends after 10 s. Whatever ended the
// wait, the result is whatever ctx.Err() reports at that moment.
Error WaitOrDone(const util::Context& ctx, util::Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // The flag is set and the notification sent under the mutex, so a cancel cannot slip in between
  // the waiter's check and its sleep.
  auto hook = ctx.OnCancel([&] {
    std::lock_guard<std::mutex> l(mu);
    cancelled = true;
    cv.notify_all();
  });
  auto until = util::Context::Clock::now() + d;
  util::Context::Clock::time_point deadline;
  bool hasDeadline = ctx.Deadline(&deadline);
  std::unique_lock<std::mutex> l(mu);
  cv.wait_until(l, hasDeadline ? std::min(until, deadline) : until, [&] { return cancelled; });
  l.unlock();
  return ctx.Err();
}

std::string ResolveWorkOSAPIURL(const config::Config& cfg) {
  std::string base = trimSlashes(cfg.WorkOSAPIURL);
  return base.empty() ? kDefaultWorkOSAPIURL : base;
}

std::string DeviceAuthorizationURL(const std::string& base) {
  return base + "/user_management/authorize/device";
}

std::string TokenURL(const std::string& base) { return base + "/user_management/authenticate"; }

util::Result<DeviceCodeResponse> RequestDeviceCode(const util::Context& ctx,
                                                   const std::string& clientID,
                                                   const std::string& endpoint) {
  // An explicit endpoint is used as given, except for any query part.
  std::string url = endpoint.empty() ? DeviceAuthorizationURL(kDefaultWorkOSAPIURL) : endpoint;
  // The form carries the fields; a query part of the address is dropped.
  url = url.substr(0, url.find('?'));
  auto resp = postForm(ctx, url, {{"client_id", clientID}});
  if (!resp.ok()) return Error::Wrap("requesting device code", resp.error());
  // Any status other than 200 fails, and the message includes the raw body.
  if (resp->status != 200) {
    return Error::Format("device code request failed (%d): %s", resp->status, resp->body.c_str());
  }
  auto a = platform::JSONAnswer::Parse(resp->body);
  if (!a.ok()) return Error::Wrap("decoding device code response", a.error());
  DeviceCodeResponse dc;
  a->String("device_code", &dc.DeviceCode);
  a->String("user_code", &dc.UserCode);
  a->String("verification_uri", &dc.VerificationURI);
  a->String("verification_uri_complete", &dc.VerificationURIComplete);
  a->Int("interval", &dc.Interval);
  a->Int("expires_in", &dc.ExpiresIn);
  if (a->error()) return Error::Wrap("decoding device code response", a->error());
  // A missing interval stays 0 and becomes 5 seconds. An interval sent as text has already failed
  // decoding above.
  if (dc.Interval == 0) dc.Interval = 5;
  return dc;
}

util::Result<DeviceExchange> TryExchangeDeviceCode(const util::Context& ctx,
                                                   const std::string& clientID,
                                                   const std::string& deviceCode,
                                                   const std::string& tokenEndpoint) {
  auto resp = postForm(
      ctx, tokenURLOrDefault(tokenEndpoint),
      {{"client_id", clientID}, {"device_code", deviceCode}, {"grant_type", kDeviceGrant}});
  if (!resp.ok()) return Error::Wrap("polling token", resp.error());
  DeviceExchange out;
  // A 200 answer must decode as a token. Any other status is read as the provider's error object.
  if (resp->status == 200) {
    auto tok = decodeToken(resp->body);
    if (!tok.ok()) return Error::Wrap("decoding token", tok.error());
    out.token = std::move(*tok);
    return out;
  }
  auto a = platform::JSONAnswer::Parse(resp->body);
  DeviceError de;
  if (a.ok()) {
    a->String("error", &de.Error);
    a->String("error_description", &de.Description);
  }
  // A non-JSON body or a wrongly typed "error" field is reported with the status and raw body, so
  // 400 with "oops" gives "token request failed (400): oops". A JSON object without "error" still
  // counts as a provider error with an empty code.
  if (!a.ok() || a->error()) {
    return Error::Format("token request failed (%d): %s", resp->status, resp->body.c_str());
  }
  out.deviceError = std::move(de);
  return out;
}

util::Result<TokenResponse> PollForToken(const util::Context& ctx, const std::string& clientID,
                                         const DeviceCodeResponse& dc, const PollOptions& opts) {
  using Clock = std::chrono::system_clock;
  // The expiry is measured from this call. With ExpiresIn 0 the first check already fails, so no
  // request is sent.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(dc.ExpiresIn);
  util::Duration interval = std::chrono::seconds(dc.Interval);
  for (;;) {
    if (Clock::now() >= deadline) return Error::New("device code expired");
    // Each round waits before asking, so the first request comes one interval after the start.
    Error waited = opts.wait ? opts.wait(ctx, interval) : WaitOrDone(ctx, interval);
    if (waited) return waited;
    auto ex = TryExchangeDeviceCode(ctx, clientID, dc.DeviceCode, opts.tokenEndpoint);
    if (!ex.ok()) return ex.error();
    if (ex->token) return std::move(*ex->token);
    // A successful exchange that carries no token has the error object set.
    const DeviceError& de = *ex->deviceError;
    if (de.Error == "authorization_pending") {
      // keep waiting at the same pace
    } else if (de.Error == "slow_down") {
      // The increase adds up. Starting at 5 s, the answers pending, slow_down, slow_down, token
      // give waits of 5, 5, 10 and 15 seconds.
      interval += std::chrono::seconds(5);
    } else if (de.Error == "access_denied") {
      return Error::New("access denied by user");
    } else if (de.Error == "expired_token") {
      return Error::New("device code expired");
    } else {
      return Error::Format("auth error: %s: %s", de.Error.c_str(), de.Description.c_str());
    }
    // Reached only for authorization_pending and slow_down, because every other branch has
    // returned.
    if (opts.onPending) opts.onPending(de.Error, interval);
  }
}

util::Result<TokenResponse> RefreshAccessToken(const util::Context& ctx,
                                               const std::string& tokenEndpoint,
                                               const std::string& clientID,
                                               const std::string& refreshToken) {
  auto resp = postForm(
      ctx, tokenURLOrDefault(tokenEndpoint),
      {{"client_id", clientID}, {"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
  if (!resp.ok()) return Error::Wrap("refreshing token", resp.error());
  if (resp->status != 200) {
    return Error::Format("token refresh failed (%d): %s", resp->status, resp->body.c_str());
  }
  auto tok = decodeToken(resp->body);
  if (!tok.ok()) return Error::Wrap("decoding token response", tok.error());
  return tok;
}

config::AuthCredentials CredentialsFromToken(const TokenResponse& tok) {
  config::AuthCredentials c;
  c.AccessToken = tok.AccessToken;
  c.RefreshToken = tok.RefreshToken;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The expiry is now plus expires_in in whole Unix seconds with zero nanoseconds, so 3600 gives
  // the instant one hour ahead in UTC with no fractional digits.
  c.ExpiresAt = util::Time::FromUnix(secs.count() + tok.ExpiresIn, 0).FormatRFC3339Nano();
  c.UserID = tok.User.ID;
  c.UserEmail = tok.User.Email;
  c.OrgID = tok.OrgID;
  return c;
}

bool IsExpired(const config::AuthCredentials& c) {
  if (c.ExpiresAt.empty()) return true;
  std::optional<util::Time> at = util::Time::ParseRFC3339(c.ExpiresAt);
  if (!at) return true;
  // A login counts as expired from five minutes before ExpiresAt. One ending in 4 minutes is
  // expired; one ending in 6 is not.
  return util::Time::Now() > at->Add(-std::chrono::minutes(5));
}

bool Valid(const config::AuthCredentials& c) { return !c.AccessToken.empty() && !IsExpired(c); }

util::Result<config::AuthCredentials> EnsureValidToken(const util::Context& ctx,
                                                       config::Config& cfg,
                                                       const std::string& clientID,
                                                       const std::string& tokenEndpoint) {
  // This order reports "not logged in" even when a refresh token exists, and returns a valid login
  // without any request.
  if (cfg.Auth.AccessToken.empty()) return Error::New("not logged in; run 'quorlant auth login'");
  if (Valid(cfg.Auth)) return cfg.Auth;
  if (cfg.Auth.RefreshToken.empty())
    return Error::New("session expired; run 'quorlant auth login'");
  auto tok = RefreshAccessToken(ctx, tokenEndpoint, clientID, cfg.Auth.RefreshToken);
  if (!tok.ok())
    return Error::Wrap("token refresh failed (run 'quorlant auth login')", tok.error());
  config::AuthCredentials fresh = CredentialsFromToken(*tok);
  // The token answer carries no gateway fields, so they are copied from the current login. cfg is
  // saved only after a successful refresh, so a failed one changes nothing.
  fresh.GatewayKey = cfg.Auth.GatewayKey;
  fresh.GatewayURL = cfg.Auth.GatewayURL;
  if (Error e = cfg.SaveAuthCredentials(fresh)) return Error::Wrap("saving refreshed token", e);
  return fresh;
}

}  // namespace quorlant::auth
