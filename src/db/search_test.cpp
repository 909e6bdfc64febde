#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "db/db.h"
#include "db/json.h"
#include "db/search.h"
#include "db/test_util.h"
#include "util/strings.h"

namespace quorlant::db {
namespace {

using dbtest::MakeSession;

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
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ArchiveTest::SetUp());
    ASSERT_TRUE(db_->HasFTS());
  }
  // Stores a session with the given messages; ended orders the sessions.
  void Put(const std::string& id, const std::vector<Message>& msgs,
           const std::string& ended = "2024-05-01T10:00:00Z", const std::string& project = "proj",
           std::optional<std::string> name = std::nullopt,
           std::optional<std::string> first = "hello") {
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
    util::Result<SearchPage> p = db_->Search(util::Context(), f);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : SearchPage();
  }
};

TEST(SystemPrefixSQLTest, ShapeAndColumnNames) {
  std::string sql = SystemPrefixSQL("m.content", "m.role");
  EXPECT_TRUE(util::StartsWith(sql, "NOT (m.role = 'user' AND (substr(LTRIM(m.content, ' \t\n"));
  EXPECT_NE(sql.find("\u3000\uFEFF'), 1, 31) = 'This session is being continued' OR "), std::string::npos);
  EXPECT_TRUE(util::EndsWith(sql, ", 1, 19) = 'Stop hook feedback:'))"));
  // Seven prefixes, each one test.
  size_t n = 0;
  for (size_t at = sql.find("substr("); at != std::string::npos; at = sql.find("substr(", at + 1)) ++n;
  EXPECT_EQ(n, 7u);
}

TEST_F(SearchTest, OneHitPerSessionThenNameHits) {
  // 30 matching messages; ordinal 7 is the best by rank, 3 and 5 tie below it.
  std::vector<Message> many;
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
  ASSERT_TRUE(db_->SoftDeleteSession("trashed").ok());
  Put("system", {Msg("system", 0, "user", "needle", /*system=*/true)}, "2024-05-07T10:00:00Z");
  Put("elsewhere", {Msg("elsewhere", 0, "assistant", "a needle elsewhere")},
      "2024-05-08T10:00:00Z", "other");

  SearchPage p = Find(SearchFilter{.Query = "needle", .Project = "proj", .Sort = "relevance"});
  ASSERT_EQ(p.Results.size(), 4u);
  std::map<std::string, SearchResult> by_id;
  for (const SearchResult& r : p.Results) by_id[r.SessionID] = r;
  EXPECT_EQ(by_id["many"].Ordinal, 7);
  EXPECT_EQ(by_id["many"].Snippet, "<mark>needle</mark> <mark>needle</mark> <mark>needle</mark>");
  EXPECT_LT(by_id["many"].Rank, 0.0);
  EXPECT_EQ(by_id["ties"].Ordinal, 1);
  EXPECT_EQ(by_id["named"].Ordinal, -1);
  EXPECT_EQ(by_id["named"].Snippet, "My Needle project");
  EXPECT_EQ(by_id["named"].Name, "My Needle project");
  EXPECT_EQ(by_id["named"].Rank, 0.0);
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
  EXPECT_EQ(p.NextCursor, 0);

  // Recency: newest end first, content and name hits mixed; other projects too.
  SearchPage recent = Find(SearchFilter{.Query = "needle", .Sort = "recency"});
  std::vector<std::string> order;
  for (const SearchResult& r : recent.Results) order.push_back(r.SessionID);
  EXPECT_EQ(order, (std::vector<std::string>{"elsewhere", "first", "named", "ties", "many"}));
}

TEST_F(SearchTest, PagesAndQuotedQueries) {
  for (int i = 0; i < 51; ++i) {
    std::string id = util::Sprintf("p%02d", i);
    Put(id, {Msg(id, 0, "user", "paging token")}, util::Sprintf("2024-05-01T10:%02d:00Z", i));
  }
  struct Case {
    int limit, offset;
    size_t want;
    int next;
  };
  for (const Case& c : {Case{0, 0, 50, 50}, Case{501, 0, 50, 50}, Case{50, 50, 1, 0},
                        Case{10, 40, 10, 50}, Case{51, 0, 51, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.limit << "@" << c.offset);
    SearchPage p = Find(SearchFilter{.Query = "paging", .Sort = "recency", .Cursor = c.offset, .Limit = c.limit});
    EXPECT_EQ(p.Results.size(), c.want);
    EXPECT_EQ(p.NextCursor, c.next);
    if (!p.Results.empty()) {
      EXPECT_EQ(p.Results[0].SessionID, util::Sprintf("p%02d", 50 - c.offset));
    }
  }
  // A pair of quotes alone is an empty query: an empty page, no error.
  SearchPage empty = Find(SearchFilter{.Query = "\"\""});
  EXPECT_TRUE(empty.Results.empty());
  EXPECT_EQ(nlohmann::ordered_json(empty).dump(), R"({"results":[]})");
}

TEST_F(SearchTest, NameMatchTreatsLikeCharactersLiterally) {
  Put("sale", {Msg("sale", 0, "user", "nothing")}, "2024-05-01T10:00:00Z", "proj", "big 50% off sale");
  Put("near", {Msg("near", 0, "user", "nothing")}, "2024-05-02T10:00:00Z", "proj", "big 500 off sale");
  Put("under", {Msg("under", 0, "user", "nothing")}, "2024-05-03T10:00:00Z", "proj", "snake_case");
  Put("under2", {Msg("under2", 0, "user", "nothing")}, "2024-05-04T10:00:00Z", "proj", "snakeXcase");
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{"\"50% off\"", {"sale"}}, Case{"\"snake_case\"", {"under"}}}) {
    SCOPED_TRACE(c.query);
    SearchPage p = Find(SearchFilter{.Query = c.query});
    std::vector<std::string> ids;
    for (const SearchResult& r : p.Results) ids.push_back(r.SessionID);
    EXPECT_EQ(ids, c.want);
  }
}

TEST_F(SearchTest, QuerySyntaxErrorsAreRecognisable) {
  Put("s", {Msg("s", 0, "user", "hello world")});
  for (const char* q : {"\"unbalanced", "AND", "foo:bar", "NEAR(a b, x)", "a OR"}) {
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
  msgs[2].HasToolUse = true;
  msgs[2].ToolCalls = {ToolCall{.ToolName = "Bash", .Category = "Bash", .ResultContent = "took 50% cpu"},
                       ToolCall{.ToolName = "Bash", .Category = "Bash", .ResultContent = "50% again"}};
  Put("s", msgs);
  Put("other", {Msg("other", 0, "user", "50% elsewhere")});
  struct Case {
    std::string query;
    std::vector<int> want;
  };
  for (const Case& c : {Case{"50%", {0, 2, 5}}, Case{"upper 50", {5}}, Case{"", {}},
                        Case{"_", {}}, Case{"command-name", {}}}) {
    SCOPED_TRACE(c.query);
    util::Result<std::vector<int>> got = db_->SearchSession(util::Context(), "s", c.query);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace quorlant::db
