/*
 * Table tests of DecideNavigation and ParseUrlParts, each row giving one address, a backend port
 * where needed, and the expected decision or parsed fields.
 */
#include "navigation_guard.h"

#include <gtest/gtest.h>

namespace quorlant::desktop {
namespace {

TEST(NavigationGuardTest, DecisionTable) {
  using D = NavigationDecision;
  // none is a backend whose port is not yet known; backend addresses then fall through to
  // kOpenExternally because they are http.
  const std::optional<uint16_t> none;
  struct Case {
    const char* url;
    std::optional<uint16_t> port;
    D want;
  } cases[] = {
      // The loading page's own origin, any port.
      {"quorlant://localhost/index.html", none, D::kLoad},
      {"quorlant://localhost:1234/index.html", none, D::kLoad},
      {"QUORLANT://LOCALHOST/index.html", none, D::kLoad},
      {"quorlant://elsewhere/index.html", none, D::kBlock},
      // The backend only once its port is known, and only in this exact form.
      {"http://127.0.0.1:4100/?desktop=1", 4100, D::kLoad},
      {"http://127.0.0.1:4100/sessions#top", 4100, D::kLoad},
      {"http://127.0.0.1:4100/", none, D::kOpenExternally},
      {"https://127.0.0.1:4100/", 4100, D::kOpenExternally},
      {"http://localhost:4100/", 4100, D::kOpenExternally},
      {"http://[::1]:4100/", 4100, D::kOpenExternally},
      {"http://127.0.0.1:4101/", 4100, D::kOpenExternally},
      {"http://127.0.0.1/", 80, D::kOpenExternally},  // the default port is no explicit port
      {"http://user@127.0.0.1:4100/", 4100, D::kLoad},
      // Outside addresses.
      {"https://example.com/docs", 4100, D::kOpenExternally},
      {"mailto:someone@example.com", 4100, D::kOpenExternally},
      {"file:///etc/passwd", 4100, D::kBlock},
      {"ftp://example.com/", 4100, D::kBlock},
      {"data:text/html,<b>x</b>", 4100, D::kBlock},
      {"javascript:alert(1)", 4100, D::kBlock},
      {"about:blank", 4100, D::kBlock},
      {"no scheme at all", 4100, D::kBlock},
      {"", 4100, D::kBlock},
  };
  for (const Case& c : cases) {
    // The address is streamed into the failure message to identify the failing row.
    EXPECT_EQ(DecideNavigation(c.url, c.port), c.want) << c.url;
  }
}

// Covers lower-casing, userinfo stripping, bracketed IPv6 hosts, dropped default and out-of-range
// ports, an address without an authority, and a scheme starting with a digit.
TEST(UrlPartsTest, NormalisesSchemeHostAndDefaultPorts) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    std::optional<uint16_t> port;
  } cases[] = {
      {"HTTP://Example.COM:8080/a?b#c", "http", "example.com", 8080},
      {"https://example.com:443/", "https", "example.com", std::nullopt},
      {"http://a:b@host:81", "http", "host", 81},
      {"http://[::1]:3815/", "http", "[::1]", 3815},
      {"http://host:99999/", "http", "host", std::nullopt},
      {"mailto:a@b.c", "mailto", "", std::nullopt},
      {"1http://x", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // An invalid scheme returns before host and port are parsed, so the last row expects all three
    // fields empty.
    UrlParts u = ParseUrlParts(c.url);
    EXPECT_EQ(u.scheme, c.scheme) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
  }
}

}  // namespace
}  // namespace quorlant::desktop
