#include "config/pg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "config/testing_env.h"
#include "util/log.h"

namespace quorlant::config {
namespace {

using testing::ScopedEnv;

TEST(ExpandBracedEnvTest, ExpandsBracedAndWholeValueReferences) {
  util::LogCapture logs;  // the bare-reference case warns
  ScopedEnv env;
  env.Set("QTEST_PGURL", "postgres://u:p@db.host.example/x");
  env.Set("QTEST_PGPASS", "s3cret");
  env.Set("QTEST_EMPTY", "");
  env.Unset("QTEST_A");
  env.Unset("QTEST_B");
  struct Case {
    std::string in;
    std::string want;  // result, or error text
    bool ok;
  };
  const Case cases[] = {
      {"$QTEST_PGURL", "postgres://u:p@db.host.example/x", true},
      {"$QTEST_EMPTY", "", true},
      {"$QTEST_A", "environment variable QTEST_A is not set", false},
      {"postgres://u:${QTEST_PGPASS}@db.host.example/x", "postgres://u:s3cret@db.host.example/x", true},
      {"a${QTEST_EMPTY}b${QTEST_PGPASS}", "abs3cret", true},
      {"x${QTEST_A}y${QTEST_B}z${QTEST_A}", "environment variable(s) not set: QTEST_A, QTEST_B, QTEST_A", false},
      {"postgres://u:$QTEST_PGPASS@h/x", "postgres://u:$QTEST_PGPASS@h/x", true},  // bare: verbatim
      {"${not a name}$", "${not a name}$", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = expandBracedEnv(c.in);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(ExpandBracedEnvTest, WarnsOnceAboutABareReferenceToAnExistingVariable) {
  ScopedEnv env;
  env.Set("QTEST_BARE_SET", "x");
  env.Unset("QTEST_BARE_UNSET");
  util::LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(expandBracedEnv("p://$QTEST_BARE_SET@$QTEST_BARE_UNSET/${QTEST_BARE_SET}").ok());
  }
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"warning: pg.url contains bare $QTEST_BARE_SET which will NOT be "
                                     "expanded; use ${QTEST_BARE_SET} syntax instead"});
}

TEST(EnsureRemoteSSLModeTest, RequiresTLSTowardsRemoteHostsOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"postgres://localhost/archive", "postgres://localhost/archive"},
      {"postgres://127.0.0.1:5432/archive", "postgres://127.0.0.1:5432/archive"},
      {"postgres://[::1]/archive", "postgres://[::1]/archive"},
      {"postgres:///archive", "postgres:///archive"},
      {"postgres://db.host.example/archive?sslmode=disable", "postgres://db.host.example/archive?sslmode=disable"},
      {"postgres://db.host.example/archive?sslmode=", "postgres://db.host.example/archive?sslmode=verify-full"},
      {"postgres://u:p%40ss@db.host.example:6543/archive",
       "postgres://u:p%40ss@db.host.example:6543/archive?sslmode=verify-full"},
      {"postgresql://db.host.example/a?connect_timeout=5&application_name=q+x#frag",
       "postgresql://db.host.example/a?application_name=q+x&connect_timeout=5&sslmode=verify-full#frag"},
      {"POSTGRES://db.host.example/archive", "POSTGRES://db.host.example/archive"},
      {"postgres://db.host.example:x/archive", "postgres://db.host.example:x/archive"},  // does not parse
      // Key=value connection strings follow the same rule.
      {"host=db.host.example dbname=archive", "host=db.host.example dbname=archive sslmode=verify-full"},
      {"host = 'db.host.example' password='a b' ", "host = 'db.host.example' password='a b' sslmode=verify-full"},
      {"host=localhost,db.host.example dbname=a", "host=localhost,db.host.example dbname=a sslmode=verify-full"},
      {"host=db.host.example hostaddr=127.0.0.1", "host=db.host.example hostaddr=127.0.0.1"},
      {"host=db.host.example sslmode=disable", "host=db.host.example sslmode=disable"},
      {"host=db.host.example sslmode=''", "host=db.host.example sslmode='' sslmode=verify-full"},
      {"host=/var/run/postgresql dbname=a", "host=/var/run/postgresql dbname=a"},
      {"host=127.0.0.1 dbname=a", "host=127.0.0.1 dbname=a"},
      {"dbname=a", "dbname=a"},
      {"host='db.host.example", "host='db.host.example"},  // unterminated quote: left to the client
  };
  {
    util::LogCapture quiet;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.in);
      EXPECT_EQ(ensureRemoteSSLMode(c.in), c.want);
    }
  }
  util::LogCapture logs;
  ensureRemoteSSLMode("host=db.host.example");
  ensureRemoteSSLMode("postgres://other.example/x");
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"pg: auto-set sslmode=verify-full for remote host db.host.example",
                                                    "pg: auto-set sslmode=verify-full for remote host other.example"}));
}

TEST(IsLoopbackHostTest, LocalForms) {
  for (const char* h : {"", "localhost", "127.0.0.1", "127.8.9.10", "::1", "/tmp", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  }
  for (const char* h : {"db.host.example", "10.0.0.1", "::2", "128.0.0.1", "localhost.example"}) {
    EXPECT_FALSE(isLoopbackHost(h)) << h;
  }
}

TEST(ResolvePGTest, FillsDefaultsAndWrapsExpansionErrors) {
  util::LogCapture logs;
  ScopedEnv env;
  env.Unset("QTEST_PGPASS");
  Config cfg;
  auto r = ResolvePG(cfg);
  ASSERT_TRUE(r.ok()) << r.error().message();
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(r->URL, "");
  EXPECT_EQ(r->Schema, "quorlant");
  EXPECT_EQ(r->MachineName, host);
  EXPECT_FALSE(r->AllowInsecure);

  cfg.PG = {"postgres://u:${QTEST_PGPASS}@db.host.example/x", "s", "m", true};
  r = ResolvePG(cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "expanding url: environment variable(s) not set: QTEST_PGPASS");

  env.Set("QTEST_PGPASS", "pw");
  r = ResolvePG(cfg);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->URL, "postgres://u:pw@db.host.example/x?sslmode=verify-full");
  EXPECT_EQ(r->Schema, "s");
  EXPECT_EQ(r->MachineName, "m");
  EXPECT_TRUE(r->AllowInsecure);
}

}  // namespace
}  // namespace quorlant::config
