// The session list: filter translation and keyset paging on
// (activity time, id), newest first.
#include "db/automated.h"
#include "db/db.h"
#include "db/internal.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

struct SqlCondition {
  std::string where;
  std::vector<SqlValue> args;
};

// "col = ?" for one part, "col IN (?,...)" for several; empty parts are
// kept (an empty name matches sessions stored with an empty name).
void AddListCondition(const std::string& col, const std::string& list,
                      std::vector<std::string>* conds, std::vector<SqlValue>* args) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    parts.push_back(list.substr(start, comma == std::string::npos ? std::string::npos
                                                                   : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() == 1) {
    conds->push_back(col + " = ?");
  } else {
    conds->push_back(col + " IN " + Placeholders(parts.size()));
  }
  for (std::string& p : parts) args->emplace_back(std::move(p));
}

std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

constexpr const char* kStartDateSQL = "date(COALESCE(NULLIF(started_at, ''), created_at))";

// The WHERE condition of a filter (without keyset or order) and its values.
SqlCondition buildSessionFilter(const SessionFilter& f) {
  std::vector<std::string> base = {"message_count > 0", "deleted_at IS NULL"};
  if (!f.IncludeChildren) base.push_back("relationship_type NOT IN ('subagent', 'fork')");

  std::vector<std::string> conds;
  std::vector<SqlValue> args;
  if (!f.Project.empty()) {
    conds.push_back("project = ?");
    args.emplace_back(f.Project);
  }
  if (!f.ExcludeProject.empty()) {
    conds.push_back("project != ?");
    args.emplace_back(f.ExcludeProject);
  }
  if (!f.Machine.empty()) AddListCondition("machine", f.Machine, &conds, &args);
  if (!f.Agent.empty()) AddListCondition("agent", f.Agent, &conds, &args);
  if (!f.Date.empty()) {
    conds.push_back(std::string(kStartDateSQL) + " = ?");
    args.emplace_back(f.Date);
  }
  if (!f.DateFrom.empty()) {
    conds.push_back(std::string(kStartDateSQL) + " >= ?");
    args.emplace_back(f.DateFrom);
  }
  if (!f.DateTo.empty()) {
    conds.push_back(std::string(kStartDateSQL) + " <= ?");
    args.emplace_back(f.DateTo);
  }
  if (!f.ActiveSince.empty()) {
    conds.push_back(std::string(kActivityTimeSQL) + " >= ?");
    args.emplace_back(f.ActiveSince);
  }
  if (f.MinMessages > 0) {
    conds.push_back("message_count >= ?");
    args.emplace_back(int64_t{f.MinMessages});
  }
  if (f.MaxMessages > 0) {
    conds.push_back("message_count <= ?");
    args.emplace_back(int64_t{f.MaxMessages});
  }
  if (f.MinUserMessages > 0) {
    conds.push_back("user_message_count >= ?");
    args.emplace_back(int64_t{f.MinUserMessages});
  }
  if (f.IncludeChildren && f.ExcludeOneShot) {
    if (f.ExcludeAutomated) {
      conds.push_back("is_automated = 0");
      conds.push_back("user_message_count > 1");
    } else {
      conds.push_back("(user_message_count > 1 OR is_automated = 1)");
    }
  } else {
    std::string x = OneShotAutomatedFilter(f.ExcludeOneShot, f.ExcludeAutomated, "1", "0");
    if (!x.empty()) conds.push_back(x);
  }

  if (!f.IncludeChildren || conds.empty()) {
    std::vector<std::string> all = base;
    all.insert(all.end(), conds.begin(), conds.end());
    return SqlCondition{Join(all, " AND "), std::move(args)};
  }
  // A child (subagent, fork, ...) is listed when it matches the filters
  // itself or when its parent does, whatever its own fields.
  const std::string f_sql = Join(conds, " AND ");
  const std::string visible = "message_count > 0 AND deleted_at IS NULL";
  SqlCondition out;
  out.where = visible + " AND (" + f_sql + " OR parent_session_id IN" +
              " (SELECT id FROM sessions WHERE " + visible + " AND " + f_sql + "))";
  out.args = args;
  out.args.insert(out.args.end(), args.begin(), args.end());
  return out;
}

// The activity time of a listed session, as the list orders by it.
std::string ActivityTime(const Session& s) {
  if (s.EndedAt && !s.EndedAt->empty()) return *s.EndedAt;
  if (s.StartedAt && !s.StartedAt->empty()) return *s.StartedAt;
  return s.CreatedAt;
}

}  // namespace

Result<SessionPage> DB::ListSessions(const util::Context& ctx, const SessionFilter& f) {
  const int limit = f.Limit < 1 || f.Limit > 500 ? 200 : f.Limit;
  SqlCondition cond = buildSessionFilter(f);

  std::optional<SessionCursor> cursor;
  if (!f.Cursor.empty()) {
    Result<SessionCursor> c = DecodeCursor(f.Cursor);
    if (!c.ok()) return c.error();
    cursor = *c;
  }

  Result<Pool::Lease> lease = getReader()->Acquire(ctx);
  if (!lease.ok()) return Error::Wrap("querying sessions", lease.error());
  Conn& conn = **lease;

  SessionPage page;
  if (cursor && cursor->Total > 0) {
    page.Total = cursor->Total;
  } else {
    Result<Stmt> st = conn.Prepare("SELECT COUNT(*) FROM sessions WHERE " + cond.where);
    if (!st.ok()) return Error::Wrap("counting sessions", st.error());
    st->BindAll(cond.args);
    Result<bool> row = st->Step();
    if (!row.ok()) return Error::Wrap("counting sessions", row.error());
    page.Total = static_cast<int>(st->Int(0));
  }

  std::string where = cond.where;
  std::vector<SqlValue> args = cond.args;
  if (cursor) {
    // The first term is implied by the second; it lets SQLite seek the
    // activity index to the cursor instead of scanning to it.
    where += std::string(" AND ") + kActivityTimeSQL + " <= ? AND (" + kActivityTimeSQL +
             ", id) < (?, ?)";
    args.emplace_back(cursor->EndedAt);
    args.emplace_back(cursor->EndedAt);
    args.emplace_back(cursor->ID);
  }
  args.emplace_back(int64_t{limit} + 1);
  Result<Stmt> st = conn.Prepare(std::string("SELECT ") + SessionColumnList(SessionColumns::kList) +
                                 " FROM sessions WHERE " + where + " ORDER BY " +
                                 kActivityTimeSQL + " DESC, id DESC LIMIT ?");
  if (!st.ok()) return Error::Wrap("querying sessions", st.error());
  st->BindAll(args);
  Result<std::vector<Session>> rows = scanSessionRows(*st, SessionColumns::kList);
  if (!rows.ok()) return Error::Wrap("querying sessions", rows.error());
  page.Sessions = std::move(*rows);

  if (static_cast<int>(page.Sessions.size()) > limit) {
    page.Sessions.resize(static_cast<size_t>(limit));
    const Session& last = page.Sessions.back();
    page.NextCursor = EncodeCursor(ActivityTime(last), last.ID, page.Total);
  }
  return page;
}

}  // namespace quorlant::db
