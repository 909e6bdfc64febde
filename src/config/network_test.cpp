/*
 * Table-driven tests pin the canonical forms and the exact error texts of the functions declared
 * in network.h. Rows that expect failure compare the whole wrapped message, so any change to
 * wording or to a wrap prefix must be mirrored here. The flag test also fixes the set of serve
 * flags, their default texts, and how list flags merge repeated and comma-separated values.
 */
#include "config/network.h"

#include <gtest/gtest.h>

#include "config/flags.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorlant::config {
namespace {

using Strings = std::vector<std::string>;

TEST(NormalizePublicOriginTest, CanonicalFormsAndRejections) {
  struct Case {
    std::string in;
    std::string want;  // canonical origin, or the error text
    bool ok;
  };
  // Rows cover dropping of default ports (443, 80, and 0080 read as 80), IPv6 bracketing and
  // lower-casing, and non-default ports kept digit for digit. There is one rejection per shape
  // rule, and URL parser errors appear under a parsing prefix. A bare host.example:8080 parses
  // without a host.
  const Case cases[] = {
      {"HTTPS://Host.EXAMPLE:443/", "https://host.example", true},
      {"http://host.example:80", "http://host.example", true},
      {"http://host.example:0080", "http://host.example", true},
      {"http://[::1]:8080", "http://[::1]:8080", true},
      {"https://[FE80::1]", "https://[fe80::1]", true},
      {"  http://h.example:08080  ", "http://h.example:08080", true},  // digits as written
      {"https://host.example:80", "https://host.example:80", true},
      {"http://192.168.1.5:3815", "http://192.168.1.5:3815", true},
      {"a.example", "\"a.example\" must include a host", false},
      {"host.example:8080", "\"host.example:8080\" must include a host", false},
      {"https://host.example/app", "\"https://host.example/app\" must not include a path", false},
      {"https://u:p@host.example", "\"https://u:p@host.example\" must not include user info", false},
      {"https://host.example/?a=1", "\"https://host.example/?a=1\" must not include query or fragment", false},
      {"https://host.example#x", "\"https://host.example#x\" must not include query or fragment", false},
      {"ftp://host.example", "\"ftp://host.example\" must use http or https", false},
      {"http://:8080", "\"http://:8080\" must include a host", false},
      {"http://host.example:0", "\"http://host.example:0\" has an invalid port", false},
      {"http://host.example:65536", "\"http://host.example:65536\" has an invalid port", false},
      {"http://host.example:x", "parsing \"http://host.example:x\": parse \"http://host.example:x\": "
                                "invalid port \":x\" after host", false},
      {"http://ho st", "parsing \"http://ho st\": parse \"http://ho st\": invalid character \" \" in host name",
       false},
      {"://x", "parsing \"://x\": parse \"://x\": missing protocol scheme", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = normalizePublicOrigin(c.in);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      // On an unexpected success the stream prints the origin that was produced.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(NormalizePublicOriginsTest, SkipsBlanksAndKeepsFirstOccurrence) {
  auto got = normalizePublicOrigins({" ", "https://b.example", "HTTPS://B.example:443", "http://a.example", ""});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (Strings{"https://b.example", "http://a.example"}));
  // A list holding only blanks gives an empty list rather than an error.
  auto none = normalizePublicOrigins({" "});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(AllowedSubnetsTest, NormalisesShorthandAndDropsDuplicates) {
  struct Case {
    Strings in;
    Strings want;
    std::string err;
  };
  const Case cases[] = {
      {{"10/8", "192.168.1.77/24", "10.0.0.0/8"}, {"10.0.0.0/8", "192.168.1.0/24"}, ""},
      {{"192.168/16", " 172.16.5.4/12 ", ""}, {"192.168.0.0/16", "172.16.0.0/12"}, ""},
      {{"2001:DB8::1/32", "::1/128"}, {"2001:db8::/32", "::1/128"}, ""},
      {{"0.0.0.0/0", "1.2.3.4/32"}, {"0.0.0.0/0", "1.2.3.4/32"}, ""},
      {{"300/8"}, {}, "parsing \"300/8\": invalid CIDR address: 300.0.0.0/8"},
      {{"10.0.0.0"}, {}, "parsing \"10.0.0.0\": invalid CIDR address: 10.0.0.0"},
      {{"10.0.0.0/33"}, {}, "parsing \"10.0.0.0/33\": invalid CIDR address: 10.0.0.0/33"},
      {{"1..2/8"}, {}, "parsing \"1..2/8\": invalid CIDR address: 1..2/8"},
      {{"::1/129"}, {}, "parsing \"::1/129\": invalid CIDR address: ::1/129"},
      {{"10/x"}, {}, "parsing \"10/x\": invalid CIDR address: 10.0.0.0/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto got = normalizeAllowedSubnets(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // These call the expander directly: five pieces, an IPv6 address and a missing slash each give
  // nullopt.
  EXPECT_EQ(expandIPv4CIDRShorthand("10/8"), "10.0.0.0/8");
  EXPECT_EQ(expandIPv4CIDRShorthand("1.2.3.4.5/8"), std::nullopt);
  EXPECT_EQ(expandIPv4CIDRShorthand("::1/8"), std::nullopt);
  EXPECT_EQ(expandIPv4CIDRShorthand("10"), std::nullopt);
}

TEST(NormalizeProxyConfigTest, ModesDefaultsAndPorts) {
  struct Case {
    ProxyConfig in;
    ProxyConfig want;
    std::string err;
  };
  // The second row shows Bin kept untrimmed while BindHost is trimmed. The first shows both
  // defaults filled from a padded, mixed-case mode.
  const Case cases[] = {
      {{.Mode = " Caddy "}, {.Mode = "caddy", .Bin = "caddy", .BindHost = "127.0.0.1"}, ""},
      {{.Mode = "caddy", .Bin = " /opt/caddy ", .BindHost = " 0.0.0.0 ", .PublicPort = 443},
       {.Mode = "caddy", .Bin = " /opt/caddy ", .BindHost = "0.0.0.0", .PublicPort = 443},
       ""},
      // Outside caddy mode nothing is defaulted and the port is not checked.
      {{.BindHost = " x ", .PublicPort = 70000}, {.BindHost = " x ", .PublicPort = 70000}, ""},
      // Subnets are normalised in every mode.
      {{.AllowedSubnets = {"10/8"}}, {.AllowedSubnets = {"10.0.0.0/8"}}, ""},
      {{.Mode = "nginx"}, {}, "invalid proxy mode \"nginx\""},
      {{.Mode = "caddy", .PublicPort = 70000}, {}, "invalid public port 70000"},
      {{.Mode = "caddy", .PublicPort = -1}, {}, "invalid public port -1"},
      {{.AllowedSubnets = {"300/8"}}, {},
       "invalid allowed subnets: parsing \"300/8\": invalid CIDR address: 300.0.0.0/8"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ProxyConfig p = cases[i].in;
    util::Error err = normalizeProxyConfig(p);
    if (cases[i].err.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      // Whole ProxyConfig records are compared, so a new field is checked against every row too.
      EXPECT_EQ(p, cases[i].want);
    } else {
      // Error rows check only the message; the partly normalised record is not compared.
      EXPECT_EQ(err.message(), cases[i].err);
    }
  }
}

TEST(FinalizeTest, PublicURLAndOrigins) {
  struct Case {
    std::string publicURL;
    Strings origins;
    ProxyConfig proxy;
    std::string wantURL;
    Strings wantOrigins;
    std::string err;
  };
  // Rows cover a blank URL, merging with origins, and caddy port defaults (8443, or omitted when
  // PublicPort is 443). They also cover digits re-printed in caddy mode (09443 to 9443), a
  // conflicting port, and failures from each stage of finalize with its wrap prefix.
  const Case cases[] = {
      {"   ", {}, {}, "", {}, ""},
      {"HTTP://Host.Example:80/", {}, {}, "http://host.example", {"http://host.example"}, ""},
      // The public URL joins the origins once.
      {"https://a.example", {"https://a.example:443", "http://b.example"}, {},
       "https://a.example", {"https://a.example", "http://b.example"}, ""},
      {"https://host.example", {}, {.Mode = "caddy"},
       "https://host.example:8443", {"https://host.example:8443"}, ""},
      {"https://host.example", {}, {.Mode = "caddy", .PublicPort = 443},
       "https://host.example", {"https://host.example"}, ""},
      {"http://[::1]", {}, {.Mode = "caddy", .PublicPort = 9000},
       "http://[::1]:9000", {"http://[::1]:9000"}, ""},
      {"https://host.example:09443", {}, {.Mode = "caddy"},
       "https://host.example:9443", {"https://host.example:9443"}, ""},
      {"https://host.example:9443", {}, {.Mode = "caddy", .PublicPort = 8443}, "", {},
       "invalid public url: \"https://host.example:9443\" conflicts with configured public port 8443"},
      {"ftp://host.example", {}, {.Mode = "caddy"}, "", {},
       "invalid public url: \"ftp://host.example\" must use http or https"},
      {" https://host.example/x ", {}, {}, "", {},
       "invalid public url: \" https://host.example/x \" must not include a path"},
      {"https://host.example:99999", {}, {.Mode = "caddy"}, "", {},
       "invalid public url: \"https://host.example:99999\" has an invalid port"},
      {"", {"https://host.example/app"}, {}, "", {},
       "invalid public origins: \"https://host.example/app\" must not include a path"},
      {"", {"a.example"}, {}, "", {}, "invalid public origins: \"a.example\" must include a host"},
      {"http://x", {}, {.Mode = "nginx"}, "", {}, "invalid proxy mode \"nginx\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.publicURL);
    Config cfg;
    cfg.PublicURL = c.publicURL;
    cfg.PublicOrigins = c.origins;
    cfg.Proxy = c.proxy;
    util::Error err = finalize(cfg);
    if (c.err.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(cfg.PublicURL, c.wantURL);
      EXPECT_EQ(cfg.PublicOrigins, c.wantOrigins);
    } else {
      EXPECT_EQ(err.message(), c.err);
    }
  }
}

TEST(HostLiteralTest, BracketsOnlyIPv6) {
  // Names and IPv4 addresses hold no colon, so they stay unbracketed.
  EXPECT_EQ(hostLiteral("::1"), "[::1]");
  EXPECT_EQ(hostLiteral("host.example"), "host.example");
  EXPECT_EQ(hostLiteral("10.0.0.1"), "10.0.0.1");
}

TEST(RegisterServeFlagsTest, RegistersTheTwelveFlagsWithTheirDefaults) {
  FlagSet fs("serve");
  RegisterServeFlags(fs);
  Strings names;
  // The expected list is in name order rather than registration order. List flags show an empty
  // default text.
  fs.VisitAll([&](const Flag& f) { names.push_back(f.Name + "=" + f.DefValue); });
  EXPECT_EQ(names, (Strings{"allowed-subnet=", "caddy-bin=", "host=127.0.0.1", "no-browser=false",
                            "port=3815", "proxy=", "proxy-bind-host=", "public-origin=", "public-port=0",
                            "public-url=", "tls-cert=", "tls-key="}));
  // A list flag splits each value on commas, trims the spaces and appends across repeats. Two uses
  // therefore give three entries, joined as a.example,b.example,c.example.
  ASSERT_TRUE(fs.Parse({"-public-origin", "a.example, b.example", "-public-origin", "c.example"}).ok());
  EXPECT_EQ(fs.Lookup("public-origin")->Value->String(), "a.example,b.example,c.example");
}

}  // namespace
}  // namespace quorlant::config
