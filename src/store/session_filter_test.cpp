// Tests build filters naming only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "store/session_filter.h"

#include <gtest/gtest.h>

namespace quorlant::store {
namespace {

// Runs each filter through both dialects and compares the exact WHERE text and bound values, so
// the SQLite and PostgreSQL lists stay in step.
TEST(BuildSessionFilterTest, BothDialects) {
  // live is the visibility pair every condition starts with; listed adds the exclusion of
  // subagents and forks, which holds whenever IncludeChildren is false.
  const std::string live = "message_count > 0 AND deleted_at IS NULL";
  const std::string listed = live + " AND relationship_type NOT IN ('subagent', 'fork')";
  using Args = std::vector<SqlArg>;
  // sqlite_args and pg_args differ only when conditions are used twice, since each "?" needs its
  // own value while "$n" reuses one.
  struct Case {
    const char* name;
    SessionFilter f;
    std::string sqlite;
    Args sqlite_args;
    std::string pg;
    Args pg_args;
  };
  // The cases trace binding order, list splitting ("a, b," gives three placeholders with " b" and
  // "" kept, "claude" alone gives an equality), the dialects' day and timestamp casts, and the
  // child forms: IncludeChildren alone yields just live, while with filters the same conditions
  // are repeated in a subquery over parents, bound twice under SQLite and once under PostgreSQL.
  const Case cases[] = {
      {"empty", {}, listed, {}, listed, {}},
      {"project and minimum in binding order",
       {.Project = "x", .MinMessages = 5},
       listed + " AND project = ? AND message_count >= ?", {"x", int64_t{5}},
       listed + " AND project = $1 AND message_count >= $2", {"x", int64_t{5}}},
      {"lists keep blanks and empty parts; one item is an equality",
       {.ExcludeProject = "p", .Machine = "a, b,", .Agent = "claude"},
       listed + " AND project != ? AND machine IN (?,?,?) AND agent = ?",
       {"p", "a", " b", "", "claude"},
       listed + " AND project != $1 AND machine IN ($2,$3,$4) AND agent = $5",
       {"p", "a", " b", "", "claude"}},
      {"dates and activity",
       {.Date = "2024-05-01", .DateFrom = "2024-04-01", .DateTo = "2024-06-01",
        .ActiveSince = "2024-05-01T10:00:00Z"},
       listed + " AND date(COALESCE(NULLIF(started_at, ''), created_at)) = ?"
                " AND date(COALESCE(NULLIF(started_at, ''), created_at)) >= ?"
                " AND date(COALESCE(NULLIF(started_at, ''), created_at)) <= ?"
                " AND COALESCE(NULLIF(ended_at, ''), NULLIF(started_at, ''), created_at) >= ?",
       {"2024-05-01", "2024-04-01", "2024-06-01", "2024-05-01T10:00:00Z"},
       listed + " AND DATE(COALESCE(started_at, created_at) AT TIME ZONE 'UTC') = $1::date"
                " AND DATE(COALESCE(started_at, created_at) AT TIME ZONE 'UTC') >= $2::date"
                " AND DATE(COALESCE(started_at, created_at) AT TIME ZONE 'UTC') <= $3::date"
                " AND COALESCE(ended_at, started_at, created_at) >= $4::timestamptz",
       {"2024-05-01", "2024-04-01", "2024-06-01", "2024-05-01T10:00:00Z"}},
      {"counts, one-shot and automated",
       {.MaxMessages = 9, .MinUserMessages = 2, .ExcludeOneShot = true, .ExcludeAutomated = true},
       listed + " AND message_count <= ? AND user_message_count >= ?"
                " AND user_message_count > 1 AND is_automated = 0",
       {int64_t{9}, int64_t{2}},
       listed + " AND message_count <= $1 AND user_message_count >= $2"
                " AND user_message_count > 1 AND is_automated = FALSE",
       {int64_t{9}, int64_t{2}}},
      {"children alone list like any session", {.IncludeChildren = true}, live, {}, live, {}},
      {"children of a matching parent: values twice, numbers reused",
       {.Project = "x", .Agent = "a,b", .IncludeChildren = true},
       live + " AND (project = ? AND agent IN (?,?) OR parent_session_id IN (SELECT id FROM "
              "sessions WHERE " + live + " AND project = ? AND agent IN (?,?)))",
       {"x", "a", "b", "x", "a", "b"},
       live + " AND (project = $1 AND agent IN ($2,$3) OR parent_session_id IN (SELECT id FROM "
              "sessions WHERE " + live + " AND project = $1 AND agent IN ($2,$3)))",
       {"x", "a", "b"}},
      {"children without one-shot sessions",
       {.ExcludeOneShot = true, .IncludeChildren = true},
       live + " AND ((user_message_count > 1 OR is_automated = 1) OR parent_session_id IN "
              "(SELECT id FROM sessions WHERE " + live +
           " AND (user_message_count > 1 OR is_automated = 1)))",
       {},
       live + " AND ((user_message_count > 1 OR is_automated = TRUE) OR parent_session_id IN "
              "(SELECT id FROM sessions WHERE " + live +
           " AND (user_message_count > 1 OR is_automated = TRUE)))",
       {}},
      {"children without one-shot or automated sessions",
       {.ExcludeOneShot = true, .ExcludeAutomated = true, .IncludeChildren = true},
       live + " AND (is_automated = 0 AND user_message_count > 1 OR parent_session_id IN "
              "(SELECT id FROM sessions WHERE " + live +
           " AND is_automated = 0 AND user_message_count > 1))",
       {},
       live + " AND (is_automated = FALSE AND user_message_count > 1 OR parent_session_id IN "
              "(SELECT id FROM sessions WHERE " + live +
           " AND is_automated = FALSE AND user_message_count > 1))",
       {}},
  };
  // SCOPED_TRACE labels any failure with the case name, since all cases share these four checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqlCondition s = BuildSessionFilter(c.f, kSQLiteDialect);
    EXPECT_EQ(s.where, c.sqlite);
    // Args compare as variants, so a value bound as the string "5" would not equal int64_t 5; the
    // cases write counts as int64_t for that reason.
    EXPECT_EQ(s.args, c.sqlite_args);
    // The PostgreSQL run checks the numbered placeholders, the ::date and ::timestamptz casts and
    // the TRUE and FALSE literals.
    SqlCondition p = BuildSessionFilter(c.f, kPostgresDialect);
    EXPECT_EQ(p.where, c.pg);
    EXPECT_EQ(p.args, c.pg_args);
  }
}

}  // namespace
}  // namespace quorlant::store
