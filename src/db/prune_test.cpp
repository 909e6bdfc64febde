/*
 * Tests DB's prune candidate search, the file-path lookup, the PostgreSQL deletion queue and the
 * listing of sessions changed within a time window, all against a test archive. Sessions are
 * stored with UpsertSession and then adjusted with raw SQL through MustExec: parent links,
 * created_at, local edits and trash marks. The table-driven tests compare lists of session ids in
 * result order, so each expectation fixes ordering as well as membership.
 */
#include <gtest/gtest.h>

#include "db/db.h"
#include "db/prune.h"
#include "db/test_util.h"
#include "util/strings.h"

namespace quorlant::db {
namespace {

using dbtest::MakeMessage;
using dbtest::MakeSession;
using dbtest::MustExec;
using dbtest::QueryInt;

class PruneTest : public dbtest::ArchiveTest {
 protected:
  // A failed ASSERT here returns only from Put, but the test is still marked failed.
  void Put(const Session& s) {
    util::Error err = db_->UpsertSession(s);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // Keeps result order, so comparisons check the query's ORDER BY.
  static std::vector<std::string> Ids(const std::vector<Session>& ss) {
    std::vector<std::string> ids;
    for (const Session& s : ss) ids.push_back(s.ID);
    return ids;
  }
};

TEST(EscapeLikeTest, EscapesTheThreeSpecialCharacters) {
  EXPECT_EQ(escapeLike("a_b"), "a\\_b");
  EXPECT_EQ(escapeLike("50%"), "50\\%");
  EXPECT_EQ(escapeLike("c:\\dir\\"), "c:\\\\dir\\\\");
  EXPECT_EQ(escapeLike("plain text"), "plain text");
  EXPECT_FALSE(PruneFilter{}.HasFilters());
  // A bound of zero messages is a real criterion, unlike an empty string.
  EXPECT_TRUE(PruneFilter{.MaxMessages = 0}.HasFilters());
}

TEST_F(PruneTest, CandidatesMatchEveryCriterion) {
  int hour = 0;
  // Sessions given no explicit end get hourly ends on 2024-05-02. Those after the hour-0 session
  // all fall after 2024-05-02.
  auto put = [&](const std::string& id, const std::string& project, const std::string& first = "hello",
                 const std::string& ended = "") {
    Session s = MakeSession(id, project);
    s.FirstMessage = first;
    // Later puts end later, so the expected lists below are newest first.
    s.EndedAt = ended.empty() ? util::Sprintf("2024-05-02T%02d:00:00Z", hour++) : ended;
    s.FilePath = "/files/" + id + ".jsonl";
    s.FileSize = 100 + hour;
    Put(s);
  };
  // xa_by ends a second before 2024-05-01, and xaxby a second after it. Only xa_by passes Before =
  // "2024-05-01".
  put("xa_by", "xa_by", "hello", "2024-04-30T23:59:59Z");
  put("xaxby", "xaxby", "hello", "2024-05-01T00:00:01Z");
  put("pct", "v50%off");
  put("nopct", "v50off");
  put("upper", "ALPHA-proj", "Fix the bug");
  put("parent", "alpha-parent");
  put("child", "alpha-child");
  put("trashed", "alpha-trash");
  put("under", "other", "a_b start");
  put("under2", "other", "axb start");
  put("m-none", "msgs");
  put("m-one", "msgs");
  put("m-two", "msgs");
  // Giving child the parent 'parent' makes parent undeletable by prune, though its project
  // contains "alpha".
  MustExec(*db_, "UPDATE sessions SET relationship_type = 'subagent', parent_session_id = 'parent' "
                 "WHERE id = 'child'");
  ASSERT_TRUE(db_->SoftDeleteSession("trashed").ok());
  // User messages that are not system messages: 0, 1 and 2.
  std::vector<Message> none = {MakeMessage("m-none", 0), MakeMessage("m-none", 1)};
  // IsSystem is set on one of m-none's messages, so m-none counts zero user messages while m-one
  // counts one.
  none[0].IsSystem = true;  // a user message, but a system one
  ASSERT_TRUE(db_->ReplaceSessionMessages("m-none", none).ok());
  ASSERT_TRUE(db_->ReplaceSessionMessages("m-one", {MakeMessage("m-one", 0), MakeMessage("m-one", 1)}).ok());
  ASSERT_TRUE(db_->ReplaceSessionMessages("m-two", {MakeMessage("m-two", 0), MakeMessage("m-two", 2)}).ok());

  struct Case {
    const char* name;
    PruneFilter f;
    std::vector<std::string> want;
  };
  // For "alpha", parent is excluded by its child and trashed by its soft delete, while
  // "ALPHA-proj" matches regardless of case. child ends later than upper, so it comes first.
  const std::vector<Case> cases = {
      {"underscore is literal", {.Project = "a_b"}, {"xa_by"}},
      {"percent is literal", {.Project = "50%"}, {"pct"}},
      {"contains, any case; parents and trashed never", {.Project = "alpha"}, {"child", "upper"}},
      {"no real user message", {.Project = "msgs", .MaxMessages = 0}, {"m-none"}},
      {"at most one", {.Project = "msgs", .MaxMessages = 1}, {"m-one", "m-none"}},
      {"before a day", {.Before = "2024-05-01"}, {"xa_by"}},
      {"first message prefix, escaped", {.FirstMessage = "a_b"}, {"under"}},
      {"first message prefix, any case", {.FirstMessage = "fix"}, {"upper"}},
      {"first message is a prefix only", {.FirstMessage = "start"}, {}},
      {"criteria combine", {.Project = "x", .Before = "2024-05-02"}, {"xaxby", "xa_by"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<std::vector<Session>> got = db_->FindPruneCandidates(c.f);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Ids(*got), c.want);
  }
  // Candidates carry only the prune column set. FilePath and FileSize are filled, but FileMtime
  // stays unset.
  util::Result<std::vector<Session>> one = db_->FindPruneCandidates(PruneFilter{.Project = "50%"});
  ASSERT_TRUE(one.ok() && one->size() == 1);
  EXPECT_EQ((*one)[0].FilePath, "/files/pct.jsonl");
  EXPECT_TRUE((*one)[0].FileSize.has_value());
  EXPECT_FALSE((*one)[0].FileMtime.has_value());  // prune columns only

  util::Result<std::vector<Session>> none_set = db_->FindPruneCandidates(PruneFilter{});
  ASSERT_FALSE(none_set.ok());
  // The error text is compared exactly, so changing the message in FindPruneCandidates breaks this
  // test.
  EXPECT_EQ(none_set.error().message(), "at least one filter is required");
}

TEST_F(PruneTest, FilePathRecordedByAnySessionLeft) {
  Session parent = MakeSession("parent");
  parent.FilePath = "/files/shared.jsonl";
  Session fork = MakeSession("fork");
  fork.FilePath = parent.FilePath;
  fork.ParentSessionID = "parent";
  Put(parent);
  Put(fork);
  ASSERT_TRUE(db_->SoftDeleteSession("parent").ok());
  // DeleteSessions removes fork for good, while parent is only trashed.
  ASSERT_TRUE(db_->DeleteSessions({"fork"}).ok());
  // The trashed parent may still come back, so its file counts as in use.
  EXPECT_EQ(db_->FilePathRecorded("/files/shared.jsonl").value(), true);
  ASSERT_TRUE(db_->DeleteSessions({"parent"}).ok());
  EXPECT_EQ(db_->FilePathRecorded("/files/shared.jsonl").value(), false);
  // The lookup is an exact match, so "%" matches no stored path.
  EXPECT_EQ(db_->FilePathRecorded("/files/%").value(), false);
}

TEST_F(PruneTest, DeletionQueueDrainsInBatches) {
  // The recursive CTE counts i from 0 to 1000, so it queues q0 through q1000: 1,001 rows.
  MustExec(*db_,
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
           "INSERT INTO pg_deletion_queue (session_id) SELECT 'q' || i FROM n");
  util::Result<std::vector<std::string>> pending = db_->PendingPGDeletions();
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1001u);

  // Only the ids the push deleted are cleared: the first 600 here.
  std::vector<std::string> first(pending->begin(), pending->begin() + 600);
  // An id that was never queued must not make the clear fail. 1,001 - 600 leaves 401 rows.
  first.push_back("never-queued");
  ASSERT_TRUE(db_->ClearPGDeletions(first).ok());
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM pg_deletion_queue"), 401);
  ASSERT_TRUE(db_->ClearPGDeletions(*pending).ok());  // 1,001 ids: batches of 500, 500, 1
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM pg_deletion_queue"), 0);
  // An empty list must succeed as a no-op.
  EXPECT_TRUE(db_->ClearPGDeletions({}).ok());
}

TEST_F(PruneTest, ModifiedBetweenIsOpenAtSinceAndClosedAtUntil) {
  // FileMtime is stored in Unix nanoseconds, the unit the query binds for file_mtime.
  const int64_t jan1 = 1704067200LL * 1000000000LL;           // 2024-01-01T00:00:00Z
  const int64_t jun1_13h = 1717246800LL * 1000000000LL;       // 2024-06-01T13:00:00Z
  auto put = [&](const std::string& id, const std::string& ended, int64_t mtime,
                 const std::string& created) {
    Session s = MakeSession(id);
    s.StartedAt = "2024-01-01T09:00:00Z";
    s.EndedAt = ended;
    s.FileMtime = mtime;
    Put(s);
    // created_at is overwritten after the upsert, so the ORDER BY created_at output follows the
    // put order from old to no-mtime.
    MustExec(*db_, "UPDATE sessions SET created_at = '" + created + "' WHERE id = '" + id + "'");
  };
  put("old", "2024-01-01T10:00:00Z", jan1, "2024-01-01T10:00:00.000Z");
  put("renamed", "2024-01-01T10:00:00Z", jan1, "2024-01-02T10:00:00.000Z");
  // late-file's activity ends at 12:00:00.200, but its file changed at 13:00.
  put("late-file", "2024-06-01T12:00:00.200Z", jun1_13h, "2024-01-03T10:00:00.000Z");
  // In UTC, this end is 12:00:01.000, one second after noon.
  put("offset", "2024-06-01T14:00:01+02:00", jan1, "2024-01-04T10:00:00.000Z");
  put("trashed", "2024-01-01T10:00:00Z", jan1, "2024-01-05T10:00:00.000Z");
  put("no-mtime", "2024-01-01T10:00:00Z", 0, "2024-01-06T10:00:00.000Z");
  // no-mtime has a NULL file_mtime, which the until test maps to -1, so it still passes.
  MustExec(*db_, "UPDATE sessions SET file_mtime = NULL WHERE id = 'no-mtime'");
  // A rename and a trash at R = 12:00:00.500.
  MustExec(*db_, "UPDATE sessions SET local_modified_at = '2024-06-01T12:00:00.500Z' "
                 "WHERE id IN ('renamed', 'trashed')");
  MustExec(*db_, "UPDATE sessions SET deleted_at = '2024-06-01T12:00:00.500Z' WHERE id = 'trashed'");

  struct Case {
    std::string since, until;
    std::vector<std::string> want;
  };
  // With both bounds empty there is no WHERE at all, so every session is listed, including the
  // trashed one.
  const std::vector<Case> cases = {
      {"", "", {"old", "renamed", "late-file", "offset", "trashed", "no-mtime"}},
      // (R - 1ms, R], R written without trailing zeros.
      {"2024-06-01T12:00:00.499Z", "2024-06-01T12:00:00.5Z", {"renamed", "trashed"}},
      {"2024-06-01T12:00:00.5Z", "2024-06-02T00:00:00Z", {"late-file", "offset"}},
      // late-file's own times lie inside, but its file changed after until.
      {"2024-06-01T12:00:00Z", "2024-06-01T12:30:00Z", {"renamed", "offset", "trashed"}},
      {"", "2024-03-01T00:00:00Z", {"old", "no-mtime"}},
      {"2024-06-01T14:00:00+02:00", "", {"renamed", "late-file", "offset", "trashed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since + " .. " + c.until);
    util::Result<std::vector<Session>> got =
        db_->ListSessionsModifiedBetween(util::Context(), c.since, c.until);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Ids(*got), c.want);
  }
  // The first row is renamed, the earliest created match. Its local edit and mtime show that full
  // columns are loaded.
  util::Result<std::vector<Session>> full =
      db_->ListSessionsModifiedBetween(util::Context(), "2024-06-01T12:00:00.499Z", "");
  ASSERT_TRUE(full.ok());
  ASSERT_FALSE(full->empty());
  EXPECT_EQ(full->front().LocalModifiedAt, "2024-06-01T12:00:00.500Z");  // full columns
  EXPECT_EQ(full->front().FileMtime, jan1);

  util::Result<std::vector<Session>> bad =
      db_->ListSessionsModifiedBetween(util::Context(), "yesterday", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parsing since timestamp \"yesterday\": not an RFC 3339 time");
  bad = db_->ListSessionsModifiedBetween(util::Context(), "", "2024-13-01T00:00:00Z");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "parsing until timestamp \"2024-13-01T00:00:00Z\": not an RFC 3339 time");
}

}  // namespace
}  // namespace quorlant::db
