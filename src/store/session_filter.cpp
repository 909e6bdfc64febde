/*
 * Builds the WHERE text and bound values of a session-list filter for either database.
 * BuildSessionFilter starts from the visibility conditions, adds one condition per set field in a
 * fixed order, and passes every value through a Binder, which stores it and returns the dialect's
 * placeholder, so placeholders and args always line up. When children are included and some
 * condition is set, the joined conditions appear twice, once for the session and once in a
 * subquery over possible parents.
 */
#include "store/session_filter.h"

#include <utility>

#include "store/automated.h"

namespace quorlant::store {

namespace {

// Collects the bound values and writes the placeholder of each.
class Binder {
 public:
  explicit Binder(bool numbered) : numbered_(numbered) {}

  // With numbered placeholders the third value bound returns "$3", which is its 1-based position
  // in args_; otherwise every value gets "?".
  std::string Bind(SqlArg v) {
    args_.push_back(std::move(v));
    return numbered_ ? "$" + std::to_string(args_.size()) : "?";
  }
  std::vector<SqlArg>& args() { return args_; }

 private:
  bool numbered_;
  std::vector<SqlArg> args_;
};

// "col = ?" for one part, "col IN (?,...)" for several; empty parts are
// kept (an empty name matches sessions stored with an empty name).
std::string ListCondition(const std::string& col, const std::string& list, Binder* b) {
  // Starting with one empty part splits "a, b," into "a", " b" and "": blanks are not trimmed and
  // a trailing comma adds an empty name.
  std::vector<std::string> parts(1);
  for (char c : list) {
    if (c == ',') parts.emplace_back();
    else parts.back() += c;
  }
  if (parts.size() == 1) return col + " = " + b->Bind(std::move(parts[0]));
  std::string out = col + " IN (";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ",";
    out += b->Bind(std::move(parts[i]));
  }
  return out + ")";
}

// Joins with sep only between parts, so one part comes back unchanged.
std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

SqlCondition BuildSessionFilter(const SessionFilter& f, const SqlDialect& d) {
  std::vector<std::string> base = {"message_count > 0", "deleted_at IS NULL"};
  // Without IncludeChildren subagents and forks are never listed, even when they match.
  if (!f.IncludeChildren) base.push_back("relationship_type NOT IN ('subagent', 'fork')");

  Binder b(d.numbered_placeholders);
  std::vector<std::string> conds;
  if (!f.Project.empty()) conds.push_back("project = " + b.Bind(f.Project));
  if (!f.ExcludeProject.empty()) conds.push_back("project != " + b.Bind(f.ExcludeProject));
  if (!f.Machine.empty()) conds.push_back(ListCondition("machine", f.Machine, &b));
  if (!f.Agent.empty()) conds.push_back(ListCondition("agent", f.Agent, &b));
  const std::string day(d.start_day);
  if (!f.Date.empty()) conds.push_back(day + " = " + b.Bind(f.Date) + d.day_cast);
  if (!f.DateFrom.empty()) conds.push_back(day + " >= " + b.Bind(f.DateFrom) + d.day_cast);
  if (!f.DateTo.empty()) conds.push_back(day + " <= " + b.Bind(f.DateTo) + d.day_cast);
  if (!f.ActiveSince.empty()) {
    conds.push_back(std::string(d.activity_time) + " >= " + b.Bind(f.ActiveSince) +
                    d.timestamp_cast);
  }
  // Counts are bound as int64_t so the SqlArg holds a number, not text.
  if (f.MinMessages > 0) conds.push_back("message_count >= " + b.Bind(int64_t{f.MinMessages}));
  if (f.MaxMessages > 0) conds.push_back("message_count <= " + b.Bind(int64_t{f.MaxMessages}));
  if (f.MinUserMessages > 0) {
    conds.push_back("user_message_count >= " + b.Bind(int64_t{f.MinUserMessages}));
  }
  // With children listed, excluding one-shot sessions still keeps automated ones unless
  // ExcludeAutomated is also set; these conditions are written here and not through
  // OneShotAutomatedFilter.
  if (f.IncludeChildren && f.ExcludeOneShot) {
    if (f.ExcludeAutomated) {
      conds.push_back(std::string("is_automated = ") + d.false_literal);
      conds.push_back("user_message_count > 1");
    } else {
      conds.push_back(std::string("(user_message_count > 1 OR is_automated = ") +
                      d.true_literal + ")");
    }
  } else {
    std::string x = OneShotAutomatedFilter(f.ExcludeOneShot, f.ExcludeAutomated, d.true_literal,
                                           d.false_literal);
    if (!x.empty()) conds.push_back(x);
  }

  SqlCondition out;
  // IncludeChildren with no condition set gives just the visibility pair, so every visible
  // session, child or not, is listed.
  if (!f.IncludeChildren || conds.empty()) {
    base.insert(base.end(), conds.begin(), conds.end());
    out.where = Join(base, " AND ");
    out.args = std::move(b.args());
    return out;
  }
  // A child (subagent, fork, ...) is listed when it matches the filters
  // itself or when its parent does, whatever its own fields.
  const std::string f_sql = Join(conds, " AND ");
  const std::string visible = "message_count > 0 AND deleted_at IS NULL";
  out.where = visible + " AND (" + f_sql + " OR parent_session_id IN" +
              " (SELECT id FROM sessions WHERE " + visible + " AND " + f_sql + "))";
  out.args = std::move(b.args());
  // "$n" placeholders repeated in the subquery refer back to the same values, so only "?" needs
  // the args again: project x and agents a,b bind x, a, b, x, a, b.
  if (!d.numbered_placeholders) {
    // The condition's "?"s appear twice, so do their values.
    const size_t n = out.args.size();
    for (size_t i = 0; i < n; ++i) out.args.push_back(out.args[i]);
  }
  return out;
}

}  // namespace quorlant::store
