// The desktop application's fixed settings: identity, its one window, the
// content-security policy of its own page, and where the backend lives and
// how it is started. Everything here is a build-time constant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorlant::desktop {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Quorlant";
  int width = 1440;
  int height = 900;
  int min_width = 1024;
  int min_height = 700;
  bool resizable = true;
  bool webview_zoom_keys = false;  // the web UI zooms itself in desktop mode
};

struct AppConfig {
  std::string product_name = "Quorlant";
  std::string version = "0.9.0";
  std::string identifier = "dev.quorlant.desktop";
  std::string package_name = "quorlant-desktop";
  std::string description = "Quorlant desktop wrapper";
  std::string authors = "Quorlant";
  WindowConfig window;
};

// The configuration the application is built from.
const AppConfig& DefaultAppConfig();

// The scheme and host under which the loading page is served; its address is
// kPageScheme "://" kPageHost "/index.html".
inline constexpr std::string_view kPageScheme = "quorlant";
inline constexpr std::string_view kPageHost = "localhost";
std::string LoadingPageUrl();

// The policy of the application's own page, without the additions made for
// the page's inline script and style element when it is served.
const std::string& BaseContentSecurityPolicy();

// The policy with `script_hash` (a CSP hash source such as 'sha256-...')
// added to script-src and `style_nonce` (bare nonce text) added to style-src.
std::string ContentSecurityPolicyFor(std::string_view script_hash, std::string_view style_nonce);

// The backend: the executable of this name beside the desktop executable,
// started with the fixed arguments below.
inline constexpr std::string_view kBackendName = "quorlant";
inline constexpr uint16_t kBackendPort = 3815;
inline constexpr std::string_view kBackendHost = "127.0.0.1";

}  // namespace quorlant::desktop
