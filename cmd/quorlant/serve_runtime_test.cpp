#include "quorlant/serve_runtime.h"

#include <gtest/gtest.h>

#include "quorlant/test_support.h"

namespace quorlant::cmd {
namespace {

using namespace std::chrono_literals;

TEST(WaitForLocalPort, Outcomes) {
  testing::Listener open;
  ASSERT_TRUE(open.ok());
  const util::Context bg = util::Context::Background();

  // A listening port, also when the host is the wildcard address.
  EXPECT_TRUE(waitForLocalPort(bg, "127.0.0.1", open.port(), 2s, nullptr).ok());
  EXPECT_TRUE(waitForLocalPort(bg, "0.0.0.0", open.port(), 2s, nullptr).ok());
  EXPECT_TRUE(waitForLocalPort(bg, "", open.port(), 2s, nullptr).ok());

  // Nobody listens: the last connection error once the limit has passed.
  const int closed = testing::freePort();
  util::Error err = waitForLocalPort(bg, "127.0.0.1", closed, 200ms, nullptr);
  EXPECT_NE(err.message().find("connection refused"), std::string::npos) << err.message();

  // The process behind the port ended: its error, or a clear text without one.
  oneSlot<util::Error> failed;
  failed.Put(util::Error::New("listen tcp: address already in use"));
  EXPECT_EQ(waitForLocalPort(bg, "127.0.0.1", closed, 5s, &failed).message(),
            "listen tcp: address already in use");
  oneSlot<util::Error> exited;
  exited.Put(util::Error());
  EXPECT_EQ(waitForLocalPort(bg, "127.0.0.1", closed, 5s, &exited).message(),
            "service exited before becoming ready on 127.0.0.1:" + std::to_string(closed));

  // A cancelled context ends the wait with its error.
  util::Context cancelled = util::Context::WithCancel(bg);
  cancelled.Cancel();
  EXPECT_TRUE(waitForLocalPort(cancelled, "127.0.0.1", closed, 5s, nullptr).Is(util::ErrCanceled));
  EXPECT_TRUE(waitForLocalPort(cancelled, "127.0.0.1", closed, 5s, &exited).Is(util::ErrCanceled));
}

TEST(PrepareServeRuntimeConfig, BusyPortMovesThePublicURL) {
  testing::Listener busy;
  ASSERT_TRUE(busy.ok());
  const int p = busy.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(p);

  config::Config cfg;
  cfg.Port = p;
  cfg.PublicURL = url;
  cfg.PublicOrigins = {url};
  auto got = prepareServeRuntimeConfig(0, cfg);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_GT(got->Port, p);
  const std::string moved = "http://127.0.0.1:" + std::to_string(got->Port);
  EXPECT_EQ(got->PublicURL, moved);
  EXPECT_EQ(got->PublicOrigins, std::vector<std::string>{moved});

  // Behind the proxy the public URL belongs to the proxy and stays.
  cfg.Proxy.Mode = "caddy";
  auto proxied = prepareServeRuntimeConfig(0, cfg);
  ASSERT_TRUE(proxied.ok());
  EXPECT_GT(proxied->Port, p);
  EXPECT_EQ(proxied->PublicURL, url);
}

}  // namespace
}  // namespace quorlant::cmd
