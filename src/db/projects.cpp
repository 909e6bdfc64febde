// The filter menus (projects, agents, machines) and one transcript path per
// project.
#include "db/db.h"
#include "db/internal.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

// " AND <one-shot/automated condition>", or "" when nothing is hidden.
std::string AndOneShotAutomated(bool exclude_one_shot, bool exclude_automated) {
  // " AND " is added only to a non-empty condition, so the result can be appended after any WHERE
  // clause.
  std::string x = OneShotAutomatedFilter(exclude_one_shot, exclude_automated, "1", "0");
  return x.empty() ? x : " AND " + x;
}

// Runs a query without parameters and reads every row with read(st).
// Failures of the query are wrapped in query_ctx (unwrapped when null);
// failures while stepping through rows in row_ctx.
template <typename T, typename Read>
Result<std::vector<T>> QueryList(Conn& conn, const std::string& sql, const char* query_ctx,
                                 Read read) {
  // A null query_ctx passes errors through unchanged, as GetMachines does.
  auto wrap = [&](const Error& e) { return query_ctx ? Error::Wrap(query_ctx, e) : e; };
  Result<Stmt> st = conn.Prepare(sql);
  if (!st.ok()) return wrap(st.error());
  std::vector<T> out;
  for (;;) {
    Result<bool> row = st->Step();
    if (!row.ok()) return wrap(row.error());
    if (!*row) return out;
    // read is called once per row, and results keep the query's row order.
    out.push_back(read(*st));
  }
}

}  // namespace

// Counts, per project, the non-empty, non-trashed sessions that are not subagent or fork sessions.
// The one-shot and automated condition is appended before GROUP BY, so it narrows the counts. Rows
// are sorted by project name.
Result<std::vector<ProjectInfo>> DB::GetProjects(const util::Context& ctx, bool exclude_one_shot,
                                                 bool exclude_automated) {
  std::string sql =
      "SELECT project, COUNT(*) as session_count FROM sessions "
      "WHERE message_count > 0 AND relationship_type NOT IN ('subagent', 'fork') "
      "AND deleted_at IS NULL" +
      AndOneShotAutomated(exclude_one_shot, exclude_automated) +
      " GROUP BY project ORDER BY project";
  return withReader(ctx, "querying projects", [&](Conn& conn) {
    return QueryList<ProjectInfo>(conn, sql, "querying projects", [](const Stmt& st) {
      // COUNT(*) is read as int64 and narrowed to int.
      return ProjectInfo{st.Text(0), static_cast<int>(st.Int(1))};
    });
  });
}

// Same filters as GetProjects, and sessions with an empty agent string are also left out.
Result<std::vector<AgentInfo>> DB::GetAgents(const util::Context& ctx, bool exclude_one_shot,
                                             bool exclude_automated) {
  std::string sql =
      "SELECT agent, COUNT(*) as session_count FROM sessions "
      "WHERE message_count > 0 AND agent <> '' AND deleted_at IS NULL "
      "AND relationship_type NOT IN ('subagent', 'fork')" +
      AndOneShotAutomated(exclude_one_shot, exclude_automated) +
      " GROUP BY agent ORDER BY agent";
  return withReader(ctx, "querying agents", [&](Conn& conn) {
    return QueryList<AgentInfo>(conn, sql, "querying agents", [](const Stmt& st) {
      return AgentInfo{st.Text(0), static_cast<int>(st.Int(1))};
    });
  });
}

Result<std::vector<std::string>> DB::GetMachines(const util::Context& ctx, bool exclude_one_shot,
                                                 bool exclude_automated) {
  // Lists every machine a non-trashed session names, empty, subagent and
  // fork sessions included.
  std::string sql = "SELECT DISTINCT machine FROM sessions WHERE deleted_at IS NULL" +
                    AndOneShotAutomated(exclude_one_shot, exclude_automated) +
                    " ORDER BY machine";
  // The empty context and null query_ctx return errors unwrapped.
  return withReader(ctx, "", [&](Conn& conn) {
    return QueryList<std::string>(conn, sql, nullptr,
                                  [](const Stmt& st) { return st.Text(0); });
  });
}

// Chooses one path per project: the greatest file_path by string order, such as "/x/b.jsonl" over
// "/x/a.jsonl", among non-empty, non-trashed sessions. Subagent and fork sessions count here, and
// no one-shot or automated filter applies.
Result<std::vector<ProjectFilePath>> DB::GetProjectFilePaths(const util::Context& ctx) {
  const std::string sql =
      "SELECT project, MAX(file_path) AS file_path FROM sessions "
      "WHERE file_path IS NOT NULL AND file_path != '' AND message_count > 0 "
      "AND deleted_at IS NULL GROUP BY project ORDER BY project";
  return withReader(ctx, "querying project file paths", [&](Conn& conn) {
    return QueryList<ProjectFilePath>(conn, sql, "querying project file paths",
                                      [](const Stmt& st) {
                                        return ProjectFilePath{st.Text(0), st.Text(1)};
                                      });
  });
}

}  // namespace quorlant::db
