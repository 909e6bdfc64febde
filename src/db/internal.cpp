/*
 * Holds helpers shared across the db package: error wrapping with a printf-style context, a
 * single-integer lookup on a cached statement, and session column lists with their row scanner.
 * SessionColumnList and scanSessionRow must be given the same SessionColumns value, because the
 * scanner reads by position; editing a list means editing the indexes in the scanner too.
 */
#include "db/internal.h"

#include <cstdarg>

#include "util/strings.h"

namespace quorlant::db {

using util::Error;
using util::Result;

// The va_list is ended only after VSprintf has formatted it; the format attribute lets the
// compiler check the arguments against fmt.
Error Wrapf(const Error& cause, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string context = util::VSprintf(fmt, ap);
  va_end(ap);
  return Error::Wrap(context, cause);
}

// Only the first row is read, and any further rows are ignored; the caller's `none` lets it tell
// "no row" apart from a real value, for example -1 against a valid id.
Result<int64_t> QueryIntArg(Conn& conn, std::string_view sql, const std::string& arg,
                            int64_t none, const char* context) {
  Result<Stmt> st = conn.PrepareCached(sql);
  if (!st.ok()) return Error::Wrap(context, st.error());
  st->BindText(1, arg);
  Result<bool> row = st->Step();
  if (!row.ok()) return Error::Wrap(context, row.error());
  return *row ? st->Int(0) : none;
}

namespace {
// This 18-column prefix (indexes 0 to 17) is a macro so that the three lists join as string
// literals at compile time; it is undefined right after use.
#define QUORLANT_LIST_HEAD                                                                  \
  "id, project, machine, agent, first_message, display_name, started_at, ended_at, "       \
  "message_count, user_message_count, parent_session_id, relationship_type, "              \
  "total_output_tokens, peak_context_tokens, has_total_output_tokens, "                    \
  "has_peak_context_tokens, is_automated, deleted_at"
constexpr const char* kList = QUORLANT_LIST_HEAD ", created_at";
constexpr const char* kFull =
    QUORLANT_LIST_HEAD ", file_path, file_size, file_mtime, file_hash, local_modified_at, created_at";
constexpr const char* kPrune = QUORLANT_LIST_HEAD ", file_path, file_size, created_at";
#undef QUORLANT_LIST_HEAD
}  // namespace

const char* SessionColumnList(SessionColumns cols) {
  switch (cols) {
    case SessionColumns::kFull: return kFull;
    case SessionColumns::kPrune: return kPrune;
    // kList and any other value fall back to the 19-column list.
    default: return kList;
  }
}

void scanSessionRow(const Stmt& st, Session* s, SessionColumns cols) {
  s->ID = st.Text(0);
  s->Project = st.Text(1);
  s->Machine = st.Text(2);
  s->Agent = st.Text(3);
  s->FirstMessage = st.OptText(4);
  s->DisplayName = st.OptText(5);
  s->StartedAt = st.OptText(6);
  s->EndedAt = st.OptText(7);
  s->MessageCount = static_cast<int>(st.Int(8));
  s->UserMessageCount = static_cast<int>(st.Int(9));
  s->ParentSessionID = st.OptText(10);
  s->RelationshipType = st.Text(11);
  s->TotalOutputTokens = st.Int(12);
  s->PeakContextTokens = st.Int(13);
  s->HasTotalOutputTokens = st.Bool(14);
  s->HasPeakContextTokens = st.Bool(15);
  s->IsAutomated = st.Bool(16);
  s->DeletedAt = st.OptText(17);
  // next starts after the 18 shared columns, and created_at is always last: index 18 for kList, 20
  // for kPrune and 23 for kFull.
  int next = 18;
  if (cols == SessionColumns::kFull || cols == SessionColumns::kPrune) {
    s->FilePath = st.OptText(next++);
    s->FileSize = st.OptInt(next++);
  }
  if (cols == SessionColumns::kFull) {
    s->FileMtime = st.OptInt(next++);
    s->FileHash = st.OptText(next++);
    s->LocalModifiedAt = st.OptText(next++);
  }
  s->CreatedAt = st.Text(next);
}

Result<std::vector<Session>> scanSessionRows(Stmt& st, SessionColumns cols) {
  std::vector<Session> out;
  for (;;) {
    Result<bool> row = st.Step();
    // On a failed step, rows already read are dropped and only the error is returned.
    if (!row.ok()) return row.error();
    if (!*row) return out;
    scanSessionRow(st, &out.emplace_back(), cols);
  }
}

}  // namespace quorlant::db
