/*
 * Exercises the account-service client against a local FakeServer. The tests check URL and
 * client-id resolution, including that a configured id sends no request. They also check the exact
 * JSON bodies and Content-Type that exchange and revoke send. Failure reports are checked as well:
 * the status with the response body cut to 1 MiB, a wrong JSON shape reported as a decoding error,
 * and an unreachable server reported as a contacting error.
 */
#include "auth/vossary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/http_testing.h"

namespace quorlant::auth {
namespace {

using platform::testing::FakeServer;

TEST(Vossary, BaseURLAndClientID) {
  config::Config cfg;
  EXPECT_EQ(ResolveVossaryURL(cfg), kDefaultVossaryURL);
  // Both trailing slashes must be stripped.
  cfg.VossaryURL = "http://127.0.0.1:9//";
  EXPECT_EQ(ResolveVossaryURL(cfg), "http://127.0.0.1:9");

  FakeServer fake;
  // Atomic because the handler runs on the server's thread while the test reads the count.
  std::atomic<int> configRequests{0};
  fake.server().Get("/auth/cli/config", [&](const httplib::Request&, httplib::Response& w) {
    ++configRequests;
    w.set_content(R"({"client_id":"client_from_service","gateway_url":"https://gw"})",
                  "application/json");
  });
  cfg.VossaryURL = fake.url("//");
  cfg.WorkOSClientID = "client_configured";
  auto id = ResolveClientID(util::Context::Background(), cfg);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "client_configured");
  EXPECT_EQ(configRequests.load(), 0) << "a configured client id needs no request";

  // Clearing the configured id forces the lookup through the service, which must then be asked
  // exactly once.
  cfg.WorkOSClientID = "";
  id = ResolveClientID(util::Context::Background(), cfg);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "client_from_service");
  EXPECT_EQ(configRequests.load(), 1);
}

TEST(Vossary, ExchangeAndRevokeSendTheirBodies) {
  FakeServer fake;
  // The mutex guards the recorded vectors, which the handlers fill on the server's thread.
  std::mutex mu;
  std::vector<std::string> bodies, types;
  auto record = [&](const httplib::Request& r) {
    std::lock_guard<std::mutex> l(mu);
    bodies.push_back(r.body);
    types.push_back(r.get_header_value("Content-Type"));
  };
  fake.server().Post("/auth/cli/exchange", [&](const httplib::Request& r, httplib::Response& w) {
    record(r);
    w.set_content(
        R"({"gateway_key":"gk-1","email":"ada@corp.example","gateway_url":"https://gw.example"})",
        "application/json");
  });
  fake.server().Post("/auth/cli/revoke", [&](const httplib::Request& r, httplib::Response& w) {
    record(r);
    w.set_content("ignored", "text/plain");
  });
  // The quotes inside the token check that the body is JSON-escaped, as the expected text below
  // shows.
  auto ex = ExchangeToken(util::Context::Background(), fake.url(), "at-\"1\"");
  ASSERT_TRUE(ex.ok()) << ex.error().message();
  EXPECT_EQ(ex->GatewayKey, "gk-1");
  EXPECT_EQ(ex->Email, "ada@corp.example");
  EXPECT_EQ(ex->GatewayURL, "https://gw.example");
  EXPECT_TRUE(RevokeKey(util::Context::Background(), fake.url(), "gk-1", "ada@corp.example").ok());
  // The bodies must match byte for byte, which also pins the key order and the compact
  // serialisation.
  EXPECT_EQ(bodies,
            (std::vector<std::string>{R"({"access_token":"at-\"1\""})",
                                      R"({"email":"ada@corp.example","gateway_key":"gk-1"})"}));
  EXPECT_EQ(types, (std::vector<std::string>{"application/json", "application/json"}));
}

TEST(Vossary, FailuresCarryStatusAndBoundedBody) {
  FakeServer fake;
  // A 5 MiB body, well over the 1 MiB cap that call applies to non-200 answers.
  const std::string huge(5 << 20, 'e');
  // A 204 is a success status in HTTP, but RevokeKey accepts only 200. The reply has no body, so
  // the message ends right after the colon.
  fake.server().Post("/auth/cli/revoke",
                     [&](const httplib::Request&, httplib::Response& w) { w.status = 204; });
  fake.server().Post("/auth/cli/exchange", [&](const httplib::Request&, httplib::Response& w) {
    w.status = 502;
    w.set_content(huge, "text/html");
  });
  fake.server().Get("/auth/cli/config", [&](const httplib::Request&, httplib::Response& w) {
    // A JSON array where an object is expected must fail while decoding, not in transport.
    w.set_content("[1,2]", "application/json");
  });

  util::Error revoke = RevokeKey(util::Context::Background(), fake.url(), "gk", "e");
  EXPECT_EQ(revoke.message(), "vossary revoke failed (204): ");

  auto ex = ExchangeToken(util::Context::Background(), fake.url(), "at");
  ASSERT_FALSE(ex.ok());
  const std::string prefix = "vossary exchange failed (502): ";
  // The message is the 31-character prefix plus exactly 1 MiB (1048576 characters) of the body.
  EXPECT_EQ(ex.error().message().size(), prefix.size() + (1u << 20));
  EXPECT_EQ(ex.error().message().rfind(prefix, 0), 0u);

  auto cfg = FetchCLIConfig(util::Context::Background(), fake.url());
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message().rfind("decoding config response: ", 0), 0u)
      << cfg.error().message();

  // The test expects nothing to answer on port 1 of the loopback address, so the error comes from
  // the transport.
  cfg = FetchCLIConfig(util::Context::Background(), "http://127.0.0.1:1");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message().rfind("contacting vossary: ", 0), 0u) << cfg.error().message();
}

}  // namespace
}  // namespace quorlant::auth
