// Serve flags and the normalisation of the network settings: the public
// URL, the trusted browser origins and the managed-proxy settings are
// validated and brought into one canonical text form, which the server's
// Host and Origin allow-lists compare against.
//
// Canonical origin: lower-case scheme (http or https), "://", lower-case
// host (IPv6 in brackets), and ":port" only when the port is not the
// scheme's default. Canonical subnet: network address with host bits
// cleared, "/", prefix length.
//
// All functions are stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::config {

class FlagSet;

// Registers the twelve serve flags: host, port, public-url, public-origin,
// proxy, caddy-bin, proxy-bind-host, public-port, tls-cert, tls-key,
// allowed-subnet, no-browser.
void RegisterServeFlags(FlagSet& flags);

// Normalises Proxy, PublicURL and PublicOrigins in place; the public URL
// is always among the origins. On failure the record may be partly
// normalised and is to be discarded.
util::Error finalize(Config& cfg);

util::Result<std::string> resolvePublicURL(std::string_view raw, const ProxyConfig& proxy);
util::Result<std::vector<std::string>> normalizePublicOrigins(const std::vector<std::string>& origins);
util::Result<std::string> normalizePublicOrigin(std::string_view text);
util::Error normalizeProxyConfig(ProxyConfig& proxy);
util::Result<std::vector<std::string>> normalizeAllowedSubnets(const std::vector<std::string>& subnets);

// An IPv4 or IPv6 network.
struct IPNet {
  bool v6 = false;
  unsigned char addr[16] = {};  // network address (first 4 bytes for IPv4)
  int bits = 0;                 // prefix length
  std::string String() const;   // canonical CIDR text
};
// Parses "address/length" (host bits cleared); IPv4 shorthand such as
// "10/8" is expanded first when the plain parse fails.
util::Result<IPNet> parseAllowedSubnet(std::string_view text);
// "10/8" → "10.0.0.0/8", "192.168/16" → "192.168.0.0/16"; nullopt when
// the text is not IPv4 shorthand.
std::optional<std::string> expandIPv4CIDRShorthand(std::string_view text);
// A host holding ":" in brackets, any other unchanged.
std::string hostLiteral(std::string_view host);
// 443 for https, 80 for http, 0 otherwise.
int defaultPortForScheme(std::string_view scheme);

}  // namespace quorlant::config
