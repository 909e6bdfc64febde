/*
 * Tests trashing, restoring, renaming, listing and permanently deleting sessions, each against a
 * fresh archive opened by the fixture. Sessions are made through the DB methods or directly with
 * SQL through MustExec, and the results are checked with COUNT queries on the tables. The
 * permanent-deletion cases check that messages, pins and stars go with the row, and that the
 * exclusion list blocks both UpsertSession and WriteSessions from bringing the session back.
 * Triggers that raise errors show that a failing deletion rolls everything back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "db/db.h"
#include "db/test_util.h"
#include "util/strings.h"

namespace quorlant::db {
namespace {

using dbtest::MakeMessages;
using dbtest::MakeSession;
using dbtest::MustExec;
using dbtest::QueryInt;

class TrashTest : public dbtest::ArchiveTest {
 protected:
  // A session with messages, a pin and a star, so a deletion shows its cascade.
  void Put(const std::string& id) {
    ASSERT_TRUE(db_->UpsertSession(MakeSession(id)).ok());
    ASSERT_TRUE(db_->ReplaceSessionMessages(id, MakeMessages(id, 2)).ok());
  }
  // On a missing session it returns a default Session after a failed expectation, so the test can
  // go on reporting.
  Session Full(const std::string& id) {
    util::Result<std::optional<Session>> s = db_->GetSessionFull(util::Context(), id);
    EXPECT_TRUE(s.ok() && s->has_value()) << id;
    return s.ok() && s->has_value() ? **s : Session();
  }
  int64_t Count(const std::string& table, const std::string& where) {
    return QueryInt(*db_, "SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
};

TEST_F(TrashTest, TrashRestoreAndRename) {
  Put("s");
  ASSERT_TRUE(db_->SoftDeleteSession("s").ok());
  Session trashed = Full("s");
  ASSERT_TRUE(trashed.DeletedAt.has_value());
  // 24 characters is the length of the millisecond timestamp format the trash time is written in.
  EXPECT_EQ(trashed.DeletedAt->size(), 24u);  // 2024-05-01T09:30:12.345Z
  EXPECT_EQ(trashed.LocalModifiedAt, trashed.DeletedAt);

  // Trashing again keeps the first trash time; renaming a trashed session
  // changes nothing; the session is gone from GetSession.
  MustExec(*db_, "UPDATE sessions SET deleted_at = '2020-01-01T00:00:00.000Z', "
                 "local_modified_at = '2020-01-01T00:00:00.000Z' WHERE id = 's'");
  // The trash time was first moved back by hand, so a second trash, which would write the current
  // time, can be told apart from the first.
  ASSERT_TRUE(db_->SoftDeleteSession("s").ok());
  ASSERT_TRUE(db_->RenameSession("s", "new name").ok());
  Session still = Full("s");
  EXPECT_EQ(still.DeletedAt, "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(still.LocalModifiedAt, "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(still.DisplayName, std::nullopt);
  util::Result<std::optional<Session>> listed = db_->GetSession(util::Context(), "s");
  ASSERT_TRUE(listed.ok());
  // GetSession hides a trashed session, while GetSessionFull still returns it.
  EXPECT_FALSE(listed->has_value());

  struct Case {
    const char* id;
    int64_t want;
  };
  // The first restore changes one row; the second finds no trashed row; the unknown id finds none;
  // all three succeed.
  for (const Case& c : {Case{"s", 1}, Case{"s", 0}, Case{"missing", 0}}) {
    util::Result<int64_t> n = db_->RestoreSession(c.id);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.want) << c.id;
  }
  Session restored = Full("s");
  EXPECT_EQ(restored.DeletedAt, std::nullopt);
  // Restoring refreshes local_modified_at.
  EXPECT_NE(restored.LocalModifiedAt, "2020-01-01T00:00:00.000Z");

  ASSERT_TRUE(db_->RenameSession("s", "Named").ok());
  EXPECT_EQ(Full("s").DisplayName, "Named");
  // Clearing local_modified_at first shows that the rename below sets it again.
  MustExec(*db_, "UPDATE sessions SET local_modified_at = NULL WHERE id = 's'");
  ASSERT_TRUE(db_->RenameSession("s", std::nullopt).ok());  // clears the name
  EXPECT_EQ(Full("s").DisplayName, std::nullopt);
  EXPECT_TRUE(Full("s").LocalModifiedAt.has_value());
  // Renaming or trashing an id with no row is not an error.
  EXPECT_TRUE(db_->RenameSession("missing", "x").ok());
  EXPECT_TRUE(db_->SoftDeleteSession("missing").ok());
}

TEST_F(TrashTest, TrashListNewestDeletionFirstAtMost500) {
  // Inserts 502 trashed rows, t000 to t501, whose deleted_at grows with i, so the newest is t501
  // and the limit of 500 leaves out t000 and t001.
  MustExec(*db_,
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
           "INSERT INTO sessions (id, project, message_count, deleted_at) "
           "SELECT printf('t%03d', i), 'p', 1, strftime('%Y-%m-%dT%H:%M:%fZ', 1700000000 + i, "
           "'unixepoch') FROM n");
  // An untrashed session must not appear in the list.
  Put("active");
  util::Result<std::vector<Session>> list = db_->ListTrashedSessions(util::Context());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ(list->front().ID, "t501");
  EXPECT_EQ(list->back().ID, "t002");
}

// Every way of deleting for good, from the state each requires.
TEST_F(TrashTest, PermanentDeletionExcludesAndQueues) {
  struct Case {
    const char* name;
    bool trash_first;
    std::function<int64_t(DB&, const std::string&)> del;
    int64_t want;
  };
  // Every case expects 1 row deleted; DeleteSession returns no count, so its lambda maps success
  // to 1, and DeleteSessions also gets an unknown id to show it is not counted.
  const std::vector<Case> cases = {
      {"DeleteSession", false,
       [](DB& db, const std::string& id) { return db.DeleteSession(id).ok() ? int64_t{1} : -1; }, 1},
      {"DeleteSessionIfTrashed", true,
       [](DB& db, const std::string& id) { return db.DeleteSessionIfTrashed(id).value(); }, 1},
      {"EmptyTrash", true, [](DB& db, const std::string&) { return int64_t{db.EmptyTrash().value()}; }, 1},
      {"DeleteSessions", false,
       [](DB& db, const std::string& id) { return int64_t{db.DeleteSessions({id, "not-there"}).value()}; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("gone-") + c.name;
    Put(id);
    // Pins the session's lowest message id, so the later count shows that the pin goes with the
    // row.
    ASSERT_GT(db_->PinMessage(id, QueryInt(*db_, "SELECT MIN(id) FROM messages WHERE session_id = '" + id + "'"),
                              std::nullopt).value(), 0);
    ASSERT_TRUE(db_->StarSession(id).value());
    if (c.trash_first) {
      ASSERT_TRUE(db_->SoftDeleteSession(id).ok());
    }
    EXPECT_EQ(c.del(*db_, id), c.want);

    const std::string is_id = "session_id = '" + id + "'";
    EXPECT_EQ(Count("sessions", "id = '" + id + "'"), 0);
    EXPECT_EQ(Count("messages", is_id), 0);
    EXPECT_EQ(Count("pinned_messages", is_id), 0);
    EXPECT_EQ(Count("starred_sessions", is_id), 0);
    EXPECT_EQ(Count("excluded_sessions", "id = '" + id + "'"), 1);
    EXPECT_EQ(Count("pg_deletion_queue", is_id), 1);
    // The next sync cannot bring it back, however it writes.
    util::Error err = db_->UpsertSession(MakeSession(id));
    EXPECT_TRUE(err.Is(ErrSessionExcluded)) << err.message();
    std::vector<bool> excluded;
    ASSERT_TRUE(db_->WriteSessions({SessionWrite{MakeSession(id), MakeMessages(id, 1)}}, &excluded).ok());
    EXPECT_EQ(excluded, std::vector<bool>{true});
    EXPECT_EQ(Count("sessions", "id = '" + id + "'"), 0);
  }
  // Ids without a row are neither excluded nor queued.
  EXPECT_EQ(Count("excluded_sessions", "id IN ('not-there', 'missing')"), 0);
  EXPECT_TRUE(db_->DeleteSession("missing").ok());
  EXPECT_EQ(Count("excluded_sessions", "id = 'missing'"), 0);
}

TEST_F(TrashTest, DeleteFromTrashOnlyTouchesTrashedSessions) {
  Put("active");
  Put("trashed");
  ASSERT_TRUE(db_->SoftDeleteSession("trashed").ok());
  // An untrashed session is not deleted from the trash: 0 rows, and nothing is excluded or queued.
  util::Result<int64_t> n = db_->DeleteSessionIfTrashed("active");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  n = db_->DeleteSessionIfTrashed("missing");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Count("excluded_sessions", "1"), 0);
  EXPECT_EQ(Count("pg_deletion_queue", "1"), 0);

  // Only "trashed" is in the trash, so the first EmptyTrash deletes 1 and the second finds
  // nothing.
  util::Result<int> emptied = db_->EmptyTrash();
  ASSERT_TRUE(emptied.ok());
  EXPECT_EQ(*emptied, 1);
  emptied = db_->EmptyTrash();
  ASSERT_TRUE(emptied.ok());
  EXPECT_EQ(*emptied, 0);
  EXPECT_EQ(Count("sessions", "id = 'active'"), 1);
  EXPECT_EQ(Count("excluded_sessions", "1"), 1);
}

TEST_F(TrashTest, DeleteSessionsSpansBatchesInOneTransaction) {
  // 1,201 ids (batches of 500, 500 and 201); every third one exists, the
  // last of them in the last batch.
  MustExec(*db_,
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 3 FROM n WHERE i + 3 < 1201) "
           "INSERT INTO sessions (id, project, message_count) SELECT 'd' || i, 'p', 1 FROM n");
  MustExec(*db_, "INSERT INTO sessions (id, project, message_count) VALUES ('keep', 'p', 1)");
  std::vector<std::string> ids;
  for (int i = 0; i < 1201; ++i) ids.push_back("d" + std::to_string(i));
  util::Result<int> n = db_->DeleteSessions(ids);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 401);
  EXPECT_EQ(Count("sessions", "1"), 1);
  EXPECT_EQ(Count("excluded_sessions", "1"), 401);
  EXPECT_EQ(Count("pg_deletion_queue", "1"), 401);
  // d1200 exists and sits in the last batch; d1 was never inserted, so it is not excluded.
  EXPECT_EQ(Count("excluded_sessions", "id = 'd1200'"), 1);
  EXPECT_EQ(Count("excluded_sessions", "id = 'd1'"), 0);
  util::Result<int> none = db_->DeleteSessions({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);

  // A failure in a later batch leaves nothing of the earlier ones.
  MustExec(*db_,
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 599) "
           "INSERT INTO sessions (id, project, message_count) SELECT 'r' || i, 'p', 1 FROM n");
  // r550 falls in the second batch, after the first batch of 500 ids has already been deleted
  // inside the transaction.
  MustExec(*db_, "CREATE TRIGGER refuse BEFORE DELETE ON sessions WHEN old.id = 'r550' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<std::string> r;
  for (int i = 0; i < 600; ++i) r.push_back("r" + std::to_string(i));
  util::Result<int> failed = db_->DeleteSessions(r);
  ASSERT_FALSE(failed.ok());
  // The batch's error comes back with only its batch context, because InTx returns the work's
  // error unwrapped.
  EXPECT_EQ(failed.error().message(), "deleting batch: refused");
  // All 600 rows and no exclusions remain, so the first batch was rolled back as well.
  EXPECT_EQ(Count("sessions", "id LIKE 'r%'"), 600);
  EXPECT_EQ(Count("excluded_sessions", "id LIKE 'r%'"), 0);
}

}  // namespace
}  // namespace quorlant::db
