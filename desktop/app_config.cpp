/*
 * Builds the content-security policy of the desktop app's own page from a fixed directive table,
 * and holds the static AppConfig and the loading-page address. Render joins the directives in
 * table order with "; ". It appends the per-serving script hash and style nonce only to their own
 * directives. The base policy is rendered once and cached, while a policy with a hash or nonce is
 * rendered anew on each call.
 */
#include "app_config.h"

#include <vector>

namespace quorlant::desktop {

namespace {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

const std::vector<Directive>& Directives() {
  // Most directives allow the app itself plus any port on the loopback address and name;
  // connect-src adds the matching websocket forms.
  static const std::vector<Directive> kDirectives = {
      {"default-src", {"'self'", "http://127.0.0.1:*", "http://localhost:*"}},
      {"script-src", {"'self'", "http://127.0.0.1:*", "http://localhost:*"}},
      {"connect-src",
       {"'self'", "http://127.0.0.1:*", "http://localhost:*", "ws://127.0.0.1:*",
        "ws://localhost:*"}},
      {"img-src", {"'self'", "data:", "http://127.0.0.1:*", "http://localhost:*"}},
      {"style-src",
       {"'self'", "'unsafe-inline'", "https://fonts.googleapis.com", "http://127.0.0.1:*",
        "http://localhost:*"}},
      {"font-src",
       {"'self'", "data:", "https://fonts.gstatic.com", "http://127.0.0.1:*",
        "http://localhost:*"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
  };
  return kDirectives;
}

std::string Render(std::string_view script_hash, std::string_view style_nonce) {
  std::string out;
  for (const Directive& d : Directives()) {
    // The separator goes only between directives, so the result has no leading or trailing "; ".
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) out += " " + s;
    // The hash is appended as given, so it must arrive quoted; the nonce arrives bare and is
    // wrapped, so nonce abc ends style-src with 'nonce-abc'.
    if (d.name == "script-src" && !script_hash.empty()) out += " " + std::string(script_hash);
    if (d.name == "style-src" && !style_nonce.empty()) {
      out += " 'nonce-" + std::string(style_nonce) + "'";
    }
  }
  return out;
}

}  // namespace

const AppConfig& DefaultAppConfig() {
  static const AppConfig kConfig;
  return kConfig;
}

std::string LoadingPageUrl() {
  return std::string(kPageScheme) + "://" + std::string(kPageHost) + "/index.html";
}

const std::string& BaseContentSecurityPolicy() {
  // Rendered once on first use; the local static's initialization is thread-safe.
  static const std::string kPolicy = Render("", "");
  return kPolicy;
}

std::string ContentSecurityPolicyFor(std::string_view script_hash, std::string_view style_nonce) {
  return Render(script_hash, style_nonce);
}

}  // namespace quorlant::desktop
