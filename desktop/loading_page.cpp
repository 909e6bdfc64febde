/*
 * Produces the loading page together with the Content-Security-Policy that admits it.
 * ServeLoadingPage draws 16 random bytes and base64-encodes them as the nonce. RenderLoadingPage
 * puts that nonce in place of every style placeholder and hashes the inline script of the page as
 * given, so both feed ContentSecurityPolicyFor.
 */
#include "loading_page.h"

#include <glib.h>
#include <sys/random.h>

#include "app_config.h"

namespace quorlant::desktop {

namespace {

std::string Base64(const unsigned char* data, size_t size) {
  gchar* text = g_base64_encode(data, size);
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace

std::string InlineScriptHash(std::string_view html) {
  // Only the first literal "<script>" tag counts; a tag with attributes does not match it and
  // gives no hash.
  size_t open = html.find("<script>");
  if (open == std::string_view::npos) return "";
  size_t body = open + std::string_view("<script>").size();
  size_t close = html.find("</script>", body);
  if (close == std::string_view::npos) return "";
  std::string_view script = html.substr(body, close - body);

  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(script.data()),
                    static_cast<gssize>(script.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  // The digest length is 32 bytes for SHA-256, and the value is quoted as a CSP hash source.
  return "'sha256-" + Base64(digest, len) + "'";
}

ServedPage RenderLoadingPage(std::string_view html, std::string_view nonce) {
  ServedPage page;
  page.html.reserve(html.size());
  size_t from = 0;
  for (size_t at; (at = html.find(kStyleNoncePlaceholder, from)) != std::string_view::npos;
       from = at + kStyleNoncePlaceholder.size()) {
    page.html.append(html.substr(from, at - from));
    page.html.append(nonce);
  }
  page.html.append(html.substr(from));
  page.content_security_policy = ContentSecurityPolicyFor(InlineScriptHash(html), nonce);
  return page;
}

ServedPage ServeLoadingPage() {
  unsigned char random[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps going until all 16 are filled.
  while (got < sizeof random) {
    ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return RenderLoadingPage(LoadingPageSource(), Base64(random, sizeof random));
}

}  // namespace quorlant::desktop
