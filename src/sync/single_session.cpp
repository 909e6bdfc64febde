// One session by id: where its transcript is, and bringing it up to date
// at once (the live session view, token reports).
#include <sys/stat.h>

#include "parser/agents.h"
#include "parser/codex_parser.h"
#include "parser/fs.h"
#include "parser/project.h"
#include "sync/engine.h"
#include "sync/hash.h"
#include "sync/whole_parse.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::sync {

using util::Error;

namespace {

bool statOK(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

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
  if (!stored.empty() && statOK(stored)) return stored;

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

  const parser::AgentDef* def = parser::AgentByPrefix(sessionID);
  if (def == nullptr) return Error::Format("unknown agent for session %s", sessionID.c_str());
  if (!def->FileBased) return syncSingleOpenCode(sessionID);

  const std::string path = FindSourceFile(sessionID);
  if (path.empty()) return Error::Format("source file not found for %s", sessionID.c_str());
  // A file remembered as failed or as holding nothing is examined again.
  clearSkip(path);

  // The project handed to the processing, as discovery would give it.
  std::string project;
  const parser::AgentType& agent = def->Type;
  if (agent == parser::AgentClaude || agent == parser::AgentIflow) {
    util::Result<std::optional<db::Session>> stored =
        db_->GetSessionFull(util::Context::Background(), sessionID);
    if (stored.ok() && *stored && !(*stored)->Project.empty() &&
        !parser::NeedsProjectReparse((*stored)->Project)) {
      project = (*stored)->Project;
    } else {
      project = parser::PathBase(parser::PathDir(path));
    }
  } else if (agent == parser::AgentKimi) {
    project = parser::PathBase(parser::PathDir(parser::PathDir(path)));
  }
  // Cursor's project is decoded from the folder above "agent-transcripts"
  // by its own format's helper, which comes with the Cursor reader.

  processResult r = processFile(path, project, agent);
  if (r.err) {
    if (r.mtime != 0) cacheSkip(path, r.mtime);
    return r.err;
  }
  if (r.skip) return Error();  // the stored session matches the file
  if (r.incremental) return writeIncremental(*r.incremental);

  if (r.results.empty() && agent == parser::AgentCodex) {
    // Asked for by id, a non-interactive Codex session is stored too.
    processResult exec = processCodexIncludeExec(path);
    if (exec.err) {
      if (r.mtime != 0) cacheSkip(path, r.mtime);
      return exec.err;
    }
    r.results = std::move(exec.results);
  }
  if (r.results.empty()) return Error();

  for (parser::ParseResult& res : r.results) {
    const std::string id = res.Session.ID;
    pendingWrite pw{std::move(res.Session), std::move(res.Messages)};
    Error err = writeSessionFull(pw);
    if (err.Is(db::ErrSessionExcluded)) continue;
    if (err) return Error::Wrap("write session " + id, err);
  }
  if (Error err = db_->LinkSubagentSessions()) {
    util::Logf("link subagent sessions: %s", err.message().c_str());
  }
  return Error();
}

processResult Engine::processCodexIncludeExec(const std::string& path) {
  processResult out;
  util::Result<std::optional<parser::ParseResult>> parsed =
      parser::ParseCodexSession(path, machine_, /*includeExec=*/true);
  if (!parsed.ok()) {
    out.err = parsed.error();
    return out;
  }
  if (!*parsed) return out;
  parser::ParseResult& r = **parsed;
  // As after any whole-file parse: the next incremental read starts at the
  // end of the last complete line, and the file's hash is kept.
  r.Session.File.Size = wholeParseOffset(path, r.Session.File.Size, r.Session.File.Mtime);
  if (util::Result<std::string> hash = ComputeFileHash(path); hash.ok()) r.Session.File.Hash = *hash;
  out.results.push_back(std::move(r));
  return out;
}

Error Engine::syncSingleOpenCode(const std::string& sessionID) {
  bool configured = false;
  auto dirs = agentDirs_.find(parser::AgentOpenCode);
  if (dirs != agentDirs_.end()) {
    for (const std::string& d : dirs->second) configured = configured || !d.empty();
  }
  if (!configured) return Error::New("opencode dir not configured");
  // Reading OpenCode's own database is not part of this build (the full
  // pass lists nothing there either): say so rather than "not found".
  return Error::Wrap("opencode session " + sessionID,
                     Error::New("reading OpenCode databases is not supported in this build"));
}

}  // namespace quorlant::sync
