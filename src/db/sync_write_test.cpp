// The sync engine's combined writes (sync_write.cpp).
#include <gtest/gtest.h>

#include "db/db.h"
#include "db/test_util.h"

namespace quorlant::db {
namespace {

using dbtest::MakeMessages;
using dbtest::MakeSession;
using dbtest::MustExec;
using dbtest::MustOpen;
using dbtest::QueryInt;
using dbtest::TempDir;

// Builds a write whose row claims `messages` messages and the given file size, with messages at
// ordinals 0 through messages-1, so a test can compare the row's counters with what was actually
// stored.
SessionWrite Write(const std::string& id, int messages, int64_t fileSize) {
  SessionWrite w{MakeSession(id), MakeMessages(id, messages)};
  w.Row.MessageCount = messages;
  w.Row.FileSize = fileSize;
  return w;
}

TEST(WriteSessionsTest, ExcludedSessionsArePassedOverAndTheOthersWritten) {
  TempDir dir;
  auto db = MustOpen((dir / "sessions.db"));
  MustExec(*db, "INSERT INTO excluded_sessions (id) VALUES ('gone')");
  std::vector<bool> excluded;
  // The excluded vector answers per input, in input order, whether that session was passed over;
  // only "a" (3 messages) and "b" (1 message) are stored, giving 2 rows and 4 messages.
  ASSERT_TRUE(db->WriteSessions({Write("a", 3, 10), Write("gone", 2, 10), Write("b", 1, 10)}, &excluded).ok());
  EXPECT_EQ(excluded, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM sessions"), 2);
  EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM messages"), 4);
}

TEST(WriteSessionsTest, MessagesAreReplacedAndAFailureKeepsTheOldState) {
  TempDir dir;
  auto db = MustOpen((dir / "sessions.db"));
  std::vector<bool> excluded;
  ASSERT_TRUE(db->WriteSessions({Write("a", 5, 100)}, &excluded).ok());
  MustExec(*db,
           "INSERT INTO pinned_messages (session_id, message_id, ordinal) "
           "SELECT session_id, id, ordinal FROM messages WHERE session_id = 'a' AND ordinal = 1");

  // Shorter: the stored messages are replaced, the pin follows its ordinal.
  ASSERT_TRUE(db->WriteSessions({Write("a", 2, 50)}, &excluded).ok());
  // The second write of "a" carries 2 messages, so ordinals 2 to 4 are gone; the pin made on
  // ordinal 1 still joins to a stored message at ordinal 1 after the replacement.
  EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM messages WHERE session_id = 'a'"), 2);
  EXPECT_EQ(QueryInt(*db, "SELECT m.ordinal FROM pinned_messages p JOIN messages m ON m.id = p.message_id"), 1);

  // A failing message write leaves row and messages as they were, for
  // every session of the call.
  MustExec(*db,
           "CREATE TRIGGER boom BEFORE INSERT ON messages WHEN NEW.session_id = 'b' "
           "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // The trigger aborts only inserts for "b", so "a" alone would succeed; the checks below show its
  // file size stays 50 and its messages stay 2, so both sessions of the call share one
  // transaction.
  util::Error err = db->WriteSessions({Write("a", 4, 80), Write("b", 1, 10)}, &excluded);
  ASSERT_FALSE(err.ok());
  // The error text names the session whose messages failed.
  EXPECT_NE(err.message().find("replace messages for b"), std::string::npos) << err.message();
  EXPECT_EQ(QueryInt(*db, "SELECT file_size FROM sessions WHERE id = 'a'"), 50);
  EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM messages WHERE session_id = 'a'"), 2);
  EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM sessions WHERE id = 'b'"), 0);
}

TEST(WriteIncrementalTest, StoresOnlyNewOrdinalsWithTheCounters) {
  TempDir dir;
  auto db = MustOpen((dir / "sessions.db"));
  std::vector<bool> excluded;
  ASSERT_TRUE(db->WriteSessions({Write("a", 3, 100)}, &excluded).ok());

  IncrementalWrite w;
  w.ID = "a";
  // Ordinals 0 to 2 are already stored, so only 3 and 4 are inserted, giving 5 messages in all.
  w.Messages = MakeMessages("a", 5);  // ordinals 0..4, of which 0..2 are stored
  w.MsgCount = 5;
  w.UserMsgCount = 3;
  w.FileSize = 180;
  w.FileMtime = 7;
  ASSERT_TRUE(db->WriteIncremental(w).ok());
  EXPECT_EQ(QueryInt(*db, "SELECT COUNT(*) FROM messages WHERE session_id = 'a'"), 5);
  EXPECT_EQ(QueryInt(*db, "SELECT message_count FROM sessions WHERE id = 'a'"), 5);
  EXPECT_EQ(QueryInt(*db, "SELECT file_size FROM sessions WHERE id = 'a'"), 180);
  // EndedAt is left absent, so the end time stored by the first write is kept.
  EXPECT_NE(QueryInt(*db, "SELECT COUNT(*) FROM sessions WHERE id = 'a' AND ended_at IS NOT NULL"), 0);

  // A failure stores neither the messages nor the new offset.
  MustExec(*db, "CREATE TRIGGER boom BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // Ordinal 5 is above the stored maximum of 4, so it would be inserted if the trigger did not
  // abort every message insert.
  w.Messages = {dbtest::MakeMessage("a", 5)};
  w.FileSize = 200;
  EXPECT_FALSE(db->WriteIncremental(w).ok());
  // The file size stays at 180 while the message insert fails, so the row's size never runs ahead
  // of the stored messages.
  EXPECT_EQ(QueryInt(*db, "SELECT file_size FROM sessions WHERE id = 'a'"), 180);
  EXPECT_EQ(QueryInt(*db, "SELECT MAX(ordinal) FROM messages WHERE session_id = 'a'"), 4);
}

}  // namespace
}  // namespace quorlant::db
