/*
 * Exercises HttpDo against a loopback FakeServer, whose handlers record what arrived and shape the
 * answer, and checks IsSecureOrLoopbackURL and FormEncode. Most tests build one HttpRequest and
 * reuse it across calls, changing one field at a time, so each later call shows what that single
 * field changes. Each server ends with its test's scope, which is why handlers can capture the
 * test's locals by reference.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/http_testing.h"

namespace quorlant::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

TEST(HttpClient, PostsHeadersAndBodyAndReportsStatusText) {
  FakeServer fake;
  std::string gotType, gotBody, gotAgent;
  fake.server().Post("/form", [&](const httplib::Request& r, httplib::Response& w) {
    gotType = r.get_header_value("Content-Type");
    gotAgent = r.get_header_value("User-Agent");
    gotBody = r.body;
    w.status = 418;
    w.set_content("short and stout", "text/plain");
  });
  HttpRequest req;
  req.method = "POST";
  req.url = fake.url("/form");
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", "t/1"}};
  // FormEncode turns the blank into '+', '&' into %26 and ':' into %3A, and joins the fields with
  // '&' in the given order, as the check on gotBody spells out.
  req.body = FormEncode({{"client_id", "a b&c"}, {"grant_type", "urn:x:y"}});
  auto resp = HttpDo(util::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  // A 418 still comes back as a response and not as an error; statusText carries the code and the
  // reason phrase together.
  EXPECT_EQ(resp->status, 418);
  EXPECT_EQ(resp->statusText, "418 I'm a teapot");
  EXPECT_EQ(resp->body, "short and stout");
  EXPECT_EQ(gotType, "application/x-www-form-urlencoded");
  EXPECT_EQ(gotAgent, "t/1");
  EXPECT_EQ(gotBody, "client_id=a+b%26c&grant_type=urn%3Ax%3Ay");
}

TEST(HttpClient, SecureOrLoopbackURLs) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://releases.example.com/a", true},
      {"HTTPS://releases.example.com", true},
      {"http://127.0.0.1:8080/a", true},
      {"http://localhost/a", true},
      {"http://[::1]:9/a", true},
      {"http://releases.example.com/a", false},
      {"http://127.0.0.1.evil.example/a", false},
      {"http://user@evil.example/127.0.0.1", false},
      {"ftp://127.0.0.1/a", false},
      {"file:///etc/passwd", false},
      {"https://", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSecureOrLoopbackURL(c.url), c.ok) << c.url;
}

TEST(HttpClient, RedirectsAreFollowedOnlyToAcceptedAddresses) {
  FakeServer fake;
  std::atomic<int> finalHits{0};
  fake.server().Get("/hop", [&](const httplib::Request&, httplib::Response& w) {
    w.set_redirect(fake.url("/final"));
  });
  fake.server().Get("/final", [&](const httplib::Request&, httplib::Response& w) {
    ++finalHits;
    w.set_content("there", "text/plain");
  });
  fake.server().Get("/away", [&](const httplib::Request&, httplib::Response& w) {
    w.set_redirect("http://downloads.example.com/quorlant.tar.gz");
  });

  HttpRequest req;
  req.url = fake.url("/hop");
  req.followRedirects = true;
  req.requireHTTPS = true;
  auto resp = HttpDo(util::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "there");

  // Without following, the redirect itself is the answer.
  req.followRedirects = false;
  resp = HttpDo(util::Context::Background(), req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 302);
  // Still 1, because the second call stopped at the 302 and never reached /final.
  EXPECT_EQ(finalHits.load(), 1);

  // A plain-http hop off the machine is refused before it is contacted.
  req.url = fake.url("/away");
  // followRedirects is set again because the previous block cleared it; requireHTTPS is still on
  // from the first call.
  req.followRedirects = true;
  resp = HttpDo(util::Context::Background(), req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("only https"), std::string::npos) << resp.error().message();
}

TEST(HttpClient, SinkGetsTheBodyInBoundedChunksAndCanStopIt) {
  FakeServer fake;
  // 200000 bytes is more than six times the 32 KiB chunk limit, so the body needs at least 7 sink
  // calls.
  const std::string big(200000, 'x');
  fake.server().Get("/big", [&](const httplib::Request&, httplib::Response& w) {
    w.set_content(big, "application/octet-stream");
  });
  HttpRequest req;
  req.url = fake.url("/big");
  size_t total = 0, largest = 0;
  req.sink = [&](int status, std::string_view chunk) {
    EXPECT_EQ(status, 200);
    total += chunk.size();
    largest = std::max(largest, chunk.size());
    return util::Error();
  };
  auto resp = HttpDo(util::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(total, big.size());
  EXPECT_LE(largest, 32768u);
  EXPECT_TRUE(resp->body.empty());

  const util::Error stop = util::Error::New("disk full");
  req.sink = [&](int, std::string_view) { return stop; };
  resp = HttpDo(util::Context::Background(), req);
  ASSERT_FALSE(resp.ok());
  // Is(stop) shows that the sink's own error comes back, not a generic transport failure.
  EXPECT_TRUE(resp.error().Is(stop));
}

TEST(HttpClient, EndsWithTheContext) {
  FakeServer fake;
  std::atomic<bool> release{false};
  fake.server().Get("/slow", [&](const httplib::Request&, httplib::Response& w) {
    // Unless released, the handler sleeps up to 200 × 25 ms = 5 s, far longer than either limit
    // below.
    for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(25ms);
    w.set_content("late", "text/plain");
  });
  HttpRequest req;
  req.url = fake.url("/slow");

  util::Context ctx = util::Context::WithCancel(util::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  // start is taken before the first call, so the 4 s bound below covers both the cancelled and the
  // timed-out request.
  auto start = std::chrono::steady_clock::now();
  auto resp = HttpDo(ctx, req);
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(util::ErrCanceled)) << resp.error().message();

  auto timed = util::Context::WithTimeout(util::Context::Background(), 150ms);
  resp = HttpDo(timed, req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(util::ErrDeadlineExceeded)) << resp.error().message();
  // Under 4 s, well short of the handler's 5 s, shows that neither call waited for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // Lets the handlers still sleeping for the two abandoned requests return, instead of running out
  // their loop.
  release = true;
}

TEST(HttpClient, TransportFailureNamesTheAddress) {
  HttpRequest req;
  // Nothing is expected to listen on port 1 of the loopback, so the connection fails; the message
  // must name the default method GET and the quoted URL.
  req.url = "http://127.0.0.1:1/nothing";
  auto resp = HttpDo(util::Context::Background(), req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("GET \"http://127.0.0.1:1/nothing\""), std::string::npos)
      << resp.error().message();
}

}  // namespace
}  // namespace quorlant::platform
