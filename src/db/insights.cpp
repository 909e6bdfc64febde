// Insight records: Markdown texts an agent wrote about a date range.
#include "db/db.h"
#include "db/internal.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

// Column order here must match the positions scanInsightRow reads (0 to 9), since both
// ListInsights and GetInsight select with this list and scan by index.
constexpr const char* kInsightColumns =
    "id, type, date_from, date_to, project, agent, model, prompt, content, created_at";

// Reads the statement's current row; project, model and prompt are nullable, so they are read as
// optionals, and the other columns are read as plain text or integers.
void scanInsightRow(const Stmt& st, Insight* in) {
  in->ID = st.Int(0);
  in->Type = st.Text(1);
  in->DateFrom = st.Text(2);
  in->DateTo = st.Text(3);
  in->Project = st.OptText(4);
  in->Agent = st.Text(5);
  in->Model = st.OptText(6);
  in->Prompt = st.OptText(7);
  in->Content = st.Text(8);
  in->CreatedAt = st.Text(9);
}

// Builds the WHERE body and its bound arguments in placeholder order; values are always bound,
// never spliced into the SQL. An empty Type or Project adds no condition, and GlobalOnly takes
// precedence, so Project is ignored when it is set. With no conditions the body is "1=1", so the
// caller's fixed "WHERE " stays valid. Example: Type "daily" and Project "alpha" give "type = ?
// AND project = ?" with args ["daily", "alpha"].
void buildInsightFilter(const InsightFilter& f, std::string* where, std::vector<SqlValue>* args) {
  std::vector<std::string> conds;
  if (!f.Type.empty()) {
    conds.push_back("type = ?");
    args->emplace_back(f.Type);
  }
  if (f.GlobalOnly) {
    conds.push_back("project IS NULL");
  } else if (!f.Project.empty()) {
    conds.push_back("project = ?");
    args->emplace_back(f.Project);
  }
  *where = conds.empty() ? "1=1" : conds[0];
  for (size_t i = 1; i < conds.size(); ++i) *where += " AND " + conds[i];
}

}  // namespace

// Optionals that are absent are bound as SQL NULL. The new id comes from LastInsertRowid on the
// same writer connection, read right after the insert.
Result<int64_t> DB::InsertInsight(const Insight& in) {
  return withWriter("inserting insight", [&](Conn& conn) -> Result<int64_t> {
    // The id and the creation time are the database's, whatever the record holds.
    Error err = conn.Exec(
        "INSERT INTO insights (type, date_from, date_to, project, agent, model, prompt, content) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {SqlValue(in.Type), SqlValue(in.DateFrom), SqlValue(in.DateTo),
         in.Project ? SqlValue(*in.Project) : SqlValue(nullptr), SqlValue(in.Agent),
         in.Model ? SqlValue(*in.Model) : SqlValue(nullptr),
         in.Prompt ? SqlValue(*in.Prompt) : SqlValue(nullptr), SqlValue(in.Content)});
    if (err) return Error::Wrap("inserting insight", err);
    return conn.LastInsertRowid();
  });
}

Result<std::vector<Insight>> DB::ListInsights(const util::Context& ctx, const InsightFilter& f) {
  std::string where;
  std::vector<SqlValue> args;
  buildInsightFilter(f, &where, &args);
  // Newest first; id DESC breaks ties between equal creation times, and only the 500 newest rows
  // are returned.
  const std::string sql = std::string("SELECT ") + kInsightColumns + " FROM insights WHERE " +
                          where + " ORDER BY created_at DESC, id DESC LIMIT 500";
  return withReader(ctx, "querying insights", [&](Conn& conn) -> Result<std::vector<Insight>> {
    Result<Stmt> st = conn.Prepare(sql);
    if (!st.ok()) return Error::Wrap("querying insights", st.error());
    st->BindAll(args);
    std::vector<Insight> out;
    for (;;) {
      Result<bool> row = st->Step();
      if (!row.ok()) return Error::Wrap("querying insights", row.error());
      // A false step means the rows are exhausted, so the collected list is returned.
      if (!*row) return out;
      // emplace_back default-constructs the element and the scanner fills it in place.
      scanInsightRow(*st, &out.emplace_back());
    }
  });
}

// Uses a reader lease directly instead of withReader. An id with no row gives an empty optional,
// not an error.
Result<std::optional<Insight>> DB::GetInsight(const util::Context& ctx, int64_t id) {
  auto fail = [&](const Error& e) { return Wrapf(e, "getting insight %lld", static_cast<long long>(id)); };
  Result<Pool::Lease> lease = getReader()->Acquire(ctx);
  if (!lease.ok()) return fail(lease.error());
  Result<Stmt> st =
      (*lease)->Prepare(std::string("SELECT ") + kInsightColumns + " FROM insights WHERE id = ?");
  if (!st.ok()) return fail(st.error());
  st->BindInt(1, id);
  Result<bool> row = st->Step();
  if (!row.ok()) return fail(row.error());
  if (!*row) return std::optional<Insight>();
  Insight in;
  scanInsightRow(*st, &in);
  return std::optional<Insight>(std::move(in));
}

// Deleting an id with no row still succeeds, as the test's second delete shows.
Error DB::DeleteInsight(int64_t id) {
  return withWriter("", [&](Conn& conn) {
    return conn.Exec("DELETE FROM insights WHERE id = ?", {SqlValue(id)});
  });
}

}  // namespace quorlant::db
