/*
 * Tests for the request-pipeline helpers, each checked through its plain inputs and outputs. It
 * covers the Content-Security-Policy text, merging of the Vary header, the allowed Host and Origin
 * lists, Host header parsing, the bind-all checks, loopback peer detection, which methods count as
 * mutating, token comparison, and the content-type wrapper. The shared kLocal set is passed
 * wherever a helper takes the machine's local addresses.
 */
#include "server/pipeline.h"

#include <gtest/gtest.h>

#include "server/test_support.h"

namespace quorlant::server {
namespace {

// It mixes IPv4 and IPv6, loopback and non-loopback addresses, so the bind-all cases can check
// that IPv6 literals get brackets and that a LAN address is accepted like a loopback one.
const std::set<std::string> kLocal = {"127.0.0.1", "::1", "192.168.1.20", "fe80::1"};

TEST(SecurityPolicy, LoopbackHostAndBindAll) {
  // With no public origins and no local addresses, the whole policy is compared verbatim. Each
  // fetch directive carries 'self' and the bound origin, and connect-src adds the ws forms and the
  // localhost alias.
  const std::string p = buildCSPPolicy("127.0.0.1", 3815, {}, {});
  EXPECT_EQ(p,
            "default-src 'self' http://127.0.0.1:3815; "
            "script-src 'self' http://127.0.0.1:3815; "
            "connect-src 'self' http://127.0.0.1:3815 ws://127.0.0.1:3815 "
            "http://localhost:3815 ws://localhost:3815; "
            "img-src 'self' http://127.0.0.1:3815 data:; "
            "style-src 'self' http://127.0.0.1:3815 'unsafe-inline'; "
            "font-src 'self' http://127.0.0.1:3815 data:; "
            "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");

  const std::string all = buildCSPPolicy("0.0.0.0", 80, {"https://box.example"}, kLocal);
  EXPECT_NE(all.find("connect-src 'self' http://0.0.0.0:80 ws://0.0.0.0:80 "
                     "http://127.0.0.1:80 http://127.0.0.1 http://localhost:80 http://localhost "
                     "http://[::1]:80 http://[::1] "),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("http://192.168.1.20:80"), std::string::npos);
  EXPECT_NE(all.find("http://[fe80::1]:80"), std::string::npos);
  // Fixes the order inside connect-src: local origins, then public origins, then the WebSocket
  // forms.
  EXPECT_NE(all.find("https://box.example ws://127.0.0.1:80"), std::string::npos)
      << "public origins come last of the origins, then the socket twins";
  // An https public origin gets a wss twin, and here it closes the connect-src directive.
  EXPECT_NE(all.find("wss://box.example;"), std::string::npos);

  // The page served under a base path names its own origin in a <base>
  // element, which base-uri 'none' would block.
  const std::string based = buildCSPPolicy("127.0.0.1", 3815, {}, {}, /*hasBasePath=*/true);
  EXPECT_NE(based.find("base-uri 'self';"), std::string::npos) << based;
  // The flag replaces 'none' outright rather than adding 'self' beside it.
  EXPECT_EQ(based.find("base-uri 'none'"), std::string::npos) << based;
}

TEST(VaryHeader, MergesLinesWithoutDuplicates) {
  Headers h;
  h.Add("Vary", "Accept-Encoding, origin");
  // Tokens compare case-insensitively: "origin" already counts as Origin, so the line is left
  // exactly as it was, spelling included.
  ensureVaryHeader(h, "Origin");
  EXPECT_EQ(h.Values("Vary"), std::vector<std::string>{"Accept-Encoding, origin"});

  Headers two;
  // Two Vary lines, an empty token, a case-duplicate and padded whitespace all collapse into one
  // line. The first spelling is kept and the new token goes last.
  two.Add("Vary", "Accept-Encoding,, accept-encoding");
  two.Add("vary", " Cookie ");
  ensureVaryHeader(two, "Origin");
  EXPECT_EQ(two.Values("Vary"), std::vector<std::string>{"Accept-Encoding, Cookie, Origin"});

  Headers none;
  // An empty token on a response without Vary must not create the header.
  ensureVaryHeader(none, "");
  EXPECT_FALSE(none.Has("Vary"));
}

TEST(AllowLists, HostsAndOrigins) {
  // Off port 80 only the host:port forms of the bind address and localhost are allowed.
  auto hosts = buildAllowedHosts("127.0.0.1", 3815, "", {});
  EXPECT_EQ(hosts, (std::set<std::string>{"127.0.0.1:3815", "localhost:3815"}));

  // On port 80 the bare forms are added too. An https public origin adds its bare host and :443,
  // and the duplicate of the public origin in the extra list is harmless.
  auto port80 = buildAllowedHosts("127.0.0.1", 80, "https://box.example",
                                  {"http://alt.example:8080", "https://box.example"});
  for (const char* h : {"127.0.0.1:80", "127.0.0.1", "localhost:80", "localhost",
                        "box.example", "box.example:443", "alt.example:8080"}) {
    EXPECT_EQ(port80.count(h), 1u) << h;
  }
  EXPECT_EQ(port80.count("alt.example:80"), 0u) << "an origin with a port adds only itself";

  // An IPv6 loopback bind is bracketed and also admits the IPv4 loopback and localhost.
  auto v6 = buildAllowedHosts("::1", 3815, "", {});
  EXPECT_EQ(v6, (std::set<std::string>{"[::1]:3815", "127.0.0.1:3815", "localhost:3815"}));

  // Origins mirror the host list with the http scheme, plus the public origin as given.
  auto origins = buildAllowedOrigins("127.0.0.1", 80, {"https://box.example"});
  EXPECT_EQ(origins, (std::set<std::string>{"http://127.0.0.1:80", "http://127.0.0.1",
                                            "http://localhost:80", "http://localhost",
                                            "https://box.example"}));
}

TEST(AllowLists, HostHeaderAndBindAll) {
  struct Case {
    const char* value;
    int port;
    bool ok;
    const char* host;
  } cases[] = {
      {"127.0.0.1:3815", 3815, true, "127.0.0.1"},
      {"[::1]:3815", 3815, true, "::1"},
      {"127.0.0.1:3816", 3815, false, ""},
      {"localhost", 3815, false, ""},
      {"localhost", 80, true, "localhost"},
      {"[::1]", 80, true, "::1"},
      {"", 80, false, ""},
      {"a:b:c", 3815, false, ""},
  };
  for (const auto& c : cases) {
    std::string host;
    // The port must match exactly, a portless value passes only on port 80, brackets are stripped
    // from IPv6, and an unbracketed value with several colons fails. The host is checked only when
    // parsing succeeds.
    EXPECT_EQ(parseHostHeader(c.value, c.port, &host), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.value;
    }
  }

  // A Host passes only when its address is in the local set and its port equals the bound port; a
  // name outside the set, such as mybox.local, fails.
  EXPECT_TRUE(isAllowedBindAllHost("192.168.1.20:3815", 3815, kLocal));
  EXPECT_TRUE(isAllowedBindAllHost("[::1]:3815", 3815, kLocal));
  EXPECT_FALSE(isAllowedBindAllHost("192.168.1.20:9999", 3815, kLocal));
  EXPECT_FALSE(isAllowedBindAllHost("mybox.local:3815", 3815, kLocal));
  EXPECT_FALSE(isAllowedBindAllHost("192.168.1.21:3815", 3815, kLocal));

  // An Origin must use http, carry no path, and may omit the port only when the bound port is 80.
  EXPECT_TRUE(isAllowedBindAllOrigin("http://192.168.1.20:3815", 3815, kLocal));
  EXPECT_TRUE(isAllowedBindAllOrigin("http://[fe80::1]:3815", 3815, kLocal));
  EXPECT_TRUE(isAllowedBindAllOrigin("http://192.168.1.20", 80, kLocal));
  EXPECT_FALSE(isAllowedBindAllOrigin("https://192.168.1.20:3815", 3815, kLocal));
  EXPECT_FALSE(isAllowedBindAllOrigin("http://192.168.1.20:3815/", 3815, kLocal));
  EXPECT_FALSE(isAllowedBindAllOrigin("http://192.168.1.20", 3815, kLocal));
  EXPECT_FALSE(isAllowedBindAllOrigin("http://mybox.local:3815", 3815, kLocal));
}

TEST(AccessHelpers, PeersMethodsAndTokens) {
  for (auto [addr, loopback] : std::vector<std::pair<const char*, bool>>{
           {"127.0.0.1:5000", true},
           {"127.8.9.1:5000", true},
           {"[::1]:5000", true},
           {"[::ffff:127.0.0.1]:5000", true},
           {"192.168.1.20:5000", false},
           {"[fe80::1]:5000", false},
           {"localhost:5000", false},
           {"127.0.0.1", true},
       }) {
    Request r;
    r.remote_addr = addr;
    // Judged from remote_addr alone: all of 127/8, ::1 and the IPv4-mapped loopback count, a name
    // does not, and an address without a port still parses.
    EXPECT_EQ(isLocalhostRequest(r), loopback) << addr;
  }
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) EXPECT_TRUE(isMutating(m));
  // The match is case-sensitive, so "post" is not mutating, and methods outside the four
  // (PROPFIND) are not either.
  for (const char* m : {"GET", "HEAD", "OPTIONS", "post", "PROPFIND"}) EXPECT_FALSE(isMutating(m));

  EXPECT_TRUE(tokensEqual("s3cret-token", "s3cret-token"));
  EXPECT_FALSE(tokensEqual("s3cret-toke", "s3cret-token"));
  EXPECT_FALSE(tokensEqual("s3cret-tokenX", "s3cret-token"));
  // An empty expected token never matches, not even an empty one, so an unset token cannot be
  // satisfied.
  EXPECT_FALSE(tokensEqual("", ""));
  EXPECT_FALSE(tokensEqual("anything", ""));
}

TEST(ContentTypeWrapper, SetsTypeOnlyForTheTriggerStatus) {
  testing::MemoryWriter a;
  contentTypeWrapper wa(a, "application/json", 503);
  wa.WriteHeader(503);
  // The first WriteHeader wins; a second one must not change the recorded status.
  wa.WriteHeader(200);  // ignored
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");

  testing::MemoryWriter b;
  b.header.Set("Content-Type", "text/plain");
  contentTypeWrapper wb(b, "application/json", 503);
  wb.WriteHeader(503);
  // A Content-Type the handler already set is kept even for the trigger status.
  EXPECT_EQ(b.header.Get("Content-Type"), "text/plain");

  testing::MemoryWriter c;
  contentTypeWrapper wc(c, "application/json", 503);
  wc.Write("x");
  // Write without WriteHeader implies 200, which is not the trigger status, so no type is added.
  EXPECT_EQ(c.status, 200);
  EXPECT_FALSE(c.header.Has("Content-Type"));
}

}  // namespace
}  // namespace quorlant::server
