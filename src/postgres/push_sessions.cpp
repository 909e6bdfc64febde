// Writing one slice of sessions: the guarded session upsert and the
// message copy, which rewrites a session's messages only when cheap
// summaries of the local and the remote copy differ.
#include <algorithm>

#include "postgres/push.h"
#include "postgres/push_values.h"
#include "postgres/timestamps.h"
#include "store/automated.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::postgres {
namespace {

// Local messages read per page while copying one session.
constexpr int kMessagePage = 1000;
// Rows per INSERT statement for each table; 100 message rows of 15 columns bind 1500 parameters in
// one statement.
constexpr size_t kMessageRows = 100;
constexpr size_t kToolCallRows = 50;
constexpr size_t kEventRows = 100;

std::string boolText(bool v) { return v ? "true" : "false"; }

// Text that does not parse as a local timestamp yields no value instead of an error.
std::optional<std::string> timestampValue(const std::string& text) {
  util::Time t;
  if (!ParseSQLiteTimestamp(text, &t)) return std::nullopt;
  return FormatISO8601(t);
}

// "INSERT INTO <table> (<columns>) VALUES ($1, ...), ($n+1, ...)" for `rows`
// groups of `width` parameters.
std::string insertStatement(const char* table_and_columns, size_t rows, size_t width) {
  // Example: rows 2 and width 3 give "... VALUES ($1, $2, $3), ($4, $5, $6)". The reserve allows
  // about six characters per parameter.
  std::string sql = std::string("INSERT INTO ") + table_and_columns + " VALUES ";
  sql.reserve(sql.size() + rows * width * 6);
  size_t n = 1;
  for (size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ", (";
    for (size_t c = 0; c < width; ++c, ++n) {
      if (c > 0) sql += ", ";
      sql += '$';
      sql += std::to_string(n);
    }
    sql += ')';
  }
  return sql;
}

// Runs the rows in statements of at most `per_statement` rows.
util::Error insertRows(const util::Context& ctx, Conn& tx, const char* table_and_columns,
                       size_t width, size_t per_statement, const std::vector<Args>& rows,
                       const char* failure) {
  // Example: 230 rows with 100 per statement run statements of 100, 100 and 30 rows; no rows run
  // nothing. The first failure stops the loop, and the earlier statements stay inside the caller's
  // transaction.
  for (size_t at = 0; at < rows.size(); at += per_statement) {
    const size_t n = std::min(per_statement, rows.size() - at);
    Args args;
    args.reserve(n * width);
    for (size_t r = at; r < at + n; ++r) args.insert(args.end(), rows[r].begin(), rows[r].end());
    if (util::Error err =
            tx.ExecPrepared(ctx, insertStatement(table_and_columns, n, width), args)) {
      return util::Error::Wrap(failure, err);
    }
  }
  return util::Error();
}

// Reads only row 0, as returned by the single-row aggregate queries in pushMessages.
std::string rowText(const Rows& rows, int col) { return std::string(rows.Text(0, col)); }

int64_t rowInt(const Rows& rows, int col) { return std::stoll(rowText(rows, col)); }

// Removes the session's rows from all three tables in this order; the error names the prefix plus
// the table, such as "deleting pg messages".
util::Error deleteSessionRows(const util::Context& ctx, Conn& tx, const std::string& id,
                              const char* prefix) {
  for (const char* table : {"tool_result_events", "tool_calls", "messages"}) {
    if (util::Error err = tx.ExecPrepared(
            ctx, std::string("DELETE FROM ") + table + " WHERE session_id = $1", {id})) {
      return util::Error::Wrap(std::string(prefix) + table, err);
    }
  }
  return util::Error();
}

}  // namespace

// Per session: the upsert, then the messages, then an updated_at bump when any messages were
// copied. The caller's counters are added only after COMMIT succeeds, so a failed batch leaves
// them as they were.
util::Result<bool> Sync::pushBatch(const util::Context& ctx,
                                   const std::vector<store::Session>& batch, bool full,
                                   std::vector<store::Session>* pushed, int* sessions,
                                   int* messages) {
  auto conn = pg_->Acquire(ctx);
  if (!conn.ok()) return util::Error::Wrap("begin pg tx", conn.error());
  Conn& tx = *conn;
  if (util::Error err = tx.Exec(ctx, "BEGIN")) return util::Error::Wrap("begin pg tx", err);

  // Size of `pushed` before this batch, so a failure can drop exactly this batch's sessions.
  const size_t mark = pushed->size();
  int batch_sessions = 0;
  int batch_messages = 0;
  // The connection is closed rather than reused when the rollback itself
  // fails, so a failed rollback needs no handling of its own.
  const auto fail = [&]() {
    (void)tx.Exec(ctx, "ROLLBACK");
    pushed->resize(mark);
    return false;
  };
  for (const store::Session& s : batch) {
    if (util::Error err = pushSession(ctx, tx, s)) {
      util::Logf("pgsync: session %s: %s", s.ID.c_str(), err.message().c_str());
      return fail();
    }
    auto inserted = pushMessages(ctx, tx, s.ID, full);
    if (!inserted.ok()) {
      util::Logf("pgsync: session %s: %s", s.ID.c_str(), inserted.error().message().c_str());
      return fail();
    }
    // The upsert leaves an unchanged row untouched, so updated_at is bumped here when the messages
    // alone changed.
    if (*inserted > 0) {
      if (util::Error err = tx.ExecPrepared(
              ctx, "UPDATE sessions SET updated_at = NOW() WHERE id = $1", {s.ID})) {
        util::Logf("pgsync: bumping updated_at %s: %s", s.ID.c_str(), err.message().c_str());
        return fail();
      }
    }
    pushed->push_back(s);
    ++batch_sessions;
    batch_messages += *inserted;
  }
  if (util::Error err = tx.Exec(ctx, "COMMIT")) {
    util::Logf("pgsync: batch commit failed: %s", err.message().c_str());
    // A failed commit drops the batch's sessions from `pushed` just as a rollback does, and the
    // counters stay unchanged.
    pushed->resize(mark);
    return false;
  }
  *sessions += batch_sessions;
  *messages += batch_messages;
  return true;
}

// Inserts a new row, or overwrites an existing one only when at least one column differs; IS
// DISTINCT FROM treats two NULLs as equal. An unchanged session therefore keeps its updated_at.
util::Error Sync::pushSession(const util::Context& ctx, Conn& tx, const store::Session& s) {
  static const std::string kSQL = R"sql(
INSERT INTO sessions (id, machine, project, agent, first_message, display_name, created_at,
    started_at, ended_at, deleted_at, message_count, user_message_count, total_output_tokens,
    peak_context_tokens, has_total_output_tokens, has_peak_context_tokens, is_automated,
    parent_session_id, relationship_type, pushed_by_user_id, pushed_by_email, updated_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19,
    $20, $21, NOW())
ON CONFLICT (id) DO UPDATE SET
    machine = EXCLUDED.machine, project = EXCLUDED.project, agent = EXCLUDED.agent,
    first_message = EXCLUDED.first_message, display_name = EXCLUDED.display_name,
    created_at = EXCLUDED.created_at, started_at = EXCLUDED.started_at,
    ended_at = EXCLUDED.ended_at, deleted_at = EXCLUDED.deleted_at,
    message_count = EXCLUDED.message_count, user_message_count = EXCLUDED.user_message_count,
    total_output_tokens = EXCLUDED.total_output_tokens,
    peak_context_tokens = EXCLUDED.peak_context_tokens,
    has_total_output_tokens = EXCLUDED.has_total_output_tokens,
    has_peak_context_tokens = EXCLUDED.has_peak_context_tokens,
    is_automated = EXCLUDED.is_automated, parent_session_id = EXCLUDED.parent_session_id,
    relationship_type = EXCLUDED.relationship_type,
    pushed_by_user_id = EXCLUDED.pushed_by_user_id, pushed_by_email = EXCLUDED.pushed_by_email,
    updated_at = NOW()
WHERE (sessions.machine, sessions.project, sessions.agent, sessions.first_message,
       sessions.display_name, sessions.created_at, sessions.started_at, sessions.ended_at,
       sessions.deleted_at, sessions.message_count, sessions.user_message_count,
       sessions.total_output_tokens, sessions.peak_context_tokens,
       sessions.has_total_output_tokens, sessions.has_peak_context_tokens, sessions.is_automated,
       sessions.parent_session_id, sessions.relationship_type, sessions.pushed_by_user_id,
       sessions.pushed_by_email)
  IS DISTINCT FROM
      (EXCLUDED.machine, EXCLUDED.project, EXCLUDED.agent, EXCLUDED.first_message,
       EXCLUDED.display_name, EXCLUDED.created_at, EXCLUDED.started_at, EXCLUDED.ended_at,
       EXCLUDED.deleted_at, EXCLUDED.message_count, EXCLUDED.user_message_count,
       EXCLUDED.total_output_tokens, EXCLUDED.peak_context_tokens,
       EXCLUDED.has_total_output_tokens, EXCLUDED.has_peak_context_tokens, EXCLUDED.is_automated,
       EXCLUDED.parent_session_id, EXCLUDED.relationship_type, EXCLUDED.pushed_by_user_id,
       EXCLUDED.pushed_by_email))sql";

  util::Time created;
  // An unparsed CreatedAt is sent as the formatted zero time instead of failing the session.
  ParseSQLiteTimestamp(s.CreatedAt, &created);  // the zero time when it does not parse
  // A session counts as automated only with at most one user message and a first message that
  // IsAutomatedSession accepts.
  const bool automated = s.UserMessageCount <= 1 && s.FirstMessage.has_value() &&
                         store::IsAutomatedSession(*s.FirstMessage);
  Args args = {
      s.ID,
      sanitizePG(machine_),
      sanitizePG(s.Project),
      sanitizePG(s.Agent),
      nilStr(s.FirstMessage),
      nilStr(s.DisplayName),
      FormatISO8601(created),
      nilStrTS(s.StartedAt),
      nilStrTS(s.EndedAt),
      nilStrTS(s.DeletedAt),
      std::to_string(s.MessageCount),
      std::to_string(s.UserMessageCount),
      std::to_string(s.TotalOutputTokens),
      std::to_string(s.PeakContextTokens),
      boolText(s.HasTotalOutputTokens),
      boolText(s.HasPeakContextTokens),
      boolText(automated),
      nilStr(s.ParentSessionID),
      sanitizePG(s.RelationshipType),
      nullIfEmpty(userID_),
      nullIfEmpty(email_),
  };
  return tx.ExecPrepared(ctx, kSQL, args);
}

// Model and usage carry length prefixes so that a '|' inside them cannot shift the fields. The
// boolean columns become "true" only for "t". Example: ordinal 3, model "m1", usage "", 10, 5, t,
// f gives "3|2:m1|0:|10|5|true|false;". No rows give "".
util::Result<std::string> pgMessageTokenFingerprint(const util::Context& ctx, Conn& tx,
                                                    const std::string& session_id) {
  auto rows =
      tx.QueryPrepared(ctx,
                       "SELECT ordinal, model, token_usage, context_tokens, output_tokens, "
                       "has_context_tokens, has_output_tokens FROM messages WHERE session_id = $1 "
                       "ORDER BY ordinal",
                       {session_id});
  if (!rows.ok()) return rows.error();
  std::string out;
  for (int r = 0; r < rows->size(); ++r) {
    const std::string_view model = rows->Text(r, 1);
    const std::string_view usage = rows->Text(r, 2);
    out += std::string(rows->Text(r, 0)) + "|" + std::to_string(model.size()) + ":" +
           std::string(model) + "|" + std::to_string(usage.size()) + ":" + std::string(usage) +
           "|" + std::string(rows->Text(r, 3)) + "|" + std::string(rows->Text(r, 4)) + "|" +
           (rows->Text(r, 5) == "t" ? "true" : "false") + "|" +
           (rows->Text(r, 6) == "t" ? "true" : "false") + ";";
  }
  return out;
}

// Returns how many messages were copied; 0 when the remote copy already matches or the session has
// none.
util::Result<int> Sync::pushMessages(const util::Context& ctx, Conn& tx,
                                     const std::string& session_id, bool full) {
  auto local_count = local_->MessageCount(session_id);
  if (!local_count.ok()) return util::Error::Wrap("counting local messages", local_count.error());
  // With no local messages the remote rows are only removed; returning 0 means no updated_at bump.
  if (*local_count == 0) {
    if (util::Error err = deleteSessionRows(ctx, tx, session_id, "deleting stale pg ")) return err;
    return 0;
  }

  // One row: the count, the sum, maximum and minimum of content_length, and the ordinals of system
  // messages joined in order, such as "0,4" or "" when there are none.
  auto summary =
      tx.QueryPrepared(ctx,
                       "SELECT COUNT(*), COALESCE(SUM(content_length), 0), "
                       "COALESCE(MAX(content_length), 0), COALESCE(MIN(content_length), 0), "
                       "COALESCE(string_agg(ordinal::text, ',' ORDER BY ordinal) "
                       "FILTER (WHERE is_system), '') FROM messages WHERE session_id = $1",
                       {session_id});
  if (!summary.ok()) return util::Error::Wrap("counting pg messages", summary.error());
  auto calls =
      tx.QueryPrepared(ctx,
                       "SELECT COUNT(*), COALESCE(SUM(result_content_length), 0) FROM tool_calls "
                       "WHERE session_id = $1",
                       {session_id});
  if (!calls.ok()) return util::Error::Wrap("counting pg tool_calls", calls.error());

  const int64_t remote_count = rowInt(*summary, 0);
  // The summaries are compared only outside a full push, and only when both sides hold the same
  // non-zero message count; otherwise the session is rewritten.
  if (!full && remote_count == *local_count && remote_count > 0) {
    auto content = local_->MessageContentFingerprint(session_id);
    if (!content.ok()) {
      return util::Error::Wrap("computing local content fingerprint", content.error());
    }
    auto system = local_->SystemMessageFingerprint(session_id);
    if (!system.ok()) {
      return util::Error::Wrap("computing local system message fingerprint", system.error());
    }
    auto call_count = local_->ToolCallCount(session_id);
    if (!call_count.ok()) return util::Error::Wrap("counting local tool_calls", call_count.error());
    auto call_lengths = local_->ToolCallContentFingerprint(session_id);
    if (!call_lengths.ok()) {
      return util::Error::Wrap("computing local tool_call content fingerprint",
                               call_lengths.error());
    }
    auto local_tokens = local_->MessageTokenFingerprint(session_id);
    if (!local_tokens.ok()) {
      return util::Error::Wrap("computing local token fingerprint", local_tokens.error());
    }
    auto remote_tokens = pgMessageTokenFingerprint(ctx, tx, session_id);
    if (!remote_tokens.ok()) {
      return util::Error::Wrap("computing pg token fingerprint", remote_tokens.error());
    }
    // Models and usage texts go out cleaned, so a local fingerprint holding
    // bytes PostgreSQL refuses never matches and such a session is rewritten.
    if (content->Sum == rowInt(*summary, 1) && content->Max == rowInt(*summary, 2) &&
        content->Min == rowInt(*summary, 3) && *system == rowText(*summary, 4) &&
        *call_count == rowInt(*calls, 0) && *call_lengths == rowInt(*calls, 1) &&
        *local_tokens == *remote_tokens) {
      // Every summary matched, so nothing is deleted or inserted.
      return 0;
    }
  }

  // Rewriting deletes every remote row of the session first, so the copy below never meets
  // leftover rows.
  if (util::Error err = deleteSessionRows(ctx, tx, session_id, "deleting pg ")) return err;
  int copied = 0;
  int from = 0;
  for (;;) {
    auto page = local_->GetMessages(ctx, session_id, from, kMessagePage, true);
    if (!page.ok()) return util::Error::Wrap("reading local messages", page.error());
    if (page->empty()) return copied;
    const int last = page->back().Ordinal;
    // Stops a page whose last ordinal does not pass the start, which would otherwise repeat the
    // same page forever; for example, start 5 with last 4.
    if (from >= last + 1) {
      return util::Error::Format("pushMessages %s: ordinal did not advance (start=%d, last=%d)",
                                 session_id.c_str(), from, last);
    }
    if (util::Error err = bulkInsertMessages(ctx, tx, session_id, *page)) return err;
    if (util::Error err = bulkInsertToolCalls(ctx, tx, session_id, *page)) return err;
    if (util::Error err = bulkInsertToolResultEvents(ctx, tx, session_id, *page)) return err;
    // The next page starts just after the last ordinal seen, so gaps between ordinals are
    // harmless.
    from = last + 1;
    copied += static_cast<int>(page->size());
  }
}

util::Error bulkInsertMessages(const util::Context& ctx, Conn& tx, const std::string& session_id,
                               const std::vector<store::Message>& page) {
  std::vector<Args> rows;
  rows.reserve(page.size());
  for (const store::Message& m : page) {
    // Fifteen values per row, in the order of the column list below.
    rows.push_back({session_id, std::to_string(m.Ordinal), sanitizePG(m.Role),
                    sanitizePG(m.Content), timestampValue(m.Timestamp), boolText(m.HasThinking),
                    boolText(m.HasToolUse), std::to_string(m.ContentLength), boolText(m.IsSystem),
                    sanitizePG(m.Model), sanitizePG(m.TokenUsage), std::to_string(m.ContextTokens),
                    std::to_string(m.OutputTokens), boolText(m.HasContextTokens),
                    boolText(m.HasOutputTokens)});
  }
  return insertRows(ctx, tx,
                    "messages (session_id, ordinal, role, content, timestamp, has_thinking, "
                    "has_tool_use, content_length, is_system, model, token_usage, context_tokens, "
                    "output_tokens, has_context_tokens, has_output_tokens)",
                    15, kMessageRows, rows, "bulk inserting messages");
}

util::Error bulkInsertToolCalls(const util::Context& ctx, Conn& tx, const std::string& session_id,
                                const std::vector<store::Message>& page) {
  std::vector<Args> rows;
  for (const store::Message& m : page) {
    for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
      const store::ToolCall& tc = m.ToolCalls[i];
      // call_index is the call's position within its message, and message_ordinal ties the call
      // back to that message.
      rows.push_back({session_id, sanitizePG(tc.ToolName), sanitizePG(tc.Category),
                      std::to_string(i), sanitizePG(tc.ToolUseID),
                      nilIfEmpty(sanitizePG(tc.InputJSON)), nilIfEmpty(sanitizePG(tc.SkillName)),
                      nilIfZero(tc.ResultContentLength), nilIfEmpty(sanitizePG(tc.ResultContent)),
                      nilIfEmpty(sanitizePG(tc.SubagentSessionID)), std::to_string(m.Ordinal)});
    }
  }
  return insertRows(ctx, tx,
                    "tool_calls (session_id, tool_name, category, call_index, tool_use_id, "
                    "input_json, skill_name, result_content_length, result_content, "
                    "subagent_session_id, message_ordinal)",
                    11, kToolCallRows, rows, "bulk inserting tool_calls");
}

util::Error bulkInsertToolResultEvents(const util::Context& ctx, Conn& tx,
                                       const std::string& session_id,
                                       const std::vector<store::Message>& page) {
  std::vector<Args> rows;
  for (const store::Message& m : page) {
    for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
      for (const store::ToolResultEvent& ev : m.ToolCalls[i].ResultEvents) {
        // Each event is keyed by its message's ordinal and the same call_index used for
        // tool_calls.
        rows.push_back({session_id, std::to_string(m.Ordinal), std::to_string(i),
                        nilIfEmpty(sanitizePG(ev.ToolUseID)), nilIfEmpty(sanitizePG(ev.AgentID)),
                        nilIfEmpty(sanitizePG(ev.SubagentSessionID)), sanitizePG(ev.Source),
                        sanitizePG(ev.Status), sanitizePG(ev.Content),
                        std::to_string(ev.ContentLength), timestampValue(ev.Timestamp),
                        std::to_string(ev.EventIndex)});
      }
    }
  }
  return insertRows(ctx, tx,
                    "tool_result_events (session_id, tool_call_message_ordinal, call_index, "
                    "tool_use_id, agent_id, subagent_session_id, source, status, content, "
                    "content_length, timestamp, event_index)",
                    12, kEventRows, rows, "bulk inserting tool_result_events");
}

}  // namespace quorlant::postgres
