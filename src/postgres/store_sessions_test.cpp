// The session list, its cursor and the single-session reads of the
// read-only store, over rows written straight into the mirror.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "postgres/mirror_rows_testing.h"
#include "postgres/store.h"
#include "postgres/store_testing.h"
#include "store/cursor.h"
#include "store/store.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorlant::postgres {
namespace {

using store::Session;
using store::SessionFilter;
using store::SessionPage;
using testing::InsertSession;
using testing::MirrorSession;
using testing::UnreachableStore;

// Fixture for the session reads: rows are written through admin_ and read back through store_, so
// each case sees exactly the rows it inserted.
class StoreSessionsTest : public testing::PgStoreTest {
 protected:
  // The insert's assertions only return from this helper, so callers wrap Add in
  // ASSERT_NO_FATAL_FAILURE as well to stop the test when a row fails to go in.
  void Add(const MirrorSession& s) { ASSERT_NO_FATAL_FAILURE(InsertSession(*admin_, s)); }

  // Every page of the list under f, as ids; fails the test on an error.
  std::vector<std::string> AllPages(SessionFilter f, std::vector<SessionPage>* pages = nullptr) {
    // f is a copy, so feeding each NextCursor back into f.Cursor leaves the caller's filter
    // untouched.
    std::vector<std::string> ids;
    // The 100-call cap ends the test if a cursor never comes back empty, instead of looping
    // forever.
    for (int n = 0; n < 100; ++n) {
      util::Result<SessionPage> p = store_->ListSessions(Ctx(), f);
      EXPECT_TRUE(p.ok()) << p.error().message();
      // On an error the failure is already recorded; the ids gathered so far are returned so the
      // comparison still shows how far paging got.
      if (!p.ok()) break;
      for (const Session& s : p->Sessions) ids.push_back(s.ID);
      if (pages) pages->push_back(*p);
      if (p->NextCursor.empty()) break;
      f.Cursor = p->NextCursor;
    }
    return ids;
  }
};

// The default list leaves out children (kid, fork, orphan), the trashed row and the row with no
// messages, which is why "none" holds only four ids.
TEST_F(StoreSessionsTest, FiltersSelectTheListedSessions) {
  // Sort keys: b 05-02T01:00, a 05-02T00:30, kid 05-01T23:50, c 04-30T12:00
  // (creation only), fork 04-29T12:00, d 04-29T10:00 (start only).
  const std::vector<MirrorSession> rows = {
      {.id = "a",
       .project = "web",
       .started_at = "2024-05-01T23:30:00Z",
       .ended_at = "2024-05-02T00:30:00Z",
       .message_count = 10,
       .user_message_count = 5},
      {.id = "b",
       .project = "api",
       .machine = "m2",
       .agent = "codex",
       .started_at = "2024-05-02T00:10:00Z",
       .ended_at = "2024-05-02T01:00:00Z",
       .message_count = 3,
       .user_message_count = 1},
      {.id = "c",
       .project = "api",
       .machine = "",
       .created_at = "2024-04-30T12:00:00Z",
       .started_at = std::nullopt,
       .ended_at = std::nullopt,
       .message_count = 2,
       .user_message_count = 1,
       .is_automated = true},
      {.id = "d",
       .project = "web",
       .machine = "m2",
       .agent = "gemini",
       .started_at = "2024-04-29T10:00:00Z",
       .ended_at = std::nullopt,
       .message_count = 6,
       .user_message_count = 3},
      {.id = "kid",
       .project = "other",
       .started_at = "2024-05-01T23:40:00Z",
       .ended_at = "2024-05-01T23:50:00Z",
       .user_message_count = 1,
       .parent = "a",
       .relationship = "subagent"},
      {.id = "fork",
       .project = "web",
       .started_at = "2024-04-29T11:00:00Z",
       .ended_at = "2024-04-29T12:00:00Z",
       .user_message_count = 1,
       .parent = "d",
       .relationship = "fork"},
      {.id = "trashed", .project = "web", .deleted_at = "2024-05-03T00:00:00Z"},
      {.id = "orphan",
       .project = "other",
       .started_at = "2024-04-01T00:00:00Z",
       .ended_at = std::nullopt,
       .user_message_count = 1,
       .parent = "trashed",
       .relationship = "subagent"},
      {.id = "empty", .project = "web", .message_count = 0},
  };
  // A failed insert stops the whole test, since every case depends on all nine rows.
  for (const MirrorSession& r : rows) ASSERT_NO_FATAL_FAILURE(Add(r));

  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    SessionFilter f;
    Ids want;
  };
  // Examples: "m1, m2" keeps the blank, so " m2" matches nothing and only a (m1) is left; "m2,"
  // has an empty item that matches c's blank machine; a start of 05-02T00:30Z equals
  // 05-02T02:30+02:00, so both active-since cases keep b and a; the one-shot filter drops b (one
  // user message) but keeps c because c is automated.
  const Case cases[] = {
      {"none", {}, {"b", "a", "c", "d"}},
      {"project", {.Project = "web"}, {"a", "d"}},
      {"exclude project", {.ExcludeProject = "web"}, {"b", "c"}},
      {"machines", {.Machine = "m1,m2"}, {"b", "a", "d"}},
      {"machine items keep their blanks", {.Machine = "m1, m2"}, {"a"}},
      {"empty machine item", {.Machine = "m2,"}, {"b", "c", "d"}},
      {"agent", {.Agent = "claude"}, {"a", "c"}},
      {"start day in UTC", {.Date = "2024-05-01"}, {"a"}},
      {"day range, creation day when no start",
       {.DateFrom = "2024-04-30", .DateTo = "2024-05-01"},
       {"a", "c"}},
      {"active since, inclusive", {.ActiveSince = "2024-05-02T00:30:00Z"}, {"b", "a"}},
      {"active since with an offset", {.ActiveSince = "2024-05-02T02:30:00+02:00"}, {"b", "a"}},
      {"min messages", {.MinMessages = 4}, {"a", "d"}},
      {"max messages", {.MaxMessages = 3}, {"b", "c"}},
      {"min user messages", {.MinUserMessages = 3}, {"a", "d"}},
      {"one-shot hidden, automated kept", {.ExcludeOneShot = true}, {"a", "c", "d"}},
      {"automated hidden", {.ExcludeAutomated = true}, {"b", "a", "d"}},
      {"both hidden", {.ExcludeOneShot = true, .ExcludeAutomated = true}, {"a", "d"}},
      {"children listed like others",
       {.IncludeChildren = true},
       {"b", "a", "kid", "c", "fork", "d", "orphan"}},
      {"children of matching parents",
       {.Project = "web", .IncludeChildren = true},
       {"a", "kid", "fork", "d"}},
      {"children kept with their parent though one-shot",
       {.ExcludeOneShot = true, .ExcludeAutomated = true, .IncludeChildren = true},
       {"a", "kid", "fork", "d"}},
      {"children with one-shot hidden alone",
       {.ExcludeOneShot = true, .IncludeChildren = true},
       {"a", "kid", "c", "fork", "d"}},
  };
  // Every case fits on one default page, so Total must equal the number of ids and no cursor may
  // follow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<SessionPage> p = store_->ListSessions(Ctx(), c.f);
    ASSERT_TRUE(p.ok()) << p.error().message();
    Ids got;
    for (const Session& s : p->Sessions) got.push_back(s.ID);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(p->Total, static_cast<int>(c.want.size()));
    EXPECT_TRUE(p->NextCursor.empty());
  }

  // A value the server cannot read as a date fails the request with its cause.
  util::Result<SessionPage> bad = store_->ListSessions(Ctx(), {.Date = "not-a-date"});
  // Without a cursor the count is the first query issued, so a bad date fails there and its error
  // carries the count's prefix.
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("counting sessions: ")) << bad.error().message();
}

// i / 2 gives s000 and s001 the same second, s002 and s003 the next, and so on; s500 alone has 250
// s. With id DESC as the tie-break, the order is s500, s499, s498, …
TEST_F(StoreSessionsTest, PagesHoldTheLimitAndCarryTheFirstTotal) {
  // 501 sessions; pairs share an end time, so ids break the ties:
  // the list is s500, s499, ..., s000.
  util::Error err = admin_->Exec(
      Ctx(),
      "INSERT INTO sessions (id, machine, project, agent, created_at, ended_at, message_count) "
      "SELECT 's' || lpad(i::text, 3, '0'), 'm', 'p', 'claude', '2024-01-01T00:00:00Z', "
      "'2024-05-01T00:00:00Z'::timestamptz + (i / 2) * interval '1 second', 2 "
      "FROM generate_series(0, 500) AS i");
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<std::string> want;
  // The expected order, s500 down to s000; "s%03d" needs 5 of the 8 bytes.
  for (int i = 500; i >= 0; --i) {
    char id[8];
    std::snprintf(id, sizeof id, "s%03d", i);
    want.push_back(id);
  }

  struct Case {
    int limit;
    std::vector<size_t> sizes;
  };
  // 0 and 1000 fall outside 1..500 and so do 501, giving the default 200: 200 + 200 + 101. With
  // 167 the third page asks for 168 rows, gets 167, and so sets no cursor.
  const Case cases[] = {
      {0, {200, 200, 101}},    {501, {200, 200, 101}}, {500, {500, 1}},
      {167, {167, 167, 167}},  // the last page is exactly full: no cursor after it
      {1000, {200, 200, 101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::vector<SessionPage> pages;
    EXPECT_EQ(AllPages({.Limit = c.limit}, &pages), want);
    std::vector<size_t> sizes;
    for (const SessionPage& p : pages) {
      sizes.push_back(p.Sessions.size());
      // Only the first page counts; each later page takes 501 from its cursor.
      EXPECT_EQ(p.Total, 501);
    }
    EXPECT_EQ(sizes, c.sizes);
  }

  // Later pages answer the first page's total without counting again; an
  // unsigned cursor carries no trusted total and makes the page count.
  util::Result<SessionPage> first = store_->ListSessions(Ctx(), {.Limit = 10});
  ASSERT_TRUE(first.ok());
  // Deleting a row between pages shows whether the second page counts again: it still reports 501.
  ASSERT_TRUE(admin_->Exec(Ctx(), "DELETE FROM sessions WHERE id = 's000'").ok());
  util::Result<SessionPage> second =
      store_->ListSessions(Ctx(), {.Cursor = first->NextCursor, .Limit = 10});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Total, 501);
  // The first page held s500 through s491, so the next one starts at s490.
  EXPECT_EQ(second->Sessions.front().ID, "s490");
  // An unsigned cursor is base64url JSON: end time 00:04:05 is 245 s, the key of s490 and s491,
  // and its total of 7 is not used.
  const std::string legacy =
      store::Base64URLEncode(R"({"e":"2024-05-01T00:04:05Z","i":"s490","t":7})");
  util::Result<SessionPage> recount = store_->ListSessions(Ctx(), {.Cursor = legacy, .Limit = 10});
  ASSERT_TRUE(recount.ok()) << recount.error().message();
  // The recount sees the deletion: 500. Paging resumes below (245 s, s490), at s489 with 244 s.
  EXPECT_EQ(recount->Total, 500);
  EXPECT_EQ(recount->Sessions.front().ID, "s489");
}

// x1 and x2 differ by one microsecond, so a cursor that kept less precision would skip x2 or
// repeat x1. x4 and x5 share a creation time, and id DESC puts x5 first.
TEST_F(StoreSessionsTest, NextCursorCarriesTheSortKeyToTheMicrosecond) {
  const std::vector<MirrorSession> rows = {
      {.id = "x1", .ended_at = "2024-05-01T10:00:00.000002Z"},
      {.id = "x2", .ended_at = "2024-05-01T10:00:00.000001Z"},
      {.id = "x3", .started_at = "2024-05-01T09:00:00.5Z", .ended_at = std::nullopt},
      {.id = "x4",
       .created_at = "2024-05-01T08:00:00Z",
       .started_at = std::nullopt,
       .ended_at = std::nullopt},
      {.id = "x5",
       .created_at = "2024-05-01T08:00:00Z",
       .started_at = std::nullopt,
       .ended_at = std::nullopt},
  };
  for (const MirrorSession& r : rows) ASSERT_NO_FATAL_FAILURE(Add(r));
  std::vector<SessionPage> pages;
  EXPECT_EQ(AllPages({.Limit = 1}, &pages),
            (std::vector<std::string>{"x1", "x2", "x3", "x5", "x4"}));
  // The cursor keeps the time text as precise as stored: six fraction digits for x1, ".5" for x3,
  // none for x5.
  const std::vector<std::string> keys = {"2024-05-01T10:00:00.000002Z",
                                         "2024-05-01T10:00:00.000001Z", "2024-05-01T09:00:00.5Z",
                                         "2024-05-01T08:00:00Z"};
  // Five single-row pages; the fifth asks for two rows, finds only x4 and so sets no cursor.
  ASSERT_EQ(pages.size(), 5u);
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    util::Result<store::SessionCursor> c = store_->DecodeCursor(pages[i].NextCursor);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->EndedAt, keys[i]);
    EXPECT_EQ(c->ID, pages[i].Sessions[0].ID);
    // All four cursors carry the first page's count of 5.
    EXPECT_EQ(c->Total, 5);
  }
  EXPECT_TRUE(pages[4].NextCursor.empty());
}

// Every query on the unreachable store fails with "counting sessions", so an ErrInvalidCursor
// shows the cursor was rejected before any query ran.
TEST_F(StoreSessionsTest, BadCursorsFailBeforeAnyQuery) {
  // Signed under the unreachable store's empty key, as the mirror's are
  // before a secret is installed.
  std::unique_ptr<Store> offline = UnreachableStore();
  const std::string good = offline->EncodeCursor("2024-05-01T10:00:00Z", "id", 3);
  std::string flipped = good;
  // This picks a character after the dot, in the part that the mismatch message treats as the
  // signature.
  const size_t at = flipped.find('.') + 3;
  // Choosing between 'A' and 'B' guarantees the character actually changes.
  flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
  struct Case {
    std::string cursor;
    std::string message;
  } cases[] = {
      {good + ".x", "invalid cursor: invalid format"},
      {flipped, "invalid cursor: signature mismatch"},
      {"!!." + good.substr(good.find('.') + 1), ""},
      {store::Base64URLEncode(R"({"e":"not a time","i":"x"})"),
       "invalid cursor: invalid sort key \"not a time\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    util::Result<SessionPage> p = offline->ListSessions(Ctx(), {.Cursor = c.cursor});
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().Is(store::ErrInvalidCursor)) << p.error().message();
    // An empty message checks only the error's kind.
    if (!c.message.empty()) {
      EXPECT_EQ(p.error().message(), c.message);
    }
  }
  // The same cursor verifies under the installed key only.
  std::string secret = "first key";
  offline->SetCursorSecret(secret);
  // The total is left out of this call and takes its default.
  const std::string signed_cursor = offline->EncodeCursor("2024-05-01T10:00:00Z", "id");
  // Reassigning the caller's string after installing it must not change what the store verifies
  // with.
  secret.assign("other key");  // the store keeps its own copy
  EXPECT_TRUE(offline->DecodeCursor(signed_cursor).ok());
  // The cursor signed under the empty key fails once a secret is installed.
  EXPECT_FALSE(offline->DecodeCursor(good).ok());
}

TEST_F(StoreSessionsTest, SingleSessionReadsAndChildren) {
  const std::vector<MirrorSession> rows = {
      {.id = "p"},
      {.id = "live",
       .project = "web",
       .machine = "desk",
       .agent = "codex",
       .first_message = std::nullopt,
       .display_name = "named",
       .created_at = "2024-05-01T07:30:00Z",
       .started_at = "2024-05-01T09:00:00.123Z",
       .ended_at = std::nullopt,
       .message_count = 7,
       .user_message_count = 3,
       .parent = "p",
       .relationship = "continuation",
       .is_automated = true,
       .total_output_tokens = 99,
       .has_total_output_tokens = true},
      {.id = "c-late",
       .started_at = "2024-05-01T10:00:00Z",
       .parent = "p",
       .relationship = "subagent"},
      {.id = "c-early",
       .created_at = "2024-05-01T07:00:00Z",
       .started_at = std::nullopt,
       .parent = "p",
       .relationship = "fork"},
      {.id = "c-trashed",
       .started_at = "2024-05-01T06:00:00Z",
       .deleted_at = "2024-05-03T00:00:00.25Z",
       .parent = "p"},
      {.id = "no-created", .created_at = std::nullopt},
  };
  for (const MirrorSession& r : rows) ASSERT_NO_FATAL_FAILURE(Add(r));

  // Reading every column of one row checks the scan: nulls stay nullopt instead of becoming "",
  // and the .123 fraction comes back as stored.
  util::Result<std::optional<Session>> got = store_->GetSession(Ctx(), "live");
  ASSERT_TRUE(got.ok() && got->has_value()) << got.error().message();
  const Session& s = **got;
  EXPECT_EQ(s.Project, "web");
  EXPECT_EQ(s.Machine, "desk");
  EXPECT_EQ(s.Agent, "codex");
  EXPECT_EQ(s.FirstMessage, std::nullopt);
  EXPECT_EQ(s.DisplayName, "named");
  EXPECT_EQ(s.CreatedAt, "2024-05-01T07:30:00Z");
  EXPECT_EQ(s.StartedAt, "2024-05-01T09:00:00.123Z");
  EXPECT_EQ(s.EndedAt, std::nullopt);
  EXPECT_EQ(s.MessageCount, 7);
  EXPECT_EQ(s.UserMessageCount, 3);
  EXPECT_EQ(s.ParentSessionID, "p");
  EXPECT_EQ(s.RelationshipType, "continuation");
  EXPECT_EQ(s.TotalOutputTokens, 99);
  EXPECT_TRUE(s.HasTotalOutputTokens);
  EXPECT_FALSE(s.HasPeakContextTokens);
  EXPECT_TRUE(s.IsAutomated);
  EXPECT_EQ(s.DeletedAt, std::nullopt);
  EXPECT_EQ(s.FilePath, std::nullopt);
  EXPECT_EQ(s.FileMtime, std::nullopt);

  // A null creation time reads as an empty string, not as an error.
  util::Result<std::optional<Session>> none = store_->GetSession(Ctx(), "no-created");
  ASSERT_TRUE(none.ok() && none->has_value());
  EXPECT_EQ((*none)->CreatedAt, "");

  // The trash: found only by the full read.
  for (const char* id : {"c-trashed", "missing"}) {
    util::Result<std::optional<Session>> hidden = store_->GetSession(Ctx(), id);
    ASSERT_TRUE(hidden.ok()) << hidden.error().message();
    EXPECT_FALSE(hidden->has_value()) << id;
  }
  // The full read has no deleted_at condition, so the trashed row and its deletion time come back.
  util::Result<std::optional<Session>> full = store_->GetSessionFull(Ctx(), "c-trashed");
  ASSERT_TRUE(full.ok() && full->has_value());
  EXPECT_EQ((*full)->DeletedAt, "2024-05-03T00:00:00.25Z");
  util::Result<std::optional<Session>> missing = store_->GetSessionFull(Ctx(), "missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // Live children, oldest start (else creation) first.
  util::Result<std::vector<Session>> kids = store_->GetChildSessions(Ctx(), "p");
  ASSERT_TRUE(kids.ok()) << kids.error().message();
  std::vector<std::string> ids;
  for (const Session& k : *kids) ids.push_back(k.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"c-early", "live", "c-late"}));
  // A session with no children yields an empty list, not an error.
  kids = store_->GetChildSessions(Ctx(), "c-late");
  ASSERT_TRUE(kids.ok());
  EXPECT_TRUE(kids->empty());

  // Failures name the read and the session.
  std::unique_ptr<Store> offline = UnreachableStore();
  struct Failure {
    util::Error err;
    std::string prefix;
  } failures[] = {
      {offline->GetSession(Ctx(), "s1").error(), "getting session s1: "},
      {offline->GetSessionFull(Ctx(), "s1").error(), "getting session full s1: "},
      {offline->GetChildSessions(Ctx(), "s1").error(), "querying child sessions for s1: "},
      {offline->ListSessions(Ctx(), {}).error(), "counting sessions: "},
  };
  for (const Failure& f : failures) {
    EXPECT_TRUE(f.err.message().starts_with(f.prefix)) << f.err.message();
  }
}

TEST_F(StoreSessionsTest, SessionVersionFollowsUpdatedAt) {
  // A 12 here must come back unchanged as MessageCount in every version below.
  ASSERT_NO_FATAL_FAILURE(Add({.id = "v", .message_count = 12}));
  // The version query does not look at deleted_at, so a trashed row still has a version.
  ASSERT_NO_FATAL_FAILURE(Add({.id = "gone", .deleted_at = "2024-05-03T00:00:00Z"}));
  // The assertion only leaves the lambda, so each call is wrapped in ASSERT_NO_FATAL_FAILURE.
  auto set_updated = [&](const std::string& at) {
    ASSERT_TRUE(
        admin_->Exec(Ctx(), "UPDATE sessions SET updated_at = $1 WHERE id = 'v'", {at}).ok());
  };

  EXPECT_FALSE(store_->GetSessionVersion("missing").has_value());
  std::optional<store::SessionVersion> trashed = store_->GetSessionVersion("gone");
  ASSERT_TRUE(trashed.has_value());
  EXPECT_EQ(trashed->MessageCount, 4);

  // The version is the 31-multiplier hash of the ISO text, wrapping in 64
  // bits (values computed apart from this code).
  struct Case {
    std::string updated_at;
    int64_t version;
  } cases[] = {
      {"2024-05-01T09:30:00Z", -9065903219370197706},
      {"2024-05-01T09:30:00.5Z", -5469791023851673265},
  };
  // Adding a fraction changes the timestamp text and therefore the hash.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updated_at);
    ASSERT_NO_FATAL_FAILURE(set_updated(c.updated_at));
    std::optional<store::SessionVersion> v = store_->GetSessionVersion("v");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->MessageCount, 12);
    // The hash travels in the FileMtime field of SessionVersion.
    EXPECT_EQ(v->FileMtime, c.version);
    EXPECT_EQ(store_->GetSessionVersion("v")->FileMtime, c.version);  // unchanged row, same pair
  }
  // Any one-digit change of the time changes the version.
  std::set<int64_t> seen;
  for (const char* at : {"2024-05-01T09:30:00Z", "2024-05-01T09:30:01Z", "2024-05-01T09:31:00Z",
                         "2024-05-01T19:30:00Z", "2024-05-02T09:30:00Z", "2024-06-01T09:30:00Z",
                         "2024-05-01T09:30:00.000001Z", "2024-05-01T09:30:00.000002Z"}) {
    ASSERT_NO_FATAL_FAILURE(set_updated(at));
    std::optional<store::SessionVersion> v = store_->GetSessionVersion("v");
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(seen.insert(v->FileMtime).second) << at;
  }
  // An unreachable database reads as a session that is not there.
  EXPECT_FALSE(UnreachableStore()->GetSessionVersion("v").has_value());
}

}  // namespace
}  // namespace quorlant::postgres
