/*
 * Tests archive-wide search and in-session search through the db layer, on a fresh archive per
 * test. SearchTest stores small sessions with Put and reads pages through Find, checking which
 * sessions are found, their order, their displayed fields, paging, and how literal and engine
 * query text is treated. HeavySearchTest fills the archive in one SQL batch and runs a prefix
 * query that takes seconds. With it, the tests check that expired or cancelled contexts stop
 * running searches, and that other reads are answered while every search slot is taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/db.h"
#include "db/search.h"
#include "db/test_util.h"
#include "store/json.h"
#include "util/strings.h"

namespace quorlant::db {
namespace {

using dbtest::MakeSession;

// Builds a message for one session; ContentLength is the byte size of content.
Message Msg(const std::string& session, int ordinal, const std::string& role,
            const std::string& content, bool system = false) {
  Message m;
  m.SessionID = session;
  m.Ordinal = ordinal;
  m.Role = role;
  m.Content = content;
  m.ContentLength = static_cast<int>(content.size());
  m.IsSystem = system;
  return m;
}

class SearchTest : public dbtest::ArchiveTest {
 protected:
  // Every case here needs the full-text index, so its absence fails the set-up.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ArchiveTest::SetUp());
    ASSERT_TRUE(db_->HasFTS());
  }
  // Stores a session with the given messages; ended orders the sessions.
  void Put(const std::string& id, const std::vector<Message>& msgs,
           const std::string& ended = "2024-05-01T10:00:00Z", const std::string& project = "proj",
           std::optional<std::string> name = std::nullopt,
           std::optional<std::string> first = "hello") {
    // MessageCount follows the number of messages given, and the messages replace any stored for
    // the id.
    Session s = MakeSession(id, project);
    s.EndedAt = ended;
    s.DisplayName = name;
    s.FirstMessage = first;
    s.MessageCount = static_cast<int>(msgs.size());
    ASSERT_TRUE(db_->UpsertSession(s).ok());
    util::Error err = db_->ReplaceSessionMessages(id, msgs);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  SearchPage Find(const SearchFilter& f) {
    // A failed search is recorded as a test failure and yields an empty page, so the test carries
    // on.
    util::Result<SearchPage> p = db_->Search(util::Context(), f);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : SearchPage();
  }
};

TEST_F(SearchTest, OneHitPerSessionThenNameHits) {
  // 30 matching messages; ordinal 7 is the best by rank, 3 and 5 tie below it.
  std::vector<Message> many;
  // Only message 7 differs: the other 29 hold one needle among many words.
  for (int i = 0; i < 30; ++i) {
    std::string text = "the needle sits in a long haystack of words that make it rank lower " +
                       std::to_string(i);
    if (i == 7) text = "needle needle needle";
    many.push_back(Msg("many", i, i % 2 ? "assistant" : "user", text));
  }
  Put("many", many, "2024-05-01T10:00:00Z");
  // Equal ranks: the lowest ordinal wins.
  Put("ties", {Msg("ties", 0, "user", "unrelated"), Msg("ties", 1, "assistant", "one needle"),
               Msg("ties", 2, "user", "one needle")},
      "2024-05-02T10:00:00Z");
  // Name-only hits: a display name, then a first message.
  Put("named", {Msg("named", 0, "user", "nothing here")}, "2024-05-03T10:00:00Z", "proj",
      "My Needle project");
  Put("first", {Msg("first", 0, "user", "nothing here")}, "2024-05-04T10:00:00Z", "proj",
      std::nullopt, "find the needle please");
  // Never found: harness-written user messages only (even with a matching
  // name), trashed, system messages only, another project when filtered.
  Put("harness", {Msg("harness", 0, "user", " \t<command-name>needle</command-name>"),
                  Msg("harness", 1, "user", "\u00a0This session is being continued: needle")},
      "2024-05-05T10:00:00Z", "proj", "needle harness");
  Put("trashed", {Msg("trashed", 0, "user", "needle")}, "2024-05-06T10:00:00Z", "proj",
      "needle trash");
  // The deletion comes after storing, so the session's content and name would match but for it.
  ASSERT_TRUE(db_->SoftDeleteSession("trashed").ok());
  Put("system", {Msg("system", 0, "user", "needle", /*system=*/true)}, "2024-05-07T10:00:00Z");
  Put("elsewhere", {Msg("elsewhere", 0, "assistant", "a needle elsewhere")},
      "2024-05-08T10:00:00Z", "other");

  // The project filter leaves out elsewhere, and harness, trashed and system fail on their own
  // grounds, leaving four.
  SearchPage p = Find(SearchFilter{.Query = "needle", .Project = "proj", .Sort = "relevance"});
  ASSERT_EQ(p.Results.size(), 4u);
  std::map<std::string, SearchResult> by_id;
  for (const SearchResult& r : p.Results) by_id[r.SessionID] = r;
  EXPECT_EQ(by_id["many"].Ordinal, 7);
  // The snippet marks every matching word of the best message.
  EXPECT_EQ(by_id["many"].Snippet, "<mark>needle</mark> <mark>needle</mark> <mark>needle</mark>");
  EXPECT_LT(by_id["many"].Rank, 0.0);
  // Ordinals 1 and 2 tie, and the lower one is reported.
  EXPECT_EQ(by_id["ties"].Ordinal, 1);
  EXPECT_EQ(by_id["named"].Ordinal, -1);
  EXPECT_EQ(by_id["named"].Snippet, "My Needle project");
  EXPECT_EQ(by_id["named"].Name, "My Needle project");
  EXPECT_EQ(by_id["named"].Rank, 0.0);
  // The serialized form of a name hit, with its field order.
  EXPECT_EQ(nlohmann::ordered_json(by_id["named"]).dump(),
            R"({"session_id":"named","project":"proj","agent":"claude","name":"My Needle project",)"
            R"("ordinal":-1,"session_ended_at":"2024-05-03T10:00:00Z","snippet":"My Needle project",)"
            R"("rank":0.0})");
  EXPECT_EQ(by_id["first"].Snippet, "find the needle please");
  EXPECT_EQ(by_id["first"].SessionEndedAt, "2024-05-04T10:00:00Z");
  // Relevance: every content hit before every name hit; among the name
  // hits (equal rank and position) the newest first.
  EXPECT_LT(p.Results[0].Rank, 0.0);
  EXPECT_LT(p.Results[1].Rank, 0.0);
  EXPECT_EQ(p.Results[2].SessionID, "first");
  EXPECT_EQ(p.Results[3].SessionID, "named");
  // A cursor of 0 means no further page.
  EXPECT_EQ(p.NextCursor, 0);

  // Recency: newest end first, content and name hits mixed; other projects too.
  SearchPage recent = Find(SearchFilter{.Query = "needle", .Sort = "recency"});
  std::vector<std::string> order;
  for (const SearchResult& r : recent.Results) order.push_back(r.SessionID);
  // Without the project filter, elsewhere joins the list; harness, trashed and system stay out.
  EXPECT_EQ(order, (std::vector<std::string>{"elsewhere", "first", "named", "ties", "many"}));
}

TEST_F(SearchTest, PagesAndQuotedQueries) {
  // 51 sessions one minute apart, so p50 is the newest and p00 the oldest.
  for (int i = 0; i < 51; ++i) {
    std::string id = util::Sprintf("p%02d", i);
    Put(id, {Msg(id, 0, "user", "paging token")}, util::Sprintf("2024-05-01T10:%02d:00Z", i));
  }
  struct Case {
    int limit, offset;
    size_t want;
    int next;
  };
  // Each case lists limit, offset, expected count and next cursor. Limits of 0 and of 501 both
  // yield 50 here; offset 50 leaves one session and no next page; 10 at 40 gives cursor 50.
  for (const Case& c : {Case{0, 0, 50, 50}, Case{501, 0, 50, 50}, Case{50, 50, 1, 0},
                        Case{10, 40, 10, 50}, Case{51, 0, 51, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.limit << "@" << c.offset);
    SearchPage p = Find(SearchFilter{.Query = "paging", .Sort = "recency", .Cursor = c.offset, .Limit = c.limit});
    EXPECT_EQ(p.Results.size(), c.want);
    EXPECT_EQ(p.NextCursor, c.next);
    if (!p.Results.empty()) {
      // Newest first, so the page starts at p(50 - offset), e.g. offset 40 gives p10.
      EXPECT_EQ(p.Results[0].SessionID, util::Sprintf("p%02d", 50 - c.offset));
    }
  }
  // Words typed with a blank match as one phrase, in their order.
  EXPECT_EQ(Find(SearchFilter{.Query = "paging token", .Limit = 100}).Results.size(), 51u);
  EXPECT_TRUE(Find(SearchFilter{.Query = "token paging"}).Results.empty());
  // A pair of quotes alone is an empty query: an empty page, no error.
  SearchPage empty = Find(SearchFilter{.Query = "\"\""});
  EXPECT_TRUE(empty.Results.empty());
  // The serialized empty page holds only its results array.
  EXPECT_EQ(nlohmann::ordered_json(empty).dump(), R"({"results":[]})");
}

TEST_F(SearchTest, NameMatchTreatsLikeCharactersLiterally) {
  // The percent sign in 50% must not stand for the 0 in 500.
  Put("sale", {Msg("sale", 0, "user", "nothing")}, "2024-05-01T10:00:00Z", "proj", "big 50% off sale");
  Put("near", {Msg("near", 0, "user", "nothing")}, "2024-05-02T10:00:00Z", "proj", "big 500 off sale");
  // Likewise the underscore in snake_case must not stand for the X in snakeXcase.
  Put("under", {Msg("under", 0, "user", "nothing")}, "2024-05-03T10:00:00Z", "proj", "snake_case");
  Put("under2", {Msg("under2", 0, "user", "nothing")}, "2024-05-04T10:00:00Z", "proj", "snakeXcase");
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // Quoted queries; every message says only nothing, so any hit comes by name.
  for (const Case& c : {Case{"\"50% off\"", {"sale"}}, Case{"\"snake_case\"", {"under"}}}) {
    SCOPED_TRACE(c.query);
    SearchPage p = Find(SearchFilter{.Query = c.query});
    std::vector<std::string> ids;
    for (const SearchResult& r : p.Results) ids.push_back(r.SessionID);
    EXPECT_EQ(ids, c.want);
  }
}

TEST_F(SearchTest, TextTheEngineRefusesIsSearchedLiterally) {
  Put("file", {Msg("file", 0, "user", "please open main.go and src/app.ts")});
  Put("dash", {Msg("dash", 0, "user", "the e2e-real run failed")}, "2024-05-02T10:00:00Z");
  Put("quote", {Msg("quote", 0, "user", "she said hello \"x\" twice, foo:bar")},
      "2024-05-03T10:00:00Z");
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"main.go", {"file"}},
      {"src/app.ts", {"file"}},
      {"e2e-real", {"dash"}},
      {"foo:bar", {"quote"}},
      {"hello \"x", {"quote"}},  // its inner quote doubled, one phrase
      {"real-e2e", {}},           // still a phrase: the words in their order
      {"e2e*", {"dash"}},         // accepted as typed: the engine's prefix query
  };
  // Text with dots, slashes, dashes, colons or a stray quote still finds its message instead of
  // failing as engine syntax.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> ids;
    for (const SearchResult& r : Find(SearchFilter{.Query = c.query}).Results) {
      ids.push_back(r.SessionID);
    }
    EXPECT_EQ(ids, c.want);
  }
}

TEST_F(SearchTest, QuerySyntaxErrorsAreRecognisable) {
  Put("s", {Msg("s", 0, "user", "hello world")});
  // Text the user began with a quote is the engine's syntax, taken as typed.
  for (const char* q : {"\"unbalanced", "\"a\" NEAR(a b, x)", "\"a\" OR", "\"a\" AND"}) {
    SCOPED_TRACE(q);
    util::Result<SearchPage> r = db_->Search(util::Context(), SearchFilter{.Query = q});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrInvalidSearchQuery)) << r.error().message();
    EXPECT_TRUE(util::StartsWith(r.error().message(), "searching: invalid search query: "))
        << r.error().message();
  }
  // Other failures stay server failures.
  util::Context cancelled = util::Context::WithCancel(util::Context::Background());
  cancelled.Cancel();
  util::Result<SearchPage> r = db_->Search(cancelled, SearchFilter{.Query = "hello"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(util::ErrCanceled));
  EXPECT_FALSE(r.error().Is(ErrInvalidSearchQuery));
  // With the index dropped, the engine's own error passes through under the searching prefix and
  // is not a query error.
  ASSERT_TRUE(db_->DropFTS().ok());
  r = db_->Search(util::Context(), SearchFilter{.Query = "hello"});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(ErrInvalidSearchQuery)) << r.error().message();
  EXPECT_EQ(r.error().message(), "searching: no such table: messages_fts");
}

TEST_F(SearchTest, SearchSessionMatchesSubstringsAndToolResults) {
  std::vector<Message> msgs = {
      Msg("s", 0, "user", "give me 50% of it"),
      Msg("s", 1, "assistant", "about 50 percent"),
      Msg("s", 2, "assistant", "[Bash: run]\n$ run"),
      Msg("s", 3, "user", "<command-name>50%</command-name>"),  // harness-written
      Msg("s", 4, "user", "50% again", /*system=*/true),
      Msg("s", 5, "assistant", "UPPER 50% Case"),
  };
  // Message 2's tool results join its searchable text; the first of them holds 50%.
  msgs[2].HasToolUse = true;
  msgs[2].ToolCalls = {ToolCall{.ToolName = "Bash", .Category = "Bash", .ResultContent = "took 50% cpu"},
                       ToolCall{.ToolName = "Bash", .Category = "Bash", .ResultContent = "50% again"}};
  Put("s", msgs);
  Put("other", {Msg("other", 0, "user", "50% elsewhere")});
  struct Case {
    std::string query;
    std::vector<int> want;
  };
  // 50% finds 0, 2 through its tool result and 5 whatever the case; 1 lacks the %, 3 is
  // harness-written and 4 a system message. An empty query and a lone underscore find nothing, and
  // command-name appears only in the harness-written message.
  for (const Case& c : {Case{"50%", {0, 2, 5}}, Case{"upper 50", {5}}, Case{"", {}},
                        Case{"_", {}}, Case{"command-name", {}}}) {
    SCOPED_TRACE(c.query);
    util::Result<std::vector<int>> got = db_->SearchSession(util::Context(), "s", c.query);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// An archive on which a prefix search runs for seconds: 100,000 messages in
// 1,000 sessions, every word of which begins with "a", so that the best
// message of every session is ranked and each snippet gathers the prefix's
// matches again.
class HeavySearchTest : public dbtest::ArchiveTest {
 protected:
  // 1,000 sessions s0 to s999 with equal times, then 100,000 messages where n / 100 picks the
  // session and n % 100 the ordinal; each content is ten words beginning with a, with numeric
  // suffixes.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ArchiveTest::SetUp());
    util::Error err = db_->Update([](Conn& tx) {
      return tx.Exec(
          "WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n < 999) "
          "INSERT INTO sessions(id, project, first_message, started_at, ended_at, message_count) "
          "SELECT 's' || n, 'proj', 'hello', '2024-05-01T09:00:00Z', '2024-05-01T10:00:00Z', 100 "
          "FROM i;"
          "WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n < 99999) "
          "INSERT INTO messages(session_id, ordinal, role, content, content_length) "
          "SELECT 's' || (n / 100), n % 100, CASE n % 2 WHEN 0 THEN 'user' ELSE 'assistant' END, "
          "c, length(c) FROM (SELECT n, printf('alpha%d amber%d apple%d arrow%d atlas%d azure%d "
          "acorn%d adobe%d agent%d album%d', n % 89, n % 97, n % 83, n % 79, n % 73, n % 71, "
          "n % 67, n % 61, n % 59, n % 53) AS c FROM i)");
    });
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // a* is a prefix query covering every word of every message.
  util::Result<SearchPage> Heavy(const util::Context& ctx) {
    return db_->Search(ctx, SearchFilter{.Query = "a*"});
  }
  template <typename Cond>
  static bool WaitFor(Cond cond) {
    // Polls every 5 ms for up to 30 s and returns the condition's final value, so a timeout shows
    // as false.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }
};

TEST_F(HeavySearchTest, AnEndedContextStopsARunningSearch) {
  const util::Context bg = util::Context::Background();
  {
    SCOPED_TRACE("deadline passes while the statement runs");
    // 100 ms is far below the search's running time, so the deadline passes mid-search.
    util::Result<SearchPage> r =
        Heavy(util::Context::WithTimeout(bg, std::chrono::milliseconds(100)));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(util::ErrDeadlineExceeded)) << r.error().message();
    EXPECT_FALSE(r.error().Is(ErrInvalidSearchQuery));
  }
  {
    SCOPED_TRACE("client leaves while the statement runs");
    util::Context ctx = util::Context::WithCancel(bg);
    std::thread leaver([&] {
      // Cancels 100 ms after the search holds its slot, so the cancel lands while it runs.
      WaitFor([&] { return db_->SearchesRunning() == 1; });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ctx.Cancel();
    });
    util::Result<SearchPage> r = Heavy(ctx);
    leaver.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(util::ErrCanceled)) << r.error().message();
  }
  // Both searches gave back their slots.
  EXPECT_EQ(db_->SearchesRunning(), 0);
}

TEST_F(HeavySearchTest, WhileSearchesHoldTheirSlotsListsAndTranscriptsAnswer) {
  // More searches than the read pool has connections.
  util::Context searches = util::Context::WithCancel(util::Context::Background());
  std::vector<util::Error> errs(6);
  std::atomic<int> ended{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < errs.size(); i++) {
    threads.emplace_back([&, i] {
      util::Result<SearchPage> r = Heavy(searches);
      // A search that finishes records an error of its own, so the check after cancelling fails
      // for it.
      errs[i] = r.ok() ? util::Error::New("search ended on its own") : r.error();
      ended++;
    });
  }
  // The searches beyond the slot count wait for a slot meanwhile.
  ASSERT_TRUE(WaitFor([&] { return db_->SearchesRunning() == kSearchSlots; }));

  util::Result<SessionPage> page = db_->ListSessions(util::Context(), SessionFilter{.Limit = 10});
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->Sessions.size(), 10u);
  util::Result<std::vector<Message>> msgs = db_->GetMessages(util::Context(), "s7", 0, 100, true);
  ASSERT_TRUE(msgs.ok()) << msgs.error().message();
  EXPECT_EQ(msgs->size(), 100u);
  EXPECT_EQ(ended.load(), 0) << "the reads waited for a search to end";
  EXPECT_EQ(db_->SearchesRunning(), kSearchSlots);

  // Running and waiting searches alike end with their context.
  searches.Cancel();
  // Joining waits for every thread, running or waiting, before the errors are checked.
  for (std::thread& t : threads) t.join();
  for (const util::Error& err : errs) EXPECT_TRUE(err.Is(util::ErrCanceled)) << err.message();
}

}  // namespace
}  // namespace quorlant::db
