// The writes of a pass: parsed sessions with their messages, and the
// appended messages of incremental reads. Runs on the collector's thread.
#include <set>
#include <string_view>

#include "parser/content.h"
#include "sync/engine.h"
#include "timeutil/timeutil.h"
#include "util/log.h"

namespace quorlant::sync {

using util::Error;

Engine::writeCounts Engine::writeBatch(std::vector<convertedSession>& batch) {
  std::vector<db::SessionWrite> writes;
  writes.reserve(batch.size());
  for (convertedSession& c : batch) writes.push_back(std::move(c.rows));

  // One transaction for the whole batch writes far fewer pages than one per
  // file. Should it fail, each file is written on its own, so that one bad
  // session costs only its own file; a file's sessions always go together,
  // so its stored facts are either all current or all left for the next pass.
  std::vector<bool> excluded;
  std::vector<Error> failed(batch.size());
  if (Error err = db_->WriteSessions(writes, &excluded)) {
    excluded.assign(batch.size(), false);
    for (size_t i = 0; i < batch.size();) {
      const std::string& path = batch[i].filePath;
      size_t end = i + 1;
      while (!path.empty() && end < batch.size() && batch[end].filePath == path) ++end;
      std::vector<db::SessionWrite> file(writes.begin() + static_cast<ptrdiff_t>(i),
                                         writes.begin() + static_cast<ptrdiff_t>(end));
      std::vector<bool> fileExcluded;
      if (Error ferr = db_->WriteSessions(file, &fileExcluded)) {
        util::Logf("%s", ferr.message().c_str());
        for (size_t k = i; k < end; ++k) failed[k] = ferr;
      } else {
        for (size_t k = i; k < end; ++k) excluded[k] = fileExcluded[k - i];
      }
      i = end;
    }
  }

  writeCounts counts;
  for (size_t k = 0; k < batch.size(); ++k) {
    const convertedSession& c = batch[k];
    if (failed[k]) {
      counts.failed.push_back({c.filePath, failed[k].message()});
    } else if (!excluded[k]) {
      ++counts.synced;
    } else if (!c.filePath.empty()) {
      // The user deleted this session for good: the unchanged file is not
      // parsed again.
      cacheSkip(c.filePath, c.fileMtime);
    }
  }
  return counts;
}

Error Engine::writeIncremental(incrementalUpdate& u) {
  const int newParsed = static_cast<int>(u.msgs.size());
  int newUsers = 0;
  for (const parser::ParsedMessage& m : u.msgs) {
    if (m.Role == parser::RoleUser) ++newUsers;
  }

  // Results whose calls are not among the new messages answer calls stored
  // by an earlier read: the call and its result were appended apart.
  std::set<std::string_view> newCalls;
  for (const parser::ParsedMessage& m : u.msgs) {
    for (const parser::ParsedToolCall& tc : m.ToolCalls) {
      if (!tc.ToolUseID.empty()) newCalls.insert(tc.ToolUseID);
    }
  }
  std::vector<db::LateToolResult> late;
  for (const parser::ParsedMessage& m : u.msgs) {
    for (const parser::ParsedToolResult& r : m.ToolResults) {
      if (r.ToolUseID.empty() || newCalls.count(r.ToolUseID)) continue;
      late.push_back({r.ToolUseID, static_cast<int>(r.ContentLength),
                      parser::DecodeContent(r.ContentRaw)});
    }
  }

  // Pairing and filtering see only the new messages.
  pendingWrite pw;
  pw.sess.ID = u.sessionID;
  pw.msgs = std::move(u.msgs);
  std::vector<store::Message> kept = toDBMessages(blockedResultCategories_, pw);
  int keptUsers = 0;
  for (const store::Message& m : kept) {
    if (m.Role == "user" && !m.IsSystem) ++keptUsers;
  }

  db::IncrementalWrite w;
  w.ID = u.sessionID;
  w.EndedAt = timeutil::Ptr(u.endedAt);
  w.MsgCount = u.msgCount - newParsed + static_cast<int>(kept.size());
  w.UserMsgCount = u.userMsgCount - newUsers + keptUsers;
  w.FileSize = u.fileSize;
  w.FileMtime = u.fileMtime;
  w.TotalOutputTokens = u.totalOutputTokens;
  w.PeakContextTokens = u.peakContextTokens;
  w.HasTotalOutputTokens = u.hasTotalOutputTokens;
  w.HasPeakContextTokens = u.hasPeakContextTokens;
  w.Messages = std::move(kept);
  w.LateResults = std::move(late);
  w.LateResultsBlocked = blockedResultCategories_;
  if (Error err = db_->WriteIncremental(w)) return Error::Wrap("incremental " + u.sessionID, err);
  return Error();
}

Error Engine::writeSessionFull(pendingWrite& pw) {
  convertedSession c = convertSession(blockedResultCategories_, pw);
  std::vector<db::SessionWrite> writes;
  writes.push_back(std::move(c.rows));
  std::vector<bool> excluded;
  if (Error err = db_->WriteSessions(writes, &excluded)) {
    util::Logf("%s", err.message().c_str());
    return err;
  }
  if (excluded.front()) {
    if (!c.filePath.empty()) cacheSkip(c.filePath, c.fileMtime);
    return store::ErrSessionExcluded;
  }
  return Error();
}

}  // namespace quorlant::sync
