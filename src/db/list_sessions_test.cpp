/*
 * Checks ListSessions against a test archive: the limit fallback and exact page borders, and
 * keyset paging through activity-time ties and sessions dated only by start or creation. It also
 * covers the signed and unsigned cursor forms with their failures, each filter field including
 * child sessions and quoted input, and a cancelled context surfacing as cancellation. Walk follows
 * NextCursor to the end and checks that every page reports the same total, which every paging test
 * relies on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "db/db.h"
#include "db/test_util.h"
#include "store/cursor.h"
#include "store/json.h"
#include "util/strings.h"

namespace quorlant::db {
namespace {

using dbtest::MakeSession;
using dbtest::MustExec;
using dbtest::MustOpen;
using dbtest::TempDir;

class ListSessionsTest : public dbtest::ArchiveTest {
 protected:
  void Put(const Session& s) {
    util::Error err = db_->UpsertSession(s);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  SessionPage List(const SessionFilter& f) {
    util::Result<SessionPage> p = db_->ListSessions(util::Context(), f);
    EXPECT_TRUE(p.ok()) << p.error().message();
    // A failed listing is recorded and an empty page returned, so the test continues and reports
    // its other mismatches.
    return p.ok() ? *p : SessionPage();
  }
  static std::vector<std::string> Ids(const SessionPage& p) {
    std::vector<std::string> ids;
    for (const Session& s : p.Sessions) ids.push_back(s.ID);
    return ids;
  }
  // Every page of a listing; checks that the total stays the same.
  std::vector<std::string> Walk(SessionFilter f, int* pages = nullptr) {
    std::vector<std::string> all;
    int n = 0, total = -1;
    for (;;) {
      SessionPage p = List(f);
      if (total < 0) total = p.Total;
      EXPECT_EQ(p.Total, total);
      ++n;
      for (const Session& s : p.Sessions) all.push_back(s.ID);
      // A walk needs at most total + 1 pages, so going past that means the cursor is not
      // advancing.
      if (p.NextCursor.empty() || n > total + 1) break;  // no endless walk on a bad cursor
      f.Cursor = p.NextCursor;
    }
    if (pages) *pages = n;
    return all;
  }
};

TEST_F(ListSessionsTest, LimitsAtAndAroundTheBounds) {
  // 501 visible sessions, each with its own end time.
  MustExec(*db_,
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
           "INSERT INTO sessions (id, project, ended_at, message_count, user_message_count) "
           "SELECT printf('s%03d', i), 'p', strftime('%Y-%m-%dT%H:%M:%SZ', 1700000000 + i * 60, "
           "'unixepoch'), 2, 2 FROM n");
  struct Case {
    int limit;
    size_t want;
  };
  // Limits 0, -5 and 501 fall back to 200; the rest are kept. Each page reports all 501 sessions
  // and a cursor, since even 500 leaves one row over. The ids s000 to s500 end a minute apart, so
  // s500 is newest.
  for (const Case& c : {Case{0, 200}, Case{-5, 200}, Case{501, 200}, Case{500, 500},
                        Case{499, 499}, Case{1, 1}, Case{200, 200}}) {
    SCOPED_TRACE(c.limit);
    SessionPage p = List(SessionFilter{.Limit = c.limit});
    EXPECT_EQ(p.Sessions.size(), c.want);
    EXPECT_EQ(p.Total, 501);
    EXPECT_FALSE(p.NextCursor.empty());
    EXPECT_EQ(p.Sessions.front().ID, "s500");  // newest first
  }
  int pages = 0;
  std::vector<std::string> all = Walk(SessionFilter{.Limit = 200}, &pages);
  // 200 + 200 + 101 rows make three pages, and the walk must list s500 down to s000 with none
  // repeated or skipped.
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(all.size(), 501u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i], util::Sprintf("s%03d", 500 - static_cast<int>(i)));
  }
}

TEST_F(ListSessionsTest, PageBordersAtTheLimit) {
  for (const char* id : {"a", "b", "c"}) Put(MakeSession(id));
  struct Case {
    int limit;
    std::vector<size_t> page_sizes;
  };
  // With three sessions, a limit of 3 or 4 gives one page and no cursor; 2 gives pages of 2 and 1;
  // 1 gives three pages of one.
  for (const Case& c : {Case{3, {3}}, Case{4, {3}}, Case{2, {2, 1}}, Case{1, {1, 1, 1}}}) {
    SCOPED_TRACE(c.limit);
    SessionFilter f{.Limit = c.limit};
    std::vector<size_t> sizes;
    for (;;) {
      SessionPage p = List(f);
      EXPECT_EQ(p.Total, 3);
      sizes.push_back(p.Sessions.size());
      nlohmann::ordered_json j = p;
      // The JSON form leaves next_cursor out exactly when there is no next page.
      EXPECT_EQ(j.contains("next_cursor"), !p.NextCursor.empty());
      // The size guard stops a walk that never ends.
      if (p.NextCursor.empty() || sizes.size() > 4) break;
      f.Cursor = p.NextCursor;
    }
    EXPECT_EQ(sizes, c.page_sizes);
  }
  // Empty archive: empty list (an array in JSON), total 0, no cursor.
  TempDir other;
  std::unique_ptr<DB> empty = MustOpen((other / "sessions.db"));
  util::Result<SessionPage> p = empty->ListSessions(util::Context(), SessionFilter{});
  ASSERT_TRUE(p.ok());
  // sessions is an empty array, not null, and total is present as 0.
  EXPECT_EQ(nlohmann::ordered_json(*p).dump(), R"({"sessions":[],"total":0})");
}

TEST_F(ListSessionsTest, ActivityTimeTiesAndEmptyEndTimesPageWithoutGaps) {
  Session started_only = MakeSession("started-only");
  // started-only has an empty end time and is dated by its start; created-only has neither, so it
  // is dated by the created_at set below.
  started_only.EndedAt = "";
  started_only.StartedAt = "2024-05-02T00:00:00Z";
  Session created_only = MakeSession("created-only");
  created_only.EndedAt = std::nullopt;
  created_only.StartedAt = "";
  Session newest = MakeSession("newest");
  newest.EndedAt = "2024-05-04T00:00:00Z";
  for (const Session& s : {started_only, created_only, newest}) Put(s);
  // Five sessions share one end time and are inserted out of order; they must list by id
  // descending.
  for (const char* id : {"tie-c", "tie-a", "tie-e", "tie-b", "tie-d"}) {
    Session s = MakeSession(id);
    s.EndedAt = "2024-05-01T10:00:00Z";
    Put(s);
  }
  MustExec(*db_, "UPDATE sessions SET created_at = '2024-05-03T00:00:00.000Z' WHERE id = 'created-only'");
  const std::vector<std::string> want = {"newest", "created-only", "started-only", "tie-e",
                                         "tie-d",  "tie-c",        "tie-b",        "tie-a"};
  // Limits 1 to 9 put page borders at every position, including inside the tie group, and each
  // walk must give the same order.
  for (int limit = 1; limit <= 9; ++limit) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(Walk(SessionFilter{.Limit = limit}), want);
  }
  // The cursor carries the activity time of the last row, whichever column gave it.
  SessionPage p = List(SessionFilter{.Limit = 2});
  util::Result<SessionCursor> c = db_->DecodeCursor(p.NextCursor);
  ASSERT_TRUE(c.ok());
  // The cursor's time is created-only's created_at, the column that dated the last row of the
  // first page.
  EXPECT_EQ(c->EndedAt, "2024-05-03T00:00:00.000Z");
  EXPECT_EQ(c->ID, "created-only");
  EXPECT_EQ(c->Total, 8);
}

TEST_F(ListSessionsTest, CursorForms) {
  for (const char* id : {"a", "b", "c", "d"}) Put(MakeSession(id));
  SessionPage first = List(SessionFilter{.Limit = 2});
  ASSERT_EQ(Ids(first), (std::vector<std::string>{"d", "c"}));

  // A signed cursor's total is taken as it stands: no count runs.
  SessionPage carried = List(SessionFilter{.Cursor = db_->EncodeCursor("2024-05-01T10:00:00Z", "c", 99), .Limit = 2});
  EXPECT_EQ(carried.Total, 99);
  EXPECT_EQ(Ids(carried), (std::vector<std::string>{"b", "a"}));
  // The unsigned form is accepted but its total is counted again.
  std::string unsigned_form = store::Base64URLEncode(R"({"e":"2024-05-01T10:00:00Z","i":"c","t":7})");
  SessionPage recounted = List(SessionFilter{.Cursor = unsigned_form, .Limit = 2});
  EXPECT_EQ(recounted.Total, 4);
  EXPECT_EQ(Ids(recounted), (std::vector<std::string>{"b", "a"}));

  std::string tampered = first.NextCursor;
  tampered[2] = tampered[2] == 'x' ? 'y' : 'x';  // payload changed, signature kept
  struct Case {
    const char* name;
    std::string cursor;
    std::string want;
  };
  // Both failures carry ErrInvalidCursor and a message naming the cause.
  const std::vector<Case> cases = {
      {"tampered payload", tampered, "invalid cursor: signature mismatch"},
      {"three parts", first.NextCursor + ".x", "invalid cursor: invalid format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<SessionPage> r = db_->ListSessions(util::Context(), SessionFilter{.Cursor = c.cursor});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrInvalidCursor));
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A key change refuses every cursor issued before it.
  db_->SetCursorSecret("configured key");
  util::Result<SessionPage> rekeyed =
      db_->ListSessions(util::Context(), SessionFilter{.Cursor = first.NextCursor, .Limit = 2});
  ASSERT_FALSE(rekeyed.ok());
  EXPECT_TRUE(rekeyed.error().Is(ErrInvalidCursor));
  // New listings page normally under the new key.
  EXPECT_EQ(Walk(SessionFilter{.Limit = 3}), (std::vector<std::string>{"d", "c", "b", "a"}));
}

TEST_F(ListSessionsTest, FilterRows) {
  // Each session starts from MakeSession with three user messages, then gets its edits.
  auto put = [&](const std::string& id, auto&& edit) {
    Session s = MakeSession(id);
    s.UserMessageCount = 3;
    edit(s);
    Put(s);
  };
  put("alpha1", [](Session& s) {
    s.Project = "alpha";
    s.Machine = "m1";
    s.StartedAt = "2024-05-01T09:00:00Z";
    s.EndedAt = "2024-05-01T10:00:00Z";
    s.MessageCount = 10;
    s.UserMessageCount = 5;
  });
  put("beta1", [](Session& s) {
    s.Project = "beta";
    s.Machine = "m2";
    s.Agent = "codex";
    s.StartedAt = "2024-05-02T23:30:00Z";
    s.EndedAt = "2024-05-03T01:00:00Z";
    s.MessageCount = 3;
    s.UserMessageCount = 1;  // one-shot
  });
  put("alpha2", [](Session& s) {
    s.Project = "alpha";
    s.Machine = "m3";
    s.Agent = "gemini";
    s.StartedAt = "";  // dated by its creation
    s.EndedAt = std::nullopt;
    s.MessageCount = 50;
    s.UserMessageCount = 20;
  });
  put("auto", [](Session& s) {
    s.Project = "beta";
    s.Machine = "m1";
    s.FirstMessage = "You are a code reviewer. Review the diff.";
    s.UserMessageCount = 1;
    s.StartedAt = "2024-05-04T09:00:00Z";
    s.EndedAt = "2024-05-04T09:10:00Z";
  });
  put("blank-machine", [](Session& s) {
    s.Project = "delta";
    s.Machine = "";
    s.StartedAt = "2024-04-30T09:00:00Z";
    s.EndedAt = "2024-04-30T09:10:00Z";
  });
  put("cont", [](Session& s) {
    s.Project = "alpha";
    s.RelationshipType = "continuation";
    s.ParentSessionID = "alpha1";
  });
  put("sub", [](Session& s) {  // one-shot subagent of alpha1 in another project
    s.Project = "gamma";
    s.Machine = "m9";
    s.RelationshipType = "subagent";
    s.ParentSessionID = "alpha1";
    s.UserMessageCount = 1;
  });
  put("fork", [](Session& s) {  // fork of the one-shot beta1
    s.Project = "beta";
    s.RelationshipType = "fork";
    s.ParentSessionID = "beta1";
  });
  // trashed is soft-deleted below and empty has no messages; neither appears in any case. sub and
  // fork are children, listed only with IncludeChildren.
  put("trashed", [](Session& s) { s.Project = "alpha"; });
  put("empty", [](Session& s) {
    s.Project = "alpha";
    s.MessageCount = 0;
  });
  ASSERT_TRUE(db_->SoftDeleteSession("trashed").ok());
  // alpha2 has no start, so this created_at is what the date and active-since filters see for it.
  MustExec(*db_, "UPDATE sessions SET created_at = '2024-05-05T08:00:00.000Z' WHERE id = 'alpha2'");

  struct Case {
    const char* name;
    SessionFilter f;
    std::set<std::string> want;
  };
  // Worked cases: alpha1 and alpha2 are the only rows with at least 5 user messages (5 and 20).
  // beta1 and auto have one user message each, but auto counts as automated, so ExcludeOneShot
  // drops only beta1. sub, in project gamma, follows its matching parent alpha1.
  const std::vector<Case> cases = {
      {"no filter", {}, {"alpha1", "beta1", "alpha2", "auto", "blank-machine", "cont"}},
      {"project", {.Project = "alpha"}, {"alpha1", "alpha2", "cont"}},
      {"exclude project", {.ExcludeProject = "alpha"}, {"beta1", "auto", "blank-machine"}},
      {"one machine", {.Machine = "m1"}, {"alpha1", "auto"}},
      {"two machines", {.Machine = "m1,m2"}, {"alpha1", "beta1", "auto"}},
      {"empty part names the empty machine", {.Machine = "m3,"}, {"alpha2", "blank-machine"}},
      {"agents", {.Agent = "codex,gemini"}, {"beta1", "alpha2"}},
      {"date", {.Date = "2024-05-02"}, {"beta1"}},
      {"date of creation when no start", {.Date = "2024-05-05"}, {"alpha2"}},
      {"date range", {.DateFrom = "2024-05-02", .DateTo = "2024-05-04"}, {"beta1", "auto"}},
      {"active since", {.ActiveSince = "2024-05-03T00:00:00Z"}, {"beta1", "alpha2", "auto"}},
      {"min messages", {.MinMessages = 10}, {"alpha1", "alpha2"}},
      {"max messages", {.MaxMessages = 3}, {"beta1", "auto", "blank-machine", "cont"}},
      {"min user messages", {.MinUserMessages = 5}, {"alpha1", "alpha2"}},
      {"exclude one-shot keeps automated", {.ExcludeOneShot = true},
       {"alpha1", "alpha2", "auto", "blank-machine", "cont"}},
      {"exclude automated", {.ExcludeAutomated = true},
       {"alpha1", "beta1", "alpha2", "blank-machine", "cont"}},
      {"exclude both", {.ExcludeOneShot = true, .ExcludeAutomated = true},
       {"alpha1", "alpha2", "blank-machine", "cont"}},
      {"children without filters", {.IncludeChildren = true},
       {"alpha1", "beta1", "alpha2", "auto", "blank-machine", "cont", "sub", "fork"}},
      {"children follow a matching parent", {.Project = "alpha", .IncludeChildren = true},
       {"alpha1", "alpha2", "cont", "sub"}},
      {"children and one-shot", {.ExcludeOneShot = true, .IncludeChildren = true},
       {"alpha1", "alpha2", "auto", "blank-machine", "cont", "sub", "fork"}},
      {"children and both exclusions",
       {.ExcludeOneShot = true, .ExcludeAutomated = true, .IncludeChildren = true},
       {"alpha1", "alpha2", "blank-machine", "cont", "sub", "fork"}},
      {"quote in a value is data", {.Project = "alpha' OR '1'='1"}, {}},
      {"comma list is data", {.Agent = "claude') OR ('1'='1,x"}, {}},
  };
  // The last two cases put SQL quotes and commas in values; matching nothing shows they are bound
  // as data.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFilter f = c.f;
    // Limit 2 makes every case page, so filters must hold across cursor pages too.
    f.Limit = 2;  // every row also pages
    std::vector<std::string> got = Walk(f);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.want);
    EXPECT_EQ(got.size(), c.want.size());
    // The total is checked on the unpaged filter, where Limit 0 falls back to 200 and covers every
    // case.
    EXPECT_EQ(List(c.f).Total, static_cast<int>(c.want.size()));
  }
}

TEST_F(ListSessionsTest, CancelledContextKeepsItsIdentity) {
  Put(MakeSession("a"));
  util::Context ctx = util::Context::WithCancel(util::Context::Background());
  ctx.Cancel();
  // The cancelled context must fail the listing with the cancellation still identifiable through
  // any wrapping.
  util::Result<SessionPage> p = db_->ListSessions(ctx, SessionFilter{});
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(util::ErrCanceled)) << p.error().message();
}

}  // namespace
}  // namespace quorlant::db
