/*
 * Tests AcceptsGzip's reading of Accept-Encoding header lines and GzipWriter, which wraps another
 * ResponseWriter and decides whether to gzip the answer. Each writer test puts a GzipWriter over a
 * MemoryWriter that records status, headers, body, flushes and breaks, sets headers through the
 * wrapper, writes, and always ends with Finish, after which the recorded answer is inspected. The
 * cases show that only JSON bodies of at least kMinGzipSize bytes are compressed, and only for
 * clients that accept gzip. They also cover Vary and Content-Length handling, a flush that commits
 * to compression early, and answers that must pass through unchanged. The last test runs the
 * writer over loopback around withTimeout.
 */
#include "server/gzip_writer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <vector>

#include "server/pipeline.h"
#include "server/test_support.h"

namespace quorlant::server {
namespace {

using namespace std::chrono_literals;
using testing::Gunzip;
using testing::MemoryWriter;

// Each case adds its Accept-Encoding lines to one Headers, none meaning no header at all. The
// table fixes these rules: names match in any case, x-gzip and * count, a q of zero in any number
// of digits refuses, a name listed explicitly outranks *, and a malformed or out-of-range q
// refuses.
TEST(AcceptsGzip, Table) {
  struct Case {
    std::vector<std::string> values;  // Accept-Encoding lines; none: no header
    bool want;
  } cases[] = {
      {{}, false},
      {{""}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"x-gzip"}, true},
      {{"gzip, deflate, br"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip; q=0.000"}, false},
      {{"gzip;q=0.001"}, true},
      {{"gzip;Q=1.0"}, true},
      {{"identity"}, false},
      {{"br"}, false},
      {{"br;q=1, deflate"}, false},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"gzip;q=0, *"}, false},  // listed by name: the name decides
      {{"*;q=0, gzip"}, true},
      {{"br", "gzip"}, true},  // several header lines
      {{"gzip;level=9"}, true},
      // Malformed q-values count as a refusal.
      {{"gzip;q=abc"}, false},
      {{"gzip;q=1.5"}, false},
      {{"gzip;q=0.0001"}, false},
      {{"gzip;q="}, false},
  };
  for (const Case& c : cases) {
    Headers h;
    std::string shown;
    for (const std::string& v : c.values) {
      h.Add("Accept-Encoding", v);
      shown += "[" + v + "]";
    }
    // The bracketed values make an empty header line, shown as "[]", distinguishable from no
    // header in a failure message.
    EXPECT_EQ(AcceptsGzip(h), c.want) << (c.values.empty() ? "no header" : shown);
  }
}

// A JSON text of n bytes.
std::string JSONOfSize(size_t n) {
  // The filler cycles through 'a'..'g' so the text compresses well. The loop stops once two bytes
  // are left for the closing quote and brace. For n=10: 6 bytes of prefix, two filler bytes, then
  // 2 closing bytes give 10. Any n below 8 still yields 8 bytes.
  std::string s = "{\"a\":\"";
  while (s.size() + 2 < n) s += static_cast<char>('a' + s.size() % 7);
  return s + "\"}";
}

// Vary is wanted whenever the body is eligible, even for a client that does not accept gzip,
// because the answer then depends on Accept-Encoding. Small bodies and non-JSON types get neither
// Vary nor compression.
TEST(GzipWriter, CompressesOnlyLargeJSONForClientsThatAcceptIt) {
  struct Case {
    const char* name;
    std::string content_type;
    int status;
    size_t size;
    bool accepted;
    bool want_gzip, want_vary;
  } cases[] = {
      {"large json", "application/json", 200, 5000, true, true, true},
      {"large json, parameter", "application/json; charset=utf-8", 200, 5000, true, true, true},
      {"large error", "application/json", 500, 5000, true, true, true},
      {"exactly the threshold", "application/json", 200, kMinGzipSize, true, true, true},
      {"not accepted", "application/json", 200, 5000, false, false, true},
      {"just below the threshold", "application/json", 200, kMinGzipSize - 1, true, false, false},
      {"small", "application/json", 200, 30, true, false, false},
      {"page", "text/html; charset=utf-8", 200, 5000, true, false, false},
      {"image", "image/png", 200, 5000, true, false, false},
      {"no type", "", 200, 5000, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryWriter w;
    GzipWriter gz(w, c.accepted);
    if (!c.content_type.empty()) gz.Header().Set("Content-Type", c.content_type);
    gz.WriteHeader(c.status);
    // The body is built after WriteHeader, so the status is already recorded before the writer
    // sees any bytes that could cross the threshold.
    const std::string body = JSONOfSize(c.size);
    // In pieces, so that the decision falls in the middle of a write.
    for (size_t i = 0; i < body.size(); i += 300) ASSERT_TRUE(gz.Write(body.substr(i, 300)));
    gz.Finish();

    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.header.Get("Vary"), c.want_vary ? "Accept-Encoding" : "");
    if (c.want_gzip) {
      EXPECT_EQ(w.header.Get("Content-Encoding"), "gzip");
      // The repetitive filler guarantees the compressed body is shorter; a gzip that did not
      // shrink it would fail here.
      EXPECT_LT(w.body.size(), body.size());
      EXPECT_EQ(Gunzip(w.body), body);
    } else {
      EXPECT_FALSE(w.header.Has("Content-Encoding"));
      EXPECT_EQ(w.body, body);
    }
  }
}

// A 204 has no body, so even eligible JSON for an accepting client must get no Content-Encoding
// and no Vary.
TEST(GzipWriter, LeavesAnswersWithoutBodyOrWithTheirOwnEncodingAlone) {
  MemoryWriter none;
  GzipWriter a(none, true);
  a.Header().Set("Content-Type", "application/json");
  a.WriteHeader(204);
  a.Finish();
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  EXPECT_FALSE(none.header.Has("Content-Encoding"));
  EXPECT_FALSE(none.header.Has("Vary"));

  MemoryWriter encoded;
  GzipWriter b(encoded, true);
  b.Header().Set("Content-Type", "application/json");
  b.Header().Set("Content-Encoding", "br");
  const std::string body = JSONOfSize(5000);
  // No WriteHeader is called here: the first Write must settle the headers itself, and the
  // handler's own "br" encoding must stop any gzip.
  b.Write(body);
  b.Finish();
  EXPECT_EQ(encoded.header.Get("Content-Encoding"), "br");
  EXPECT_EQ(encoded.body, body);
}

TEST(GzipWriter, JoinsTheVaryThatIsAlreadySet) {
  MemoryWriter w;
  w.header.Set("Vary", "Origin");
  // The Content-Length set on the inner writer describes the plain body, so it must be dropped
  // once the body is compressed.
  w.header.Set("Content-Length", "5000");
  GzipWriter gz(w, true);
  gz.Header().Set("Content-Type", "application/json");
  gz.Write(JSONOfSize(5000));
  gz.Finish();
  // Values returns one entry: the existing Vary is extended in place rather than given a second
  // header line.
  EXPECT_EQ(w.header.Values("Vary"), std::vector<std::string>{"Origin, Accept-Encoding"});
  EXPECT_FALSE(w.header.Has("Content-Length")) << "the length of the plain answer";
}

TEST(GzipWriter, StreamsAfterFlushAndEndsOnlyWhenFinished) {
  MemoryWriter w(true);
  GzipWriter gz(w, true);
  gz.Header().Set("Content-Type", "application/json");
  ASSERT_TRUE(gz.Write("{\"part\":1"));  // below the threshold: a flush decides
  ASSERT_TRUE(gz.Flush());
  // The flush reaches the inner writer exactly once, and by then the gzip headers are already
  // sent.
  EXPECT_EQ(w.flushes, 1);
  EXPECT_EQ(w.header.Get("Content-Encoding"), "gzip");
  ASSERT_TRUE(gz.Write(",\"more\":2}"));
  // Bytes written so far form an unfinished gzip stream, which Gunzip reports as no value.
  EXPECT_FALSE(Gunzip(w.body).has_value()) << "the stream is not ended yet";
  gz.Finish();
  EXPECT_EQ(Gunzip(w.body), "{\"part\":1,\"more\":2}");

  // Event streams are never compressed.
  MemoryWriter sse(true);
  GzipWriter events(sse, true);
  events.Header().Set("Content-Type", "text/event-stream");
  // A flush before any body, then event data, must still leave the stream uncompressed and without
  // Vary.
  ASSERT_TRUE(events.Flush());
  ASSERT_TRUE(events.Write("event: a\ndata: 1\n\n"));
  ASSERT_TRUE(events.Flush());
  events.Finish();
  EXPECT_EQ(sse.body, "event: a\ndata: 1\n\n");
  EXPECT_FALSE(sse.header.Has("Content-Encoding"));
  EXPECT_FALSE(sse.header.Has("Vary"));
}

TEST(GzipWriter, ABrokenAnswerGetsNoGzipEnd) {
  MemoryWriter w(true);
  GzipWriter gz(w, true);
  gz.Header().Set("Content-Type", "application/json");
  gz.Write(JSONOfSize(5000));
  gz.Flush();
  // Break followed by Finish must leave the inner writer marked broken and write no gzip trailer,
  // so the body never decodes.
  gz.Break();
  gz.Finish();
  EXPECT_TRUE(w.broken);
  EXPECT_FALSE(Gunzip(w.body).has_value());

  MemoryWriter failing;
  failing.fail_writes = true;
  GzipWriter cut(failing, true);
  cut.Header().Set("Content-Type", "application/json");
  // With fail_writes set, the inner writer's failure must surface as false from GzipWriter::Write.
  EXPECT_FALSE(cut.Write(JSONOfSize(5000))) << "a failed write is reported";
}

// The time limit's 503 goes to the connection unchanged, also for a client
// that accepts gzip (it is sent from the limit's own thread at once).
TEST(GzipWriter, TimeLimitAnswerPassesThrough) {
  // Set by the client once its 503 has arrived, releasing the slow handler so its late large write
  // happens after the time limit has answered.
  std::atomic<bool> answered{false};
  Handler timed = withTimeout(
      [&](ResponseWriter& w, Request& r) {
        w.Header().Set("Content-Type", "application/json");
        // The slow one answers, largely, once the client has the 503.
        if (r.path == "/slow") testing::Eventually([&] { return answered.load(); }, 5s);
        w.Write(JSONOfSize(5000));
      },
      200ms);
  testing::LoopbackServer srv([&](ResponseWriter& w, Request& r) {
    // One GzipWriter per request, deciding from that request's own Accept-Encoding, with the time
    // limit running inside it.
    GzipWriter gz(w, AcceptsGzip(r.header));
    timed(gz, r);
    gz.Finish();
  });
  httplib::Client cli("127.0.0.1", srv.port());
  auto late = cli.Get("/slow", {{"Accept-Encoding", "gzip"}});
  // Set only after Get has returned, so the slow handler cannot write before the client holds the
  // 503.
  answered = true;
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 503);
  EXPECT_EQ(late->body, R"({"error":"request timed out"})");
  // The 503 must arrive uncompressed even though the client accepted gzip.
  EXPECT_FALSE(late->has_header("Content-Encoding"));

  // The request's Accept-Encoding reaches the writer: httplib's client
  // decodes the answer itself, so compare the raw answer's header.
  auto large = cli.Get("/large", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(large);
  // The raw header still shows gzip while the body compares equal to the plain JSON.
  EXPECT_EQ(large->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(large->body, JSONOfSize(5000));
}

}  // namespace
}  // namespace quorlant::server
