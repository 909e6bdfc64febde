/*
 * Client for the account service's three CLI endpoints. Every request goes through call, which
 * builds the HTTP request, turns transport failures into "contacting vossary: ..." errors and caps
 * the body of non-200 answers so it can be quoted in messages. Each endpoint treats any status
 * other than 200 as a failure that carries the status and body, then reads its string fields from
 * the JSON answer. ResolveClientID prefers the configured id and asks the service only when none
 * is set.
 */
#include "auth/vossary.h"

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "platform/json_answer.h"

namespace quorlant::auth {

using util::Error;

const char* const kDefaultVossaryURL = "https://vossary.quorlant.dev";

namespace {

// Error bodies quoted in messages are cut at 1 MiB.
constexpr size_t kMaxErrorBody = 1 << 20;

// A null body sends neither a body nor a Content-Type header; otherwise the JSON is dumped
// compactly. ordered_json keeps keys in insertion order, so the wire text follows the order
// written at each call site.
util::Result<platform::HttpResponse> call(const util::Context& ctx, const std::string& method,
                                          const std::string& url,
                                          const nlohmann::ordered_json* body) {
  platform::HttpRequest req;
  req.method = method;
  req.url = url;
  if (body != nullptr) {
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body->dump();
  }
  auto resp = platform::HttpDo(ctx, req);
  if (!resp.ok()) return Error::Wrap("contacting vossary", resp.error());
  // Only error bodies are trimmed; a 200 answer is returned whole.
  if (resp->status != 200 && resp->body.size() > kMaxErrorBody) resp->body.resize(kMaxErrorBody);
  return resp;
}

}  // namespace

std::string ResolveVossaryURL(const config::Config& cfg) {
  std::string base = cfg.VossaryURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? kDefaultVossaryURL : base;
}

util::Result<std::string> ResolveClientID(const util::Context& ctx, const config::Config& cfg) {
  // A configured id returns at once, with no network request.
  if (!cfg.WorkOSClientID.empty()) return cfg.WorkOSClientID;
  auto c = FetchCLIConfig(ctx, ResolveVossaryURL(cfg));
  if (!c.ok()) return c.error();
  return c->ClientID;
}

util::Result<CLIConfig> FetchCLIConfig(const util::Context& ctx, const std::string& baseURL) {
  auto resp = call(ctx, "GET", baseURL + "/auth/cli/config", nullptr);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    return Error::Format("vossary config request failed (%d): %s", resp->status,
                         resp->body.c_str());
  }
  auto a = platform::JSONAnswer::Parse(resp->body);
  if (!a.ok()) return Error::Wrap("decoding config response", a.error());
  CLIConfig c;
  // Errors from these reads are checked once, after all fields have been read.
  a->String("client_id", &c.ClientID);
  a->String("gateway_url", &c.GatewayURL);
  if (a->error()) return Error::Wrap("decoding config response", a->error());
  return c;
}

util::Result<ExchangeResponse> ExchangeToken(const util::Context& ctx, const std::string& baseURL,
                                             const std::string& accessToken) {
  nlohmann::ordered_json body = {{"access_token", accessToken}};
  auto resp = call(ctx, "POST", baseURL + "/auth/cli/exchange", &body);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    return Error::Format("vossary exchange failed (%d): %s", resp->status, resp->body.c_str());
  }
  auto a = platform::JSONAnswer::Parse(resp->body);
  if (!a.ok()) return Error::Wrap("decoding exchange response", a.error());
  ExchangeResponse r;
  a->String("gateway_key", &r.GatewayKey);
  a->String("email", &r.Email);
  a->String("gateway_url", &r.GatewayURL);
  if (a->error()) return Error::Wrap("decoding exchange response", a->error());
  return r;
}

Error RevokeKey(const util::Context& ctx, const std::string& baseURL, const std::string& gatewayKey,
                const std::string& email) {
  // This key order makes the sent body {"email":...,"gateway_key":...}.
  nlohmann::ordered_json body = {{"email", email}, {"gateway_key", gatewayKey}};
  auto resp = call(ctx, "POST", baseURL + "/auth/cli/revoke", &body);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    return Error::Format("vossary revoke failed (%d): %s", resp->status, resp->body.c_str());
  }
  // A default-constructed Error signals success.
  return Error();
}

}  // namespace quorlant::auth
