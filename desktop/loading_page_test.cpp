/*
 * Checks the script hash against a known digest, the exact policy for a small rendered page, and
 * the built-in page. The built-in page must have one inline script and one nonce placeholder, no
 * style attributes, a new nonce on each serve, and the text and hooks the page's status display
 * relies on.
 */
#include "loading_page.h"

#include <gtest/gtest.h>

#include "app_config.h"

namespace quorlant::desktop {
namespace {

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  // The search restarts one byte after each match, so overlapping occurrences are counted too.
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(LoadingPageTest, HashIsTheSha256OfTheScriptText) {
  // SHA-256 of "abc" is the standard test vector.
  EXPECT_EQ(InlineScriptHash("<p>x</p><script>abc</script>"),
            "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(InlineScriptHash("<p>no script</p>"), "");
}

TEST(LoadingPageTest, ServedPageAdmitsExactlyItsOwnScriptAndStyle) {
  ServedPage page = RenderLoadingPage(
      "<style nonce=\"__QUORLANT_STYLE_NONCE__\"></style><script>abc</script>", "N0nce");
  EXPECT_EQ(page.html, "<style nonce=\"N0nce\"></style><script>abc</script>");
  EXPECT_EQ(page.content_security_policy,
            "default-src 'self' http://127.0.0.1:* http://localhost:*; "
            "script-src 'self' http://127.0.0.1:* http://localhost:* "
            "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='; "
            "connect-src 'self' http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* "
            "ws://localhost:*; "
            "img-src 'self' data: http://127.0.0.1:* http://localhost:*; "
            "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com http://127.0.0.1:* "
            "http://localhost:* 'nonce-N0nce'; "
            "font-src 'self' data: https://fonts.gstatic.com http://127.0.0.1:* "
            "http://localhost:*; "
            "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(BaseContentSecurityPolicy().size(), 513u);
}

TEST(LoadingPageTest, BuiltInPageServesWithAFreshNonceEachTime) {
  std::string_view source = LoadingPageSource();
  ASSERT_EQ(Count(source, "<script"), 1u) << "the policy admits exactly one inline script";
  EXPECT_EQ(Count(source, kStyleNoncePlaceholder), 1u);
  // A nonce on the style element makes the browser ignore 'unsafe-inline' for styles, so inline
  // style attributes would be refused.
  EXPECT_EQ(source.find(" style=\""), std::string_view::npos)
      << "style attributes are refused once the style element carries a nonce";

  ServedPage first = ServeLoadingPage();
  ServedPage second = ServeLoadingPage();
  EXPECT_EQ(first.html.find(kStyleNoncePlaceholder), std::string::npos);
  // Each serve draws a fresh random nonce, so two policies differ in their 'nonce-...' source.
  EXPECT_NE(first.content_security_policy, second.content_security_policy);
  // The hash is computed on the source with its placeholder, which is the same text
  // RenderLoadingPage hashes.
  EXPECT_NE(first.content_security_policy.find(InlineScriptHash(source)), std::string::npos);
  for (const char* must :
       {"id=\"status\"", "window.__setStage", "window.__setStatus", "Launching local service",
        "Connecting to session database", "Opening app shell",
        "Starting local backend and loading the interface."}) {
    EXPECT_NE(source.find(must), std::string_view::npos) << must;
  }
}

}  // namespace
}  // namespace quorlant::desktop
