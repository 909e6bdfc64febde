/*
 * Tests insight storage through the archive fixture: insert, fetch and JSON of the stored record,
 * repeated deletes, filters, ordering and the 500-row cap. Insert and List report failures with
 * non-fatal expectations and return -1 or only the ids, so a case keeps running and its comparison
 * shows the mismatch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "db/db.h"
#include "db/test_util.h"
#include "store/json.h"

namespace quorlant::db {
namespace {

using dbtest::MustExec;

class InsightsTest : public dbtest::ArchiveTest {
 protected:
  int64_t Insert(const std::string& type, std::optional<std::string> project) {
    util::Result<int64_t> id = db_->InsertInsight(Insight{.Type = type, .DateFrom = "2024-05-01",
                                                          .DateTo = "2024-05-07", .Project = project,
                                                          .Agent = "claude", .Content = "# Week"});
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : -1;
  }
  std::vector<int64_t> List(const InsightFilter& f) {
    util::Result<std::vector<Insight>> r = db_->ListInsights(util::Context(), f);
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::vector<int64_t> ids;
    if (r.ok()) {
      for (const Insight& in : *r) ids.push_back(in.ID);
    }
    return ids;
  }
};

TEST_F(InsightsTest, InsertGetAndDelete) {
  // ID 77 and CreatedAt "1999" are passed in to show that the database assigns both.
  util::Result<int64_t> id = db_->InsertInsight(
      Insight{.ID = 77, .Type = "daily_activity", .DateFrom = "2024-05-01", .DateTo = "2024-05-01",
              .Agent = "claude", .Model = "opus", .Content = "text", .CreatedAt = "1999"});
  ASSERT_TRUE(id.ok());
  EXPECT_NE(*id, 77);
  util::Result<std::optional<Insight>> got = db_->GetInsight(util::Context(), *id);
  ASSERT_TRUE(got.ok() && got->has_value());
  const Insight& in = **got;
  EXPECT_EQ(in.ID, *id);
  // 24 characters fits the form "2024-05-08T00:00:00.000Z" (10 for the date, T, 8 for the time, 4
  // for ".000", Z).
  EXPECT_EQ(in.CreatedAt.size(), 24u);  // the database's time
  nlohmann::ordered_json j = in;
  EXPECT_EQ(j["project"], nullptr);
  EXPECT_EQ(j["model"], "opus");
  EXPECT_EQ(j["prompt"], nullptr);

  ASSERT_TRUE(db_->DeleteInsight(*id).ok());
  // A second delete of the same, now missing, id must also succeed.
  ASSERT_TRUE(db_->DeleteInsight(*id).ok());
  got = db_->GetInsight(util::Context(), *id);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST_F(InsightsTest, FiltersAndOrder) {
  const int64_t global = Insert("daily", std::nullopt);
  const int64_t alpha = Insert("daily", "alpha");
  const int64_t weekly = Insert("weekly", "alpha");
  const int64_t beta = Insert("daily", "beta");
  // The same creation time for all: later ids first.
  MustExec(*db_, "UPDATE insights SET created_at = '2024-05-08T00:00:00.000Z'");
  struct Case {
    const char* name;
    InsightFilter f;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"all", {}, {beta, weekly, alpha, global}},
      {"type", {.Type = "daily"}, {beta, alpha, global}},
      {"project", {.Project = "alpha"}, {weekly, alpha}},
      {"type and project", {.Type = "daily", .Project = "alpha"}, {alpha}},
      {"global only ignores the project", {.Project = "alpha", .GlobalOnly = true}, {global}},
      {"quote is data", {.Type = "daily' OR '1'='1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(List(c.f), c.want);
  }
  // The recursive CTE counts i from 0 to 499, which gives 500 bulk rows with a later created_at;
  // with the four earlier rows that makes 504, so the cap keeps only the bulk rows.
  MustExec(*db_,
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
           "INSERT INTO insights (type, date_from, date_to, agent, content, created_at) "
           "SELECT 'bulk', 'a', 'b', 'claude', 'c', '2025-01-01T00:00:00.000Z' FROM n");
  std::vector<int64_t> capped = List({});
  EXPECT_EQ(capped.size(), 500u);
  EXPECT_EQ(std::count(capped.begin(), capped.end(), global), 0);  // the oldest falls off
}

}  // namespace
}  // namespace quorlant::db
