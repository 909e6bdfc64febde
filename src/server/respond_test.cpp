/*
 * Tests for the response helpers. Most cases write into a MemoryWriter that records the status,
 * headers, body and flush count, and LogCapture collects log lines for exact comparison.
 * FailingStore behind the test API server sends every read route's failure through
 * writeStoreError. The last test uses a real loopback socket to show that a client which stops
 * reading makes Send give up.
 */
#include "server/respond.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>

#include "store/store.h"
#include "server/api_test_env.h"
#include "server/test_support.h"
#include "util/log.h"

namespace quorlant::server {
namespace {

using namespace std::chrono_literals;
using testing::MemoryWriter;

TEST(WriteJSON, SortedMapEscapedForHTMLWithLineBreak) {
  MemoryWriter w;
  // nlohmann::json keeps keys sorted, so "a" comes out before "b" whatever the insertion order.
  nlohmann::json m;  // a map: keys come out sorted
  m["b"] = 1;
  m["a"] = "<x> & \u2028";
  writeJSON(w, 201, m);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"a\":\"\\u003cx\\u003e \\u0026 \\u2028\",\"b\":1}\n");

  MemoryWriter rec;
  nlohmann::ordered_json record;  // a record keeps its field order
  record["version"] = "1";
  record["commit"] = "c";
  // An invalid byte must come out as the replacement character rather than make the encoding fail.
  record["bad"] = std::string("\xff", 1);
  writeJSON(rec, 200, record);
  EXPECT_EQ(rec.body, "{\"version\":\"1\",\"commit\":\"c\",\"bad\":\"\xEF\xBF\xBD\"}\n");
}

TEST(WriteJSON, ErrorsAndUnencodableValues) {
  MemoryWriter w;
  writeError(w, 404, "session not found");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"error\":\"session not found\"}\n");

  util::LogCapture logs;
  MemoryWriter nan;
  // NaN cannot be encoded: the status has already gone out, the body stays empty, and the failure
  // is only logged.
  writeJSON(nan, 200, nlohmann::ordered_json{{"x", std::nan("")}});
  EXPECT_EQ(nan.status, 200) << "the status goes out first";
  EXPECT_EQ(nan.body, "");
  EXPECT_TRUE(logs.Contains("writeJSON: encoding response: "));
}

TEST(ParseIntParam, Table) {
  struct Case {
    const char* query;
    std::optional<int64_t> want;
  } cases[] = {
      {"", 0},
      {"limit=", 0},
      {"limit=-5", -5},
      {"limit=+3", 3},
      {"limit=7&limit=9", 7},
      {"limit=9223372036854775807", INT64_MAX},
      {"limit=5x", std::nullopt},
      {"limit=9223372036854775808", std::nullopt},
      {"limit=%205", std::nullopt},
      {"limit=1.5", std::nullopt},
      {"limit=+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    std::string q = c.query;
    // The query as the HTTP layer decodes it.
    size_t pos = 0;
    while (pos < q.size()) {
      size_t amp = q.find('&', pos);
      std::string kv = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      size_t eq = kv.find('=');
      std::string v = eq == std::string::npos ? "" : kv.substr(eq + 1);
      // The one percent-escape in the table is decoded by hand, into a leading space.
      if (v == "%205") v = " 5";
      r.query.emplace(kv.substr(0, eq), v);
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    MemoryWriter w;
    EXPECT_EQ(parseIntParam(w, r, "limit"), c.want) << c.query;
    if (c.want) {
      // Status 0 means nothing was written: success leaves the answer to the handler.
      EXPECT_EQ(w.status, 0) << c.query;
    } else {
      EXPECT_EQ(w.status, 400) << c.query;
      EXPECT_EQ(w.body, "{\"error\":\"invalid limit parameter\"}\n");
    }
  }
}

TEST(WriteStoreError, Table) {
  const util::Error disk = util::Error::New("disk I/O error");
  const struct Case {
    util::Error err;
    int status;       // 0: nothing written
    std::string body;
    std::string log;  // "": nothing logged
  } cases[] = {
      {util::Error::Wrap("a", util::Error::Wrap("b", util::ErrDeadlineExceeded)), 504,
       "{\"error\":\"gateway timeout\"}\n", ""},
      {util::Error::Wrap("query", util::ErrCanceled), 0, "", ""},
      {util::Error::Wrap("star", store::ErrReadOnly), 501,
       "{\"error\":\"not available in remote mode\"}\n", ""},
      {util::Error::Wrap("decoding cursor", store::ErrInvalidCursor), 400,
       "{\"error\":\"invalid cursor\"}\n", ""},
      {util::Error::WrapText("searching: invalid search query: fts5: syntax error near \"x\"",
                             store::ErrInvalidSearchQuery),
       400, "{\"error\":\"invalid search query: fts5: syntax error near \\\"x\\\"\"}\n", ""},
      {util::Error::Wrap("reading sessions", disk), 500, "{\"error\":\"internal error\"}\n",
       "list sessions: reading sessions: disk I/O error"},
      // The engine's own failures are internal too, whatever they say.
      {util::Error::New("not available in remote mode"), 500,
       "{\"error\":\"internal error\"}\n", "list sessions: not available in remote mode"},
  };
  for (const Case& c : cases) {
    util::LogCapture logs;
    MemoryWriter w;
    writeStoreError(w, c.err, "list sessions");
    EXPECT_EQ(w.status, c.status) << c.err.message();
    EXPECT_EQ(w.body, c.body) << c.err.message();
    const std::vector<std::string> want =
        c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log};
    // Exactly one log line for the 500 case and none for the others.
    EXPECT_EQ(logs.Lines(), want) << c.err.message();
  }
}

// Reads fail the way a broken archive fails them; writes are refused as on
// the read-only store.
class FailingStore : public testing::ReadOnlyStore {
 public:
  explicit FailingStore(store::Store& inner) : ReadOnlyStore(inner) {}

  util::Result<store::SessionPage> ListSessions(const util::Context&,
                                                const store::SessionFilter&) override {
    return err_;
  }
  util::Result<std::optional<store::Session>> GetSession(const util::Context&,
                                                         const std::string&) override {
    return err_;
  }
  util::Result<std::optional<store::Session>> GetSessionFull(const util::Context&,
                                                             const std::string&) override {
    return err_;
  }
  util::Result<std::vector<store::Session>> GetChildSessions(const util::Context&,
                                                             const std::string&) override {
    return err_;
  }
  util::Result<std::vector<store::Message>> GetMessages(const util::Context&, const std::string&,
                                                        int, int, bool) override {
    return err_;
  }
  util::Result<store::SessionActivityResponse> GetSessionActivity(const util::Context&,
                                                                  const std::string&) override {
    return err_;
  }
  util::Result<std::vector<int>> SearchSession(const util::Context&, const std::string&,
                                               const std::string&) override {
    return err_;
  }
  util::Result<store::SearchPage> Search(const util::Context&, const store::SearchFilter&) override {
    return err_;
  }
  util::Result<store::Stats> GetStats(const util::Context&, bool, bool) override { return err_; }
  util::Result<std::vector<store::ProjectInfo>> GetProjects(const util::Context&, bool,
                                                            bool) override {
    return err_;
  }
  util::Result<std::vector<std::string>> GetMachines(const util::Context&, bool, bool) override {
    return err_;
  }
  util::Result<std::vector<store::AgentInfo>> GetAgents(const util::Context&, bool, bool) override {
    return err_;
  }
  util::Result<std::vector<store::Session>> ListTrashedSessions(const util::Context&) override {
    return err_;
  }
  util::Result<std::vector<std::string>> ListStarredSessionIDs(const util::Context&) override {
    return err_;
  }
  util::Result<std::vector<store::PinnedMessage>> ListPinnedMessages(const util::Context&,
                                                                     const std::string&) override {
    return err_;
  }

 private:
  const util::Error err_ =
      util::Error::Wrap("reading", util::Error::New("database disk image is malformed"));
};

// Each route must log under its own label; the PATCH and DELETE routes fail in their lookup step
// and log it as such.
TEST(WriteStoreError, EveryReadRouteKeepsTheDetailInTheLog) {
  sync::testing::SyncEnv env;
  FailingStore failing(*env.db);
  testing::ApiServer api(&failing, nullptr);
  const struct {
    std::string method, path, what;
  } routes[] = {
      {"GET", "/api/v1/sessions", "list sessions"},
      {"GET", "/api/v1/sessions/a", "get session"},
      {"GET", "/api/v1/sessions/a/children", "get child sessions"},
      {"GET", "/api/v1/sessions/a/messages", "get messages"},
      {"GET", "/api/v1/sessions/a/activity", "get session activity"},
      {"GET", "/api/v1/sessions/a/search?q=x", "search session"},
      {"GET", "/api/v1/search?q=x", "search"},
      {"GET", "/api/v1/stats", "get stats"},
      {"GET", "/api/v1/projects", "list projects"},
      {"GET", "/api/v1/machines", "list machines"},
      {"GET", "/api/v1/agents", "list agents"},
      {"GET", "/api/v1/trash", "list trashed sessions"},
      {"GET", "/api/v1/starred", "list starred"},
      {"GET", "/api/v1/pins", "list pins"},
      {"GET", "/api/v1/sessions/a/pins", "list session pins"},
      {"PATCH", "/api/v1/sessions/a/rename", "rename session lookup"},
      {"DELETE", "/api/v1/sessions/a", "delete session lookup"},
  };
  for (const auto& c : routes) {
    util::LogCapture logs;
    testing::Reply r = testing::Call(api, c.method, c.path);
    EXPECT_EQ(r.status, 500) << c.path;
    EXPECT_EQ(r.body, "{\"error\":\"internal error\"}\n") << c.path;
    EXPECT_TRUE(logs.Contains(c.what + ": reading: database disk image is malformed")) << c.path;
  }
}

TEST(SSEStream, OpensOnlyWhereTheAnswerCanStream) {
  // Without flush support the open fails before any header or status is written.
  MemoryWriter held(/*can_flush=*/false);
  auto none = NewSSEStream(held);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "streaming not supported");
  EXPECT_EQ(held.status, 0);
  EXPECT_FALSE(held.header.Has("Content-Type"));

  MemoryWriter live(/*can_flush=*/true);
  auto s = NewSSEStream(live);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(live.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(live.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(live.header.Get("Connection"), "keep-alive");
  EXPECT_EQ(live.flushes, 1) << "status and headers go out before the first event";
}

TEST(SSEStream, FramesEventsAndStopsAtFirstFailure) {
  MemoryWriter w(/*can_flush=*/true);
  auto s = NewSSEStream(w);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->Send("session_updated", "abc"));
  EXPECT_EQ(w.body, "event: session_updated\ndata: abc\n\n");
  // One flush from opening the stream plus one for the Send.
  EXPECT_EQ(w.flushes, 2);

  w.body.clear();
  EXPECT_TRUE(s->SendJSON("progress", nlohmann::json{{"n", 1}, {"a", "<"}}));
  EXPECT_EQ(w.body, "event: progress\ndata: {\"a\":\"\\u003c\",\"n\":1}\n\n");

  // A line break in the data cannot end the event or start another one.
  w.body.clear();
  EXPECT_TRUE(s->Send("log", "one\n\nevent: forged\r\ntwo"));
  // The CRLF counts as one break and the blank line becomes an empty data line, so "event: forged"
  // stays inside the data.
  EXPECT_EQ(w.body, "event: log\ndata: one\ndata: \ndata: event: forged\ndata: two\n\n");

  util::LogCapture logs;
  w.body.clear();
  EXPECT_FALSE(s->SendJSON("progress", nlohmann::json{{"x", INFINITY}}));
  // The encoding failure writes nothing at all.
  EXPECT_EQ(w.body, "");
  EXPECT_TRUE(logs.Contains("SSE marshal error for \"progress\": "));

  w.fail_writes = true;
  // One failed write ends the stream and is logged with the event name.
  EXPECT_FALSE(s->Send("heartbeat", "1"));
  EXPECT_TRUE(logs.Contains("SSE write error for \"heartbeat\""));
  w.fail_writes = false;
  const int flushes = w.flushes;
  // Even with writes working again, Send stays false and does not flush.
  EXPECT_FALSE(s->Send("heartbeat", "2")) << "the stream stays over";
  EXPECT_EQ(w.flushes, flushes);
}

TEST(SSEStream, ClientThatStopsReadingFailsTheNextSend) {
  std::atomic<bool> done{false}, gave_up{false};
  // The handler sends 64 KiB events until Send reports failure. The loop bound keeps it finite if
  // no failure ever comes, and gave_up stops it otherwise.
  testing::LoopbackServer srv([&](ResponseWriter& w, Request& r) {
    auto s = NewSSEStream(w);
    ASSERT_TRUE(s.ok());
    const std::string big(64 * 1024, 'x');
    for (int i = 0; i < 100000 && !gave_up; i++) {
      if (!s->Send("log", big)) gave_up = true;
    }
    done = true;
  });
  // A small receive buffer makes the socket buffers fill after little data.
  testing::RawConn raw(srv.port(), /*rcvbuf=*/4096);
  raw.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  // Never reads. The socket buffers fill, and a Send then waits at most
  // its limit before it reports the client lost.
  ASSERT_TRUE(testing::Eventually([&] { return done.load(); }, 60s));
  // done alone could mean the loop bound ran out; gave_up shows that Send itself failed.
  EXPECT_TRUE(gave_up);
}

}  // namespace
}  // namespace quorlant::server
