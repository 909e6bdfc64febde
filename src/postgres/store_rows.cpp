/*
 * Turns PostgreSQL rows, read as text, into typed values and store::Session records, and turns
 * condition values into text statement parameters. ScanSessions reads columns by fixed position,
 * so it and SessionColumnsSQL must change together. The Row helpers read one column each, and
 * RowText and RowTime report NULL as nullopt rather than an empty string.
 */
#include "postgres/store_rows.h"

#include <charconv>
#include <variant>

#include "postgres/timestamps.h"
#include "util/strings.h"

namespace quorlant::postgres {

Args ToArgs(const std::vector<store::SqlArg>& values) {
  Args out;
  out.reserve(values.size());
  for (const store::SqlArg& v : values) {
    if (const std::string* s = std::get_if<std::string>(&v)) {
      out.emplace_back(*s);
    } else {
      // Integers are sent as decimal text, so 42 becomes "42".
      out.emplace_back(std::to_string(std::get<int64_t>(v)));
    }
  }
  return out;
}

bool RowInt(const Rows& rows, int row, int col, int64_t* out) {
  if (rows.IsNull(row, col)) return false;
  std::string_view t = rows.Text(row, col);
  // This succeeds only when the whole text parses: "12" gives 12, while "12x", "" or a value
  // beyond int64_t fails.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  return ec == std::errc() && end == t.data() + t.size();
}

// Any text other than "t", such as "f", reads as false.
bool RowBool(const Rows& rows, int row, int col) { return rows.Text(row, col) == "t"; }

std::optional<std::string> RowText(const Rows& rows, int row, int col) {
  if (rows.IsNull(row, col)) return std::nullopt;
  return std::string(rows.Text(row, col));
}

std::optional<std::string> RowTime(const Rows& rows, int row, int col) {
  if (rows.IsNull(row, col)) return std::nullopt;
  return ReadPGTimestamp(rows.Text(row, col));
}

const std::string& SessionColumnsSQL() {
  // The list is built once, on the first call. Its order fixes the indexes ScanSessions uses, for
  // example created_at at 6 and deleted_at at 18.
  static const std::string sql =
      "id, project, machine, agent, first_message, display_name, " + PGTimestampSQL("created_at") +
      ", " + PGTimestampSQL("started_at") + ", " + PGTimestampSQL("ended_at") +
      ", message_count, user_message_count, parent_session_id, relationship_type, "
      "total_output_tokens, peak_context_tokens, has_total_output_tokens, "
      "has_peak_context_tokens, is_automated, " +
      PGTimestampSQL("deleted_at");
  return sql;
}

util::Result<std::vector<store::Session>> ScanSessions(const Rows& rows) {
  std::vector<store::Session> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (int r = 0; r < rows.size(); ++r) {
    store::Session s;
    s.ID = rows.Text(r, 0);
    s.Project = rows.Text(r, 1);
    s.Machine = rows.Text(r, 2);
    s.Agent = rows.Text(r, 3);
    s.FirstMessage = RowText(rows, r, 4);
    s.DisplayName = RowText(rows, r, 5);
    // A NULL created_at becomes an empty string, because the field is not optional.
    s.CreatedAt = RowTime(rows, r, 6).value_or("");
    s.StartedAt = RowTime(rows, r, 7);
    s.EndedAt = RowTime(rows, r, 8);
    int64_t count = 0, users = 0;
    // Failures are collected in ok and checked only after the row is filled, so the error can name
    // the session ID. The && stops at the first unreadable column.
    bool ok = RowInt(rows, r, 9, &count) && RowInt(rows, r, 10, &users);
    s.MessageCount = static_cast<int>(count);
    s.UserMessageCount = static_cast<int>(users);
    s.ParentSessionID = RowText(rows, r, 11);
    s.RelationshipType = rows.Text(r, 12);
    ok = ok && RowInt(rows, r, 13, &s.TotalOutputTokens) &&
         RowInt(rows, r, 14, &s.PeakContextTokens);
    s.HasTotalOutputTokens = RowBool(rows, r, 15);
    s.HasPeakContextTokens = RowBool(rows, r, 16);
    s.IsAutomated = RowBool(rows, r, 17);
    s.DeletedAt = RowTime(rows, r, 18);
    if (!ok) {
      return util::Error::New("scanning session: unreadable count in row of " + util::Quote(s.ID));
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quorlant::postgres
