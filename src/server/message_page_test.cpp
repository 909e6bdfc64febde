/*
 * Tests MessagePageWriter against an in-memory ResponseWriter. A finished page must match, byte
 * for byte, the whole page encoded at once. A short page or a writer that cannot flush must go out
 * without a flush. A failure before the first byte gets a plain error answer, and a failure after
 * it breaks the answer off and logs.
 */
#include "server/message_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/api_test_env.h"
#include "server/test_support.h"
#include "store/json.h"
#include "util/log.h"

namespace quorlant::server {
namespace {

using testing::MemoryWriter;
using testing::ReferenceJSON;
using testing::TranscriptFixture;

// The page as one value, as it was answered before it streamed.
std::string WholePage(const std::vector<store::Message>& msgs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["messages"] = nlohmann::ordered_json::array();
  // Each message uses the same JSON conversion as Add, so any difference lies in the framing or
  // the splitting.
  for (const store::Message& m : msgs) out["messages"].push_back(m);
  out["count"] = msgs.size();
  return ReferenceJSON(out);
}

TEST(MessagePageWriter, WritesTheSameBytesAsTheWholePage) {
  struct Case {
    const char* name;
    std::vector<store::Message> msgs;
    bool can_flush;
    // Only a long page on a writer that can flush expects a flush: exactly one, when the text
    // first passes kStreamFrom.
    int want_flushes;
  } cases[] = {
      {"empty page", {}, true, 0},
      {"short page", TranscriptFixture("s", 0), true, 0},
      {"long page, streaming writer", TranscriptFixture("s", 4), true, 1},
      {"long page, writer that holds the answer", TranscriptFixture("s", 4), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryWriter w(c.can_flush);
    MessagePageWriter page(w);
    for (const store::Message& m : c.msgs) ASSERT_TRUE(page.Add(m).ok());
    page.Finish();
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.flushes, c.want_flushes);
    EXPECT_FALSE(w.broken);
    // EXPECT_TRUE with == keeps a mismatch from printing the whole body; only the first 300 bytes
    // are shown.
    EXPECT_TRUE(w.body == WholePage(c.msgs)) << w.body.substr(0, 300);
  }
}

TEST(MessagePageWriter, FailureBeforeTheFirstByteIsAnsweredAsAnyOther) {
  const util::Error boom = util::Error::New("disk I/O error");
  struct Case {
    util::Error err;
    int want_status;
    std::string want_body, want_log;
  } cases[] = {
      {boom, 500, "{\"error\":\"internal error\"}\n", "get messages: disk I/O error"},
      {util::Error::Wrap("querying messages", util::ErrDeadlineExceeded), 504,
       "{\"error\":\"gateway timeout\"}\n", ""},
      {util::ErrCanceled, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    util::LogCapture logs;
    MemoryWriter w(true);
    MessagePageWriter page(w);
    // This short page stays below kStreamFrom, so nothing has been sent when Fail is called.
    for (const store::Message& m : TranscriptFixture("s", 0)) ASSERT_TRUE(page.Add(m).ok());
    page.Fail(c.err, "get messages");
    EXPECT_EQ(w.status, c.want_status);
    EXPECT_EQ(w.body, c.want_body);
    EXPECT_FALSE(w.broken);
    if (!c.want_log.empty()) {
      EXPECT_TRUE(logs.Contains(c.want_log)) << ::testing::PrintToString(logs.Lines());
    }
  }
}

TEST(MessagePageWriter, FailureAfterTheFirstByteBreaksTheAnswerOff) {
  for (bool client_left : {false, true}) {
    SCOPED_TRACE(client_left ? "client left" : "archive error");
    util::LogCapture logs;
    MemoryWriter w(true);
    MessagePageWriter page(w);
    for (const store::Message& m : TranscriptFixture("s", 3)) ASSERT_TRUE(page.Add(m).ok());
    // One flush shows the threshold was crossed and the 200 header and the first bytes are already
    // out.
    ASSERT_EQ(w.flushes, 1) << "the answer has started";
    page.Fail(client_left ? util::ErrCanceled : util::Error::New("disk I/O error"), "get messages");
    EXPECT_TRUE(w.broken);
    // The status already sent cannot change, so it stays 200.
    EXPECT_EQ(w.status, 200);
    // Finish was never called, so the body has no count.
    EXPECT_EQ(w.body.find("\"count\""), std::string::npos);
    // The log line must appear for a store error and not when the client left.
    EXPECT_EQ(logs.Contains("get messages: disk I/O error; answer broken off after 7 messages"),
              !client_left)
        << ::testing::PrintToString(logs.Lines());
  }
}

TEST(MessagePageWriter, StopsWhenTheClientCannotBeReached) {
  MemoryWriter w(true);
  // Every write fails, so the first Send returns false and Add returns ErrCanceled; the loop stops
  // at that error.
  w.fail_writes = true;
  MessagePageWriter page(w);
  util::Error err;
  for (const store::Message& m : TranscriptFixture("s", 4)) {
    err = page.Add(m);
    if (err) break;
  }
  EXPECT_TRUE(err.Is(util::ErrCanceled)) << err.message();
}

}  // namespace
}  // namespace quorlant::server
