// Which addresses the window may load: its own loading page and the running
// backend's web UI stay inside; web and mail links go to the system's
// handler; everything else is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlant::desktop {

// The parts of an address the guard looks at. The webview hands over
// addresses it has already normalised; this parser lower-cases scheme and
// host and drops a scheme's default port so that the comparison does not
// depend on it.
struct UrlParts {
  std::string scheme;            // lower case; empty when the text has none
  std::string host;              // lower case; IPv6 in brackets
  std::optional<uint16_t> port;  // explicit and not the scheme's default
};
UrlParts ParseUrlParts(std::string_view url);

// The loading page's own origin (any port), or the backend at
// http://127.0.0.1:<backend_port> once that port is known.
bool IsAllowedNavigationUrl(std::string_view url, std::optional<uint16_t> backend_port);

// http, https and mailto addresses, which the system's handler opens.
bool IsAllowedExternalOpenUrl(std::string_view url);

// What the window does with an address it is about to load.
enum class NavigationDecision { kLoad, kOpenExternally, kBlock };
NavigationDecision DecideNavigation(std::string_view url, std::optional<uint16_t> backend_port);

}  // namespace quorlant::desktop
