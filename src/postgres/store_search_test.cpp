// Search of the read-only store against a real PostgreSQL server, on
// sessions that reached it through the real push.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "postgres/store_testing.h"
#include "util/strings.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorlant::postgres {
namespace {

using store::Message;
using store::SearchFilter;
using store::SearchPage;
using store::Session;

class StoreSearchTest : public testing::PgStoreTest {
 protected:
  // One session "id" whose messages have the given contents.
  void SeedTexts(const std::string& id, const std::vector<std::string>& contents,
                 const std::string& ended_at = "2024-05-01T10:00:00Z") {
    std::vector<Message> msgs = NewMessages(id, static_cast<int>(contents.size()));
    for (size_t i = 0; i < contents.size(); ++i) msgs[i].Content = contents[i];
    Session s = NewSession(id);
    s.EndedAt = ended_at;
    Seed(s, msgs);
  }

  SearchPage MustSearch(const std::string& query, const std::string& sort = "relevance",
                        int limit = 50, int cursor = 0, const std::string& project = "") {
    auto page = store_->Search(
        Ctx(),
        SearchFilter{
            .Query = query, .Project = project, .Sort = sort, .Cursor = cursor, .Limit = limit});
    EXPECT_TRUE(page.ok()) << query << ": " << page.error().message();
    return page.ok() ? *page : SearchPage{};
  }

  // "session:ordinal" of every hit, in answer order.
  std::vector<std::string> Hits(const std::string& query, const std::string& sort = "relevance",
                                const std::string& project = "") {
    std::vector<std::string> out;
    for (const auto& r : MustSearch(query, sort, 50, 0, project).Results) {
      out.push_back(r.SessionID + ":" + std::to_string(r.Ordinal));
    }
    return out;
  }

  std::vector<int> MustSearchSession(const std::string& id, const std::string& query) {
    auto got = store_->SearchSession(Ctx(), id, query);
    EXPECT_TRUE(got.ok()) << query << ": " << got.error().message();
    return got.ok() ? *got : std::vector<int>{};
  }
};

using Strings = std::vector<std::string>;

// The user's text is matched literally: LIKE's wildcards and escape, and
// SQL's quotes, are plain characters in a query.
TEST_F(StoreSearchTest, SpecialCharactersMatchLiterally) {
  const Strings contents = {"we are 100% done", "we are 1000 done",
                            "snake a_b here",   "plain aXb here",
                            R"(path C:\dir\x)", "path C:dirx",
                            "it's fine",        R"(say "hi" now)",
                            "all % alone",      R"(quote's "mixed\%_" end)"};
  // One session per text for Search, and all of them in one session of
  // another project for SearchSession.
  for (size_t i = 0; i < contents.size(); ++i) SeedTexts("c" + std::to_string(i), {contents[i]});
  Session all = NewSession("all");
  all.Project = "bulk";
  std::vector<Message> msgs = NewMessages("all", static_cast<int>(contents.size()));
  for (size_t i = 0; i < contents.size(); ++i) msgs[i].Content = contents[i];
  Seed(all, msgs);
  Push();
  struct Case {
    std::string query;
    std::vector<int> want;
  } cases[] = {
      {"100%", {0}},      {"%", {0, 8, 9}},
      {"a_b", {2}},       {"_", {2, 9}},
      {R"(C:\dir)", {4}}, {R"(\)", {4, 9}},
      {"'", {6, 9}},      {"it's", {6}},
      {"\"", {7, 9}},  // a lone quote is searched for
      {"%_\\", {}},       {"'; DROP TABLE messages; --", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::set<std::string> want, got;
    for (int i : c.want) want.insert("c" + std::to_string(i));
    for (const auto& r : MustSearch(c.query, "relevance", 50, 0, "proj").Results) {
      got.insert(r.SessionID);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(MustSearchSession("all", c.query), c.want);
  }
  // Search reads a query in double quotes as the phrase between them;
  // SearchSession takes the text as it is.
  EXPECT_EQ(Hits("\"hi\"", "relevance", "proj"), Strings{"c7:0"});
  EXPECT_EQ(Hits(R"("mixed\%_")", "relevance", "proj"), Strings{"c9:0"});
  EXPECT_EQ(MustSearchSession("all", "\"hi\""), (std::vector<int>{7}));
  EXPECT_EQ(MustSearchSession("all", "\"hi now"), (std::vector<int>{}));
}

TEST_F(StoreSearchTest, QuotedPhraseIsOneSubstring) {
  SeedTexts("phrase", {"run the deploy script now"});
  SeedTexts("apart", {"deploy the script"});
  SeedTexts("quote", {"a \"\" pair"});
  Push();
  EXPECT_EQ(Hits("\"deploy script\""), Strings{"phrase:0"});
  EXPECT_EQ(Hits("DEPLOY"), (Strings{"apart:0", "phrase:0"}));  // position 1 before 9
  SearchPage empty = MustSearch("\"\"");
  EXPECT_TRUE(empty.Results.empty());
  EXPECT_EQ(empty.NextCursor, 0);
}

// Messages a reader never sees in a transcript never match: system
// messages, and user messages the harness wrote (after leading blanks).
// The harness prefixes mean nothing in an assistant's answer.
TEST_F(StoreSearchTest, HarnessAndSystemMessagesNeverMatch) {
  std::vector<Message> msgs = NewMessages("h", 6);
  msgs[0].Content = "[Request interrupted by user] walrus";
  msgs[1].Content = "system walrus";
  msgs[1].IsSystem = true;
  msgs[2].Content = " \t\n<command-name>walrus</command-name>";
  msgs[3].Content = "<command-name>walrus from the assistant";
  msgs[4].Content = "\u00a0Stop hook feedback: walrus";
  msgs[5].Content = "Continue: walrus";
  msgs[1].Role = "assistant";
  Session s = NewSession("h");
  Seed(s, msgs);
  // Found by its name only, but all it holds is harness text: not an answer.
  std::vector<Message> only_harness = NewMessages("hidden", 1);
  only_harness[0].Content = "<task-notification>walrus</task-notification>";
  Session hidden = NewSession("hidden");
  hidden.FirstMessage = "walrus in the name";
  Seed(hidden, only_harness);
  Push();
  EXPECT_EQ(MustSearchSession("h", "walrus"), (std::vector<int>{3, 5}));
  EXPECT_EQ(Hits("walrus"), Strings{"h:5"});  // position 11 before 15
  EXPECT_EQ(MustSearchSession("h", "interrupted"), (std::vector<int>{}));
}

TEST_F(StoreSearchTest, TrashedSessionsAreNeverFound) {
  SeedTexts("kept", {"pelican here"});
  SeedTexts("trashed", {"pelican there"});
  Session named = NewSession("trashed-name");
  named.DisplayName = "pelican notes";
  Seed(named, NewMessages("trashed-name", 1));
  ASSERT_TRUE(local_->SoftDeleteSession("trashed").ok());
  ASSERT_TRUE(local_->SoftDeleteSession("trashed-name").ok());
  Push();
  EXPECT_EQ(Hits("pelican"), Strings{"kept:0"});
  EXPECT_EQ(Hits("pelican", "recency"), Strings{"kept:0"});
}

// One hit per session: its earliest match, else its name. By relevance
// message hits come first (earlier position first), then name-only hits;
// by recency the newest session first and sessions without times last.
TEST_F(StoreSearchTest, OneHitPerSessionInEitherOrder) {
  SeedTexts("late-pos", {"nothing", "xx heron", "heron at once"}, "2024-05-03T00:00:00Z");
  SeedTexts("early-pos", {"a heron"}, "2024-05-01T00:00:00Z");
  Session named = NewSession("named");
  named.DisplayName = "Heron study";
  named.EndedAt = "2024-06-01T00:00:00Z";
  Seed(named, NewMessages("named", 1));
  Session first = NewSession("by-first");
  first.FirstMessage = "what is a heron";
  first.EndedAt = "2024-04-01T00:00:00Z";
  Seed(first, NewMessages("by-first", 1));
  Session undated = NewSession("undated");
  undated.StartedAt.reset();
  undated.EndedAt.reset();
  Seed(undated, std::vector<Message>{Message{
                    .SessionID = "undated", .Ordinal = 0, .Role = "user", .Content = "heron"}});
  Session started = NewSession("started-only");
  started.EndedAt.reset();
  started.StartedAt = "2024-05-02T12:00:00Z";
  Seed(started,
       std::vector<Message>{Message{
           .SessionID = "started-only", .Ordinal = 0, .Role = "user", .Content = "the heron"}});
  Push();

  // Position 1 (newest first, undated last), then 3, then 5, then names.
  EXPECT_EQ(Hits("heron"), (Strings{"late-pos:2", "undated:0", "early-pos:0", "started-only:0",
                                    "named:-1", "by-first:-1"}));
  EXPECT_EQ(Hits("heron", "recency"), (Strings{"named:-1", "late-pos:2", "started-only:0",
                                               "early-pos:0", "by-first:-1", "undated:0"}));

  std::map<std::string, store::SearchResult> hit;
  for (const auto& r : MustSearch("heron").Results) hit[r.SessionID] = r;
  EXPECT_EQ(hit["named"].Name, "Heron study");
  EXPECT_EQ(hit["named"].Snippet, "Heron study");
  EXPECT_EQ(hit["named"].SessionEndedAt, "2024-06-01T00:00:00Z");
  EXPECT_EQ(hit["named"].Project, "proj");
  EXPECT_EQ(hit["named"].Agent, "claude");
  EXPECT_EQ(hit["by-first"].Name, "what is a heron");
  EXPECT_EQ(hit["by-first"].Snippet, "what is a heron");
  EXPECT_EQ(hit["late-pos"].Name, "opening of late-pos");
  EXPECT_EQ(hit["late-pos"].Snippet, "heron at once");
  EXPECT_EQ(hit["undated"].SessionEndedAt, "");
  EXPECT_EQ(hit["started-only"].SessionEndedAt, "2024-05-02T12:00:00Z");  // the start stands in
  for (const auto& [id, r] : hit) EXPECT_EQ(r.Rank, 1.0) << id;
}

TEST_F(StoreSearchTest, SessionMatchingByMessageAndNameIsAnsweredOnce) {
  Session s = NewSession("twice");
  s.DisplayName = "osprey notes";
  Seed(s,
       std::vector<Message>{
           Message{.SessionID = "twice", .Ordinal = 0, .Role = "user", .Content = "hello"},
           Message{
               .SessionID = "twice", .Ordinal = 1, .Role = "assistant", .Content = "an osprey"}});
  Push();
  EXPECT_EQ(Hits("osprey"), Strings{"twice:1"});
  EXPECT_EQ(Hits("osprey", "recency"), Strings{"twice:1"});
}

TEST_F(StoreSearchTest, PagesByOffsetUntilTheLastHit) {
  for (int i = 0; i < 7; ++i) {
    SeedTexts(util::Sprintf("p%d", i), {"crane"}, util::Sprintf("2024-05-0%dT00:00:00Z", i + 1));
  }
  Push();
  std::vector<std::string> seen;
  int cursor = 0;
  std::vector<int> cursors;
  do {
    SearchPage page = MustSearch("crane", "recency", 3, cursor);
    for (const auto& r : page.Results) seen.push_back(r.SessionID);
    cursor = page.NextCursor;
    cursors.push_back(cursor);
  } while (cursor != 0 && cursors.size() < 10);
  EXPECT_EQ(cursors, (std::vector<int>{3, 6, 0}));
  EXPECT_EQ(seen, (Strings{"p6", "p5", "p4", "p3", "p2", "p1", "p0"}));

  struct Case {
    int limit, cursor;
    size_t results;
    int next;
  } cases[] = {
      {7, 0, 7, 0},                                 // exactly the hits: no further page
      {6, 0, 6, 6},                                 // one more hit exists
      {0, 0, 7, 0},                                 // out of range limits mean 50
      {501, 0, 7, 0}, {3, 6, 1, 0}, {3, 20, 0, 0},  // past the end
      {3, -4, 3, 3},                                // a negative offset is the first page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(util::Sprintf("limit %d cursor %d", c.limit, c.cursor));
    SearchPage page = MustSearch("crane", "relevance", c.limit, c.cursor);
    EXPECT_EQ(page.Results.size(), c.results);
    EXPECT_EQ(page.NextCursor, c.next);
  }
}

TEST_F(StoreSearchTest, LimitsOfFiftyAndTheProjectFilter) {
  for (int i = 0; i < 51; ++i) SeedTexts(util::Sprintf("s%02d", i), {"ibis"});
  Session other = NewSession("elsewhere");
  other.Project = "other";
  Seed(other, std::vector<Message>{Message{
                  .SessionID = "elsewhere", .Ordinal = 0, .Role = "user", .Content = "ibis"}});
  Push();
  SearchPage page = MustSearch("ibis", "relevance", 50);
  EXPECT_EQ(page.Results.size(), 50u);
  EXPECT_EQ(page.NextCursor, 50);
  page = MustSearch("ibis", "relevance", 50, 50);
  EXPECT_EQ(page.Results.size(), 2u);
  EXPECT_EQ(page.NextCursor, 0);
  page = MustSearch("ibis", "relevance", 50, 0, "other");
  ASSERT_EQ(page.Results.size(), 1u);
  EXPECT_EQ(page.Results[0].SessionID, "elsewhere");
  EXPECT_EQ(page.Results[0].Project, "other");
  page = MustSearch("ibis", "recency", 50, 0, "proj");
  EXPECT_EQ(page.Results.size(), 50u);
  EXPECT_EQ(page.NextCursor, 50);
  for (const auto& r : page.Results) EXPECT_EQ(r.Project, "proj");
  page = MustSearch("ibis", "relevance", 50, 0, "%");  // a project name, not a pattern
  EXPECT_TRUE(page.Results.empty());
}

// Snippets are cut in characters, not bytes: the text around a late match,
// or the start of the message.
TEST_F(StoreSearchTest, SnippetShowsTheTextAroundTheMatch) {
  auto text = [](int chars) {
    std::string out;
    for (int i = 0; i < chars; ++i) out += i % 10 == 0 ? "é" : "x";
    return out;
  };
  // "KITE" begins at character 150 of a 400-character message.
  const std::string late = text(149) + "KITE" + text(247);
  SeedTexts("late", {late});
  // ... and at character 20 of a 300-character one.
  const std::string early = text(19) + "kite" + text(277);
  SeedTexts("early", {early});
  const std::string short_text = "a kite of " + text(190);  // exactly 200 characters
  SeedTexts("short", {short_text});
  Push();
  auto chars = [](const std::string& s, size_t from, size_t n) {
    // Characters [from, from + n) of text made of "é" and "x".
    std::string out;
    size_t c = 0;
    for (size_t i = 0; i < s.size();) {
      size_t len = (static_cast<unsigned char>(s[i]) & 0x80) ? 2 : 1;
      if (c >= from && c < from + n) out += s.substr(i, len);
      i += len;
      ++c;
    }
    return out;
  };
  SearchPage page = MustSearch("kite", "relevance");
  ASSERT_EQ(page.Results.size(), 3u);
  std::map<std::string, std::string> snippet;
  for (const auto& r : page.Results) snippet[r.SessionID] = r.Snippet;
  EXPECT_EQ(snippet["late"], "..." + chars(late, 99, 200) + "...");
  EXPECT_EQ(snippet["early"], chars(early, 0, 200) + "...");
  EXPECT_EQ(snippet["short"], short_text);
}

TEST_F(StoreSearchTest, SessionSearchFindsTextAndToolResults) {
  std::vector<Message> msgs = NewMessages("ss", 5);
  msgs[0].Content = "look at FOO";
  msgs[1].Content = "reading";
  msgs[1].ToolCalls = {store::ToolCall{.ToolName = "Read", .Category = "Read"},
                       store::ToolCall{.ToolName = "Read",
                                       .Category = "Read",
                                       .ResultContentLength = 10,
                                       .ResultContent = "it says foo"}};
  msgs[2].Content = "foo and foo";
  msgs[2].ToolCalls = {
      store::ToolCall{.ToolName = "Bash", .Category = "Bash", .ResultContent = "foo again"},
      store::ToolCall{.ToolName = "Bash", .Category = "Bash", .ResultContent = "more foo"}};
  msgs[3].Content = "nothing here";
  msgs[4].Content = "[Request interrupted by user] foo";
  Seed(NewSession("ss"), msgs);
  // Another session's ordinals 3 and 4 match, by text and by tool result.
  std::vector<Message> other = NewMessages("neighbour", 5);
  other[3].ToolCalls = {
      store::ToolCall{.ToolName = "Bash", .Category = "Bash", .ResultContent = "foo"}};
  other[4].Content = "foo";
  other[4].Role = "assistant";
  Seed(NewSession("neighbour"), other);
  Push();
  EXPECT_EQ(MustSearchSession("ss", "foo"), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(MustSearchSession("neighbour", "FOO"), (std::vector<int>{3, 4}));
  EXPECT_EQ(MustSearchSession("ss", "says"), (std::vector<int>{1}));
  EXPECT_EQ(MustSearchSession("missing", "foo"), (std::vector<int>{}));
  // Search itself looks at message text only.
  EXPECT_EQ(Hits("says"), Strings{});
}

// An empty query needs no statement: it answers even when the database is
// gone. Any other failure names what failed.
TEST_F(StoreSearchTest, EmptyQueriesAndFailures) {
  ASSERT_TRUE(store_->Close().ok());
  auto ords = store_->SearchSession(Ctx(), "x", "");
  ASSERT_TRUE(ords.ok());
  EXPECT_TRUE(ords->empty());
  for (const std::string q : {"", "\"\""}) {
    auto page = store_->Search(Ctx(), SearchFilter{.Query = q});
    ASSERT_TRUE(page.ok()) << q;
    EXPECT_TRUE(page->Results.empty());
    EXPECT_EQ(page->NextCursor, 0);
  }
  auto page = store_->Search(Ctx(), SearchFilter{.Query = "x"});
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(util::StartsWith(page.error().message(), "searching: ")) << page.error().message();
  ords = store_->SearchSession(Ctx(), "x", "y");
  ASSERT_FALSE(ords.ok());
  EXPECT_TRUE(util::StartsWith(ords.error().message(), "searching session: "))
      << ords.error().message();
}

}  // namespace
}  // namespace quorlant::postgres
