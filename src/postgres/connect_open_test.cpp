// Open against the test server: session parameters, the pool it returns,
// and what its failures say.
#include <gtest/gtest.h>

#include "config/testing_env.h"
#include "platform/fs_testing.h"
#include "postgres/connect.h"
#include "postgres/pg_testing.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::postgres {
namespace {

using testing::PgTest;

const util::Context kCtx = util::Context::Background();

std::string Show(Pool& pool, const std::string& setting) {
  auto rows = pool.Query(kCtx, "SELECT current_setting($1)", {setting});
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  return rows.ok() && rows->size() == 1 ? std::string(rows->Text(0, 0)) : "";
}

class OpenTest : public PgTest {};

TEST_F(OpenTest, EveryConnectionWorksInUTCAndTheSchema) {
  struct Case {
    std::string name;
    std::string url;
  } cases[] = {
      {"uri over tcp", server_->URL("sslmode=disable&TimeZone=America%2FNew_York")},
      {"key/value over the socket", server_->SocketKeyValue() + " TimeZone=Asia/Tokyo"},
  };
  for (const auto& c : cases) {
    std::string schema = FreshSchema();
    AdminPool(schema)->Exec(kCtx, "CREATE TABLE marker (x INT)");
    auto pool = Open(c.url, schema, false);
    ASSERT_TRUE(pool.ok()) << c.name << ": " << pool.error().message();
    // Several connections at once: each one must carry the parameters.
    std::vector<Conn> held;
    for (int i = 0; i < 3; ++i) {
      auto conn = (*pool)->Acquire(kCtx);
      ASSERT_TRUE(conn.ok()) << conn.error().message();
      auto rows = conn->Query(kCtx,
                              "SELECT current_setting('TimeZone'), current_setting('search_path'),"
                              " (SELECT count(*) FROM marker)");
      ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().message();
      EXPECT_EQ(rows->Text(0, 0), "UTC") << c.name;
      EXPECT_EQ(rows->Text(0, 1), "\"" + schema + "\"") << c.name;
      held.push_back(std::move(*conn));
    }
  }
}

TEST_F(OpenTest, ServerParametersFromTheURLReachTheServer) {
  // Keys libpq does not know go to the server; libpq's own `options` stays.
  auto pool = Open(server_->URL("sslmode=disable&statement_timeout=1234&"
                                "options=-c%20work_mem%3D5MB&application_name=quorlant%20test"),
                   FreshSchema(), false);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  EXPECT_EQ(Show(**pool, "statement_timeout"), "1234ms");
  EXPECT_EQ(Show(**pool, "work_mem"), "5MB");
  EXPECT_EQ(Show(**pool, "application_name"), "quorlant test");

  // A value with blanks and a backslash survives the trip through `options`.
  auto kv = Open(server_->SocketKeyValue() + " DateStyle='ISO, DMY' quorlant.note='a\\\\b c'",
                 FreshSchema(), false);
  ASSERT_TRUE(kv.ok()) << kv.error().message();
  EXPECT_EQ(Show(**kv, "DateStyle"), "ISO, DMY");
  EXPECT_EQ(Show(**kv, "quorlant.note"), "a\\b c");
}

TEST_F(OpenTest, FailedPingNamesTheHostOnly) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string url;
    std::string prefix;
  } cases[] = {
      {"postgres://quorlant_alice:wrong-secret@127.0.0.1:" + port + "/postgres?sslmode=disable",
       "pg ping (host=127.0.0.1): "},
      {"postgres://postgres:wrong-secret@127.0.0.1:" + port + "/postgres?sslmode=disable",
       "pg ping (host=127.0.0.1): "},
      {"host=127.0.0.1 port=" + port + " user=quorlant_alice password=wrong-secret sslmode=disable",
       "pg ping (host=): "},
      {"postgres://quorlant_alice:wrong-secret@127.0.0.1:1/postgres?sslmode=disable",
       "pg ping (host=127.0.0.1): "},
  };
  for (const auto& c : cases) {
    auto got = Open(c.url, "quorlant", false);
    ASSERT_FALSE(got.ok()) << c.url;
    const std::string& msg = got.error().message();
    EXPECT_TRUE(util::StartsWith(msg, c.prefix)) << msg;
    EXPECT_GT(msg.size(), c.prefix.size()) << "the cause is missing";
    EXPECT_EQ(msg.find("wrong-secret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("quorlant_alice"), std::string::npos) << msg;
  }
}

TEST_F(OpenTest, AllowInsecureOpensARemotePlaintextConnectionWithWarnings) {
  // 0.0.0.0 is no loopback address, so the policy treats it as remote, yet
  // Linux delivers a connection to it to this machine.
  const std::string url = "postgres://postgres:" + std::string(testing::kPassword) +
                          "@0.0.0.0:" + std::to_string(server_->port()) + "/postgres";
  auto refused = Open(url, FreshSchema(), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(util::StartsWith(refused.error().message(), "remote host 0.0.0.0 requires"));

  util::LogCapture capture;
  ASSERT_TRUE(ValidateConfig(url, true).ok());
  auto pool = Open(url, FreshSchema(), true);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  EXPECT_TRUE((*pool)->Ping(kCtx).ok());
  std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line,
              "warning: pg connection to 0.0.0.0 permits plaintext; consider "
              "sslmode=verify-full for non-local hosts");
  }
}

TEST_F(OpenTest, VerifiedTLS) {
  // libpq's own default root is ~/.postgresql/root.crt: an empty home makes
  // sure the system bundle (here pointed at the test CA) is what is used.
  platform::testing::TempDir home;
  config::testing::ScopedEnv env;
  env.Set("HOME", home.path());
  env.Unset("PGSSLROOTCERT");
  const std::string port = std::to_string(server_->port());
  const std::string auth = "postgres:" + std::string(testing::kPassword);
  auto encrypted = [&](Pool& pool) {
    auto rows = pool.Query(kCtx, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    return rows.ok() && rows->size() == 1 && rows->Text(0, 0) == "t";
  };
  {
    config::testing::ScopedEnv bundle;
    bundle.Set("SSL_CERT_FILE", server_->ca_file());
    ASSERT_EQ(systemCABundle(), server_->ca_file());
    // 0.0.0.0 counts as remote: verify-full is what lets it through.
    auto pool = Open("postgres://" + auth + "@0.0.0.0:" + port + "/postgres?sslmode=verify-full",
                     FreshSchema(), false);
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    EXPECT_TRUE(encrypted(**pool));
  }
  {
    // The real system bundle does not know the test CA.
    auto pool = Open("postgres://" + auth + "@localhost:" + port + "/postgres?sslmode=verify-full",
                     FreshSchema(), false);
    ASSERT_FALSE(pool.ok());
    EXPECT_NE(pool.error().message().find("certificate verify failed"), std::string::npos)
        << pool.error().message();
  }
  {
    // A root named in the URL wins over the default.
    auto pool =
        Open("postgres://" + auth + "@localhost:" + port +
                 "/postgres?sslmode=verify-full&sslrootcert=" + PercentEncode(server_->ca_file()),
             FreshSchema(), false);
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    EXPECT_TRUE(encrypted(**pool));
  }
}

}  // namespace
}  // namespace quorlant::postgres
