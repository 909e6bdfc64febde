/*
 * Table tests for the serve settings. Each test builds inputs case by case, calls one
 * serve_settings function and compares exact result texts, so changing any message wording breaks
 * them. ValidateServeConfig cases start from a default Config. The caddy helper turns on a minimal
 * passing proxy setup, and each case then breaks one rule, which pins the order in which the rules
 * are checked. The TLS files live in a temporary directory made for each run.
 */
#include "quorlant/serve_settings.h"

#include <gtest/gtest.h>

#include "quorlant/test_support.h"

namespace quorlant::cmd {
namespace {

using testing::TempDir;

TEST(ValidateServeConfig, RulesInOrder) {
  TempDir dir;
  // The file contents do not matter, because validation only checks that the files can be read.
  const std::string cert = dir / "cert.pem";
  const std::string key = dir / "key.pem";
  testing::World::writeFile(cert, "cert");
  testing::World::writeFile(key, "key");
  // A directory is needed for the "is a directory" case of tls_cert.
  testing::World::mkdirs(dir / "certdir");

  struct Case {
    const char* name;
    std::function<void(config::Config&)> set;
    std::string want;  // "" = valid
  };
  // A loopback http public URL with no TLS files. For cases that only add this helper to pass, a
  // default Config must have a loopback Host and an in-range Port.
  auto caddy = [&](config::Config& c) {
    c.Proxy.Mode = "caddy";
    c.Proxy.Bin = "/bin/sh";  // any executable passes the lookup
    c.PublicURL = "http://127.0.0.1:8443";
  };
  // Each case changes one setting, so the expected text names the first rule that fails.
  const std::vector<Case> cases = {
      {"no proxy", [](config::Config& c) { c.Host = "0.0.0.0"; }, ""},
      {"highest port", [](config::Config& c) { c.Port = 65535; }, ""},
      {"port picked by the system", [](config::Config& c) { c.Port = 0; }, ""},
      {"port past 16 bits", [](config::Config& c) { c.Port = 99999; },
       "port 99999 is out of range; use 1 to 65535"},
      {"negative port", [](config::Config& c) { c.Port = -1; },
       "port -1 is out of range; use 1 to 65535"},
      {"port checked before the proxy",
       [&](config::Config& c) {
         caddy(c);
         // The port fails even with a proxy configured, which shows the range check comes before
         // the proxy rules.
         c.Port = 70000;
       },
       "port 70000 is out of range; use 1 to 65535"},
      {"unknown mode", [](config::Config& c) { c.Proxy.Mode = "nginx"; },
       "unsupported proxy mode \"nginx\""},
      {"no public url",
       [&](config::Config& c) {
         caddy(c);
         c.PublicURL.clear();
       },
       "managed caddy requires public_url"},
      {"backend on every interface",
       [&](config::Config& c) {
         caddy(c);
         c.Host = "0.0.0.0";
       },
       "managed caddy requires a loopback backend host, got \"0.0.0.0\""},
      {"open bind without subnet",
       [&](config::Config& c) {
         caddy(c);
         c.Proxy.BindHost = "0.0.0.0";
       },
       "managed caddy non-loopback binds require at least one allowed_subnet"},
      {"open bind with subnet",
       [&](config::Config& c) {
         caddy(c);
         c.Proxy.BindHost = "0.0.0.0";
         c.Proxy.AllowedSubnets = {"10.0.0.0/8"};
       },
       ""},
      {"blank bind counts as loopback",
       [&](config::Config& c) {
         caddy(c);
         c.Proxy.BindHost = "  ";
       },
       ""},
      {"bind host carrying a directive",
       [&](config::Config& c) {
         caddy(c);
         // The newline and tab fail the plain-host check. The expected text shows them escaped by
         // Quote.
         c.Proxy.BindHost = "0.0.0.0\n\trespond \"open\" 200";
         c.Proxy.AllowedSubnets = {"10.0.0.0/8"};
       },
       "managed caddy bind host \"0.0.0.0\\n\\trespond \\\"open\\\" 200\" must be an IP address "
       "or a host name"},
      {"bind host name",
       [&](config::Config& c) {
         caddy(c);
         c.Proxy.BindHost = "gateway-1.lan";
         // A host name counts as non-loopback, so a subnet is required. The subnet text itself is
         // not parsed by the validation.
         c.Proxy.AllowedSubnets = {"fd00::/8"};
       },
       ""},
      {"caddy not found",
       [&](config::Config& c) {
         caddy(c);
         // There is no "/" in the name, so it is searched in PATH.
         c.Proxy.Bin = "no-such-caddy-binary-here";
       },
       "finding caddy binary \"no-such-caddy-binary-here\": exec: \"no-such-caddy-binary-here\": "
       "executable file not found in $PATH"},
      {"caddy path not executable",
       [&](config::Config& c) {
         caddy(c);
         // The written certificate file is expected to have no execute bit, which lookPath reports
         // as permission denied.
         c.Proxy.Bin = cert;
       },
       "finding caddy binary \"" + cert + "\": exec: \"" + cert + "\": permission denied"},
      {"http with a key",
       [&](config::Config& c) {
         caddy(c);
         c.Proxy.TLSKey = key;
       },
       "managed caddy HTTP mode must not set tls_cert or tls_key"},
      {"https with certificate only",
       [&](config::Config& c) {
         caddy(c);
         // A non-loopback public host is allowed; only the backend host and the bind host must be
         // loopback.
         c.PublicURL = "https://192.0.2.10:8443";
         c.Proxy.TLSCert = cert;
       },
       "managed caddy HTTPS mode requires both tls_cert and tls_key"},
      {"https certificate is a folder",
       [&](config::Config& c) {
         caddy(c);
         c.PublicURL = "https://192.0.2.10:8443";
         c.Proxy.TLSCert = dir / "certdir";
         c.Proxy.TLSKey = key;
       },
       "tls_cert: " + (dir / "certdir") + " is a directory"},
      {"https key missing",
       [&](config::Config& c) {
         caddy(c);
         c.PublicURL = "https://192.0.2.10:8443";
         c.Proxy.TLSCert = cert;
         // A missing file fails at stat, so the message starts with "stat".
         c.Proxy.TLSKey = dir / "nokey.pem";
       },
       "tls_key: stat " + (dir / "nokey.pem") + ": no such file or directory"},
      {"https with both files",
       [&](config::Config& c) {
         caddy(c);
         c.PublicURL = "https://192.0.2.10:8443";
         c.Proxy.TLSCert = cert;
         c.Proxy.TLSKey = key;
       },
       ""},
      {"other scheme",
       [&](config::Config& c) {
         caddy(c);
         c.PublicURL = "ftp://127.0.0.1:21";
       },
       "managed caddy requires public_url to use http or https"},
  };
  // Each case starts again from a fresh default Config.
  for (const Case& c : cases) {
    config::Config cfg;
    c.set(cfg);
    util::Error err = validateServeConfig(cfg);
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

TEST(AuthTokenWarning, TokensShorterThanAGeneratedOneAreNamedNeverShown) {
  struct Case {
    bool remote;
    std::string token;
    bool warn;
  };
  const std::string generated(kGeneratedAuthTokenLength, 'g');
  // Cases around the boundary: 1 and 42 characters warn, 43 and 47 do not, and a local setup never
  // warns.
  for (const Case& c : {Case{true, "k", true}, Case{true, generated.substr(1), true},
                        Case{true, generated, false}, Case{true, generated + "more", false},
                        Case{false, "k", false}}) {
    // The trace shows the token's length, never the token.
    SCOPED_TRACE((c.remote ? "remote, " : "local, ") + std::to_string(c.token.size()));
    config::Config cfg;
    // DataDir only feeds the path named in the message.
    cfg.DataDir = "/home/u/.quorlant";
    cfg.RemoteAccess = c.remote;
    cfg.AuthToken = c.token;
    const std::string got = authTokenWarning(cfg);
    if (!c.warn) {
      EXPECT_EQ(got, "");
      continue;
    }
    EXPECT_EQ(got,
              "auth_token in /home/u/.quorlant/config.toml is shorter than 43 characters, so "
              "other machines can guess it; make it longer, or delete it to have one generated");
  }
}

TEST(IsLoopbackHost, Table) {
  // Wildcards, names other than exactly "localhost", bracketed forms and mapped non-127 addresses
  // are all not loopback.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},
      {"localhost", true},
      {"::1", true},
      {"127.1.2.3", true},
      {"::ffff:127.0.0.5", true},
      {"0:0:0:0:0:0:0:1", true},
      {"LOCALHOST", false},
      {"[::1]", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"example.com", false},
      {"", false},
      {"::ffff:10.0.0.1", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isLoopbackHost(host), want) << host;
}

TEST(RewriteConfiguredPublicURLPort, Table) {
  struct Case {
    std::string url;
    std::vector<std::string> origins;
    int from, to;
    std::string wantURL;
    std::vector<std::string> wantOrigins;
    bool changed;
  };
  // The cases cover an explicit port moved; a default 443 moved to 8443 with the URL appended to
  // unrelated origins; an explicit 443 on http moved to 80 and dropped as default; brackets kept
  // for IPv6; another port left alone; an empty URL; and equal ports.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:3815",
       {"http://127.0.0.1:3815"},
       3815,
       3816,
       "http://127.0.0.1:3816",
       {"http://127.0.0.1:3816"},
       true},
      {"https://192.0.2.10",
       {"https://other.example"},
       443,
       8443,
       "https://192.0.2.10:8443",
       {"https://other.example", "https://192.0.2.10:8443"},
       true},
      {"http://host.example:443",
       {},
       443,
       80,
       "http://host.example",
       {"http://host.example"},
       true},
      {"http://[::1]:3815", {}, 3815, 3816, "http://[::1]:3816", {"http://[::1]:3816"}, true},
      {"http://127.0.0.1:8080", {"x"}, 3815, 3816, "http://127.0.0.1:8080", {"x"}, false},
      {"", {}, 3815, 3816, "", {}, false},
      {"http://127.0.0.1:3815", {}, 3815, 3815, "http://127.0.0.1:3815", {}, false},
  };
  for (const Case& c : cases) {
    auto r = rewriteConfiguredPublicURLPort(c.url, c.origins, c.from, c.to);
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message();
    EXPECT_EQ(r->PublicURL, c.wantURL) << c.url;
    EXPECT_EQ(r->PublicOrigins, c.wantOrigins) << c.url;
    EXPECT_EQ(r->Changed, c.changed) << c.url;
  }
  // A path-only URL has no host and is the one case that fails.
  auto noHost = rewriteConfiguredPublicURLPort("/just/a/path", {}, 80, 81);
  ASSERT_FALSE(noHost.ok());
  EXPECT_EQ(noHost.error().message(), "\"/just/a/path\" must include a host");
}

TEST(BrowserURLAndPublicPort, Table) {
  // Each entry is Host, Port, PublicURL and the expected browser URL.
  const std::vector<std::tuple<std::string, int, std::string, std::string>> cases = {
      {"::", 3815, "", "http://127.0.0.1:3815"},
      {"0.0.0.0", 4000, "", "http://127.0.0.1:4000"},
      {"::1", 3815, "", "http://[::1]:3815"},
      {"127.0.0.1", 3815, "https://q.example:8443", "https://q.example:8443"},
  };
  for (const auto& [host, port, pub, want] : cases) {
    config::Config cfg;
    cfg.Host = host;
    cfg.Port = port;
    cfg.PublicURL = pub;
    EXPECT_EQ(browserURL(cfg), want) << host;
  }
  EXPECT_EQ(*publicURLPort("https://q.example"), 443);
  // The scheme is matched case-insensitively, so HTTPS still defaults to 443.
  EXPECT_EQ(*publicURLPort("HTTPS://q.example"), 443);
  EXPECT_EQ(*publicURLPort("http://q.example"), 80);
  EXPECT_EQ(*publicURLPort("http://q.example:9000"), 9000);
}

}  // namespace
}  // namespace quorlant::cmd
