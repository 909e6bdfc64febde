/*
 * Registers the serve command's flags and checks the network settings, rewriting each into the
 * canonical text described in the header. finalize runs the steps in a fixed order:
 * normalizeProxyConfig first, because resolvePublicURL reads the normalised proxy mode and public
 * port. Then it resolves the public URL, then the origins. The origins are normalised a second
 * time with the public URL appended, so the URL appears among them exactly once. Origins pass
 * checkOriginShape before their scheme, host and port checks; each subnet goes through parseCIDR
 * and is retried on its IPv4-shorthand expansion when the plain parse fails.
 */
#include "config/network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "config/flags.h"
#include "config/url.h"
#include "util/strings.h"

namespace quorlant::config {

using util::Error;

// Zero and empty defaults mean unset. In caddy mode resolvePublicURL replaces public-port 0 with
// 8443, and an empty proxy leaves every caddy-only step skipped.
void RegisterServeFlags(FlagSet& f) {
  f.String("host", "127.0.0.1", "Host to bind to");
  f.Int("port", 3815, "Port to listen on");
  f.String("public-url", "", "Public URL to trust and open for hostname or proxy access");
  f.StringList("public-origin",
               "Trusted browser origin to allow for remote or proxied access (repeatable or "
               "comma-separated)");
  f.String("proxy", "", "Managed reverse proxy mode (currently: caddy)");
  f.String("caddy-bin", "", "Caddy binary to use when -proxy=caddy (default: caddy)");
  f.String("proxy-bind-host", "", "Local interface/IP for managed Caddy to bind (default: 0.0.0.0)");
  f.Int("public-port", 0, "External port for the public URL in managed Caddy mode (default: 8443)");
  f.String("tls-cert", "", "TLS certificate path for managed Caddy HTTPS mode");
  f.String("tls-key", "", "TLS key path for managed Caddy HTTPS mode");
  f.StringList("allowed-subnet",
               "Client CIDR allowed to connect to the managed proxy (repeatable or comma-separated)");
  f.Bool("no-browser", false, "Don't open browser on startup");
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// A decimal port from 1 to 65535.
bool parsePort(std::string_view digits, int* out) {
  int64_t v = 0;
  // Parsing into int64_t lets an over-long run such as 99999 parse and then fail the range test.
  // Leading zeros are accepted, so 0080 yields 80. A sign, a space or trailing text fails either
  // in from_chars, in the full-consumption test or in the range test.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) return false;
  if (v < 1 || v > 65535) return false;
  *out = int(v);
  return true;
}

// The rejections shared by public URLs and origins; %q is `shown`.
Error checkOriginShape(const URL& u, const std::string& shown) {
  // A path of exactly "/" is allowed, so a trailing slash passes. Any longer path, user info,
  // query or fragment fails, each with its own message.
  if (u.Host.empty()) return Error::Format("%s must include a host", shown.c_str());
  if (u.HasUser) return Error::Format("%s must not include user info", shown.c_str());
  if (!u.RawQuery.empty() || !u.Fragment.empty()) {
    return Error::Format("%s must not include query or fragment", shown.c_str());
  }
  if (!u.Path.empty() && u.Path != "/") return Error::Format("%s must not include a path", shown.c_str());
  return Error();
}

}  // namespace

int defaultPortForScheme(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

std::string hostLiteral(std::string_view host) {
  // Hostname gives IPv6 hosts without brackets or port, so any colon left marks an IPv6 literal
  // that needs its brackets back.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

Error finalize(Config& cfg) {
  // The proxy goes first because resolvePublicURL depends on its lower-cased Mode and its checked
  // PublicPort.
  if (Error e = normalizeProxyConfig(cfg.Proxy)) return e;
  auto publicURL = resolvePublicURL(cfg.PublicURL, cfg.Proxy);
  if (!publicURL.ok()) return Error::Wrap("invalid public url", publicURL.error());
  cfg.PublicURL = std::move(*publicURL);
  auto origins = normalizePublicOrigins(cfg.PublicOrigins);
  if (!origins.ok()) return Error::Wrap("invalid public origins", origins.error());
  cfg.PublicOrigins = std::move(*origins);
  if (!cfg.PublicURL.empty()) {
    std::vector<std::string> withURL = cfg.PublicOrigins;
    withURL.push_back(cfg.PublicURL);
    auto all = normalizePublicOrigins(withURL);
    if (!all.ok()) return Error::Wrap("invalid public url", all.error());
    cfg.PublicOrigins = std::move(*all);
  }
  return Error();
}

util::Result<std::string> resolvePublicURL(std::string_view raw, const ProxyConfig& proxy) {
  std::string_view trimmed = util::TrimSpace(raw);
  // A blank URL yields an empty string, meaning no public URL. This is not an error.
  if (trimmed.empty()) return std::string();
  auto parsed = ParseURL(trimmed);
  if (!parsed.ok()) return parsed.error();
  const URL& u = *parsed;
  const std::string shown = util::Quote(raw);
  if (Error e = checkOriginShape(u, shown)) return e;
  // Outside caddy mode the URL is normalised like any browser origin, so non-default port digits
  // are kept as written.
  if (proxy.Mode != "caddy") return normalizePublicOrigin(raw);

  std::string scheme = lower(u.Scheme);
  if (scheme != "http" && scheme != "https") {
    return Error::Format("%s must use http or https", shown.c_str());
  }
  int port = 0;
  // In caddy mode the port comes from the URL, which must then agree with any non-zero PublicPort.
  // Without one in the URL it is PublicPort, or 8443 when that is 0. The port is printed from the
  // parsed number, so 09443 becomes 9443.
  if (std::string p = u.Port(); !p.empty()) {
    if (!parsePort(p, &port)) return Error::Format("%s has an invalid port", shown.c_str());
    if (proxy.PublicPort != 0 && proxy.PublicPort != port) {
      return Error::Format("%s conflicts with configured public port %d", shown.c_str(),
                           proxy.PublicPort);
    }
  } else {
    port = proxy.PublicPort != 0 ? proxy.PublicPort : 8443;
  }
  std::string host = lower(u.Hostname());
  if (host.empty()) return Error::Format("%s must include a host", shown.c_str());
  if (port == defaultPortForScheme(scheme)) return scheme + "://" + hostLiteral(host);
  return scheme + "://" + hostLiteral(host) + ":" + std::to_string(port);
}

util::Result<std::string> normalizePublicOrigin(std::string_view text) {
  std::string_view trimmed = util::TrimSpace(text);
  const std::string shown = util::Quote(trimmed);
  auto parsed = ParseURL(trimmed);
  if (!parsed.ok()) return Error::Wrap("parsing " + shown, parsed.error());
  const URL& u = *parsed;
  if (Error e = checkOriginShape(u, shown)) return e;
  std::string scheme = lower(u.Scheme);
  if (scheme != "http" && scheme != "https") {
    return Error::Format("%s must use http or https", shown.c_str());
  }
  std::string host = lower(u.Hostname());
  if (host.empty()) return Error::Format("%s must include a host", shown.c_str());
  std::string port = u.Port();
  if (!port.empty()) {
    int n;
    if (!parsePort(port, &n)) return Error::Format("%s has an invalid port", shown.c_str());
    if (n == defaultPortForScheme(scheme)) port.clear();
  }
  std::string out = scheme + "://" + hostLiteral(host);
  if (!port.empty()) out += ":" + port;
  return out;
}

util::Result<std::vector<std::string>> normalizePublicOrigins(const std::vector<std::string>& origins) {
  // Blank entries are skipped and the first invalid entry fails the whole list. Among canonical
  // duplicates, only the first is kept.
  std::vector<std::string> out;
  for (const auto& o : origins) {
    if (util::TrimSpace(o).empty()) continue;
    auto n = normalizePublicOrigin(o);
    if (!n.ok()) return n.error();
    if (std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(std::move(*n));
  }
  return out;
}

Error normalizeProxyConfig(ProxyConfig& p) {
  // Mode stays trimmed and lower-cased even when the error below is returned.
  p.Mode = lower(util::TrimSpace(p.Mode));
  if (!p.Mode.empty() && p.Mode != "caddy") {
    return Error::Format("invalid proxy mode %s", util::Quote(p.Mode).c_str());
  }
  if (p.Mode == "caddy") {
    // In caddy mode a blank Bin becomes caddy, but a non-blank Bin is kept untrimmed. BindHost is
    // trimmed and falls back to 127.0.0.1. PublicPort 0 stays 0, meaning unset.
    if (util::TrimSpace(p.Bin).empty()) p.Bin = "caddy";
    p.BindHost = std::string(util::TrimSpace(p.BindHost));
    if (p.BindHost.empty()) p.BindHost = "127.0.0.1";
    if (p.PublicPort < 0 || p.PublicPort > 65535) {
      return Error::Format("invalid public port %d", p.PublicPort);
    }
  }
  auto subnets = normalizeAllowedSubnets(p.AllowedSubnets);
  if (!subnets.ok()) return Error::Wrap("invalid allowed subnets", subnets.error());
  p.AllowedSubnets = std::move(*subnets);
  return Error();
}

util::Result<std::vector<std::string>> normalizeAllowedSubnets(const std::vector<std::string>& subnets) {
  std::vector<std::string> out;
  for (const auto& s : subnets) {
    std::string_view trimmed = util::TrimSpace(s);
    if (trimmed.empty()) continue;
    auto net = parseAllowedSubnet(trimmed);
    if (!net.ok()) return Error::Wrap("parsing " + util::Quote(trimmed), net.error());
    std::string text = net->String();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

namespace {

util::Result<IPNet> parseCIDR(std::string_view text) {
  auto bad = [&] { return Error::New("invalid CIDR address: " + std::string(text)); };
  // Only the first slash splits the text. The address is tried as IPv4, then IPv6, writing into
  // the 16-byte addr; IPv4 fills only the first 4 bytes.
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string addr(text.substr(0, slash));
  std::string_view mask = text.substr(slash + 1);
  IPNet net;
  if (inet_pton(AF_INET, addr.c_str(), net.addr) == 1) {
    net.v6 = false;
  } else if (inet_pton(AF_INET6, addr.c_str(), net.addr) == 1) {
    net.v6 = true;
  } else {
    return bad();
  }
  // The digit-only check is needed because from_chars would accept a leading minus, and ptr is
  // never compared, so trailing text would pass unnoticed.
  if (mask.empty() ||
      !std::all_of(mask.begin(), mask.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad();
  }
  int64_t bits = 0;
  auto [ptr, ec] = std::from_chars(mask.data(), mask.data() + mask.size(), bits);
  int maxBits = net.v6 ? 128 : 32;
  if (ec != std::errc() || bits > maxBits) return bad();
  net.bits = int(bits);
  for (int i = 0; i < maxBits / 8; ++i) {
    int keep = std::clamp(net.bits - i * 8, 0, 8);
    net.addr[i] &= static_cast<unsigned char>(0xFF00 >> keep);
  }
  return net;
}

}  // namespace

std::string IPNet::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  // inet_ntop writes compressed lower-case text, so 2001:DB8::1/32 ends as 2001:db8::/32 once its
  // host bits are cleared.
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

std::optional<std::string> expandIPv4CIDRShorthand(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  if (addr.find(':') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t dot = addr.find('.', start);
    pieces.push_back(addr.substr(start, dot == std::string_view::npos ? addr.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.empty() || pieces.size() > 4) return std::nullopt;
  for (auto p : pieces) {
    if (p.empty()) return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (i) out += ".";
    out += i < pieces.size() ? std::string(pieces[i]) : "0";
  }
  return out + std::string(text.substr(slash));
}

util::Result<IPNet> parseAllowedSubnet(std::string_view text) {
  auto first = parseCIDR(text);
  if (first.ok()) return first;
  auto expanded = expandIPv4CIDRShorthand(text);
  if (!expanded) return first.error();
  return parseCIDR(*expanded);
}

}  // namespace quorlant::config
