// The loading page: the one page built into the desktop application, shown
// while the backend starts. Its inline script is admitted by its hash and its
// style element by a nonce that is fresh on every load.
#pragma once

#include <string>
#include <string_view>

namespace quorlant::desktop {

// The page as built in; the style element's nonce is kStyleNoncePlaceholder.
std::string_view LoadingPageSource();
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUORLANT_STYLE_NONCE__";

// The CSP hash source ('sha256-<base64>') of the text of the page's inline
// script; empty when the page has no inline script.
std::string InlineScriptHash(std::string_view html);

struct ServedPage {
  std::string html;
  std::string content_security_policy;
};
// `html` with every nonce placeholder replaced by `nonce`, and the policy
// that admits exactly its inline script and its style element.
ServedPage RenderLoadingPage(std::string_view html, std::string_view nonce);
// The built-in page with a fresh random nonce.
ServedPage ServeLoadingPage();

}  // namespace quorlant::desktop
