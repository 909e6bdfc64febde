// The TLS policy, name checks and connection-string handling, without a
// server (connect_open_test.cpp connects for real).
#include "postgres/connect.h"

#include <gtest/gtest.h>

#include "config/testing_env.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::postgres {
namespace {

using config::testing::ScopedEnv;

// libpq's environment must not leak into the policy cases.
class ConnectPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PGHOST", "PGHOSTADDR", "PGSSLMODE", "PGSERVICE"}) env_.Unset(name);
  }
  ScopedEnv env_;
};

TEST(IsLoopback, Table) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"", true},           {"localhost", true},
      {"127.0.0.1", true},  {"127.10.0.3", true},
      {"::1", true},        {"::ffff:127.0.0.1", true},
      {"/tmp", true},       {"/var/run/postgresql", true},
      {"LOCALHOST", false}, {"localhost.example.com", false},
      {"128.0.0.1", false}, {"0.0.0.0", false},
      {"::", false},        {"db.example.com", false},
      {"10.0.0.5", false},  {"fe80::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopback(c.host), c.want) << c.host;
}

TEST_F(ConnectPolicyTest, CheckSSLTable) {
  struct Case {
    const char* url;
    const char* refused_host;  // nullptr: passes
  } cases[] = {
      // Local connections need no TLS.
      {"postgres://u:p@localhost/db?sslmode=disable", nullptr},
      {"postgres://u:p@127.0.0.1:5432/db?sslmode=disable", nullptr},
      {"postgresql://u:p@[::1]:5432/db?sslmode=disable", nullptr},
      {"postgres:///db", nullptr},
      {"postgres://%2Ftmp/db?sslmode=disable", nullptr},
      {"dbname=db sslmode=disable", nullptr},
      {"host=/tmp dbname=db sslmode=disable", nullptr},
      {"host=localhost,127.0.0.1 dbname=db", nullptr},
      // A named host reached through a local tunnel address stays local.
      {"host=db.example.com hostaddr=127.0.0.1 dbname=db sslmode=disable", nullptr},
      // Only a verified connection is good enough for another machine.
      {"postgres://u:p@db.example.com/db?sslmode=verify-full", nullptr},
      {"host=db.example.com sslmode=verify-full", nullptr},
      {"postgres://u:p@LOCALHOST/db?sslmode=disable", "LOCALHOST"},
      {"postgres://u:p@db.example.com/db", "db.example.com"},
      {"postgres://u:p@db.example.com/db?sslmode=prefer", "db.example.com"},
      {"postgres://u:p@db.example.com/db?sslmode=allow", "db.example.com"},
      {"postgres://u:p@db.example.com/db?sslmode=disable", "db.example.com"},
      {"postgres://u:p@db.example.com/db?sslmode=require", "db.example.com"},
      {"postgres://u:p@db.example.com/db?sslmode=verify-ca", "db.example.com"},
      {"postgres://u:p@db.example.com/db?ssl=true", "db.example.com"},
      {"host=10.0.0.5 sslmode=require", "10.0.0.5"},
      // A local first host does not excuse a remote fallback.
      {"postgres://u:p@localhost,db.example.com/db?sslmode=disable", "db.example.com"},
      {"host=localhost hostaddr=203.0.113.9 sslmode=disable", "localhost (203.0.113.9)"},
      // Where a service file leads is not known here.
      {"service=prod sslmode=disable", "(service prod)"},
      {"service=prod sslmode=verify-full", nullptr},
      {"service=prod host=localhost sslmode=disable", nullptr},
  };
  for (const auto& c : cases) {
    util::Error err = CheckSSL(c.url);
    if (c.refused_host == nullptr) {
      EXPECT_TRUE(err.ok()) << c.url << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(),
                util::Sprintf("remote host %s requires a verified TLS connection; add "
                              "?sslmode=verify-full to your URL, or set "
                              "QUORLANT_PG_ALLOW_INSECURE=true to override",
                              c.refused_host))
          << c.url;
    }
  }
}

TEST_F(ConnectPolicyTest, LibpqEnvironmentFillsWhatTheStringLeavesOut) {
  {
    ScopedEnv env;
    env.Set("PGHOST", "db.example.com");
    EXPECT_FALSE(CheckSSL("dbname=db sslmode=disable").ok());
    EXPECT_TRUE(CheckSSL("host=localhost dbname=db sslmode=disable").ok());
  }
  {
    ScopedEnv env;
    env.Set("PGSSLMODE", "verify-full");
    EXPECT_TRUE(CheckSSL("postgres://u:p@db.example.com/db").ok());
    EXPECT_FALSE(CheckSSL("postgres://u:p@db.example.com/db?sslmode=require").ok());
  }
}

TEST_F(ConnectPolicyTest, UnparsableStringsNeverEchoTheirText) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"postgres://alice:hunter2@db.example.com/db?sslmode=verify-full&x%zz=1", "db.example.com"},
      {"postgres://alice:hunter2@db.example.com/db?sslmode", "db.example.com"},
      {"postgres://alice:hunter2@db.example.com/db?bad key=1", "db.example.com"},
      {"host=db.example.com password='hunter2", ""},
      {"host=db.example.com hunter2", ""},
      {"host=db.example.com password=hunter2 =x", ""},
  };
  for (const auto& c : cases) {
    std::string want =
        util::Sprintf("parsing pg connection string: invalid connection string (host=%s)", c.host);
    EXPECT_EQ(CheckSSL(c.url).message(), want) << c.url;
    EXPECT_EQ(ValidateConfig(c.url, true).message(), want) << c.url;
    auto opened = Open(c.url, "quorlant", false);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), want) << c.url;
  }
}

TEST_F(ConnectPolicyTest, InsecureConnectionsAreWarnedAboutOnce) {
  struct Case {
    const char* url;
    const char* warning;  // nullptr: no line
  } cases[] = {
      {"postgres://u:p@db.example.com/db",
       "warning: pg connection to db.example.com permits plaintext; consider "
       "sslmode=verify-full for non-local hosts"},
      {"host=10.0.0.5 sslmode=require",
       "warning: pg connection to 10.0.0.5 does not verify the server's certificate and name; "
       "consider sslmode=verify-full for non-local hosts"},
      {"postgres://u:p@db.example.com/db?sslmode=verify-full", nullptr},
      {"postgres://u:p@localhost/db?sslmode=disable", nullptr},
      {"host=db.example.com password='unterminated", nullptr},
  };
  for (const auto& c : cases) {
    util::LogCapture capture;
    WarnInsecureSSL(c.url);
    std::vector<std::string> lines = capture.Lines();
    if (c.warning == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.url;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.url;
      EXPECT_EQ(lines[0], c.warning);
    }
  }
}

TEST_F(ConnectPolicyTest, ValidateConfig) {
  const std::string remote = "postgres://u:p@db.example.com/db?sslmode=require";
  {
    util::LogCapture capture;
    EXPECT_TRUE(util::StartsWith(ValidateConfig(remote, false).message(),
                                 "remote host db.example.com requires"));
    EXPECT_TRUE(capture.Lines().empty());
  }
  {
    util::LogCapture capture;
    EXPECT_TRUE(ValidateConfig(remote, true).ok());
    EXPECT_EQ(capture.Lines().size(), 1u);
  }
  EXPECT_TRUE(ValidateConfig("postgres://u:p@db.example.com/db?sslmode=verify-full", false).ok());
}

TEST(RedactDSN, Table) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"postgres://alice:hunter2@db.example.com:5433/db?sslmode=verify-full", "db.example.com"},
      {"postgresql://alice@db.example.com/db", "db.example.com"},
      {"postgres://db.example.com", "db.example.com"},
      {"postgres://alice:p%40ss@[2001:db8::1]:5432/db", "2001:db8::1"},
      {"postgres://a:b@h1:5432,h2:5433/db", "h1,h2"},
      {"postgres://%2Fvar%2Frun%2Fpostgresql/db", "/var/run/postgresql"},
      {"postgres://alice:hunter2@/db?host=/tmp", ""},
      {"host=db.example.com user=alice password=hunter2", ""},
      {"mysql://alice:hunter2@db.example.com/db", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactDSN(c.url), c.want) << c.url;
}

TEST(QuoteIdentifier, Table) {
  struct Case {
    const char* name;
    const char* want;  // the quoted name, or the error text
    bool ok;
  } cases[] = {
      {"quorlant", "\"quorlant\"", true},
      {"_Team_2", "\"_Team_2\"", true},
      {"", "schema name must not be empty", false},
      {"2team", "invalid schema name: \"2team\"", false},
      {"my-team", "invalid schema name: \"my-team\"", false},
      {"my team", "invalid schema name: \"my team\"", false},
      {"a\"b", "invalid schema name: \"a\\\"b\"", false},
      {"caf\xc3\xa9", "invalid schema name: \"caf\xc3\xa9\"", false},
  };
  for (const auto& c : cases) {
    auto got = quoteIdentifier(c.name);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.name;
  }
}

TEST(Open, RefusesBeforeConnecting) {
  struct Case {
    const char* url;
    const char* schema;
    const char* want;
  } cases[] = {
      {"", "quorlant", "postgres URL is required"},
      {"postgres://u:p@localhost/db", "", "invalid pg schema: schema name must not be empty"},
      {"postgres://u:p@localhost/db", "bad-name",
       "invalid pg schema: invalid schema name: \"bad-name\""},
      {"postgres://u:p@db.example.com/db", "quorlant",
       "remote host db.example.com requires a verified TLS connection; add ?sslmode=verify-full "
       "to your URL, or set QUORLANT_PG_ALLOW_INSECURE=true to override"},
  };
  for (const auto& c : cases) {
    auto got = Open(c.url, c.schema, false);
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.error().message(), c.want) << c.url;
  }
}

TEST(AppendConnParams, Table) {
  const std::map<std::string, std::string> params = {{"TimeZone", "UTC"},
                                                     {"search_path", "\"quorlant\""}};
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"postgres://alice:hunter2@db.example.com:5432/db?sslmode=verify-full&TimeZone=Europe/Paris",
       "postgres://alice:hunter2@db.example.com:5432/db?TimeZone=UTC&search_path=%22quorlant%22&"
       "sslmode=verify-full"},
      {"postgresql://h/db", "postgresql://h/db?TimeZone=UTC&search_path=%22quorlant%22"},
      // Blanks are %20: libpq reads '+' literally.
      {"postgres://h/db?options=-c%20work_mem%3D8MB&application_name=a+b",
       "postgres://h/db?TimeZone=UTC&application_name=a%2Bb&options=-c%20work_mem%3D8MB&"
       "search_path=%22quorlant%22"},
      {"host=h dbname=db", "host=h dbname=db TimeZone=UTC search_path=\"quorlant\""},
      {"", "TimeZone=UTC search_path=\"quorlant\""},
  };
  for (const auto& c : cases) {
    auto got = appendConnParams(c.url, params);
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.url;
  }
  auto bad = appendConnParams("postgres://h/db?x=%g1", params);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(util::StartsWith(bad.error().message(), "parsing pg URI: ")) << bad.error().message();
}

TEST(ParseConnString, UnknownKeysBecomeServerParameters) {
  struct Case {
    const char* url;
    std::map<std::string, std::string> runtime;
    std::vector<std::string> hosts;
  } cases[] = {
      {"postgres://u:p@h1,h2:5433/db?TimeZone=Europe%2FParis&application_name=x&TimeZone=UTC",
       {{"TimeZone", "UTC"}},
       {"h1", "h2"}},
      {"host=h DateStyle='ISO, MDY' search_path=\"q\" search_path=\"r\"",
       {{"DateStyle", "ISO, MDY"}, {"search_path", "\"r\""}},
       {"h"}},
  };
  for (const auto& c : cases) {
    auto got = ParseConnString(c.url);
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().message();
    EXPECT_EQ(got->runtime_params, c.runtime) << c.url;
    std::vector<std::string> hosts;
    for (const auto& t : got->targets) hosts.push_back(t.host);
    EXPECT_EQ(hosts, c.hosts) << c.url;
    EXPECT_EQ(got->libpq.count("TimeZone"), 0u);
  }
}

}  // namespace
}  // namespace quorlant::postgres
