// The per-file step: decide whether a session file needs work and, when it
// does, read its appended lines or parse it whole. Runs on the workers;
// reads files and the archive, writes nothing.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "parser/agents.h"
#include "parser/fs.h"
#include "parser/jsonl.h"
#include "parser/project.h"
#include "platform/file_facts.h"
#include "sync/convert.h"
#include "sync/engine.h"
#include "sync/hash.h"
#include "sync/whole_parse.h"
#include "util/json_path.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::sync {

using util::Error;

namespace {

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

// The start of the line that ends at `end`: just after the last line feed
// before it, or 0 when there is none. Looks at most `reach` bytes back;
// -1 when the line feed lies farther back or a read fails.
int64_t lineStartBefore(int fd, int64_t end, int64_t reach) {
  constexpr int64_t kChunk = 64 * 1024;
  const int64_t floor = std::max<int64_t>(0, end - reach);
  std::string chunk;
  for (int64_t hi = end; hi > floor;) {
    const int64_t lo = std::max<int64_t>(floor, hi - kChunk);
    if (!preadAll(fd, lo, static_cast<size_t>(hi - lo), &chunk)) return -1;
    if (size_t nl = chunk.rfind('\n'); nl != std::string::npos) {
      return lo + static_cast<int64_t>(nl) + 1;
    }
    hi = lo;
  }
  return floor == 0 ? 0 : -1;
}

// Whether the bytes [start, end), a line without its line feed, are one
// complete JSON value the line reader would take.
bool lastLineIsJSON(int fd, int64_t start, int64_t end) {
  if (end - start > static_cast<int64_t>(parser::lineReader::kMaxLineLength)) return false;
  std::string tail;
  return preadAll(fd, start, static_cast<size_t>(end - start), &tail) && util::JsonValid(tail);
}

// Completes every session of a whole-file parse: the read offset where the
// agent's appended lines are read on their own, and the file hash where the
// sync stores it.
void settleWholeParse(const parser::AgentDef& def, const std::string& path,
                      std::vector<parser::ParseResult>& results) {
  if (results.empty()) return;
  if (def.IncrementalFunc) {
    const parser::FileInfo& f = results.front().Session.File;
    int64_t offset = wholeParseOffset(path, f.Size, f.Mtime);
    for (parser::ParseResult& r : results) r.Session.File.Size = offset;
  }
  if (def.StoresFileHash) {
    util::Result<std::string> hash = ComputeFileHash(path);
    if (hash.ok()) {
      for (parser::ParseResult& r : results) r.Session.File.Hash = *hash;
    }
  }
}

// "skipped 3 lines in <path>: 2 over the line limit, 1 not valid JSON";
// entries cut off by a loop of parent links, and the elements of a
// document's message list that are no messages, are named the same way.
std::string describeSkipped(const std::string& path, const parser::ParseWarnings& w) {
  auto count = [](int n, const char* one, const char* many) {
    return util::Sprintf("%d %s", n, n == 1 ? one : many);
  };
  std::string what, why;
  auto add = [](std::string& list, const char* sep, const std::string& item) {
    if (!list.empty()) list += sep;
    list += item;
  };
  const int lines = w.LinesOverLimit + w.LinesNotJSON;
  if (lines > 0) add(what, " and ", count(lines, "line", "lines"));
  if (w.EntriesInCycle > 0) add(what, " and ", count(w.EntriesInCycle, "entry", "entries"));
  if (w.MessagesNotObjects > 0) {
    add(what, " and ", count(w.MessagesNotObjects, "message", "messages"));
  }
  if (w.LinesOverLimit > 0) add(why, ", ", util::Sprintf("%d over the line limit", w.LinesOverLimit));
  if (w.LinesNotJSON > 0) add(why, ", ", util::Sprintf("%d not valid JSON", w.LinesNotJSON));
  if (w.EntriesInCycle > 0) {
    add(why, ", ", util::Sprintf("%d cut off by a uuid cycle", w.EntriesInCycle));
  }
  if (w.MessagesNotObjects > 0) {
    add(why, ", ", util::Sprintf("%d not a JSON object", w.MessagesNotObjects));
  }
  return "skipped " + what + " in " + path + ": " + why;
}

// For a path whose stat (links followed) failed with `statErrno`: the error
// of a link that leads nowhere when the path itself is such a link, else
// nothing (a vanished file or a refused lookup is a failure of its own).
util::Error brokenLink(const std::string& path, int statErrno) {
  const char* what = statErrno == ENOENT  ? "dangling symbolic link"
                     : statErrno == ELOOP ? "symbolic link loop"
                                          : nullptr;
  if (what == nullptr) return util::Error();
  util::Result<platform::FileFacts> self = platform::LstatFile(path);
  if (!self.ok() || self->Regular || self->Dir) return util::Error();
  return Error::WrapText(path + ": not a regular file (" + what + ")", errNotRegularFile);
}

// For a path that stat found: the error when it is no regular file.
util::Error notRegularFile(const std::string& path, const platform::FileFacts& facts) {
  if (facts.Regular) return util::Error();
  return Error::WrapText(path + ": not a regular file" + (facts.Dir ? " (directory)" : ""),
                         errNotRegularFile);
}

// A session with a parent but no recorded relation is a subagent when its id
// says so, else a continuation.
void completeRelationships(std::vector<parser::ParseResult>& results) {
  for (parser::ParseResult& r : results) {
    parser::ParsedSession& s = r.Session;
    if (s.ParentSessionID.empty() || !s.RelationshipType.empty()) continue;
    s.RelationshipType = s.ID.size() > 5 && util::StartsWith(s.ID, "agent-")
                             ? parser::RelSubagent
                             : parser::RelContinuation;
  }
}

}  // namespace

int64_t wholeParseOffset(const std::string& path, int64_t size, int64_t mtime) {
  if (size <= 0) return 0;
  int fd = parser::OpenRegularFile(path);
  if (fd < 0) return 0;
  util::Result<platform::FileFacts> st = platform::StatOpenFile(fd);
  int64_t answer = 0;
  if (st.ok() && st->Size == size && st->MtimeNanos == mtime) {
    const int64_t lineStart = lineStartBefore(fd, size, size);
    if (lineStart == size || (lineStart >= 0 && lastLineIsJSON(fd, lineStart, size))) {
      answer = size;
    } else if (lineStart > 0) {
      answer = lineStart;
    }
  }
  ::close(fd);
  return answer;
}

bool endsLineAt(const std::string& path, int64_t offset) {
  if (offset <= 0) return offset == 0;
  int fd = parser::OpenRegularFile(path);
  if (fd < 0) return false;
  std::string last;
  const bool read = preadAll(fd, offset - 1, 1, &last);
  bool ends = read && last[0] == '\n';
  if (read && !ends) {
    // A last line stored without its line feed. No stored offset follows a
    // line longer than the line reader takes whole, so the search for its
    // start stops there.
    const int64_t reach = static_cast<int64_t>(parser::lineReader::kMaxLineLength) + 1;
    const int64_t lineStart = lineStartBefore(fd, offset, reach);
    ends = lineStart >= 0 && lastLineIsJSON(fd, lineStart, offset);
  }
  ::close(fd);
  return ends;
}

processResult Engine::processFile(const std::string& path, const std::string& project,
                                  const parser::AgentType& agent,
                                  const parser::ParseOptions& options) {
  processResult out;
  util::Result<platform::FileFacts> facts = platform::StatFile(path);
  if (!facts.ok()) {
    out.err = brokenLink(path, errno);
    if (!out.err) out.err = Error::Wrap("stat " + path, facts.error());
    return out;
  }
  out.err = notRegularFile(path, *facts);
  if (out.err) return out;
  const parser::AgentDef* def = parser::AgentByType(agent);
  if (isSkipCached(path, facts->MtimeNanos)) {
    out.skip = true;
  } else if (def == nullptr || !def->FileBased) {
    out.err = Error::Format("unknown agent type: %s", agent.str().c_str());
  } else if (!def->Parses()) {
    // Agents whose reader is not built list no files; a path of theirs
    // can only come from elsewhere.
    out.err = Error::Format("no parser for agent type: %s", agent.str().c_str());
  } else {
    out = processAgentFile(*def, path, project, *facts, options);
  }
  out.mtime = facts->MtimeNanos;
  return out;
}

processResult Engine::processAgentFile(const parser::AgentDef& def, const std::string& path,
                                       const std::string& project,
                                       const platform::FileFacts& facts,
                                       const parser::ParseOptions& options) {
  processResult out;
  if ((def.PassOverFunc && def.PassOverFunc(path)) || isUnchanged(def, path, facts)) {
    out.skip = true;
    return out;
  }
  if (def.IncrementalFunc) {
    if (std::optional<processResult> inc =
            tryIncrementalJSONL(path, facts, def.Type.str().c_str(), def.IncrementalFunc)) {
      return std::move(*inc);
    }
  }

  parser::ParseOptions opts = options;
  if (auto dirs = agentDirs_.find(def.Type); dirs != agentDirs_.end()) {
    opts.ConfiguredDirs = &dirs->second;
  }
  util::Result<std::vector<parser::ParseResult>> parsed =
      def.ParseFunc(path, project, machine_, opts);
  if (!parsed.ok()) {
    out.err = parsed.error();
    return out;
  }
  // No session at all leaves the answer empty: the collector caches the skip.
  out.results = std::move(*parsed);
  if (isNewAndEmpty(path, out.results)) {
    out.results.clear();
    return out;
  }
  settleWholeParse(def, path, out.results);
  if (def.CompletesRelationships) completeRelationships(out.results);
  if (!out.results.empty() && !out.results.front().Warnings.Empty()) {
    out.warnings.push_back(describeSkipped(path, out.results.front().Warnings));
  }
  noteShrunkSessions(path, out);
  return out;
}

bool Engine::isNewAndEmpty(const std::string& path,
                           const std::vector<parser::ParseResult>& results) {
  for (const parser::ParseResult& r : results) {
    if (!r.Messages.empty()) return false;
  }
  return !results.empty() && !db_->GetFileInfoByPath(path);
}

void Engine::noteShrunkSessions(const std::string& path, processResult& out) {
  // The whole parse replaces what is stored; a file that now gives fewer
  // messages (cut short, rewritten) loses the others from the archive.
  for (const parser::ParseResult& r : out.results) {
    std::optional<int> held = db_->GetSessionMessageCount(r.Session.ID);
    if (!held) continue;
    const int now = storedMessageCount(r.Messages);
    if (now >= *held) continue;
    out.warnings.push_back(util::Sprintf(
        "session %s: %s now gives %d messages, the archive held %d; the stored ones are replaced",
        r.Session.ID.c_str(), path.c_str(), now, *held));
  }
}

bool Engine::isUnchanged(const parser::AgentDef& def, const std::string& path,
                         const platform::FileFacts& facts) {
  switch (def.Unchanged) {
    case parser::UnchangedTest::kByPath:
      return shouldSkipByPath(path, facts);
    case parser::UnchangedTest::kBySessionID:
      return shouldSkipFile(def.SessionIDFunc(path), facts, /*needCurrentProject=*/false);
    case parser::UnchangedTest::kBySessionIDWithProject:
      return shouldSkipFile(def.SessionIDFunc(path), facts, /*needCurrentProject=*/true);
  }
  return false;
}

bool Engine::shouldSkipByPath(const std::string& path, const platform::FileFacts& facts) {
  std::optional<db::StoredFileInfo> info = db_->GetFileInfoByPath(path);
  return info && info->FileSize == facts.Size && info->FileMtime == facts.MtimeNanos;
}

bool Engine::shouldSkipFile(const std::string& sessionID, const platform::FileFacts& facts,
                            bool needCurrentProject) {
  // One read of the stored row. The full lookup also sees a session in the
  // trash, whose unchanged file must not be parsed again at every pass.
  util::Result<std::optional<store::Session>> stored =
      db_->GetSessionFull(util::Context::Background(), sessionID);
  if (!stored.ok() || !*stored) return false;
  const store::Session& s = **stored;
  if (s.FileSize.value_or(0) != facts.Size || s.FileMtime.value_or(0) != facts.MtimeNanos) {
    return false;
  }
  return !needCurrentProject || parser::IsCurrentProjectName(s.Project);
}

std::optional<processResult> Engine::tryIncrementalJSONL(const std::string& path,
                                                         const platform::FileFacts& facts,
                                                         const char* agentName,
                                                         const parser::IncrementalParseFunc& parse) {
  // Only a file that holds exactly one stored session, read up to an offset
  // that the file has grown past, and whose session has messages.
  std::optional<db::IncrementalInfo> info = db_->GetSessionForIncremental(path);
  if (!info || info->FileSize <= 0 || info->FileSize >= facts.Size) return std::nullopt;
  // A file rewritten in place since (truncated, then written longer) is no
  // append: reading on from the old offset would add the new file's tail to
  // the old messages.
  if (!endsLineAt(path, info->FileSize)) {
    util::Logf("incremental %s %s: offset %lld no longer ends a line, file rewritten (full parse)",
               agentName, path.c_str(), static_cast<long long>(info->FileSize));
    return std::nullopt;
  }
  util::Result<int> maxOrdinal = db_->MaxOrdinal(info->ID);
  if (!maxOrdinal.ok() || *maxOrdinal < 0) return std::nullopt;

  util::Result<parser::IncrementalResult> read = parse(path, info->FileSize, *maxOrdinal + 1);
  if (!read.ok()) {
    util::Logf("incremental %s %s: %s (%s)", agentName, path.c_str(), read.error().message().c_str(),
               read.error().Is(parser::ErrWholeParseRequired) ? "explicit full parse fallback"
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

  if (!r.Warnings.Empty()) out.warnings.push_back(describeSkipped(path, r.Warnings));

  incrementalUpdate u;
  u.sessionID = info->ID;
  u.endedAt = r.EndedAt;
  u.msgCount = info->MsgCount;
  u.userMsgCount = info->UserMsgCount;
  u.fileSize = info->FileSize + r.Consumed;
  u.fileMtime = facts.MtimeNanos;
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
