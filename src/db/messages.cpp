// Messages with their tool calls and tool-result events: writes, reads and
// the change fingerprints compared by the PostgreSQL push.
#include <chrono>
#include <map>
#include <unordered_map>

#include "db/db.h"
#include "db/internal.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

// The order here is the order scanMessage reads, from id at column 0 to has_output_tokens at 15;
// GetMessages, GetAllMessages, StreamMessages and GetMessageByOrdinal all select this list.
constexpr const char* kMessageColumns =
    "id, session_id, ordinal, role, content, timestamp, has_thinking, has_tool_use, "
    "content_length, is_system, model, token_usage, context_tokens, output_tokens, "
    "has_context_tokens, has_output_tokens";

// Reads by position, so it must follow kMessageColumns exactly; integer counts are narrowed to
// int.
void scanMessage(const Stmt& st, Message* m) {
  m->ID = st.Int(0);
  m->SessionID = st.Text(1);
  m->Ordinal = static_cast<int>(st.Int(2));
  m->Role = st.Text(3);
  m->Content = st.Text(4);
  m->Timestamp = st.Text(5);
  m->HasThinking = st.Bool(6);
  m->HasToolUse = st.Bool(7);
  m->ContentLength = static_cast<int>(st.Int(8));
  m->IsSystem = st.Bool(9);
  m->Model = st.Text(10);
  m->TokenUsage = st.Text(11);
  m->ContextTokens = st.Int(12);
  m->OutputTokens = st.Int(13);
  m->HasContextTokens = st.Bool(14);
  m->HasOutputTokens = st.Bool(15);
}

// Read positionally by scanToolCall; column 0, message_id, is also how attachToolCalls finds the
// owning message.
constexpr const char* kToolCallColumns =
    "message_id, session_id, tool_name, category, tool_use_id, input_json, skill_name, "
    "result_content_length, result_content, subagent_session_id";

void scanToolCall(const Stmt& st, ToolCall* tc) {
  tc->MessageID = st.Int(0);
  tc->SessionID = st.Text(1);
  tc->ToolName = st.Text(2);
  tc->Category = st.Text(3);
  tc->ToolUseID = st.Text(4);
  tc->InputJSON = st.Text(5);
  tc->SkillName = st.Text(6);
  tc->ResultContentLength = static_cast<int>(st.Int(7));
  tc->ResultContent = st.Text(8);
  tc->SubagentSessionID = st.Text(9);
}

// Column 0 is the ordinal of the message that made the call; the caller
// picks the message by it.
constexpr const char* kEventColumns =
    "tool_call_message_ordinal, call_index, tool_use_id, agent_id, subagent_session_id, "
    "source, status, content, content_length, timestamp, event_index";

// Appends the event to the call at its call_index; an event that points
// past the message's calls is dropped.
void scanToolResultEvent(const Stmt& st, Message* m) {
  // call_index is the call's position among the message's calls at insert time; with two calls, an
  // event for index 2 or -1 is dropped.
  const int64_t call = st.Int(1);
  if (call < 0 || call >= static_cast<int64_t>(m->ToolCalls.size())) return;
  // emplace_back appends, so events land in row order; the queries sort by event_index to make
  // that the stored order.
  ToolResultEvent& ev = m->ToolCalls[static_cast<size_t>(call)].ResultEvents.emplace_back();
  ev.ToolUseID = st.Text(2);
  ev.AgentID = st.Text(3);
  ev.SubagentSessionID = st.Text(4);
  ev.Source = st.Text(5);
  ev.Status = st.Text(6);
  ev.Content = st.Text(7);
  ev.ContentLength = static_cast<int>(st.Int(8));
  ev.Timestamp = st.Text(9);
  ev.EventIndex = static_cast<int>(st.Int(10));
}

// Only calls longer than 100 ms are logged, with the elapsed time formatted by util.
void LogIfSlow(std::chrono::steady_clock::time_point start, const std::string& what) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed > std::chrono::milliseconds(100)) {
    util::Logf("%s: %s", what.c_str(), util::FormatElapsed(elapsed).c_str());
  }
}

// What a pin keeps across a message replacement: the ordinal it will be matched to again, its note
// with NULL kept apart from empty, and its creation time.
struct savedPin {
  int ordinal;
  std::optional<std::string> note;
  std::string createdAt;
};

// Appends every call of the listed messages, in row-id order.
Error attachToolCalls(Conn& conn, std::vector<Message>& msgs) {
  // Maps each message's row id to its position, so rows from every batch land on the right
  // message.
  std::unordered_map<int64_t, size_t> index;
  std::vector<SqlValue> ids;
  for (size_t i = 0; i < msgs.size(); ++i) {
    index[msgs[i].ID] = i;
    ids.emplace_back(msgs[i].ID);
  }
  // Each batch gets its own statement with one placeholder per id; ordering by id keeps each
  // message's calls in insertion order.
  for (const auto& batch : Batches(ids)) {
    Result<Stmt> st = conn.Prepare(std::string("SELECT ") + kToolCallColumns +
                                   " FROM tool_calls WHERE message_id IN " +
                                   Placeholders(batch.size()) + " ORDER BY id");
    if (!st.ok()) return Error::Wrap("querying tool_calls", st.error());
    st->BindAll(batch);
    for (;;) {
      Result<bool> row = st->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      auto it = index.find(st->Int(0));
      if (it == index.end()) continue;
      scanToolCall(*st, &msgs[it->second].ToolCalls.emplace_back());
    }
  }
  return Error();
}

// Appends each event to the call at its call_index of the message with its
// ordinal; events that point past the message's calls are dropped.
Error attachToolResultEvents(Conn& conn, std::vector<Message>& msgs) {
  // Only the first message's session is bound, so only events of that session are found, and the
  // list must not be empty; readMessages returns before calling this on an empty result.
  const std::string& session_id = msgs.front().SessionID;
  std::unordered_map<int64_t, size_t> index;
  std::vector<SqlValue> ordinals;
  for (size_t i = 0; i < msgs.size(); ++i) {
    // Keyed by ordinal, the key tool_result_events stores, rather than by row id.
    index[msgs[i].Ordinal] = i;
    ordinals.emplace_back(int64_t{msgs[i].Ordinal});
  }
  for (const auto& batch : Batches(ordinals)) {
    Result<Stmt> st = conn.Prepare(std::string("SELECT ") + kEventColumns +
                                   " FROM tool_result_events WHERE session_id = ? AND "
                                   "tool_call_message_ordinal IN " +
                                   Placeholders(batch.size()) +
                                   " ORDER BY tool_call_message_ordinal, call_index, event_index");
    if (!st.ok()) return Error::Wrap("querying tool_result_events", st.error());
    // The session id takes placeholder 1, so the batch binds from 2.
    st->BindText(1, session_id).BindAll(batch, 2);
    for (;;) {
      Result<bool> row = st->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      auto it = index.find(st->Int(0));
      if (it == index.end()) continue;
      scanToolResultEvent(*st, &msgs[it->second]);
    }
  }
  return Error();
}

// An empty string is stored as NULL rather than as empty text.
Stmt& BindOptionalText(Stmt& st, int i, const std::string& v) {
  return v.empty() ? st.BindNull(i) : st.BindText(i, v);
}

}  // namespace

// Runs inside the caller's transaction in three passes: messages, then tool calls, then result
// events, each with one prepared statement reused per row. Any failure returns at once, leaving
// the caller to roll back. The second and third passes are skipped when no message has calls or no
// call has events.
Error DB::insertMessagesTx(Conn& tx, const std::vector<Message>& msgs) {
  std::vector<int64_t> ids;
  ids.reserve(msgs.size());
  {
    Result<Stmt> st = tx.Prepare(
        "INSERT INTO messages (session_id, ordinal, role, content, timestamp, has_thinking, "
        "has_tool_use, content_length, is_system, model, token_usage, context_tokens, "
        "output_tokens, has_context_tokens, has_output_tokens) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st.ok()) return Error::Wrap("preparing insert", st.error());
    for (const Message& m : msgs) {
      st->BindText(1, m.SessionID)
          .BindInt(2, m.Ordinal)
          .BindText(3, m.Role)
          .BindText(4, m.Content)
          .BindText(5, m.Timestamp)
          .BindBool(6, m.HasThinking)
          .BindBool(7, m.HasToolUse)
          .BindInt(8, m.ContentLength)
          .BindBool(9, m.IsSystem)
          .BindText(10, m.Model)
          .BindText(11, m.TokenUsage)
          .BindInt(12, m.ContextTokens)
          .BindInt(13, m.OutputTokens)
          .BindBool(14, m.HasContextTokens)
          .BindBool(15, m.HasOutputTokens);
      if (Error err = st->Exec()) return Wrapf(err, "inserting message ord=%d", m.Ordinal);
      // Read right after each insert, so ids[i] is the new row id of msgs[i], which the tool-call
      // pass uses.
      ids.push_back(tx.LastInsertRowid());
    }
  }

  // resolveToolCalls + insertToolCallsTx: each call belongs to its message's
  // new row and session, whatever it carried.
  bool any_call = false;
  for (const Message& m : msgs) any_call = any_call || !m.ToolCalls.empty();
  if (any_call) {
    Result<Stmt> st = tx.Prepare(
        "INSERT INTO tool_calls (message_id, session_id, tool_name, category, tool_use_id, "
        "input_json, skill_name, result_content_length, result_content, subagent_session_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st.ok()) return Error::Wrap("preparing tool_calls insert", st.error());
    for (size_t i = 0; i < msgs.size(); ++i) {
      for (const ToolCall& tc : msgs[i].ToolCalls) {
        // message_id and session_id come from the new row and its message, not from the call's own
        // MessageID and SessionID.
        st->BindInt(1, ids[i]).BindText(2, msgs[i].SessionID).BindText(3, tc.ToolName).BindText(
            4, tc.Category);
        BindOptionalText(*st, 5, tc.ToolUseID);
        BindOptionalText(*st, 6, tc.InputJSON);
        BindOptionalText(*st, 7, tc.SkillName);
        // A zero result length is stored as NULL, like the empty optional text columns.
        if (tc.ResultContentLength == 0) st->BindNull(8);
        else st->BindInt(8, tc.ResultContentLength);
        BindOptionalText(*st, 9, tc.ResultContent);
        BindOptionalText(*st, 10, tc.SubagentSessionID);
        if (Error err = st->Exec()) {
          return Wrapf(err, "inserting tool_call %s", util::Quote(tc.ToolName).c_str());
        }
      }
    }
  }

  // Result events are located by message ordinal and call position.
  bool any_event = false;
  for (const Message& m : msgs) {
    for (const ToolCall& tc : m.ToolCalls) any_event = any_event || !tc.ResultEvents.empty();
  }
  if (any_event) {
    Result<Stmt> st = tx.Prepare(
        "INSERT INTO tool_result_events (session_id, tool_call_message_ordinal, call_index, "
        "tool_use_id, agent_id, subagent_session_id, source, status, content, content_length, "
        "timestamp, event_index) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st.ok()) return Error::Wrap("preparing tool_result_events insert", st.error());
    for (const Message& m : msgs) {
      for (size_t j = 0; j < m.ToolCalls.size(); ++j) {
        const ToolCall& tc = m.ToolCalls[j];
        for (size_t k = 0; k < tc.ResultEvents.size(); ++k) {
          const ToolResultEvent& ev = tc.ResultEvents[k];
          // j and k are positions in the vectors, written as call_index and event_index;
          // scanToolResultEvent uses call_index to put the event back on the same call.
          st->BindText(1, m.SessionID).BindInt(2, m.Ordinal).BindInt(3, static_cast<int64_t>(j));
          // An event without its own tool_use_id or subagent session takes the call's.
          BindOptionalText(*st, 4, ev.ToolUseID.empty() ? tc.ToolUseID : ev.ToolUseID);
          BindOptionalText(*st, 5, ev.AgentID);
          BindOptionalText(*st, 6,
                           ev.SubagentSessionID.empty() ? tc.SubagentSessionID : ev.SubagentSessionID);
          st->BindText(7, ev.Source).BindText(8, ev.Status).BindText(9, ev.Content);
          // A zero length is replaced by the byte size of the content: content "done" with length
          // 0 stores 4.
          st->BindInt(10, ev.ContentLength != 0 ? ev.ContentLength
                                                : static_cast<int64_t>(ev.Content.size()));
          BindOptionalText(*st, 11, ev.Timestamp);
          st->BindInt(12, static_cast<int64_t>(k));
          if (Error err = st->Exec()) {
            return Wrapf(err, "inserting tool_result_event %s/%s", util::Quote(ev.Source).c_str(),
                         util::Quote(ev.Status).c_str());
          }
        }
      }
    }
  }
  return Error();
}

Error DB::InsertMessages(const std::vector<Message>& msgs) {
  // An empty list returns success without taking the writer, even on a closed database.
  if (msgs.empty()) return Error();
  auto start = std::chrono::steady_clock::now();
  Error err = withWriter("beginning tx", [&](Conn& conn) {
    return InTransaction(conn, "beginning tx", [&] { return insertMessagesTx(conn, msgs); });
  });
  // Timed from before the writer is acquired, so waiting for it counts toward the 100 ms.
  LogIfSlow(start, util::Sprintf("db: InsertMessages (%zu msgs)", msgs.size()));
  return err;
}

Error DB::ReplaceSessionMessages(const std::string& session_id, const std::vector<Message>& msgs) {
  auto start = std::chrono::steady_clock::now();
  Error err = withWriter("beginning tx", [&](Conn& conn) {
    // Unlike InsertMessages this runs for an empty list too, which leaves the session with no
    // messages.
    return InTransaction(conn, "beginning tx",
                         [&] { return replaceMessagesTx(conn, session_id, msgs); });
  });
  LogIfSlow(start, util::Sprintf("db: ReplaceSessionMessages %s (%zu msgs)", session_id.c_str(),
                                 msgs.size()));
  return err;
}

Error DB::replaceMessagesTx(Conn& conn, const std::string& session_id,
                            const std::vector<Message>& msgs) {
  // Pins are kept by ordinal: the message rows they point at are replaced.
  std::vector<savedPin> pins;
  {
    Result<Stmt> st = conn.Prepare(
        "SELECT ordinal, note, created_at FROM pinned_messages WHERE session_id = ?");
    if (!st.ok()) return Error::Wrap("saving pins", st.error());
    st->BindText(1, session_id);
    for (;;) {
      Result<bool> row = st->Step();
      if (!row.ok()) return Error::Wrap("iterating pins", row.error());
      if (!*row) break;
      // OptText keeps a NULL note as nullopt, so the restore writes NULL back instead of empty
      // text.
      pins.push_back(savedPin{static_cast<int>(st->Int(0)), st->OptText(1), st->Text(2)});
    }
  }
  // All three tables are cleared for the session before the new rows go in, so nothing of the old
  // messages survives except the saved pins.
  if (Error e = conn.Exec("DELETE FROM tool_calls WHERE session_id = ?", {SqlValue(session_id)})) {
    return Error::Wrap("deleting old tool_calls", e);
  }
  if (Error e = conn.Exec("DELETE FROM tool_result_events WHERE session_id = ?",
                          {SqlValue(session_id)})) {
    return Error::Wrap("deleting old tool_result_events", e);
  }
  if (Error e = conn.Exec("DELETE FROM messages WHERE session_id = ?", {SqlValue(session_id)})) {
    return Error::Wrap("deleting old messages", e);
  }
  // With no new messages only the deletes happen, and the restore below finds no ordinal for any
  // saved pin.
  if (!msgs.empty()) {
    if (Error e = insertMessagesTx(conn, msgs)) return e;
  }
  if (!pins.empty()) {
    // Each pin is re-created against the new message with the same ordinal; if no such message
    // exists the SELECT yields no row and the pin is dropped, and OR IGNORE skips one that
    // conflicts with an existing row.
    Result<Stmt> st = conn.Prepare(
        "INSERT OR IGNORE INTO pinned_messages (session_id, message_id, ordinal, note, "
        "created_at) SELECT session_id, id, ordinal, ?, ? FROM messages "
        "WHERE session_id = ? AND ordinal = ?");
    if (!st.ok()) return Wrapf(st.error(), "restoring pin ord=%d", pins.front().ordinal);
    for (const savedPin& p : pins) {
      st->BindOptText(1, p.note).BindText(2, p.createdAt).BindText(3, session_id).BindInt(
          4, p.ordinal);
      if (Error e = st->Exec()) return Wrapf(e, "restoring pin ord=%d", p.ordinal);
    }
  }
  return Error();
}

// -1 for a session without messages, so max + 1 gives 0 as the next ordinal.
Result<int> DB::MaxOrdinal(const std::string& session_id) {
  return withReader(util::Context::Background(), "reading max ordinal",
                    [&](Conn& conn) -> Result<int> {
                      Result<Stmt> st = conn.PrepareCached(
                          "SELECT COALESCE(MAX(ordinal), -1) FROM messages WHERE session_id = ?");
                      if (!st.ok()) return Error::Wrap("reading max ordinal", st.error());
                      st->BindText(1, session_id);
                      Result<bool> row = st->Step();
                      if (!row.ok()) return Error::Wrap("reading max ordinal", row.error());
                      return static_cast<int>(st->Int(0));
                    });
}

Result<std::vector<Message>> DB::readMessages(const util::Context& ctx, const std::string& sql,
                                              const std::vector<SqlValue>& args,
                                              const char* query_context) {
  // Messages are read first, then their calls and events on the same lease; an empty result skips
  // both follow-up queries.
  return withReader(ctx, query_context, [&](Conn& conn) -> Result<std::vector<Message>> {
    std::vector<Message> msgs;
    {
      Result<Stmt> st = conn.Prepare(sql);
      if (!st.ok()) return Error::Wrap(query_context, st.error());
      st->BindAll(args);
      for (;;) {
        Result<bool> row = st->Step();
        if (!row.ok()) return row.error();
        if (!*row) break;
        scanMessage(*st, &msgs.emplace_back());
      }
    }
    if (msgs.empty()) return msgs;
    if (Error err = attachToolCalls(conn, msgs)) return err;
    // Events need the calls in place first, because scanToolResultEvent attaches by position in
    // ToolCalls.
    if (Error err = attachToolResultEvents(conn, msgs)) return err;
    return msgs;
  });
}

Result<std::vector<Message>> DB::GetMessages(const util::Context& ctx,
                                             const std::string& session_id, int from, int limit,
                                             bool ascending) {
  // 0 or 1001 falls back to 100, as do negatives.
  if (limit < 1 || limit > 1000) limit = 100;
  // from is inclusive in both directions: from 19, descending, limit 5 gives ordinals 19 to 15
  // when they exist.
  std::string sql = std::string("SELECT ") + kMessageColumns + " FROM messages WHERE session_id = ? " +
                    (ascending ? "AND ordinal >= ? ORDER BY ordinal ASC"
                               : "AND ordinal <= ? ORDER BY ordinal DESC") +
                    " LIMIT ?";
  return readMessages(ctx, sql, {SqlValue(session_id), SqlValue(int64_t{from}), SqlValue(int64_t{limit})},
                      "querying messages");
}

Result<std::vector<Message>> DB::GetAllMessages(const util::Context& ctx,
                                                const std::string& session_id) {
  std::string sql = std::string("SELECT ") + kMessageColumns +
                    " FROM messages WHERE session_id = ? ORDER BY ordinal ASC";
  return readMessages(ctx, sql, {SqlValue(session_id)}, "querying all messages");
}

namespace {

// A streamed page is read in slices, each on a read connection that goes
// back to the pool before the slice's messages are handed on. A slice ends
// once it holds this much text, so it holds at most this plus one message.
constexpr size_t kSliceBytes = 1 << 20;

size_t TextBytes(const Message& m) {
  // Model, tool names and the other short fields are left out of the budget.
  size_t n = m.Content.size() + m.TokenUsage.size();
  for (const ToolCall& tc : m.ToolCalls) {
    n += tc.InputJSON.size() + tc.ResultContent.size();
    for (const ToolResultEvent& ev : tc.ResultEvents) n += ev.Content.size();
  }
  return n;
}

// Reads the next slice of a page: the rows of `page_sql` (bound to the
// session, the first ordinal and the number of messages still wanted), each
// with its calls and their events. *complete: the statement ran out of rows,
// so the page ends with this slice.
Error readSlice(Conn& conn, const std::string& page_sql, const std::string& session_id,
                int64_t first, int64_t wanted, std::vector<Message>* slice, bool* complete) {
  // Three cached statements: the page query, and per-message lookups of calls by message id and of
  // events by ordinal, stepped once per message.
  Result<Stmt> rows = conn.PrepareCached(page_sql);
  if (!rows.ok()) return Error::Wrap("querying messages", rows.error());
  Result<Stmt> calls = conn.PrepareCached(std::string("SELECT ") + kToolCallColumns +
                                          " FROM tool_calls WHERE message_id = ? ORDER BY id");
  if (!calls.ok()) return Error::Wrap("querying tool_calls", calls.error());
  Result<Stmt> events = conn.PrepareCached(
      std::string("SELECT ") + kEventColumns +
      " FROM tool_result_events WHERE session_id = ? AND tool_call_message_ordinal = ? "
      "ORDER BY call_index, event_index");
  if (!events.ok()) return Error::Wrap("querying tool_result_events", events.error());

  // wanted is what the page still needs, so the LIMIT shrinks with each slice.
  rows->BindText(1, session_id).BindInt(2, first).BindInt(3, wanted);
  size_t bytes = 0;
  // Checked before each row, so a slice stops only after crossing the budget: two 600 KiB messages
  // both land in one slice, and a third row starts the next one.
  while (bytes < kSliceBytes) {
    Result<bool> row = rows->Step();
    if (!row.ok()) return row.error();
    if (!*row) {
      *complete = true;
      return Error();
    }
    Message& m = slice->emplace_back();
    scanMessage(*rows, &m);

    // Reset clears the previous message's run before rebinding.
    calls->Reset();
    calls->BindInt(1, m.ID);
    for (;;) {
      Result<bool> call = calls->Step();
      if (!call.ok()) return call.error();
      if (!*call) break;
      scanToolCall(*calls, &m.ToolCalls.emplace_back());
    }
    // Events attach to calls only, so a message without calls has none.
    if (!m.ToolCalls.empty()) {
      events->Reset();
      events->BindText(1, session_id).BindInt(2, m.Ordinal);
      for (;;) {
        Result<bool> ev = events->Step();
        if (!ev.ok()) return ev.error();
        if (!*ev) break;
        scanToolResultEvent(*events, &m);
      }
    }
    // Call inputs, results and event contents count too, so a message with large tool output ends
    // a slice early.
    bytes += TextBytes(m);
  }
  return Error();
}

}  // namespace

// Streams one page like GetMessages, with the same limit fallback and inclusive start, but in
// slices, so memory stays near kSliceBytes per slice rather than the whole page; each message
// reaches each with its calls and events attached.
Error DB::StreamMessages(const util::Context& ctx, const std::string& session_id, int from,
                         int limit, bool ascending,
                         const std::function<Error(const Message&)>& each) {
  if (limit < 1 || limit > 1000) limit = 100;
  const std::string sql = std::string("SELECT ") + kMessageColumns +
                          " FROM messages WHERE session_id = ? " +
                          (ascending ? "AND ordinal >= ? ORDER BY ordinal ASC"
                                     : "AND ordinal <= ? ORDER BY ordinal DESC") +
                          " LIMIT ?";
  int64_t first = from;
  int64_t wanted = limit;
  std::vector<Message> slice;
  while (wanted > 0) {
    slice.clear();
    bool complete = false;
    // An error from the read or from each stops the stream and is returned as is; messages already
    // handed on are not taken back.
    Error err = withReader(ctx, "querying messages", [&](Conn& conn) {
      return readSlice(conn, sql, session_id, first, wanted, &slice, &complete);
    });
    if (err) return err;
    for (const Message& m : slice) {
      if (Error e = each(m)) return e;
    }
    // complete covers the usual end; wanted reaching 0 covers a page filled exactly at a slice
    // border.
    if (complete || slice.empty()) return Error();
    // Resumes one past the last ordinal in the walking direction: a slice ending at 41 continues
    // from 42 ascending or 40 descending; with limit 100 and 30 read, 70 are still wanted.
    first = slice.back().Ordinal + (ascending ? 1 : -1);
    wanted -= static_cast<int64_t>(slice.size());
  }
  return Error();
}

Result<std::optional<Message>> DB::GetMessageByOrdinal(const std::string& session_id,
                                                       int ordinal) {
  return withReader(util::Context::Background(), "querying message",
                    [&](Conn& conn) -> Result<std::optional<Message>> {
                      Result<Stmt> st = conn.Prepare(std::string("SELECT ") + kMessageColumns +
                                                     " FROM messages WHERE session_id = ? AND ordinal = ?");
                      if (!st.ok()) return Error::Wrap("querying message", st.error());
                      st->BindText(1, session_id).BindInt(2, ordinal);
                      Result<bool> row = st->Step();
                      if (!row.ok()) return Error::Wrap("querying message", row.error());
                      // A missing message gives an empty optional, not an error; the message comes
                      // without its tool calls or events, since only the row is read.
                      if (!*row) return std::optional<Message>();
                      Message m;
                      scanMessage(*st, &m);
                      return std::optional<Message>(std::move(m));
                    });
}

namespace {

// One row of one statement over a session; the failure is returned as is.
template <typename T, typename Read>
Result<T> QueryOne(Conn& conn, const char* sql, const std::string& session_id, Read read) {
  // The row flag is not checked: the aggregates used here yield a row even for a session with no
  // messages.
  Result<Stmt> st = conn.Prepare(sql);
  if (!st.ok()) return st.error();
  st->BindText(1, session_id);
  Result<bool> row = st->Step();
  if (!row.ok()) return row.error();
  return read(*st);
}

}  // namespace

Result<int> DB::MessageCount(const std::string& session_id) {
  return withReader(util::Context::Background(), "", [&](Conn& conn) {
    return QueryOne<int>(conn, "SELECT COUNT(*) FROM messages WHERE session_id = ?", session_id,
                         [](const Stmt& st) { return static_cast<int>(st.Int(0)); });
  });
}

// Sum, maximum and minimum content length; COALESCE makes an unknown session give 0, 0, 0.
Result<ContentFingerprint> DB::MessageContentFingerprint(const std::string& session_id) {
  return withReader(util::Context::Background(), "", [&](Conn& conn) {
    return QueryOne<ContentFingerprint>(
        conn,
        "SELECT COALESCE(SUM(content_length), 0), COALESCE(MAX(content_length), 0), "
        "COALESCE(MIN(content_length), 0) FROM messages WHERE session_id = ?",
        session_id, [](const Stmt& st) { return ContentFingerprint{st.Int(0), st.Int(1), st.Int(2)}; });
  });
}

// Counts the session's tool_calls rows, which insertMessagesTx writes with the message's session.
Result<int> DB::ToolCallCount(const std::string& session_id) {
  return withReader(util::Context::Background(), "", [&](Conn& conn) {
    return QueryOne<int>(conn, "SELECT COUNT(*) FROM tool_calls WHERE session_id = ?", session_id,
                         [](const Stmt& st) { return static_cast<int>(st.Int(0)); });
  });
}

// NULL result lengths, stored for zero, add nothing to the sum.
Result<int64_t> DB::ToolCallContentFingerprint(const std::string& session_id) {
  return withReader(util::Context::Background(), "", [&](Conn& conn) {
    return QueryOne<int64_t>(
        conn, "SELECT COALESCE(SUM(result_content_length), 0) FROM tool_calls WHERE session_id = ?",
        session_id, [](const Stmt& st) { return st.Int(0); });
  });
}

// Ordinals of system messages joined by commas, as in "0,4,9"; empty when there are none.
Result<std::string> DB::SystemMessageFingerprint(const std::string& session_id) {
  return withReader(util::Context::Background(), "", [&](Conn& conn) -> Result<std::string> {
    Result<Stmt> st = conn.Prepare(
        "SELECT ordinal FROM messages WHERE session_id = ? AND is_system = 1 ORDER BY ordinal");
    if (!st.ok()) return st.error();
    st->BindText(1, session_id);
    std::string out;
    for (;;) {
      Result<bool> row = st->Step();
      if (!row.ok()) return row.error();
      if (!*row) return out;
      if (!out.empty()) out += ",";
      out += std::to_string(st->Int(0));
    }
  });
}

Result<std::string> DB::MessageTokenFingerprint(const std::string& session_id) {
  return withReader(util::Context::Background(), "", [&](Conn& conn) -> Result<std::string> {
    Result<Stmt> st = conn.Prepare(
        "SELECT ordinal, model, token_usage, context_tokens, output_tokens, has_context_tokens, "
        "has_output_tokens FROM messages WHERE session_id = ? ORDER BY ordinal");
    if (!st.ok()) return st.error();
    st->BindText(1, session_id);
    std::string out;
    for (;;) {
      Result<bool> row = st->Step();
      if (!row.ok()) return row.error();
      if (!*row) return out;
      // Built by concatenation: model and usage texts may hold any byte.
      std::string model = st->Text(1), usage = st->Text(2);
      // Length prefixes keep a '|' inside model or usage from shifting fields: ordinal 3, model
      // m1, usage {}, tokens 10 and 5, flags true and false give 3|2:m1|2:{}|10|5|true|false; with
      // one such group per message.
      out += std::to_string(st->Int(0)) + "|" + std::to_string(model.size()) + ":" + model + "|" +
             std::to_string(usage.size()) + ":" + usage + "|" + std::to_string(st->Int(3)) + "|" +
             std::to_string(st->Int(4)) + "|" + (st->Bool(5) ? "true" : "false") + "|" +
             (st->Bool(6) ? "true" : "false") + ";";
    }
  });
}

}  // namespace quorlant::db
