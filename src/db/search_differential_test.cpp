// The archive's search against the plain one-statement search it replaces,
// over a generated archive of about 100k messages: every page of a table of
// queries, in both orders, through each of the ways recency order can take,
// must be the same hits field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/prune.h"
#include "db/search.h"
#include "db/search_corpus_testing.h"
#include "db/search_reference_testing.h"
#include "db/search_run.h"
#include "db/test_util.h"

namespace quorlant::db {
namespace {

class SearchDifferentialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new dbtest::TempDir();
    db_ = dbtest::MustOpen(*dir_ / "sessions.db").release();
    ASSERT_TRUE(db_);
    util::Result<testing::SearchCorpusStats> made = testing::BuildSearchCorpus(*db_, 2100);
    ASSERT_TRUE(made.ok()) << made.error().message();
    ASSERT_GE(made->messages, 100000);
  }
  static void TearDownTestSuite() {
    delete db_;
    delete dir_;
  }

  // Every hit of the query in one page of the reference.
  static std::vector<SearchResult> Everything(const SearchFilter& f) {
    util::Result<Pool::Lease> lease = db_->Reader()->Acquire();
    EXPECT_TRUE(lease.ok());
    SearchFilter all = f;
    all.Cursor = 0;
    all.Limit = 1 << 30;
    util::Result<SearchPage> page = testing::ReferenceSearch(**lease, all);
    EXPECT_TRUE(page.ok()) << page.error().message();
    return page.ok() ? page->Results : std::vector<SearchResult>();
  }

  // One page through the given tuning (nullopt: through DB::Search).
  static util::Result<SearchPage> Ours(const SearchFilter& f, std::optional<SearchTuning> tuning) {
    if (!tuning) return db_->Search(util::Context(), f);
    SearchRequest req;
    req.query = prepareFTSQuery(f.Query);
    req.plain = req.query.size() > 1 && req.query.front() == '"' && req.query.back() == '"'
                    ? req.query.substr(1, req.query.size() - 2)
                    : req.query;
    req.pattern = "%" + escapeLike(req.plain) + "%";
    req.project = f.Project;
    req.recency = f.Sort == "recency";
    req.offset = f.Cursor;
    req.limit = f.Limit;
    util::Result<Pool::Lease> lease = db_->Reader()->Acquire();
    if (!lease.ok()) return lease.error();
    EXPECT_FALSE((*lease)->Exec("BEGIN"));
    util::Result<std::vector<SearchResult>> rows = SearchRun(**lease, req, *tuning).Page();
    (*lease)->Exec("COMMIT");
    if (!rows.ok()) return rows.error();
    SearchPage page;
    page.Results = std::move(*rows);
    if (static_cast<int>(page.Results.size()) > f.Limit) {
      page.Results.resize(static_cast<size_t>(f.Limit));
      page.NextCursor = f.Cursor + f.Limit;
    }
    return page;
  }

  static void ExpectSameHits(const std::vector<SearchResult>& want, size_t from,
                             const SearchPage& got, int limit) {
    const size_t to = std::max(from, std::min(want.size(), from + static_cast<size_t>(limit)));
    ASSERT_EQ(got.Results.size(), to - from) << "at offset " << from;
    for (size_t i = from; i < to; ++i) {
      const SearchResult& w = want[i];
      const SearchResult& g = got.Results[i - from];
      SCOPED_TRACE("hit " + std::to_string(i) + " session " + w.SessionID);
      EXPECT_EQ(g.SessionID, w.SessionID);
      EXPECT_EQ(g.Project, w.Project);
      EXPECT_EQ(g.Agent, w.Agent);
      EXPECT_EQ(g.Name, w.Name);
      EXPECT_EQ(g.Ordinal, w.Ordinal);
      EXPECT_EQ(g.SessionEndedAt, w.SessionEndedAt);
      EXPECT_EQ(g.Snippet, w.Snippet);
      EXPECT_EQ(g.Rank, w.Rank);  // exactly: the same score, not a close one
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(got.NextCursor, to < want.size() ? static_cast<int>(to) : 0);
  }

  static dbtest::TempDir* dir_;
  static DB* db_;
};

dbtest::TempDir* SearchDifferentialTest::dir_ = nullptr;
DB* SearchDifferentialTest::db_ = nullptr;

struct QueryCase {
  const char* query;
  const char* project;
};

// Rare, common (2%, 20%, 50% of messages), phrases (quoted, and typed with a
// blank), a prefix, a word clustered in few sessions, one found only in
// session names, operators, and the project filter.
const QueryCase kQueries[] = {
    {"zebra", ""},          {"alpha", ""},          {"beta", ""},
    {"gamma", ""},          {"\"red green\"", ""},  {"red green", ""},
    {"conf*", ""},          {"delta", ""},          {"quorum", ""},
    {"\"alpha\" OR \"zebra\"", ""}, {"\"beta\" NOT \"gamma\"", ""}, {"beta", "p3"},
    {"gamma", "p5"},        {"quorum", "p1"},       {"w7", ""},
};

TEST_F(SearchDifferentialTest, EveryPageEqualsTheReference) {
  for (const QueryCase& q : kQueries) {
    for (const char* sort : {"relevance", "recency"}) {
      SCOPED_TRACE(std::string(q.query) + " in '" + q.project + "' by " + sort);
      SearchFilter f{.Query = q.query, .Project = q.project, .Sort = sort, .Limit = 100};
      const std::vector<SearchResult> want = Everything(f);
      ASSERT_FALSE(want.empty());
      for (f.Cursor = 0;;) {
        util::Result<SearchPage> got = Ours(f, std::nullopt);
        ASSERT_TRUE(got.ok()) << got.error().message();
        ASSERT_NO_FATAL_FAILURE(ExpectSameHits(want, static_cast<size_t>(f.Cursor), *got, f.Limit));
        if (HasFailure() || got->NextCursor == 0) break;
        f.Cursor = got->NextCursor;
      }
      if (HasFailure()) return;
    }
  }
}

TEST_F(SearchDifferentialTest, OddPagesAndEveryRecencyWayAgree) {
  // Recency order gathers every match (sorting few sessions or walking
  // many), walks the sessions asking the index, or walks and gives up; each
  // must give the same pages. Relevance order has one way.
  const SearchTuning kRecencyWays[] = {
      {.gather_all_matches = 1 << 30, .walk_slack = 0, .few_sessions = 1 << 30},
      {.gather_all_matches = 1 << 30, .walk_slack = 0, .few_sessions = 0},
      {.gather_all_matches = 0, .walk_slack = 1 << 30},
      {.gather_all_matches = 0, .walk_slack = 0},
  };
  const SearchTuning kRelevanceWay[] = {SearchTuning()};
  for (const QueryCase& q : kQueries) {
    for (const char* sort : {"relevance", "recency"}) {
      SearchFilter f{.Query = q.query, .Project = q.project, .Sort = sort};
      const std::vector<SearchResult> want = Everything(f);
      ASSERT_FALSE(want.empty()) << q.query;
      const bool recency = std::string(sort) == "recency";
      for (const SearchTuning& way : recency ? std::span<const SearchTuning>(kRecencyWays)
                                             : std::span<const SearchTuning>(kRelevanceWay)) {
        for (auto [cursor, limit] : {std::pair{0, 1}, std::pair{13, 7}, std::pair{150, 50}}) {
          SCOPED_TRACE(std::string(q.query) + " in '" + q.project + "' by " + sort + " gather " +
                       std::to_string(way.gather_all_matches) + " slack " +
                       std::to_string(way.walk_slack) + " few " + std::to_string(way.few_sessions) +
                       " at " + std::to_string(cursor));
          f.Cursor = cursor;
          f.Limit = limit;
          util::Result<SearchPage> got = Ours(f, way);
          ASSERT_TRUE(got.ok()) << got.error().message();
          ASSERT_NO_FATAL_FAILURE(ExpectSameHits(want, static_cast<size_t>(cursor), *got, limit));
          if (HasFailure()) return;
        }
      }
    }
  }
}

TEST_F(SearchDifferentialTest, CommonWordsDoNotTouchEveryMatch) {
  // The point of the design: a common word's page is found without scoring
  // every match (relevance) or probing every session (recency).
  util::Result<Pool::Lease> lease = db_->Reader()->Acquire();
  ASSERT_TRUE(lease.ok());
  ASSERT_FALSE((*lease)->Exec("BEGIN"));
  for (bool recency : {false, true}) {
    SearchRequest req{.query = "beta", .plain = "beta", .pattern = "%beta%", .recency = recency,
                      .limit = 50};
    SearchRun run(**lease, req);
    util::Result<std::vector<SearchResult>> page = run.Page();
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(page->size(), 51u);
    if (recency) {
      EXPECT_LT(run.sessions_walked(), 200);
    } else {
      EXPECT_GT(run.rank_state().passed_over, run.rank_state().scored);
    }
  }
  (*lease)->Exec("COMMIT");
}

}  // namespace
}  // namespace quorlant::db
