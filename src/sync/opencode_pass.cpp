// OpenCode's sessions, read from OpenCode's own database in each configured
// directory instead of from transcript files: the step that follows the file
// agents in a pass, and the single-session sync of an OpenCode session.
//
// A database that cannot be read right now (locked by OpenCode past the busy
// timeout, its write-ahead log not openable) is logged and passed over; its
// sessions stay unchanged in the archive and are read by the next pass.
#include <chrono>

#include "parser/agents.h"
#include "parser/fs.h"
#include "parser/opencode_parser.h"
#include "sync/engine.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"

namespace quorlant::sync {

using Clock = std::chrono::steady_clock;
using util::Error;

namespace {

constexpr std::string_view kOpenCodePrefix = "opencode:";

std::string databaseIn(const std::string& dir) {
  return parser::JoinPath(dir, parser::AgentByType(parser::AgentOpenCode)->DatabaseFile);
}

std::string describeRows(const std::string& where, const parser::ParseWarnings& w) {
  return util::Sprintf("skipped %d %s in %s: data not readable", w.RowsNotDecoded,
                       w.RowsNotDecoded == 1 ? "row" : "rows", where.c_str());
}

}  // namespace

std::vector<std::string> Engine::openCodeDirs() const {
  auto it = agentDirs_.find(parser::AgentOpenCode);
  return it == agentDirs_.end() ? std::vector<std::string>() : it->second;
}

void Engine::syncOpenCode(const util::Context& ctx, const std::vector<std::string>& dirs, bool logTimes,
                          SyncStats& stats) {
  const Clock::time_point start = Clock::now();
  int parsed = 0;
  Clock::duration writing{};
  for (const std::string& dir : dirs) {
    if (ctx.Done()) break;
    if (dir.empty()) continue;
    syncOneOpenCode(ctx, dir, stats, [&](pendingWrite& pw) {
      // Written as soon as it is parsed: a large history is never held whole.
      ++parsed;
      ++stats.TotalSessions;
      const Clock::time_point w = Clock::now();
      Error err = writeSessionFull(pw);
      writing += Clock::now() - w;
      if (err.Is(store::ErrSessionExcluded)) return;
      if (err) {
        stats.RecordFailed();
        ++stats.writesFailed;
        stats.failures.push_back({pw.sess.File.Path, err.message()});
      } else {
        stats.RecordSynced(1);
      }
    });
  }
  if (!logTimes) return;
  if (parsed > 0)
    util::Logf("opencode write: %d sessions in %s", parsed, util::FormatElapsed(writing).c_str());
  util::Logf("opencode sync: %s", util::FormatElapsed(Clock::now() - start).c_str());
}

void Engine::syncOneOpenCode(const util::Context& ctx, const std::string& dir, SyncStats& stats,
                             const std::function<void(pendingWrite&)>& write) {
  const std::string dbPath = databaseIn(dir);
  util::Result<parser::OpenCodeListing> listed = parser::ListOpenCodeSessionMeta(dbPath);
  if (!listed.ok()) {
    util::Logf("sync opencode: %s", listed.error().message().c_str());
    return;
  }
  if (listed->RowsWithoutID > 0) {
    noteWarning(stats, util::Sprintf("skipped %d session %s without an id in %s", listed->RowsWithoutID,
                                     listed->RowsWithoutID == 1 ? "row" : "rows", dbPath.c_str()));
  }
  // One connection for the changed sessions, opened at the first of them.
  std::unique_ptr<parser::OpenCodeReader> reader;
  for (const parser::OpenCodeSessionMeta& meta : listed->Sessions) {
    if (ctx.Done()) return;
    // Nothing to store, or refused as excluded, at this very update time.
    if (isSkipCached(meta.VirtualPath, meta.FileMtime)) continue;
    std::optional<db::StoredFileInfo> stored = db_->GetFileInfoByPath(meta.VirtualPath);
    if (stored && stored->FileMtime == meta.FileMtime) continue;

    if (!reader) {
      util::Result<std::unique_ptr<parser::OpenCodeReader>> opened = parser::OpenCodeReader::Open(dbPath);
      if (!opened.ok()) {
        util::Logf("sync opencode: %s", opened.error().message().c_str());
        return;
      }
      reader = std::move(*opened);
    }
    util::Result<parser::OpenCodeParse> parsed = reader->Parse(meta.SessionID, machine_);
    if (!parsed.ok()) {
      util::Logf("opencode session %s: %s", meta.SessionID.c_str(), parsed.error().message().c_str());
      // A lock outlasting the busy timeout holds for the sessions after this
      // one too: they wait for the next pass rather than 3 seconds each.
      if (parsed.error().Is(parser::ErrOpenCodeBusy)) return;
      continue;
    }
    if (parsed->Warnings.RowsNotDecoded > 0)
      noteWarning(stats, describeRows(meta.VirtualPath, parsed->Warnings));
    if (!parsed->Result) {
      cacheSkip(meta.VirtualPath, meta.FileMtime);
      continue;
    }
    clearSkip(meta.VirtualPath);
    pendingWrite pw{std::move(parsed->Result->Session), std::move(parsed->Result->Messages)};
    write(pw);
  }
}

Error Engine::syncSingleOpenCode(const std::string& sessionID) {
  const std::string rawID =
      util::StartsWith(sessionID, kOpenCodePrefix) ? sessionID.substr(kOpenCodePrefix.size()) : sessionID;
  bool configured = false;
  Error lastErr;
  for (const std::string& dir : openCodeDirs()) {
    if (dir.empty()) continue;
    configured = true;
    util::Result<parser::OpenCodeParse> parsed =
        parser::ParseOpenCodeSession(databaseIn(dir), rawID, machine_);
    if (!parsed.ok()) {
      lastErr = parsed.error();
      continue;
    }
    if (parsed->Warnings.RowsNotDecoded > 0) {
      util::Logf("warning: %s", describeRows(databaseIn(dir) + "#" + rawID, parsed->Warnings).c_str());
    }
    if (!parsed->Result) continue;
    pendingWrite pw{std::move(parsed->Result->Session), std::move(parsed->Result->Messages)};
    Error err = writeSessionFull(pw);
    if (err.Is(store::ErrSessionExcluded)) return Error();
    if (err) return Error::Wrap("write session " + sessionID, err);
    return Error();
  }
  if (!configured) return Error::New("opencode dir not configured");
  if (lastErr) return Error::Wrap("opencode session " + sessionID, lastErr);
  return Error::Format("opencode session %s not found", sessionID.c_str());
}

}  // namespace quorlant::sync
