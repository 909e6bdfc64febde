// The account service: which identity-provider client to use, a gateway
// key for a fresh access token, and revoking that key at logout.
//
// The calls keep no state and set no time limit of their own; they end
// with the caller's Context. Thread-safe.
#pragma once

#include <string>

#include "config/config.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::auth {

struct CLIConfig {
  std::string ClientID;
  std::string GatewayURL;
};

struct ExchangeResponse {
  std::string GatewayKey;
  std::string Email;
  std::string GatewayURL;
};

// The account service used when none is configured.
extern const char* const kDefaultVossaryURL;

// The configured account-service base with every trailing "/" removed, or
// the default.
std::string ResolveVossaryURL(const config::Config& cfg);

// The configured client id, else the one the account service announces.
util::Result<std::string> ResolveClientID(const util::Context& ctx, const config::Config& cfg);

// GET <base>/auth/cli/config.
util::Result<CLIConfig> FetchCLIConfig(const util::Context& ctx, const std::string& baseURL);
// POST <base>/auth/cli/exchange {"access_token": …}.
util::Result<ExchangeResponse> ExchangeToken(const util::Context& ctx, const std::string& baseURL,
                                             const std::string& accessToken);
// POST <base>/auth/cli/revoke {"email": …, "gateway_key": …}; only 200 succeeds.
util::Error RevokeKey(const util::Context& ctx, const std::string& baseURL,
                      const std::string& gatewayKey, const std::string& email);

}  // namespace quorlant::auth
