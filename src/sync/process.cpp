// The per-file step: decide whether a session file needs work and, when it
// does, read its appended lines or parse it whole. Runs on the workers;
// reads files and the archive, writes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "parser/agents.h"
#include "parser/claude_parser.h"
#include "parser/codex_parser.h"
#include "parser/fs.h"
#include "parser/project.h"
#include "sync/engine.h"
#include "sync/hash.h"
#include "sync/whole_parse.h"
#include "util/json_path.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::sync {

using util::Error;

namespace {

int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

bool preadAll(int fd, int64_t pos, size_t n, std::string* out) {
  out->resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out->data() + done, n - done, static_cast<off_t>(pos) + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Stores the read offset and the file hash on every session of a whole-file
// parse.
void settleWholeParse(const std::string& path, std::vector<parser::ParseResult>& results) {
  if (results.empty()) return;
  const parser::FileInfo& f = results.front().Session.File;
  int64_t offset = wholeParseOffset(path, f.Size, f.Mtime);
  util::Result<std::string> hash = ComputeFileHash(path);
  for (parser::ParseResult& r : results) {
    r.Session.File.Size = offset;
    if (hash.ok()) r.Session.File.Hash = *hash;
  }
}

std::string trimJSONL(const std::string& name) {
  if (name.size() > 5 && util::EndsWith(name, ".jsonl")) return name.substr(0, name.size() - 6);
  return name;
}

}  // namespace

int64_t wholeParseOffset(const std::string& path, int64_t size, int64_t mtime) {
  if (size <= 0) return 0;
  int fd = parser::OpenRegularFile(path);
  if (fd < 0) return 0;
  struct stat st;
  int64_t answer = 0;
  if (::fstat(fd, &st) == 0 && st.st_size == size && mtimeNanos(st) == mtime) {
    // Find the last line feed.
    constexpr int64_t kChunk = 64 * 1024;
    int64_t lineStart = 0;
    std::string chunk;
    bool ok = true;
    for (int64_t hi = size; hi > 0;) {
      int64_t lo = std::max<int64_t>(0, hi - kChunk);
      if (!preadAll(fd, lo, static_cast<size_t>(hi - lo), &chunk)) {
        ok = false;
        break;
      }
      size_t nl = chunk.rfind('\n');
      if (nl != std::string::npos) {
        lineStart = lo + static_cast<int64_t>(nl) + 1;
        break;
      }
      hi = lo;
    }
    if (ok) {
      answer = lineStart;
      std::string tail;
      if (lineStart == size) {
        answer = size;
      } else if (size - lineStart <= static_cast<int64_t>(parser::lineReader::kMaxLineLength) &&
                 preadAll(fd, lineStart, static_cast<size_t>(size - lineStart), &tail) &&
                 util::JsonValid(tail)) {
        answer = size;
      }
    }
  }
  ::close(fd);
  return answer;
}

processResult Engine::processFile(const std::string& path, const std::string& project,
                                  const parser::AgentType& agent) {
  processResult out;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    out.err = Error::Wrap("stat " + path, Error::New(std::strerror(errno)));
    return out;
  }
  fileFacts facts{parser::PathBase(path), static_cast<int64_t>(st.st_size), mtimeNanos(st)};
  if (isSkipCached(path, facts.mtime)) {
    out.skip = true;
  } else if (agent == parser::AgentClaude) {
    out = processClaude(path, project, facts);
  } else if (agent == parser::AgentCodex) {
    out = processCodex(path, facts);
  } else if (agent != parser::AgentOpenCode && parser::AgentByType(agent) != nullptr) {
    // Agents whose discovery is not built list no files; a path of theirs
    // can only come from elsewhere.
    out.err = Error::Format("no parser for agent type: %s", agent.str().c_str());
  } else {
    out.err = Error::Format("unknown agent type: %s", agent.str().c_str());
  }
  out.mtime = facts.mtime;
  return out;
}

bool Engine::shouldSkipByPath(const std::string& path, const fileFacts& facts) {
  std::optional<db::StoredFileInfo> info = db_->GetFileInfoByPath(path);
  return info && info->FileSize == facts.size && info->FileMtime == facts.mtime;
}

processResult Engine::processClaude(const std::string& path, const std::string& project,
                                    const fileFacts& facts) {
  processResult out;
  const std::string sessionID = trimJSONL(facts.name);

  // Unchanged (same stored size and modification time) with a current
  // project: skipped, after one read of the stored row. The full lookup also
  // sees a session in the trash, whose unchanged file must not be parsed
  // again at every pass.
  util::Result<std::optional<db::Session>> stored =
      db_->GetSessionFull(util::Context::Background(), sessionID);
  if (stored.ok() && *stored) {
    const db::Session& s = **stored;
    if (s.FileSize.value_or(0) == facts.size && s.FileMtime.value_or(0) == facts.mtime &&
        !s.Project.empty() && !parser::NeedsProjectReparse(s.Project)) {
      out.skip = true;
      return out;
    }
  }

  if (std::optional<processResult> inc =
          tryIncrementalJSONL(path, facts, "claude", parser::ParseClaudeSessionFrom)) {
    return std::move(*inc);
  }

  std::string proj = parser::GetProjectName(project);
  parser::ClaudeProjectHints hints = parser::ExtractClaudeProjectHints(path);
  if (!hints.Cwd.empty()) {
    std::string fromCwd = parser::ExtractProjectFromCwdWithBranch(hints.Cwd, hints.GitBranch);
    if (!fromCwd.empty()) proj = std::move(fromCwd);
  }

  util::Result<std::vector<parser::ParseResult>> parsed =
      parser::ParseClaudeSession(path, proj, machine_);
  if (!parsed.ok()) {
    out.err = parsed.error();
    return out;
  }
  out.results = std::move(*parsed);
  settleWholeParse(path, out.results);
  for (parser::ParseResult& r : out.results) {
    parser::ParsedSession& s = r.Session;
    if (s.ParentSessionID.empty() || !s.RelationshipType.empty()) continue;
    s.RelationshipType = s.ID.size() > 5 && util::StartsWith(s.ID, "agent-")
                             ? parser::RelSubagent
                             : parser::RelContinuation;
  }
  return out;
}

processResult Engine::processCodex(const std::string& path, const fileFacts& facts) {
  processResult out;
  if (shouldSkipByPath(path, facts)) {
    out.skip = true;
    return out;
  }
  // Exec sessions (originator "codex_exec") are left out.
  parser::IncrementalParseFunc fromOffset = [](const std::string& p, int64_t offset,
                                               int startOrdinal) {
    return parser::ParseCodexSessionFrom(p, offset, startOrdinal, /*includeExec=*/false);
  };
  if (std::optional<processResult> inc = tryIncrementalJSONL(path, facts, "codex", fromOffset)) {
    return std::move(*inc);
  }
  util::Result<std::optional<parser::ParseResult>> parsed =
      parser::ParseCodexSession(path, machine_, /*includeExec=*/false);
  if (!parsed.ok()) {
    out.err = parsed.error();
    return out;
  }
  if (!*parsed) return out;  // no session: the collector caches the skip
  out.results.push_back(std::move(**parsed));
  settleWholeParse(path, out.results);
  return out;
}

std::optional<processResult> Engine::tryIncrementalJSONL(const std::string& path,
                                                         const fileFacts& facts,
                                                         const char* agentName,
                                                         const parser::IncrementalParseFunc& parse) {
  // Only a file that holds exactly one stored session, read up to an offset
  // that the file has grown past, and whose session has messages.
  std::optional<db::IncrementalInfo> info = db_->GetSessionForIncremental(path);
  if (!info || info->FileSize <= 0 || info->FileSize >= facts.size) return std::nullopt;
  util::Result<int> maxOrdinal = db_->MaxOrdinal(info->ID);
  if (!maxOrdinal.ok() || *maxOrdinal < 0) return std::nullopt;

  util::Result<parser::IncrementalResult> read = parse(path, info->FileSize, *maxOrdinal + 1);
  if (!read.ok()) {
    util::Logf("incremental %s %s: %s (%s)", agentName, path.c_str(), read.error().message().c_str(),
               read.error().Is(parser::ErrCodexNeedsFullParse) ? "explicit full parse fallback"
                                                               : "full parse");
    return std::nullopt;
  }

  processResult out;
  parser::IncrementalResult& r = *read;
  if (r.Messages.empty() && r.Consumed == 0) {
    // Only an unfinished last line was added; it is read once complete.
    out.skip = true;
    return out;
  }

  incrementalUpdate u;
  u.sessionID = info->ID;
  u.endedAt = r.EndedAt;
  u.msgCount = info->MsgCount;
  u.userMsgCount = info->UserMsgCount;
  u.fileSize = info->FileSize + r.Consumed;
  u.fileMtime = facts.mtime;
  u.totalOutputTokens = info->TotalOutputTokens;
  u.peakContextTokens = info->PeakContextTokens;
  u.hasTotalOutputTokens = info->HasTotalOutputTokens;
  u.hasPeakContextTokens = info->HasPeakContextTokens;
  if (!r.Messages.empty()) {
    util::Logf("incremental %s %s: %zu new message(s) from offset %lld", agentName,
               info->ID.c_str(), r.Messages.size(), static_cast<long long>(info->FileSize));
    u.hasTotalOutputTokens = info->HasTotalOutputTokens || info->TotalOutputTokens > 0;
    u.hasPeakContextTokens = info->HasPeakContextTokens || info->PeakContextTokens > 0;
    for (const parser::ParsedMessage& m : r.Messages) {
      if (m.Role == parser::RoleUser) ++u.userMsgCount;
      parser::TokenFlags presence = m.TokenPresence();
      if (presence.HasOutput) {
        u.totalOutputTokens += m.OutputTokens;
        u.hasTotalOutputTokens = true;
      }
      if (presence.HasContext) {
        u.peakContextTokens = u.hasPeakContextTokens
                                  ? std::max(u.peakContextTokens, m.ContextTokens)
                                  : m.ContextTokens;
        u.hasPeakContextTokens = true;
      }
    }
    u.msgCount += static_cast<int>(r.Messages.size());
    u.msgs = std::move(r.Messages);
  }
  out.incremental = std::move(u);
  return out;
}

}  // namespace quorlant::sync
