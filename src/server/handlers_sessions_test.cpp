// The read endpoints of sessions against a real archive over loopback.
#include <gtest/gtest.h>

#include <set>

#include "server/api_test_env.h"
#include "server/gzip_writer.h"
#include "server/message_page.h"
#include "server/params.h"
#include "server/test_support.h"
#include "store/json.h"
#include "util/log.h"

namespace quorlant::server {
namespace {

using namespace testing;

// Seven ordinary sessions s1..s7 (s7 most recently active), a one-shot
// session, a subagent child of s1, and a Codex session whose id holds ":".
class SessionsAPI : public ::testing::Test {
 protected:
  // Seeds s1..s7 as active on 2024-05-01 through 2024-05-07 with four messages each, so the
  // default list shows them newest first.
  void SetUp() override {
    for (int i = 1; i <= 7; i++) {
      const std::string id = "s" + std::to_string(i);
      Seed(*env.db, MakeSession(id, "2024-05-0" + std::to_string(i) + "T10:00:00Z"),
           MakeMessages(id, 4));
    }
    Seed(*env.db, MakeSession("oneshot", "2024-04-01T10:00:00Z", 2, 1), MakeMessages("oneshot", 2));
    store::Session child = MakeSession("child", "2024-04-02T10:00:00Z");
    child.ParentSessionID = "s1";
    child.RelationshipType = "subagent";
    Seed(*env.db, child, MakeMessages("child", 4));
    Seed(*env.db, MakeSession("codex:0190-ab", "2024-04-03T10:00:00Z"),
         MakeMessages("codex:0190-ab", 4));
    api = std::make_unique<ApiServer>(env.db.get(), nullptr);
  }

  // Fetches the session list for a query string and returns the ids in the order the server listed
  // them; a non-200 answer is reported with the query and the body.
  std::vector<std::string> ListIDs(const std::string& query) {
    Reply r = Get(*api, "/api/v1/sessions" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    std::vector<std::string> ids;
    for (const json& s : r.value["sessions"]) ids.push_back(s["id"]);
    return ids;
  }

  sync::testing::SyncEnv env;
  std::unique_ptr<ApiServer> api;
};

// Every case expects one exact status and error. The accepted forms show that 2024-02-29 is a
// valid leap day while 2023-02-29 is not, that empty values count as absent, and that a timestamp
// takes up to nine fraction digits and a numeric offset but not a lowercase t or a missing zone.
// They also show that limit takes a leading plus.
TEST_F(SessionsAPI, ListValidationFirstFailingCheckWins) {
  // A cursor encoded from a real position, and a copy of it that differs in exactly one character.
  const std::string cursor = env.db->EncodeCursor("2024-05-04T10:00:00Z", "s4", 7);
  std::string tampered = cursor;
  // The character at index 2 becomes A, or B if it already was A, so the flip always changes the
  // cursor.
  tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"?limit=abc&date=bad", 400, "invalid limit parameter"},
      {"?limit=5&min_messages=x&max_messages=y", 400, "invalid min_messages parameter"},
      {"?max_messages=1.5&date=bad", 400, "invalid max_messages parameter"},
      {"?min_user_messages=--1&date=bad", 400, "invalid min_user_messages parameter"},
      {"?date=2024-02-30", 400, "invalid date format: use YYYY-MM-DD"},
      {"?date=2023-02-29", 400, "invalid date format: use YYYY-MM-DD"},
      {"?date_from=2024-5-01", 400, "invalid date format: use YYYY-MM-DD"},
      {"?date_to=2024/05/01", 400, "invalid date format: use YYYY-MM-DD"},
      {"?date=bad&date_from=2024-05-02&date_to=2024-05-01", 400,
       "invalid date format: use YYYY-MM-DD"},
      {"?date_from=2024-05-02&date_to=2024-05-01&active_since=bad", 400,
       "date_from must not be after date_to"},
      {"?active_since=2024-05-01", 400, "invalid active_since: use RFC3339 timestamp"},
      {"?active_since=2024-05-01T10:00:00", 400, "invalid active_since: use RFC3339 timestamp"},
      {"?active_since=2024-05-01t10:00:00Z", 400, "invalid active_since: use RFC3339 timestamp"},
      {"?active_since=2024-05-01T10:00:00.1234567891Z", 400,
       "invalid active_since: use RFC3339 timestamp"},
      {"?active_since=2024-02-30T10:00:00Z&cursor=junk", 400,
       "invalid active_since: use RFC3339 timestamp"},
      {"?cursor=junk", 400, "invalid cursor"},
      {"?cursor=" + tampered, 400, "invalid cursor"},
      // Accepted forms.
      {"?date_from=2024-05-01&date_to=2024-05-01", 200, ""},
      {"?date=2024-02-29", 200, ""},
      {"?limit=&min_messages=", 200, ""},
      {"?active_since=2024-05-01T10:00:00.123456789%2B02:00", 200, ""},
      {"?active_since=2024-05-01T10:00:00Z&limit=%2B3", 200, ""},
      {"?cursor=" + cursor, 200, ""},
  };
  // Each query holds faults in several parameters, so the error it gets shows which check runs
  // first: limit before the dates, min_messages before max_messages, each date's format before the
  // range, the range before active_since, and active_since before the cursor.
  for (const Case& c : cases) {
    Reply r = Get(*api, "/api/v1/sessions" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.query;
  }
}

// Eight sessions are visible by default, with the one-shot and the child left out, so pages of
// three come as 3, 3 and 2. The loop stops at an answer without next_cursor and is capped at five
// pages in case the cursor never ends.
TEST_F(SessionsAPI, PagesAcrossTheCursor) {
  std::vector<std::string> all;
  std::string query = "?limit=3";
  for (int page = 0; page < 5; page++) {
    Reply r = Get(*api, "/api/v1/sessions" + query);
    ASSERT_EQ(r.status, 200) << r.body;
    // total counts every session the filter matches, not the page, so it stays 8 on each page.
    EXPECT_EQ(r.value["total"], 8);
    for (const json& s : r.value["sessions"]) all.push_back(s["id"]);
    if (!r.value.contains("next_cursor")) break;
    query = "?limit=3&cursor=" + r.value["next_cursor"].get<std::string>();
  }
  // The order is most recent activity first, with the April codex session after all the May ones,
  // and no id repeats across pages.
  EXPECT_EQ(all, (std::vector<std::string>{"s7", "s6", "s5", "s4", "s3", "s2", "s1", "codex:0190-ab"}))
      << "pages of 3 with a cursor between them";
}

TEST_F(SessionsAPI, ListDefaultsAndFlags) {
  const std::vector<std::string> base = ListIDs("");
  EXPECT_EQ(base.size(), 8u);
  auto has = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  EXPECT_FALSE(has(base, "oneshot"));
  EXPECT_FALSE(has(base, "child"));
  // Only the lowercase word true turns a flag on: TRUE and 1 leave the one-shot session out, as no
  // flag at all does.
  EXPECT_FALSE(has(ListIDs("?include_one_shot=TRUE"), "oneshot"));
  EXPECT_FALSE(has(ListIDs("?include_one_shot=1"), "oneshot"));
  EXPECT_TRUE(has(ListIDs("?include_one_shot=true"), "oneshot"));
  EXPECT_TRUE(has(ListIDs("?include_children=true"), "child"));
  // date matches a single day, and date_from..date_to includes both ends, so 05-06 to 05-07 gives
  // s7 and s6.
  EXPECT_EQ(ListIDs("?date=2024-05-03"), std::vector<std::string>{"s3"});
  EXPECT_EQ(ListIDs("?date_from=2024-05-06&date_to=2024-05-07"),
            (std::vector<std::string>{"s7", "s6"}));
}

TEST_F(SessionsAPI, DetailChildrenActivityAndTrash) {
  Reply r = Get(*api, "/api/v1/sessions/s1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.value["id"], "s1");
  // The colon is percent-encoded in the path and decoded again, so the id comes back with its
  // colon.
  r = Get(*api, "/api/v1/sessions/codex%3A0190-ab");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value["id"], "codex:0190-ab");
  r = Get(*api, "/api/v1/sessions/nope");
  EXPECT_EQ(r.status, 404);
  // The 404 body is compared byte for byte, trailing newline included.
  EXPECT_EQ(r.body, "{\"error\":\"session not found\"}\n");

  r = Get(*api, "/api/v1/sessions/s1/children");
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.value.is_array());
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0]["id"], "child");
  // An unknown parent answers an empty array, not a 404.
  r = Get(*api, "/api/v1/sessions/nope/children");
  EXPECT_EQ(r.body, "[]\n");

  r = Get(*api, "/api/v1/sessions/s1/activity");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.value["buckets"].is_array());
  EXPECT_EQ(r.value["total_messages"], 4);
  // The activity of an unknown session is an empty timeline with zero messages, also not a 404.
  r = Get(*api, "/api/v1/sessions/nope/activity");
  EXPECT_EQ(r.value["buckets"], json::array());
  EXPECT_EQ(r.value["total_messages"], 0);

  // A trashed session is gone from the detail, while its transcript still pages.
  ASSERT_TRUE(env.db->SoftDeleteSession("s2").ok());
  r = Get(*api, "/api/v1/sessions/s2");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "session not found");
  // handleGetMessages never asks whether the session exists, so all four messages still come back.
  r = Get(*api, "/api/v1/sessions/s2/messages");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.value["count"], 4);
}

TEST_F(SessionsAPI, MessagePages) {
  // A session of 1005 messages, ordinals 0..1004, more than the largest page of 1000.
  Seed(*env.db, MakeSession("long", "2024-03-01T10:00:00Z", 1005, 503), MakeMessages("long", 1005));
  // Returns the ordinals of one page and checks that count equals the number of messages listed.
  auto ordinals = [&](const std::string& query) {
    Reply r = Get(*api, "/api/v1/sessions/long/messages" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    std::vector<int> out;
    for (const json& m : r.value["messages"]) out.push_back(m["ordinal"]);
    EXPECT_EQ(r.value["count"], out.size()) << query;
    return out;
  };
  std::vector<int> page = ordinals("");
  ASSERT_EQ(page.size(), 100u);
  EXPECT_EQ(page.front(), 0);
  // Limits below 1 fall back to 100, and limits above 1000 are cut to 1000.
  EXPECT_EQ(ordinals("?limit=0").size(), 100u);
  EXPECT_EQ(ordinals("?limit=-1").size(), 100u);
  EXPECT_EQ(ordinals("?limit=1000").size(), 1000u);
  EXPECT_EQ(ordinals("?limit=5000").size(), 1000u);
  // Descending without from starts at the last message. from is inclusive, and only lowercase desc
  // reverses, so DESC reads 10, 11, 12 upwards.
  EXPECT_EQ(ordinals("?direction=desc&limit=2"), (std::vector<int>{1004, 1003}));
  EXPECT_EQ(ordinals("?direction=desc&from=10&limit=3"), (std::vector<int>{10, 9, 8}));
  EXPECT_EQ(ordinals("?direction=DESC&from=10&limit=3"), (std::vector<int>{10, 11, 12}));
  // Near the end a page holds only what is left: from 1003 gives two messages although the limit
  // is 100.
  EXPECT_EQ(ordinals("?from=1003"), (std::vector<int>{1003, 1004}));

  // A from past the end and an unknown session both answer an empty page with count 0 rather than
  // an error.
  Reply r = Get(*api, "/api/v1/sessions/long/messages?from=2000");
  EXPECT_EQ(r.body, "{\"messages\":[],\"count\":0}\n");
  r = Get(*api, "/api/v1/sessions/nope/messages");
  EXPECT_EQ(r.body, "{\"messages\":[],\"count\":0}\n");
  // With both parameters bad, the limit is reported, since it is parsed first.
  r = Get(*api, "/api/v1/sessions/long/messages?limit=x&from=y");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "invalid limit parameter");
  r = Get(*api, "/api/v1/sessions/long/messages?from=y");
  EXPECT_EQ(r.error(), "invalid from parameter");
}

// One GET on a connection of its own, read until the server closes it: the
// status, the header, and the body with its chunk framing taken off.
struct RawAnswer {
  int status = 0;
  Headers header;
  std::string body;
  bool complete = false;  // the body ended as its framing says it ends
};

// Sends Connection: close and waits for the server to close the socket, so the whole answer has
// been received. The answer is then parsed by hand, so the test sees the framing and encoding the
// server really used.
RawAnswer RawGet(int port, const std::string& path, const std::string& accept_encoding) {
  testing::RawConn conn(port);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!accept_encoding.empty()) req += "Accept-Encoding: " + accept_encoding + "\r\n";
  conn.Send(req + "Connection: close\r\n\r\n");
  EXPECT_TRUE(conn.WaitClosed());
  const std::string& raw = conn.received();
  RawAnswer a;
  const size_t head_end = raw.find("\r\n\r\n");
  // An answer without a status line or header end leaves status 0 and complete false.
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) return a;
  // The three status digits follow the nine characters "HTTP/1.1 ".
  a.status = std::stoi(raw.substr(9, 3));
  // Header lines run from after the status line up to the blank line, and each is split at its
  // first colon-space.
  for (size_t at = raw.find("\r\n") + 2; at < head_end;) {
    const size_t eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    const size_t colon = line.find(": ");
    a.header.Add(line.substr(0, colon), line.substr(colon + 2));
    at = eol + 2;
  }
  std::string_view rest(raw);
  rest.remove_prefix(head_end + 4);
  // An answer that is not chunked is complete only if its body length equals Content-Length.
  if (a.header.Get("Transfer-Encoding") != "chunked") {
    a.body = std::string(rest);
    a.complete = a.body.size() == std::stoul(a.header.Get("Content-Length"));
    return a;
  }
  // Each chunk is a hex size line, that many bytes, and CRLF; for example, 1a, CRLF, then 26
  // bytes, then CRLF.
  while (true) {
    const size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return a;
    const size_t size = std::stoul(std::string(rest.substr(0, eol)), nullptr, 16);
    rest.remove_prefix(eol + 2);
    // A zero-size chunk ends the body, and it counts as complete only if exactly one CRLF follows,
    // with no trailers.
    if (size == 0) {
      a.complete = rest == "\r\n";
      return a;
    }
    // A chunk cut short returns what was read so far, with complete false.
    if (rest.size() < size + 2) return a;
    a.body.append(rest.substr(0, size));
    rest.remove_prefix(size + 2);
  }
}

// A session of 16 messages and about 400 KB of JSON: four short ones of
// every kind, then twelve with large tool results.
class MessagePageAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sixteen messages, so a page that starts at ordinal 99 is empty.
    Seed(*env.db, MakeSession("big", "2024-05-01T10:00:00Z", 16, 8), TranscriptFixture("big", 12));
  }
  // The page as the whole-page writer answered it.
  std::string Reference(int from, int limit, bool asc) {
    // Reads the same page in one call and serializes it with ReferenceJSON, giving the bytes the
    // answer over the wire must equal.
    auto msgs = env.db->GetMessages(util::Context(), "big", from, limit, asc);
    EXPECT_TRUE(msgs.ok());
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["messages"] = nlohmann::ordered_json::array();
    for (const store::Message& m : *msgs) out["messages"].push_back(m);
    out["count"] = msgs->size();
    return ReferenceJSON(out);
  }

  sync::testing::SyncEnv env;
};

TEST_F(MessagePageAPI, StreamedOrNotPlainOrGzipTheBytesAreThoseOfTheWholePage) {
  ApiServer api(env.db.get(), nullptr);
  struct Case {
    std::string query;
    int from, limit;
    bool asc;
    bool streams, large;
  } cases[] = {
      {"", 0, 100, true, true, true},
      {"?direction=desc&limit=1", 2147483647, 1, false, false, true},
      {"?limit=1", 0, 1, true, false, false},
      {"?from=99", 99, 100, true, false, false},
  };
  // from, limit and asc repeat what the handler derives from each query: no query means 0, 100 and
  // ascending, and desc with limit 1 starts at the largest int.
  for (const Case& c : cases) {
    const std::string want = Reference(c.from, c.limit, c.asc);
    // Both thresholds are asserted on the reference first, so a change to the fixture,
    // kMinGzipSize or kStreamFrom fails here instead of quietly testing another branch. The desc
    // limit-1 page is large enough to gzip but not to stream, and from=99 is an empty, small page.
    ASSERT_EQ(want.size() >= kMinGzipSize, c.large) << c.query;
    ASSERT_EQ(want.size() >= MessagePageWriter::kStreamFrom, c.streams) << c.query;
    // identity refuses compression, while "gzip, deflate" accepts it; only large pages are then
    // compressed.
    for (const std::string encoding : {"identity", "gzip, deflate"}) {
      SCOPED_TRACE(c.query + " " + encoding);
      RawAnswer a = RawGet(api.port(), "/api/v1/sessions/big/messages" + c.query, encoding);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
      EXPECT_TRUE(a.complete);
      EXPECT_EQ(a.header.Get("Transfer-Encoding") == "chunked", c.streams);
      // Vary names Accept-Encoding exactly when the page was large enough for compression to be a
      // choice, whatever the client asked.
      EXPECT_EQ(a.header.Get("Vary").find("Accept-Encoding") != std::string::npos, c.large);
      const bool gzip = c.large && encoding != "identity";
      EXPECT_EQ(a.header.Get("Content-Encoding"), gzip ? "gzip" : "");
      // A gzip body is checked by decompressing it, and the page must match byte for byte either
      // way.
      std::optional<std::string> body = gzip ? Gunzip(a.body) : a.body;
      ASSERT_TRUE(body.has_value());
      EXPECT_TRUE(*body == want) << body->substr(0, 200);
    }
  }
}

// Serves the real pages, but the archive fails after `fail_after` messages.
class FailingPageStore : public testing::ReadOnlyStore {
 public:
  FailingPageStore(store::Store& in, int fail_after) : ReadOnlyStore(in), fail_after_(fail_after) {}
  // Only StreamMessages is overridden; it wraps the caller's callback.
  util::Error StreamMessages(const util::Context& ctx, const std::string& id, int from, int limit,
                             bool asc,
                             const std::function<util::Error(const store::Message&)>& each) override {
    int n = 0;
    return ReadOnlyStore::StreamMessages(ctx, id, from, limit, asc, [&](const store::Message& m) {
      // n counts the messages as they arrive, and the one at index fail_after gets an error
      // instead of reaching each. So fail_after 0 fails before the first message, and 6 lets six
      // through.
      return n++ == fail_after_ ? util::Error::New("disk I/O error") : each(m);
    });
  }

 private:
  const int fail_after_;
};

TEST_F(MessagePageAPI, ArchiveErrorAfterTheFirstByteBreaksTheAnswer) {
  for (const std::string encoding : {"identity", "gzip"}) {
    SCOPED_TRACE(encoding);
    {
      // Before anything was sent: the usual error answer.
      FailingPageStore failing(*env.db, 0);
      ApiServer api(&failing, nullptr);
      util::LogCapture logs;
      RawAnswer a = RawGet(api.port(), "/api/v1/sessions/big/messages", encoding);
      // With nothing sent yet, the failure becomes a complete 500, and the store's error is logged
      // under the handler's label.
      EXPECT_EQ(a.status, 500);
      EXPECT_TRUE(a.complete);
      EXPECT_EQ(a.body, "{\"error\":\"internal error\"}\n");
      EXPECT_TRUE(logs.Contains("get messages: disk I/O error"));
    }
    {
      // Six messages are more than the page holds back: the answer has begun.
      FailingPageStore failing(*env.db, 6);
      ApiServer api(&failing, nullptr);
      util::LogCapture logs;
      RawAnswer a = RawGet(api.port(), "/api/v1/sessions/big/messages", encoding);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.header.Get("Transfer-Encoding"), "chunked");
      // The final zero chunk is missing, so RawGet reports the body incomplete, and a cut gzip
      // stream cannot be decompressed; either way a client can tell the page was broken.
      EXPECT_FALSE(a.complete) << "no final chunk";
      EXPECT_FALSE(a.body.empty());
      if (encoding == "gzip") {
        EXPECT_FALSE(Gunzip(a.body).has_value());
      }
      // The log line adds how many messages went out before the break.
      EXPECT_TRUE(logs.Contains("get messages: disk I/O error; answer broken off after 6 messages"));
    }
  }
}

TEST_F(SessionsAPI, SearchInsideASession) {
  // An empty q answers an empty list without error.
  Reply r = Get(*api, "/api/v1/sessions/s1/search?q=");
  EXPECT_EQ(r.body, "{\"ordinals\":[]}\n");
  // Matching ignores case: MESSAGE 1 finds ordinal 1, and message finds all four.
  r = Get(*api, "/api/v1/sessions/s1/search?q=MESSAGE%201");
  EXPECT_EQ(r.body, "{\"ordinals\":[1]}\n");
  r = Get(*api, "/api/v1/sessions/s1/search?q=message");
  EXPECT_EQ(r.body, "{\"ordinals\":[0,1,2,3]}\n");
  // A word found in no message answers an empty list.
  r = Get(*api, "/api/v1/sessions/s1/search?q=zebra");
  EXPECT_EQ(r.body, "{\"ordinals\":[]}\n");
}

// Every route with a session id in its path refuses a malformed id before
// it looks anything up.
TEST_F(SessionsAPI, SessionIDsInPathsAreValidated) {
  // One character over the allowed length.
  const std::string longID(kMaxSessionIDLength + 1, 'a');
  // Fifteen routes over five methods, each with %s marking where the id goes.
  const std::string routes[][2] = {
      {"GET", "/api/v1/sessions/%s"},          {"GET", "/api/v1/sessions/%s/messages"},
      {"GET", "/api/v1/sessions/%s/children"}, {"GET", "/api/v1/sessions/%s/activity"},
      {"GET", "/api/v1/sessions/%s/search?q=x"}, {"GET", "/api/v1/sessions/%s/watch"},
      {"PATCH", "/api/v1/sessions/%s/rename"}, {"DELETE", "/api/v1/sessions/%s"},
      {"POST", "/api/v1/sessions/%s/restore"}, {"DELETE", "/api/v1/sessions/%s/permanent"},
      {"PUT", "/api/v1/sessions/%s/star"},     {"DELETE", "/api/v1/sessions/%s/star"},
      {"GET", "/api/v1/sessions/%s/pins"},     {"POST", "/api/v1/sessions/%s/messages/1/pin"},
      {"DELETE", "/api/v1/sessions/%s/messages/1/pin"},
  };
  util::LogCapture logs;
  // An encoded slash, an encoded backslash after two dots, an encoded NUL, an encoded line feed,
  // and the over-long id.
  for (const std::string& bad : {std::string("a%2Fb"), std::string("..%5Cx"), std::string("x%00y"),
                                std::string("line%0Abreak"), longID}) {
    for (const auto& route : routes) {
      std::string path = route[1];
      // Only the first %s is replaced; the bad ids' own percent escapes go into the path as they
      // are, for the server to decode.
      path.replace(path.find("%s"), 2, bad);
      // PATCH gets a JSON body, so the id alone is what is refused.
      Reply r = Call(*api, route[0], path, route[0] == "PATCH" ? "{}" : "");
      EXPECT_EQ(r.status, 400) << route[0] << " " << path.substr(0, 80);
      EXPECT_EQ(r.error(), "invalid session id") << route[0] << " " << path.substr(0, 80);
    }
  }
  // A decoded line break does not split the request log's line.
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  // The decoded line feed appears in the log as the escape \x0a.
  EXPECT_TRUE(logs.Contains("/api/v1/sessions/line\\x0abreak/rename"));
  // Ids of every shape the agents use still pass.
  for (const std::string id : {"codex:0190-ab", "kimi:proj.1:sess", "My Notes.v2"}) {
    EXPECT_TRUE(isValidPathSessionID(id)) << id;
  }
}

class SearchAPI : public ::testing::Test {
 protected:
  // Four sessions z0..z3, each with one of the texts as its second message; only z3 lacks the word
  // zebra.
  void SetUp() override {
    const char* texts[] = {"the striped zebra runs", "zebra striped backwards", "a lone zebra",
                           "nothing to see"};
    for (int i = 0; i < 4; i++) {
      const std::string id = "z" + std::to_string(i);
      store::Session s = MakeSession(id, "2024-05-0" + std::to_string(i + 1) + "T10:00:00Z");
      std::vector<store::Message> msgs = MakeMessages(id, 2);
      msgs[1].Content = texts[i];
      // ContentLength is kept equal to the size of the new content.
      msgs[1].ContentLength = static_cast<int>(msgs[1].Content.size());
      Seed(*env.db, s, msgs);
    }
    api = std::make_unique<ApiServer>(env.db.get(), nullptr);
  }
  // Collects the session ids of the hits as a set, since the order of hits does not matter to
  // these checks.
  std::set<std::string> Hits(const Reply& r) {
    std::set<std::string> ids;
    for (const json& h : r.value["results"]) ids.insert(h["session_id"]);
    return ids;
  }
  sync::testing::SyncEnv env;
  std::unique_ptr<ApiServer> api;
};

// Each case holds several faults, and the answer names the first check in handleSearch's order: an
// empty query after trimming, then limit, then cursor. RECENCY is not recency but still answers
// 200, and limit 0 takes the default.
TEST_F(SearchAPI, ValidationOrder) {
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "query required"},
      {"?q=%20%20", 400, "query required"},
      {"?q=%20&limit=abc", 400, "query required"},
      {"?q=zebra&limit=abc&cursor=x", 400, "invalid limit parameter"},
      {"?q=zebra&cursor=1.5", 400, "invalid cursor parameter"},
      {"?q=zebra&limit=0&cursor=0&sort=RECENCY", 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = Get(*api, "/api/v1/search" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.query;
  }
}

TEST_F(SearchAPI, PhrasesPagesAndSyntaxErrors) {
  // Spaces around the query are trimmed and the trimmed text is echoed; next is 0 when no page
  // follows.
  Reply r = Get(*api, "/api/v1/search?q=%20zebra%20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value["query"], "zebra");
  EXPECT_EQ(Hits(r), (std::set<std::string>{"z0", "z1", "z2"}));
  EXPECT_EQ(r.value["count"], 3);
  EXPECT_EQ(r.value["next"], 0);

  // Two words match as one phrase; the answer shows the query as typed.
  r = Get(*api, "/api/v1/search?q=striped%20zebra");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value["query"], "striped zebra");
  // z1 holds both words in the other order, so only z0 matches the phrase.
  EXPECT_EQ(Hits(r), std::set<std::string>{"z0"});
  // A query that begins with a quote goes to the engine as typed.
  r = Get(*api, "/api/v1/search?q=%22zebra%22%20striped");
  // The quoted zebra and the bare striped are two terms here, and z0 and z1 each hold both.
  EXPECT_EQ(Hits(r), (std::set<std::string>{"z0", "z1"}));

  // Pages by offset.
  r = Get(*api, "/api/v1/search?q=zebra&limit=2&sort=recency");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.value["count"], 2);
  EXPECT_EQ(r.value["next"], 2);
  std::set<std::string> seen = Hits(r);
  r = Get(*api, "/api/v1/search?q=zebra&limit=2&sort=recency&cursor=2");
  EXPECT_EQ(r.value["count"], 1);
  EXPECT_EQ(r.value["next"], 0);
  for (const auto& id : Hits(r)) EXPECT_TRUE(seen.insert(id).second) << id << " twice";
  EXPECT_EQ(seen.size(), 3u);

  // Text the engine refuses is searched literally, unless the user began it
  // with a quote and so wrote the engine's syntax: then it is a bad request.
  r = Get(*api, "/api/v1/search?q=zebra%20%22x");
  // The stray quote comes after other text, so the query is searched literally and answers 200.
  EXPECT_EQ(r.status, 200) << r.body;
  // Both queries begin with a quote and are refused by the engine, and the error text starts with
  // invalid search query.
  for (const std::string q : {"%22unbalanced", "%22zebra%22%20AND"}) {
    r = Get(*api, "/api/v1/search?q=" + q);
    EXPECT_EQ(r.status, 400) << q << ": " << r.body;
    EXPECT_EQ(r.error().rfind("invalid search query", 0), 0u) << q << ": " << r.body;
  }
}

TEST(SearchWithoutFTS, AnswersNotAvailableAfterTheQueryChecks) {
  sync::testing::SyncEnv env;
  db::OpenOptions opts;
  // An FTS script naming a module that does not exist leaves the database open without the index,
  // so HasFTS is false.
  opts.fts_script = "CREATE VIRTUAL TABLE messages_fts USING no_such_engine(content);";
  auto noFTS = db::DB::Open(env.root() + "/nofts.db", opts);
  ASSERT_TRUE(noFTS.ok()) << noFTS.error().message();
  ASSERT_FALSE((*noFTS)->HasFTS());
  ApiServer api(noFTS->get(), nullptr);
  // The query and limit checks still answer first; only a valid query meets the 501.
  EXPECT_EQ(Get(api, "/api/v1/search?q=").error(), "query required");
  EXPECT_EQ(Get(api, "/api/v1/search?q=x&limit=y").error(), "invalid limit parameter");
  Reply r = Get(api, "/api/v1/search?q=zebra");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "{\"error\":\"search not available\"}\n");
}

TEST(SessionListLimits, ClampedToTheAllowedRange) {
  sync::testing::SyncEnv env;
  // 501 sessions, one over the cap, so the ceiling can be seen.
  for (int i = 0; i < 501; i++) {
    ASSERT_TRUE(env.db->UpsertSession(MakeSession("bulk" + std::to_string(i), "2024-05-01T10:00:00Z")).ok());
  }
  ApiServer api(env.db.get(), nullptr);
  // Default and non-positive limits give 200, 9999 is cut to 500, and total stays 501 whatever the
  // page size.
  for (auto [query, want] : std::vector<std::pair<std::string, size_t>>{
           {"", 200}, {"?limit=0", 200}, {"?limit=-5", 200}, {"?limit=1", 1},
           {"?limit=500", 500}, {"?limit=9999", 500}}) {
    Reply r = Get(api, "/api/v1/sessions" + query);
    ASSERT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.value["sessions"].size(), want) << query;
    EXPECT_EQ(r.value["total"], 501) << query;
  }
}

// A Claude Code transcript whose usage, tool input and tool result each nest
// 50,000 levels deep (lines of about 100 KB), synced for real and read back
// through every route that shows its messages. A recursive writer would
// overflow the stack on such a value and take the whole server down.
TEST(DeepStoredValues, ReadRoutesAnswerAndTheServerStaysUp) {
  // Fifty thousand opening brackets followed by as many closing ones make one array nested 50,000
  // deep.
  constexpr size_t kDepth = 50000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  const std::string deepUsage = R"({"input_tokens":7,"output_tokens":3,"nested":)" + deep + "}";
  const std::string deepInput = R"({"command":)" + deep + "}";
  // The builder writes placeholders; the deep texts replace them, since the
  // test's own JSON writer is recursive too.
  auto splice = [](std::string line, const std::string& mark, const std::string& raw) {
    const std::string quoted = "\"" + mark + "\"";
    const size_t at = line.find(quoted);
    EXPECT_NE(at, std::string::npos) << mark;
    return at == std::string::npos ? line : line.replace(at, quoted.size(), raw);
  };
  sync::testing::SyncEnv env;
  sync::testing::ClaudeLines l("deep-1");
  env.Write(env.ClaudeFile("proj", "deep-1.jsonl"),
            sync::testing::Cat(
                {l.User("where is the zebra"),
                 l.Assistant("plain zebra answer",
                             {{"input_tokens", 5}, {"output_tokens", 2}, {"note", "<b>"}}),
                 splice(l.Assistant("deep zebra answer", "@usage@"), "@usage@", deepUsage),
                 splice(splice(l.ToolRound("t1", "Bash", "@input@", "@result@"), "@input@", deepInput),
                        "@result@", deep)}));
  // The deep transcript must sync as one session without a failure.
  sync::SyncStats stats = env.Sync();
  ASSERT_EQ(stats.Synced, 1);
  ASSERT_EQ(stats.Failed, 0);

  // The deep usage and tool input are found by exact string equality, which shows they were stored
  // byte for byte.
  auto stored = env.db->GetAllMessages(util::Context::Background(), "deep-1");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  const store::Message* deepMsg = nullptr;
  const store::ToolCall* deepCall = nullptr;
  for (const store::Message& m : *stored) {
    if (m.TokenUsage == deepUsage) deepMsg = &m;
    for (const store::ToolCall& c : m.ToolCalls) {
      if (c.InputJSON == deepInput) deepCall = &c;
    }
  }
  ASSERT_NE(deepMsg, nullptr) << "the deep usage is stored as the transcript held it";
  ASSERT_NE(deepCall, nullptr) << "the deep tool input is stored as the transcript held it";

  ApiServer api(env.db.get(), nullptr);
  const std::string at = std::to_string(deepMsg->Ordinal);
  // Four pages: the whole transcript ascending, the whole transcript descending, descending from
  // the deep message, and the one message at it.
  for (const std::string& query :
       std::vector<std::string>{"", "?direction=desc", "?direction=desc&from=" + at,
                                "?limit=1&from=" + at}) {
    Reply r = Get(api, "/api/v1/sessions/deep-1/messages" + query);
    ASSERT_EQ(r.status, 200) << query;
    int seen = 0;
    for (const json& m : r.value["messages"]) {
      if (m["ordinal"] == deepMsg->Ordinal) {
        seen++;
        // Deeper than an answer embeds as JSON: the stored text, as a string.
        EXPECT_EQ(m["token_usage"], deepUsage) << query;
      }
      for (const json& c : m.value("tool_calls", json::array())) {
        if (c.value("tool_use_id", "") != "t1") continue;
        seen++;
        EXPECT_EQ(c["input_json"], deepInput) << query;
        // The result is stored as its text, which a deep array has none of.
        EXPECT_EQ(c.value("result_content", ""), deepCall->ResultContent) << query;
      }
    }
    // A page from the deep message ends before the tool call: downwards it
    // comes later, upwards the page holds one message.
    EXPECT_EQ(seen, query.find("from=") == std::string::npos ? 2 : 1) << query;
    if (query.empty()) {
      // An ordinary usage keeps its exact bytes, escaping included.
      EXPECT_NE(r.body.find(R"("token_usage":{"input_tokens":5,"note":"\u003cb\u003e",)"
                            R"("output_tokens":2})"),
                std::string::npos);
    }
  }
  // The archive search, the session detail and the list also answer and name the session.
  for (const std::string path :
       {"/api/v1/search?q=zebra", "/api/v1/sessions/deep-1", "/api/v1/sessions?include_one_shot=true"}) {
    Reply r = Get(api, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_NE(r.body.find("deep-1"), std::string::npos) << path;
  }
  // The session search finds the three messages that contain zebra, ordinals 0 to 2, the deep one
  // included.
  EXPECT_EQ(Get(api, "/api/v1/sessions/deep-1/search?q=zebra").body, "{\"ordinals\":[0,1,2]}\n");
}

}  // namespace
}  // namespace quorlant::server
