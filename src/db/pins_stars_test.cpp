/*
 * Exercises pins and stars against a fresh archive from the ArchiveTest fixture. Put creates a
 * session with a given number of messages, MessageID finds a message's row id by ordinal, and Pins
 * lists pins through ListPinnedMessages, where "" means across sessions. The cases check that a
 * pin belongs to its own session and keeps its first time while its note changes. They also cover
 * skipping trashed sessions and the 500 cap in the across list, the return values of StarSession,
 * and the rollback of a whole BulkStarSessions list when one insert fails.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "db/test_util.h"
#include "store/json.h"

namespace quorlant::db {
namespace {

using dbtest::MakeMessages;
using dbtest::MakeSession;
using dbtest::MustExec;
using dbtest::QueryInt;

class PinsStarsTest : public dbtest::ArchiveTest {
 protected:
  void Put(const std::string& id, int messages = 3) {
    Session s = MakeSession(id);
    // Only "a" gets a display name, which the across-sessions test later checks through
    // SessionDisplayName.
    s.DisplayName = id == "a" ? std::optional<std::string>("Session A") : std::nullopt;
    ASSERT_TRUE(db_->UpsertSession(s).ok());
    ASSERT_TRUE(db_->ReplaceSessionMessages(id, MakeMessages(id, messages)).ok());
  }
  int64_t MessageID(const std::string& session, int ordinal) {
    return QueryInt(*db_, "SELECT id FROM messages WHERE session_id = '" + session +
                              "' AND ordinal = " + std::to_string(ordinal));
  }
  std::vector<PinnedMessage> Pins(const std::string& session) {
    util::Result<std::vector<PinnedMessage>> r = db_->ListPinnedMessages(util::Context(), session);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::vector<PinnedMessage>();
  }
};

TEST_F(PinsStarsTest, PinsBelongToTheirSessionAndKeepOneNote) {
  Put("a");
  Put("b");
  const int64_t a1 = MessageID("a", 1);

  // a1 belongs to "a", so pinning it under "b" inserts nothing and returns 0 without an error.
  util::Result<int64_t> foreign = db_->PinMessage("b", a1, "note");
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ(*foreign, 0);
  EXPECT_EQ(db_->PinMessage("a", 999999, std::nullopt).value(), 0);
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM pinned_messages"), 0);

  int64_t pin = db_->PinMessage("a", a1, "first note").value();
  ASSERT_GT(pin, 0);
  // Backdating the pin lets the next assertions see that pinning again keeps the original time.
  MustExec(*db_, "UPDATE pinned_messages SET created_at = '2020-01-01T00:00:00.000Z'");
  EXPECT_EQ(db_->PinMessage("a", a1, "second note").value(), pin);
  std::vector<PinnedMessage> pins = Pins("a");
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].Note, "second note");
  EXPECT_EQ(pins[0].Ordinal, 1);
  EXPECT_EQ(pins[0].CreatedAt, "2020-01-01T00:00:00.000Z");  // the first pin time stays
  EXPECT_EQ(db_->PinMessage("a", a1, std::nullopt).value(), pin);
  pins = Pins("a");
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].Note, std::nullopt);
  // With a null note and no joined fields, the JSON holds only these keys; unset optional fields
  // are left out.
  EXPECT_EQ(nlohmann::ordered_json(pins[0]).dump(),
            R"({"id":)" + std::to_string(pin) + R"(,"session_id":"a","message_id":)" +
                std::to_string(a1) + R"(,"ordinal":1,"created_at":"2020-01-01T00:00:00.000Z"})");

  util::Result<std::set<int64_t>> ids = db_->GetPinnedMessageIDs(util::Context(), "a");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, std::set<int64_t>{a1});

  ASSERT_TRUE(db_->UnpinMessage("a", a1).ok());
  ASSERT_TRUE(db_->UnpinMessage("a", a1).ok());  // not pinned: no error
  EXPECT_TRUE(Pins("a").empty());
}

TEST_F(PinsStarsTest, ListAcrossSessionsSkipsTrashAndCapsAt500) {
  Put("a", 1);
  Put("t", 1);
  ASSERT_GT(db_->PinMessage("a", MessageID("a", 0), "keep").value(), 0);
  ASSERT_GT(db_->PinMessage("t", MessageID("t", 0), std::nullopt).value(), 0);
  ASSERT_TRUE(db_->SoftDeleteSession("t").ok());

  std::vector<PinnedMessage> all = Pins("");
  ASSERT_EQ(all.size(), 1u);
  const PinnedMessage& p = all[0];
  EXPECT_EQ(p.SessionID, "a");
  EXPECT_EQ(p.Content, "message number 0");
  EXPECT_EQ(p.Role, "user");
  EXPECT_EQ(p.SessionProject, "proj");
  EXPECT_EQ(p.SessionAgent, "claude");
  EXPECT_EQ(p.SessionDisplayName, "Session A");
  EXPECT_EQ(p.SessionFirstMessage, "hello");
  // The per-session list does not filter trashed sessions.
  EXPECT_EQ(Pins("t").size(), 1u);  // one trashed session still shows its pins

  Put("many", 501);
  // Adds one pin for each of the 501 messages of "many". created_at is built from the ordinal as
  // minutes and seconds, so ordinal 500 gives 00:08:20 and ordinal 75 gives 01:15. The 2030 times
  // sort ahead of the other pins, so the cap keeps ordinals 500 down to 1.
  MustExec(*db_,
           "INSERT INTO pinned_messages (session_id, message_id, ordinal, created_at) "
           "SELECT session_id, id, ordinal, printf('2030-01-01T00:%02d:%02d.000Z', ordinal / 60, "
           "ordinal % 60) FROM messages WHERE session_id = 'many'");
  all = Pins("");
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().Ordinal, 500);  // newest first
  EXPECT_EQ(all.back().Ordinal, 1);
  EXPECT_EQ(Pins("many").size(), 501u);  // one session's list has no cap
}

TEST_F(PinsStarsTest, Stars) {
  Put("a");
  Put("b");
  Put("trashed");
  ASSERT_TRUE(db_->SoftDeleteSession("trashed").ok());
  struct Case {
    const char* id;
    bool want;
  };
  // Starring "a" twice returns true both times. "missing" has no sessions row and returns false. A
  // trashed session still has its row and returns true.
  for (const Case& c : {Case{"a", true}, Case{"a", true}, Case{"missing", false},
                        Case{"trashed", true}}) {
    util::Result<bool> r = db_->StarSession(c.id);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want) << c.id;
  }
  MustExec(*db_, "UPDATE starred_sessions SET created_at = '2020-01-01T00:00:00.000Z' WHERE session_id = 'a'");
  ASSERT_TRUE(db_->StarSession("a").ok());  // starred already: keeps its time
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM starred_sessions WHERE created_at LIKE '2020%'"), 1);

  ASSERT_TRUE(db_->BulkStarSessions({}).ok());
  // "ghost" has no session and is skipped without an error. "a" is already starred, so this adds
  // only "b", leaving a, trashed and b.
  ASSERT_TRUE(db_->BulkStarSessions({"ghost", "b", "a"}).ok());
  util::Result<std::vector<std::string>> ids = db_->ListStarredSessionIDs(util::Context());
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ(ids->back(), "a");  // the oldest star last

  ASSERT_TRUE(db_->UnstarSession("b").ok());
  ASSERT_TRUE(db_->UnstarSession("b").ok());
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM starred_sessions"), 2);

  // All or nothing: a failing star undoes the others of the list.
  MustExec(*db_, "CREATE TRIGGER refuse BEFORE INSERT ON starred_sessions WHEN new.session_id = 'b' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Put("c");
  util::Error err = db_->BulkStarSessions({"c", "b"});
  EXPECT_EQ(err.message(), "starring session b: refused");
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM starred_sessions WHERE session_id = 'c'"), 0);
}

}  // namespace
}  // namespace quorlant::db
