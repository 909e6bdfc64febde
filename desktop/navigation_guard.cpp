/*
 * Parses just enough of an address to compare scheme, host and port, then sorts it into load, open
 * externally or block. DecideNavigation tries the in-window rule first, so a backend address loads
 * only when its port is known and matches; otherwise an http address falls through to the system's
 * handler.
 */
#include "navigation_guard.h"

#include <cctype>

#include "app_config.h"

namespace quorlant::desktop {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

std::optional<uint16_t> DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

UrlParts ParseUrlParts(std::string_view url) {
  UrlParts parts;
  size_t colon = url.find(':');
  // Without a valid scheme every field stays empty, which callers read as no address.
  if (colon == std::string_view::npos || !ValidScheme(url.substr(0, colon))) return parts;
  parts.scheme = Lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // Addresses without "//", such as mailto:, keep only their scheme.
  if (rest.substr(0, 2) != "//") return parts;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return parts;
    host = authority.substr(0, close + 1);
    // A bracketed IPv6 host keeps its brackets, and a port is taken only from a ':' right after
    // ']'.
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  parts.host = Lower(host);
  // Ports must be one to five digits and at most 65535, so "host:99999" keeps host "host" but no
  // port; five digits cannot overflow value.
  if (!port.empty() && port.size() <= 5) {
    uint32_t value = 0;
    bool digits = true;
    for (char c : port) {
      if (c < '0' || c > '9') digits = false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (digits && value <= 65535 && DefaultPort(parts.scheme) != value) {
      parts.port = static_cast<uint16_t>(value);
    }
  }
  return parts;
}

bool IsAllowedNavigationUrl(std::string_view url, std::optional<uint16_t> backend_port) {
  UrlParts u = ParseUrlParts(url);
  if (u.scheme.empty()) return false;
  if (u.scheme == kPageScheme && u.host == kPageHost) return true;
  return backend_port && u.scheme == "http" && u.host == kBackendHost && u.port == backend_port;
}

bool IsAllowedExternalOpenUrl(std::string_view url) {
  std::string scheme = ParseUrlParts(url).scheme;
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

NavigationDecision DecideNavigation(std::string_view url, std::optional<uint16_t> backend_port) {
  if (IsAllowedNavigationUrl(url, backend_port)) return NavigationDecision::kLoad;
  if (IsAllowedExternalOpenUrl(url)) return NavigationDecision::kOpenExternally;
  return NavigationDecision::kBlock;
}

}  // namespace quorlant::desktop
