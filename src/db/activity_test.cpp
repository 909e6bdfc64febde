/*
 * Tests GetSessionActivity through a fixture that stores one session with its messages and reads
 * the response back, either as fields or as its JSON. The cases cover a single message, a
 * 90-minute range with skipped messages (system, harness-written, untimed), a 100-hour range, and
 * sessions with no usable times or no messages.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "db/test_util.h"
#include "store/json.h"

namespace quorlant::db {
namespace {

using dbtest::MakeSession;

class ActivityTest : public dbtest::ArchiveTest {
 protected:
  // The session row is written first, with MessageCount matching msgs, then its messages replace
  // any stored ones.
  void Put(const std::string& id, const std::vector<Message>& msgs) {
    Session s = MakeSession(id);
    s.MessageCount = static_cast<int>(msgs.size());
    ASSERT_TRUE(db_->UpsertSession(s).ok());
    util::Error err = db_->ReplaceSessionMessages(id, msgs);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // On error, records the failure and returns an empty response, so the test's later checks fail
  // instead of reading a missing value.
  SessionActivityResponse Get(const std::string& id) {
    util::Result<SessionActivityResponse> r = db_->GetSessionActivity(util::Context(), id);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : SessionActivityResponse();
  }
  // Content defaults to "text" so a message is not taken as harness-written unless a case says so.
  static Message At(const std::string& session, int ordinal, const std::string& role,
                    const std::string& ts, const std::string& content = "text") {
    Message m;
    m.SessionID = session;
    m.Ordinal = ordinal;
    m.Role = role;
    m.Timestamp = ts;
    m.Content = content;
    return m;
  }
};

// A zero-length range still gets one 60-second bucket, starting at the message's own second.
TEST_F(ActivityTest, OneMessageMakesOneMinute) {
  Put("one", {At("one", 0, "user", "2025-03-01T14:05:07Z")});
  EXPECT_EQ(nlohmann::ordered_json(Get("one")).dump(),
            R"({"buckets":[{"start_time":"2025-03-01T14:05:07Z","end_time":"2025-03-01T14:06:07Z",)"
            R"("user_count":1,"assistant_count":0,"first_ordinal":0}],"interval_seconds":60,)"
            R"("total_messages":1})");
}

// The range runs from 09:00 to 10:30 UTC, 5400 s. With 120-s buckets, the last message falls at
// index 5400 / 120 = 45, giving 46 buckets. Message 3 has harness content, and messages 6 and 7
// have no readable time, so none of them takes part.
TEST_F(ActivityTest, NinetyMinutesMakeFortySixBucketsOfTwoMinutes) {
  Put("s", {At("s", 0, "user", "2024-05-01T09:00:00Z"),
            At("s", 1, "assistant", "2024-05-01T09:00:30Z"),
            At("s", 2, "system", "2024-05-01T09:01:00Z"),  // neither column, still a bucket
            At("s", 3, "user", "2024-05-01T09:30:00Z", "This session is being continued"),
            At("s", 4, "assistant", "2024-05-01T09:31:00Z"),
            At("s", 5, "assistant", "2024-05-01T12:30:00+02:00"),  // 10:30 UTC
            At("s", 6, "user", "no time"), At("s", 7, "user", "")});
  Message sys = At("s", 8, "assistant", "2024-05-01T11:00:00Z");
  // Inserted apart from Put so IsSystem can be set. Its 11:00 time would stretch the range to 7200
  // s, but it is counted only in TotalMessages, which makes 9.
  sys.IsSystem = true;  // would otherwise widen the range
  ASSERT_TRUE(db_->InsertMessages({sys}).ok());
  SessionActivityResponse r = Get("s");
  EXPECT_EQ(r.TotalMessages, 9);
  EXPECT_EQ(r.IntervalSeconds, 120);
  ASSERT_EQ(r.Buckets.size(), 46u);
  EXPECT_EQ(r.Buckets[0].StartTime, "2024-05-01T09:00:00Z");
  EXPECT_EQ(r.Buckets[0].EndTime, "2024-05-01T09:02:00Z");
  EXPECT_EQ(r.Buckets[0].UserCount, 1);
  EXPECT_EQ(r.Buckets[0].AssistantCount, 1);
  EXPECT_EQ(r.Buckets[0].FirstOrdinal, 0);
  // The harness-written user message at 09:30 does not count; 09:31 does.
  EXPECT_EQ(r.Buckets[15].UserCount, 0);
  EXPECT_EQ(r.Buckets[15].AssistantCount, 1);
  EXPECT_EQ(r.Buckets[15].FirstOrdinal, 4);
  EXPECT_EQ(r.Buckets[45].StartTime, "2024-05-01T10:30:00Z");
  EXPECT_EQ(r.Buckets[45].FirstOrdinal, 5);
  for (size_t i = 1; i < 45; ++i) {
    if (i == 15) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(r.Buckets[i].UserCount + r.Buckets[i].AssistantCount, 0);
    EXPECT_FALSE(r.Buckets[i].FirstOrdinal.has_value());
  }
  // An empty bucket's missing ordinal is serialised as null.
  EXPECT_EQ(nlohmann::ordered_json(r.Buckets[1])["first_ordinal"], nullptr);
}

// 100 hours is 360000 s. At 7347 s per bucket, 360000 / 7347 = 48.99 truncates to index 48, so
// there are 49 buckets.
TEST_F(ActivityTest, HundredHoursAndUntimedSessions) {
  Put("long", {At("long", 0, "user", "2024-05-01T00:00:00Z"),
               At("long", 1, "assistant", "2024-05-05T04:00:00Z")});
  SessionActivityResponse r = Get("long");
  EXPECT_EQ(r.IntervalSeconds, 7347);
  EXPECT_LE(r.Buckets.size(), 50u);
  EXPECT_EQ(r.Buckets.back().AssistantCount, 1);

  // Neither time is readable, so there are no buckets and the interval stays 0, yet both messages
  // are counted.
  Put("untimed", {At("untimed", 0, "user", ""), At("untimed", 1, "assistant", "later")});
  EXPECT_EQ(nlohmann::ordered_json(Get("untimed")).dump(),
            R"({"buckets":[],"interval_seconds":0,"total_messages":2})");
  // An unknown session yields an empty response, not an error.
  EXPECT_EQ(Get("missing").TotalMessages, 0);
}

}  // namespace
}  // namespace quorlant::db
