/*
 * Tests for the readiness helpers, table-driven where inputs vary: which console line becomes the
 * loading-page status, how the readiness port is found across pieces of output, how text is
 * escaped for the page scripts, what counts as a version answer, and how the probe behaves against
 * a loopback test server. The server tests depend on real sockets and wall-clock time, so their
 * limits stay well above the probe's 125 ms spacing between attempts.
 */
#include "readiness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_http_server.h"

namespace quorlant::desktop {
namespace {

// Only the final non-empty line decides the result, so "Syncing 4/5" followed by "Done in 2s"
// gives nothing even though the earlier line matches.
TEST(ExtractStartupStatusTest, TakesOnlyTheLastNonEmptyLine) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"Syncing sessions 3/10\n", "Syncing sessions 3/10"},
      {"\rSyncing 1/5\rSyncing 2/5  \r\n\n", "Syncing 2/5"},
      {"  Watching for changes\n", "Watching for changes"},
      {"Found 12 sessions", "Found 12 sessions"},
      // An earlier line with a progress word does not count.
      {"Syncing 4/5\rDone in 2s\n", std::nullopt},
      {"opening database\n", std::nullopt},
      {" \r\n\t\n", std::nullopt},
      {"", std::nullopt},
  };
  // The input text is streamed after a failure so that a failing case can be identified.
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractStartupStatus(c.text), c.want) << c.text;
  }
}

// Each case uses a fresh buffer, because the buffer keeps text between calls and a port left by
// one case would leak into the next.
TEST(ReadinessLineBufferTest, FindsThePortAcrossPiecesAndLineEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<uint16_t> want;  // from the last piece; earlier pieces give nothing
  } cases[] = {
      {"one line",
       {"quorlant v1.2.0 listening at http://127.0.0.1:3815 (started in 1.2s)\n"},
       3815},
      {"split in two",
       {"quorlant v1 listening at http://127.0", ".0.1:4100 (started in 1s)\n"},
       4100},
      {"CRLF", {"listening at http://127.0.0.1:3816\r\n"}, 3816},
      {"waits for the line feed", {"listening at http://127.0.0.1:3817", " (started)", "\n"}, 3817},
      {"a later valid line after bad ones",
       {"listening at http://127.0.0.1:x\nlistening at http://127.0.0.1:65536\n",
        "listening at http://127.0.0.1:\nlistening at http://127.0.0.1:65535\n"},
       65535},
      {"no line feed yet", {"listening at http://127.0.0.1:5000"}, std::nullopt},
      {"other host", {"listening at http://0.0.0.0:3815\n"}, std::nullopt},
      {"localhost", {"listening at http://localhost:3815\n"}, std::nullopt},
      {"public address form",
       {"listening at https://example.test (local http://127.0.0.1:3815)\n"},
       std::nullopt},
  };
  // Every piece except the last must return nothing; the port may only show up once the line feed
  // that completes the line arrives.
  for (const Case& c : cases) {
    ReadinessLineBuffer buffer;
    std::optional<uint16_t> got;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      got = buffer.Feed(c.pieces[i]);
      if (i + 1 < c.pieces.size()) {
        EXPECT_EQ(got, std::nullopt) << c.name << " piece " << i;
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Backslashes are doubled before quotes are escaped; with the reverse order, the backslash added
// in front of a quote would then be doubled as well.
TEST(EscapeForScriptTest, EscapesBackslashesThenQuotes) {
  EXPECT_EQ(EscapeForScript(R"(it's C:\data\ "ok")"), R"(it\'s C:\\data\\ "ok")");
  // Traced: a backslash followed by a quote first becomes two backslashes and the quote, and the
  // quote then gains its own backslash, giving three backslashes and a quote.
  EXPECT_EQ(EscapeForScript(R"(\')"), R"(\\\')");
  EXPECT_EQ(StatusScript("Syncing Bob's sessions"),
            R"(window.__setStatus('Syncing Bob\'s sessions');)");
}

// The body is matched as plain text rather than parsed as JSON, which is why a list holding the
// three names also passes.
TEST(IsVersionAnswerTest, NeedsStatus200AndTheThreeKeys) {
  const std::string body = R"({"version":"v1.0.0","commit":"abc","build_date":"2026-01-01"})";
  struct Case {
    std::string answer;
    bool want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body, true},
      {"HTTP/1.0 200 OK\n\n" + body, true},
      // The names count wherever they stand, even as values.
      {"HTTP/1.1 200 OK\r\n\r\n[\"version\", \"commit\", \"build_date\"]", true},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n" + body, false},
      {"HTTP/1.1 200 OK\r\n" + body, false},  // no end of headers
      {"HTTP/1.1 200 OK\r\n\r\n{\"version\":\"v1\",\"commit\":\"abc\"}", false},
      {"HTTP/1.1 20", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsVersionAnswer(c.answer), c.want) << c.answer;
}

// Three servers cover the outcomes: one that answers with the version, one that answers every
// request with 401, and a port where nothing listens.
TEST(WaitForServerTest, ReadyOnlyWhenTheVersionAnswerComes) {
  TestHttpServer good(TestHttpServer::VersionAnswer());
  EXPECT_TRUE(WaitForServer(good.port(), std::chrono::seconds(5)));
  // The probe must send a well-formed HTTP/1.1 request line and a Host header naming the exact
  // loopback port.
  EXPECT_EQ(good.LastRequest().substr(0, 28), "GET /api/v1/version HTTP/1.1");
  EXPECT_NE(good.LastRequest().find("Host: 127.0.0.1:" + std::to_string(good.port()) + "\r\n"),
            std::string::npos);

  TestHttpServer refusing("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  // A 401 is never accepted, so the probe returns only when its 600 ms limit runs out; with 125 ms
  // between attempts there is room for several requests, and the test asks for at least two.
  EXPECT_FALSE(WaitForServer(refusing.port(), std::chrono::milliseconds(600)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  EXPECT_GE(refusing.requests(), 2) << "the probe keeps trying until its limit";

  // Connections to this port are refused, so every attempt fails fast and the result is false once
  // 300 ms have passed.
  uint16_t closed = TestHttpServer::UnusedPort();
  EXPECT_FALSE(WaitForServer(closed, std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace quorlant::desktop
