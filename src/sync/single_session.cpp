// One session by id: where its transcript is, and bringing it up to date
// at once (the live session view, token reports).
#include "parser/agents.h"
#include "parser/project.h"
#include "platform/file_facts.h"
#include "sync/engine.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::sync {

using util::Error;

namespace {

std::string stripPrefix(const std::string& id, const std::string& prefix) {
  if (!prefix.empty() && util::StartsWith(id, prefix)) return id.substr(prefix.size());
  return id;
}

}  // namespace

std::string Engine::FindSourceFile(const std::string& sessionID) {
  const parser::AgentDef* def = parser::AgentByPrefix(sessionID);
  if (def == nullptr || !def->FileBased || !def->FindSourceFunc) return "";

  // The stored path, while it still exists. Asked of the live archive (the
  // resync's fresh one is never read here); while a resync has it closed the
  // lookup below answers.
  std::string stored = db_.live()->GetSessionFilePath(sessionID);
  if (!stored.empty() && platform::StatFile(stored).ok()) return stored;

  const std::string rawID = stripPrefix(sessionID, def->IDPrefix);
  auto dirs = agentDirs_.find(def->Type);
  if (dirs == agentDirs_.end()) return "";
  for (const std::string& dir : dirs->second) {
    std::string found = def->FindSourceFunc(dir, rawID);
    if (!found.empty()) return found;
  }
  return "";
}

Error Engine::SyncSingleSession(const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(syncMu_);
  retryBulkLoad();

  const parser::AgentDef* def = parser::AgentByPrefix(sessionID);
  if (def == nullptr) return Error::Format("unknown agent for session %s", sessionID.c_str());
  if (!def->FileBased) return syncSingleOpenCode(sessionID);  // opencode_pass.cpp

  const std::string path = FindSourceFile(sessionID);
  if (path.empty()) return Error::Format("source file not found for %s", sessionID.c_str());
  // A file remembered as failed or as holding nothing is examined again.
  clearSkip(path);

  // The project handed to the processing, as discovery would give it.
  std::string project;
  if (def->KeepsStoredProject) {
    util::Result<std::optional<store::Session>> stored =
        db_->GetSessionFull(util::Context::Background(), sessionID);
    if (stored.ok() && *stored && parser::IsCurrentProjectName((*stored)->Project)) {
      project = (*stored)->Project;
    }
  }
  if (project.empty() && def->ProjectOfFileFunc) project = def->ProjectOfFileFunc(path);

  // Asked for by id, a session an ordinary pass leaves out is stored too.
  processResult r = processFile(path, project, def->Type, {.IncludeNonInteractive = true});
  for (const std::string& w : r.warnings) util::Logf("warning: %s", w.c_str());
  if (r.err) {
    if (r.mtime != 0) cacheSkip(path, r.mtime);
    return r.err;
  }
  if (r.skip) return Error();  // the stored session matches the file
  if (r.incremental) return writeIncremental(*r.incremental);
  if (r.results.empty()) return Error();

  for (parser::ParseResult& res : r.results) {
    const std::string id = res.Session.ID;
    pendingWrite pw{std::move(res.Session), std::move(res.Messages)};
    Error err = writeSessionFull(pw);
    if (err.Is(store::ErrSessionExcluded)) continue;
    if (err) return Error::Wrap("write session " + id, err);
  }
  if (Error err = db_->LinkSubagentSessions()) {
    util::Logf("link subagent sessions: %s", err.message().c_str());
  }
  return Error();
}

}  // namespace quorlant::sync
