/*
 * Tests for the session storage methods of DB: upsert, lookups, incremental updates, subagent
 * linking, purge, stats and the skipped-file cache. Each test works through the fixture's db_ and
 * assumes it starts with no sessions, as the zero counts show. Rows are built with
 * dbtest::MakeSession and read back through GetSessionFull and GetSession. State the tests cannot
 * reach through the API (trash marks, exclusions, stored names, created_at) is set by direct SQL
 * first. Then the API call is made and the stored columns are checked.
 */
#include <gtest/gtest.h>

#include "db/db.h"
#include "db/test_util.h"

namespace quorlant::db {
namespace {

using dbtest::MakeMessages;
using dbtest::MakeSession;
using dbtest::MustExec;
using dbtest::QueryInt;

class SessionsTest : public dbtest::ArchiveTest {
 protected:
  // Reads the full row, including trashed sessions. It uses EXPECT rather than ASSERT because a
  // helper that returns a value cannot use ASSERT. On failure it returns a default Session, so the
  // caller's own checks still run and report.
  Session Full(const std::string& id) {
    util::Result<std::optional<Session>> s = db_->GetSessionFull(util::Context(), id);
    EXPECT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(s.ok() && s->has_value()) << id;
    return s.ok() && s->has_value() ? **s : Session();
  }
};

// Three shapes of one session. In nulls, optional fields are absent. In empties, they are empty
// strings or zero, which must come back as "" and 0 rather than null. In values, 64-bit numbers
// such as 5000000000 tokens and the nanosecond mtime 1714550400123456789 must survive intact.
TEST_F(SessionsTest, NullAndEmptyRoundTrip) {
  Session nulls = MakeSession("nulls");
  nulls.FirstMessage = std::nullopt;
  nulls.StartedAt = std::nullopt;
  nulls.EndedAt = std::nullopt;
  Session empties = MakeSession("empties");
  empties.FirstMessage = "";
  empties.DisplayName = "";
  empties.StartedAt = "";
  empties.EndedAt = "";
  empties.ParentSessionID = "";
  empties.FilePath = "";
  empties.FileSize = 0;
  empties.FileMtime = 0;
  empties.FileHash = "";
  Session values = MakeSession("values");
  values.DisplayName = "My name";
  values.ParentSessionID = "nulls";
  values.RelationshipType = "continuation";
  values.FilePath = "/tmp/x.jsonl";
  values.FileSize = 1234;
  values.FileMtime = 1714550400123456789;
  values.FileHash = "abc";
  values.TotalOutputTokens = 5000000000;
  values.PeakContextTokens = 77;
  values.HasTotalOutputTokens = true;
  values.HasPeakContextTokens = true;
  values.Machine = "laptop";
  values.Agent = "codex";

  // Each variant gets its own id, so the three upserts are inserts and never hit the conflict
  // branch.
  for (const Session& in : {nulls, empties, values}) {
    SCOPED_TRACE(in.ID);
    ASSERT_TRUE(db_->UpsertSession(in).ok());
    Session got = Full(in.ID);
    EXPECT_EQ(got.Project, in.Project);
    EXPECT_EQ(got.Machine, in.Machine);
    EXPECT_EQ(got.Agent, in.Agent);
    EXPECT_EQ(got.FirstMessage, in.FirstMessage);
    EXPECT_EQ(got.DisplayName, in.DisplayName);
    EXPECT_EQ(got.StartedAt, in.StartedAt);
    EXPECT_EQ(got.EndedAt, in.EndedAt);
    EXPECT_EQ(got.MessageCount, in.MessageCount);
    EXPECT_EQ(got.UserMessageCount, in.UserMessageCount);
    EXPECT_EQ(got.ParentSessionID, in.ParentSessionID);
    EXPECT_EQ(got.RelationshipType, in.RelationshipType);
    EXPECT_EQ(got.TotalOutputTokens, in.TotalOutputTokens);
    EXPECT_EQ(got.PeakContextTokens, in.PeakContextTokens);
    EXPECT_EQ(got.HasTotalOutputTokens, in.HasTotalOutputTokens);
    EXPECT_EQ(got.HasPeakContextTokens, in.HasPeakContextTokens);
    EXPECT_EQ(got.FilePath, in.FilePath);
    EXPECT_EQ(got.FileSize, in.FileSize);
    EXPECT_EQ(got.FileMtime, in.FileMtime);
    EXPECT_EQ(got.FileHash, in.FileHash);
    EXPECT_EQ(got.DeletedAt, std::nullopt);
    EXPECT_EQ(got.LocalModifiedAt, std::nullopt);
    // created_at is the database's own time, three fraction digits and Z.
    ASSERT_EQ(got.CreatedAt.size(), 24u) << got.CreatedAt;
    EXPECT_EQ(got.CreatedAt[19], '.');
    EXPECT_EQ(got.CreatedAt.back(), 'Z');

    // The list projection leaves the file fields absent.
    util::Result<std::optional<Session>> listed = db_->GetSession(util::Context(), in.ID);
    // GetSession also skips trashed rows, but none of these is trashed, so a row must be found.
    ASSERT_TRUE(listed.ok() && listed->has_value());
    EXPECT_EQ((*listed)->FirstMessage, in.FirstMessage);
    // FirstMessage is in the list projection, while the file columns are not and stay nullopt even
    // for the values session.
    EXPECT_EQ((*listed)->FilePath, std::nullopt);
    EXPECT_EQ((*listed)->FileMtime, std::nullopt);
    EXPECT_EQ((*listed)->CreatedAt, got.CreatedAt);
  }
}

// The id is put straight into excluded_sessions before any upsert. The refused upsert must then
// leave both the sessions table and the session_count stats row at zero. It also returns the bare
// sentinel, whose message has no prefix.
TEST_F(SessionsTest, ExcludedIdIsRefusedAndNothingChanges) {
  MustExec(*db_, "INSERT INTO excluded_sessions (id) VALUES ('gone')");
  util::Error err = db_->UpsertSession(MakeSession("gone"));
  EXPECT_TRUE(err.Is(ErrSessionExcluded)) << err.message();
  EXPECT_EQ(err.message(), "session excluded");
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(QueryInt(*db_, "SELECT value FROM stats WHERE key = 'session_count'"), 0);
  EXPECT_TRUE(db_->IsSessionExcluded("gone"));
  EXPECT_FALSE(db_->IsSessionExcluded("other"));
}

// Dropping the table makes the exclusion query itself fail. The error carries only the wrapper
// from the check, and it is not the excluded sentinel, so callers can tell a refusal from a
// failure.
TEST_F(SessionsTest, FailedExclusionCheckWritesNothing) {
  // A session deleted for good must never come back because the check could
  // not run: the upsert fails instead of going on.
  MustExec(*db_, "DROP TABLE excluded_sessions");
  util::Error err = db_->UpsertSession(MakeSession("s1"));
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(err.Is(ErrSessionExcluded));
  EXPECT_EQ(err.message(), "checking exclusion of session s1: no such table: excluded_sessions");
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM sessions"), 0);
}

// Traces COALESCE(stored, incoming) on the conflict branch. A stored name beats any incoming one;
// with none stored the incoming one is taken; an absent incoming name never clears a stored one;
// with both absent the result stays null.
TEST_F(SessionsTest, StoredDisplayNameWins) {
  struct Case {
    const char* name;
    std::optional<std::string> stored, incoming, want;
  };
  const std::vector<Case> cases = {
      {"rename kept", "renamed", "from transcript", "renamed"},
      {"new name taken when none stored", std::nullopt, "from transcript", "from transcript"},
      {"absent incoming keeps stored", "renamed", std::nullopt, "renamed"},
      {"both absent", std::nullopt, std::nullopt, std::nullopt},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids s0 to s3 keep the cases on separate rows, so a name left by one case cannot leak into
    // the next.
    std::string id = "s" + std::to_string(i++);
    Session s = MakeSession(id);
    ASSERT_TRUE(db_->UpsertSession(s).ok());
    if (c.stored) {
      // The stored name is written with a plain UPDATE. That stands in for a user rename without
      // going through UpsertSession, whose COALESCE would otherwise decide the value.
      ASSERT_TRUE(db_->Update([&](Conn& tx) {
                       return tx.Exec("UPDATE sessions SET display_name = ? WHERE id = ?",
                                      {SqlValue(*c.stored), SqlValue(id)});
                     }).ok());
    }
    s.DisplayName = c.incoming;
    ASSERT_TRUE(db_->UpsertSession(s).ok());
    EXPECT_EQ(Full(id).DisplayName, c.want);
  }
}

// deleted_at, local_modified_at and created_at are not in the upsert's SET list. A second upsert
// therefore refreshes the transcript fields (first message, count 9) but leaves those three
// exactly as set by hand.
TEST_F(SessionsTest, ReupsertKeepsTrashStateAndLocalEdits) {
  ASSERT_TRUE(db_->UpsertSession(MakeSession("t")).ok());
  MustExec(*db_, "UPDATE sessions SET deleted_at = '2024-06-01T00:00:00.000Z', "
                 "local_modified_at = '2024-06-01T00:00:00.000Z', "
                 "created_at = '2020-01-01T00:00:00.000Z' WHERE id = 't'");
  Session s = MakeSession("t");
  s.FirstMessage = "refreshed";
  s.MessageCount = 9;
  ASSERT_TRUE(db_->UpsertSession(s).ok());
  Session got = Full("t");
  EXPECT_EQ(got.FirstMessage, "refreshed");
  EXPECT_EQ(got.MessageCount, 9);
  EXPECT_EQ(got.DeletedAt, "2024-06-01T00:00:00.000Z");
  EXPECT_EQ(got.LocalModifiedAt, "2024-06-01T00:00:00.000Z");
  EXPECT_EQ(got.CreatedAt, "2020-01-01T00:00:00.000Z");
  // A trashed session is absent from GetSession, present in GetSessionFull.
  util::Result<std::optional<Session>> listed = db_->GetSession(util::Context(), "t");
  ASSERT_TRUE(listed.ok());
  EXPECT_FALSE(listed->has_value());
}

// The stored flag comes from the rule alone, never from caller_flag. A recognised first message
// with 0 or 1 user messages gives true, while 2 user messages give false. A missing first message,
// or an ordinary one, gives false even when the caller claims true.
TEST_F(SessionsTest, AutomatedFlagFollowsTheRule) {
  struct Case {
    int user_messages;
    std::optional<std::string> first;
    bool caller_flag;
    bool want;
  };
  const std::vector<Case> cases = {
      {1, "You are a code reviewer. Review this.", false, true},
      {0, "You are a code reviewer. Review this.", false, true},
      {2, "You are a code reviewer. Review this.", false, false},
      {1, std::nullopt, true, false},
      {1, "please fix the bug", true, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string id = "a" + std::to_string(i++);
    SCOPED_TRACE(id);
    Session s = MakeSession(id);
    s.UserMessageCount = c.user_messages;
    s.FirstMessage = c.first;
    s.IsAutomated = c.caller_flag;
    ASSERT_TRUE(db_->UpsertSession(s).ok());
    EXPECT_EQ(Full(id).IsAutomated, c.want);
  }
}

// The session starts automated: one user message and a first message the rule recognises.
TEST_F(SessionsTest, IncrementalUpdate) {
  Session s = MakeSession("inc");
  s.FirstMessage = "You are a code reviewer. Go.";
  s.UserMessageCount = 1;
  s.FilePath = "/f.jsonl";
  s.DisplayName = "kept";
  ASSERT_TRUE(db_->UpsertSession(s).ok());
  ASSERT_TRUE(Full("inc").IsAutomated);

  // One user message: the flag stays; no end time: the stored one stays.
  ASSERT_TRUE(db_->UpdateSessionIncremental("inc", std::nullopt, 3, 1, 100, 200, 11, 22, true, false).ok());
  Session got = Full("inc");
  EXPECT_TRUE(got.IsAutomated);
  EXPECT_EQ(got.EndedAt, s.EndedAt);
  EXPECT_EQ(got.MessageCount, 3);
  EXPECT_EQ(got.FileSize, 100);
  EXPECT_EQ(got.FileMtime, 200);
  EXPECT_EQ(got.TotalOutputTokens, 11);
  EXPECT_EQ(got.PeakContextTokens, 22);
  EXPECT_TRUE(got.HasTotalOutputTokens);
  EXPECT_FALSE(got.HasPeakContextTokens);

  // Two user messages clear it; a given end time replaces the stored one.
  ASSERT_TRUE(db_->UpdateSessionIncremental("inc", "2024-05-02T00:00:00Z", 4, 2, 150, 250, 12, 23, true, true).ok());
  got = Full("inc");
  EXPECT_FALSE(got.IsAutomated);
  EXPECT_EQ(got.EndedAt, "2024-05-02T00:00:00Z");
  EXPECT_EQ(got.UserMessageCount, 2);
  EXPECT_EQ(got.DisplayName, "kept");
  EXPECT_EQ(got.FirstMessage, s.FirstMessage);

  // An id without a row is no error.
  EXPECT_TRUE(db_->UpdateSessionIncremental("missing", std::nullopt, 1, 1, 1, 1, 0, 0, false, false).ok());
}

TEST_F(SessionsTest, IncrementalInfoOnlyForASingleSessionPerFile) {
  Session a = MakeSession("a");
  a.FilePath = "/shared.jsonl";
  a.FileSize = 10;
  Session b = MakeSession("b");
  b.FilePath = "/shared.jsonl";
  Session c = MakeSession("c");
  c.FilePath = "/single.jsonl";  // size left null
  c.MessageCount = 5;
  c.UserMessageCount = 2;
  c.TotalOutputTokens = 9;
  c.HasTotalOutputTokens = true;
  for (const Session& s : {a, b, c}) ASSERT_TRUE(db_->UpsertSession(s).ok());

  EXPECT_FALSE(db_->GetSessionForIncremental("/shared.jsonl").has_value());
  EXPECT_FALSE(db_->GetSessionForIncremental("/none.jsonl").has_value());
  std::optional<IncrementalInfo> info = db_->GetSessionForIncremental("/single.jsonl");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->ID, "c");
  EXPECT_EQ(info->FileSize, 0);
  EXPECT_EQ(info->MsgCount, 5);
  EXPECT_EQ(info->UserMsgCount, 2);
  EXPECT_EQ(info->TotalOutputTokens, 9);
  EXPECT_TRUE(info->HasTotalOutputTokens);
}

TEST_F(SessionsTest, FileLookups) {
  Session older = MakeSession("older");
  older.FilePath = "/p.jsonl";
  older.FileSize = 1;
  older.FileMtime = 100;
  Session newer = MakeSession("newer");
  newer.FilePath = "/p.jsonl";
  newer.FileSize = 2;
  newer.FileMtime = 200;
  Session bare = MakeSession("bare");  // no file facts at all
  for (const Session& s : {older, newer, bare}) ASSERT_TRUE(db_->UpsertSession(s).ok());

  // Both rows share /p.jsonl, and ORDER BY file_mtime DESC picks newer (mtime 200 over 100), so
  // the size is 2.
  std::optional<StoredFileInfo> byPath = db_->GetFileInfoByPath("/p.jsonl");
  ASSERT_TRUE(byPath);
  EXPECT_EQ(byPath->FileSize, 2);
  EXPECT_EQ(byPath->FileMtime, 200);
  EXPECT_FALSE(db_->GetFileInfoByPath("/q.jsonl"));

  // bare has no file facts: its null size and mtime read back as 0, and its null path as "". Each
  // lookup for the unknown id "nope" gives nullopt or "".
  std::optional<StoredFileInfo> info = db_->GetSessionFileInfo("bare");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->FileSize, 0);
  EXPECT_EQ(info->FileMtime, 0);
  EXPECT_FALSE(db_->GetSessionFileInfo("nope"));

  EXPECT_EQ(db_->GetSessionFilePath("older"), "/p.jsonl");
  EXPECT_EQ(db_->GetSessionFilePath("bare"), "");
  EXPECT_EQ(db_->GetSessionFilePath("nope"), "");

  std::optional<SessionVersion> v = db_->GetSessionVersion("bare");
  ASSERT_TRUE(v);
  // bare's count of 2 is what MakeSession leaves, since the test never sets it.
  EXPECT_EQ(v->MessageCount, 2);
  EXPECT_EQ(v->FileMtime, 0);
  EXPECT_FALSE(db_->GetSessionVersion("nope"));
  EXPECT_EQ(db_->GetSessionMessageCount("bare"), 2);
  EXPECT_FALSE(db_->GetSessionMessageCount("nope"));

  // After the reset, both GetSessionFileInfo and GetSessionVersion report mtime 0 for a row that
  // had 200.
  ASSERT_TRUE(db_->ResetAllMtimes().ok());
  EXPECT_EQ(db_->GetSessionFileInfo("newer")->FileMtime, 0);
  EXPECT_EQ(db_->GetSessionVersion("newer")->FileMtime, 0);
}

// The parent's second message names three subagent sessions through Task tool calls. already-sub
// is already typed subagent with parent other-parent, so the link's WHERE skips it and its parent
// stays.
TEST_F(SessionsTest, ChildSessionsAndSubagentLinking) {
  ASSERT_TRUE(db_->UpsertSession(MakeSession("parent")).ok());
  ASSERT_TRUE(db_->UpsertSession(MakeSession("other-parent")).ok());
  Session late = MakeSession("child-late");
  late.StartedAt = "2024-05-03T00:00:00Z";
  Session early = MakeSession("child-early");
  early.StartedAt = "2024-05-02T00:00:00Z";
  early.MessageCount = 0;
  Session marked = MakeSession("already-sub");
  marked.RelationshipType = "subagent";
  marked.ParentSessionID = "other-parent";
  for (const Session& s : {late, early, marked}) ASSERT_TRUE(db_->UpsertSession(s).ok());

  std::vector<Message> msgs = MakeMessages("parent", 3);
  msgs[1].ToolCalls = {ToolCall{.ToolName = "Task", .Category = "Task", .SubagentSessionID = "child-late"},
                       ToolCall{.ToolName = "Task", .Category = "Task", .SubagentSessionID = "child-early"},
                       ToolCall{.ToolName = "Task", .Category = "Task", .SubagentSessionID = "already-sub"}};
  ASSERT_TRUE(db_->InsertMessages(msgs).ok());
  ASSERT_TRUE(db_->LinkSubagentSessions().ok());
  // child-late is trashed only after linking, to show GetChildSessions has no deleted_at filter.
  MustExec(*db_, "UPDATE sessions SET deleted_at = '2024-06-01T00:00:00.000Z' WHERE id = 'child-late'");

  util::Result<std::vector<Session>> kids = db_->GetChildSessions(util::Context(), "parent");
  ASSERT_TRUE(kids.ok()) << kids.error().message();
  // child-early (started 05-02, zero messages) sorts before child-late (05-03). Trashed and empty
  // rows are both kept because the query filters on parent only.
  ASSERT_EQ(kids->size(), 2u);  // trashed and empty children included, by start time
  EXPECT_EQ((*kids)[0].ID, "child-early");
  EXPECT_EQ((*kids)[1].ID, "child-late");
  EXPECT_EQ((*kids)[0].RelationshipType, "subagent");
  EXPECT_EQ(Full("already-sub").ParentSessionID, "other-parent");

  // A second link pass finds child-late already typed subagent and leaves it. The total of 3 is
  // the two children plus already-sub.
  ASSERT_TRUE(db_->LinkSubagentSessions().ok());
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM sessions WHERE relationship_type = 'subagent'"), 3);
  EXPECT_EQ(Full("child-late").ParentSessionID, "parent");
  EXPECT_TRUE(db_->GetChildSessions(util::Context(), "nobody")->empty());
}

// Only x is listed as excluded. After the purge, x's session row, its two messages and its one
// tool call are gone, while y and its single message remain.
TEST_F(SessionsTest, PurgeRemovesExcludedSessionsWithTheirRows) {
  ASSERT_TRUE(db_->UpsertSession(MakeSession("x")).ok());
  ASSERT_TRUE(db_->UpsertSession(MakeSession("y")).ok());
  std::vector<Message> msgs = MakeMessages("x", 2);
  msgs[0].ToolCalls = {ToolCall{.ToolName = "Read", .Category = "Read"}};
  ASSERT_TRUE(db_->InsertMessages(msgs).ok());
  ASSERT_TRUE(db_->InsertMessages(MakeMessages("y", 1)).ok());
  MustExec(*db_, "INSERT INTO excluded_sessions (id) VALUES ('x')");
  ASSERT_TRUE(db_->PurgeExcludedSessions().ok());
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM messages WHERE session_id = 'x'"), 0);
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM tool_calls"), 0);
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(SessionsTest, StatsCountOnlyVisibleSessions) {
  // On an empty archive every count is 0 and the earliest session is nullopt rather than an empty
  // string.
  util::Result<Stats> empty = db_->GetStats(util::Context(), false, false);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->SessionCount, 0);
  EXPECT_EQ(empty->MessageCount, 0);
  EXPECT_EQ(empty->EarliestSession, std::nullopt);

  auto put = [&](const std::string& id, auto edit) {
    Session s = MakeSession(id);
    edit(s);
    ASSERT_TRUE(db_->UpsertSession(s).ok());
  };
  put("visible", [](Session& s) { s.MessageCount = 4; s.UserMessageCount = 2; });
  put("continuation", [](Session& s) {
    s.RelationshipType = "continuation";
    s.Project = "p2";
    s.Machine = "m2";
    s.Agent = "opencode";
    s.MessageCount = 6;
    s.UserMessageCount = 3;
  });
  put("oneshot", [](Session& s) { s.MessageCount = 1; s.UserMessageCount = 1; s.StartedAt = ""; });
  put("automated", [](Session& s) {
    s.MessageCount = 2;
    s.UserMessageCount = 1;
    s.FirstMessage = "# Fix Request now";
  });
  put("subagent", [](Session& s) { s.RelationshipType = "subagent"; });
  put("fork", [](Session& s) { s.RelationshipType = "fork"; });
  put("empty", [](Session& s) { s.MessageCount = 0; });
  put("trashed", [](Session& s) { s.MessageCount = 50; });
  MustExec(*db_, "UPDATE sessions SET deleted_at = '2024-01-01T00:00:00.000Z' WHERE id = 'trashed'");
  // The one-shot session has an empty start: its creation time counts.
  MustExec(*db_, "UPDATE sessions SET created_at = '2023-01-01T00:00:00.000Z' WHERE id = 'oneshot'");

  struct Case {
    bool one_shot, automated;
    int sessions;
    int64_t messages;
    int projects;
    std::optional<std::string> earliest;
  };
  // Trace of the messages column. With no filters, visible 4 + continuation 6 + oneshot 1 +
  // automated 2 = 13, while subagent, fork, empty and trashed never count. The one-shot filter
  // drops oneshot, giving 12. The automated filter drops automated, giving 11. Both filters leave
  // 4 + 6 = 10. The earliest time is oneshot's created_at only while oneshot is counted.
  const std::vector<Case> cases = {
      {false, false, 4, 13, 2, "2023-01-01T00:00:00.000Z"},
      {true, false, 3, 12, 2, "2024-05-01T09:00:00Z"},
      {false, true, 3, 11, 2, "2023-01-01T00:00:00.000Z"},
      {true, true, 2, 10, 2, "2024-05-01T09:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.one_shot << c.automated);
    util::Result<Stats> st = db_->GetStats(util::Context(), c.one_shot, c.automated);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->SessionCount, c.sessions);
    EXPECT_EQ(st->MessageCount, c.messages);
    EXPECT_EQ(st->ProjectCount, c.projects);
    EXPECT_EQ(st->MachineCount, 2);
    EXPECT_EQ(st->EarliestSession, c.earliest);
  }
  util::Result<int> files = db_->FileBackedSessionCount(util::Context());
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(*files, 3);  // the visible ones less the OpenCode session
}

// Replace overwrites the whole cache: the second call leaves only /c.jsonl and an empty map clears
// everything. Deleting a path that was never stored is no error. The nanosecond value round-trips
// as 64 bits.
TEST_F(SessionsTest, SkippedFileCache) {
  std::map<std::string, int64_t> cache = {{"/a.jsonl", 1}, {"/b.jsonl", 1714550400123456789}};
  ASSERT_TRUE(db_->ReplaceSkippedFiles(cache).ok());
  EXPECT_EQ(*db_->LoadSkippedFiles(), cache);
  ASSERT_TRUE(db_->DeleteSkippedFile("/a.jsonl").ok());
  ASSERT_TRUE(db_->DeleteSkippedFile("/never.jsonl").ok());
  EXPECT_EQ(*db_->LoadSkippedFiles(), (std::map<std::string, int64_t>{{"/b.jsonl", 1714550400123456789}}));
  ASSERT_TRUE(db_->ReplaceSkippedFiles({{"/c.jsonl", 3}}).ok());
  EXPECT_EQ(*db_->LoadSkippedFiles(), (std::map<std::string, int64_t>{{"/c.jsonl", 3}}));
  ASSERT_TRUE(db_->ReplaceSkippedFiles({}).ok());
  EXPECT_TRUE(db_->LoadSkippedFiles()->empty());
}

}  // namespace
}  // namespace quorlant::db
