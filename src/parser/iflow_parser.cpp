#include "parser/iflow_parser.h"

#include <cerrno>
#include <deque>
#include <optional>
#include <unordered_set>

#include "parser/claude_entries.h"
#include "parser/fs.h"
#include "parser/jsonl.h"
#include "platform/file_facts.h"
#include "util/json_path.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

constexpr std::string_view kIflowPrefix = "iflow:";
constexpr std::string_view kSessionFilePrefix = "session-";

// iFlow keeps an assistant line that holds only tool calls, and its lines
// carry no model or token fields.
constexpr EntryRules kIflowRules = {.keepCallsWithoutText = true, .readTokens = false};

// Adjacent lines of one burst lie less than this apart.
constexpr int64_t kBurstGapNanos = 1'000'000'000;

std::string withoutSessionPrefix(std::string id) {
  if (util::StartsWith(id, kSessionFilePrefix)) id.erase(0, kSessionFilePrefix.size());
  return id;
}

// One "user" or "assistant" line, in file order.
struct iflowEntry {
  std::string uuid;
  std::string parentUuid;
  bool isUser = false;
  int lineIndex = 0;  // among all valid JSON lines of the file, from 1
  util::Time timestamp;
  std::optional<ParsedMessage> message;  // the line's own message, if any
  // The raw line of an assistant answer whose own message is not read yet:
  // kept while its burst is open, and after that for a merged burst, whose
  // lines are read alone should a line without uuid turn merging off.
  std::string line;
  // Burst merging, applied only when every entry has a uuid: a line whose
  // content moved into its burst's last line, and the burst's merged
  // message on that last line.
  bool mergedAway = false;
  bool endsBurst = false;
  std::optional<ParsedMessage> burstMessage;
};

// The message of one line read on its own.
std::optional<ParsedMessage> lineMessage(std::string_view line, bool isUser, util::Time ts) {
  std::optional<ParsedMessage> m = extractEntryMessage(readClaudeLineFields(line), isUser, kIflowRules);
  if (m) m->Timestamp = ts;
  return m;
}

// Reads the kept line of an answer as its own message and lets the line go.
void readAlone(iflowEntry& e) {
  e.message = lineMessage(e.line, e.isUser, e.timestamp);
  std::string().swap(e.line);
}

// Only assistant lines that answer an entry form bursts.
bool mayJoinBurst(const iflowEntry& e) { return !e.isUser && !e.parentUuid.empty(); }

// True when `next` continues the burst whose last line is `last`: an
// assistant line right after it, answering the same entry, less than a
// second later (an earlier time counts as less).
bool extendsBurst(const iflowEntry& last, const iflowEntry& next) {
  return mayJoinBurst(next) && next.parentUuid == last.parentUuid &&
         next.lineIndex == last.lineIndex + 1 && !last.timestamp.IsZero() &&
         !next.timestamp.IsZero() &&
         next.timestamp.UnixNanos() - last.timestamp.UnixNanos() < kBurstGapNanos;
}

// The content array of a burst: the blocks of all its lines in order, a
// tool call repeated with the same id taken once. None when merging would
// lose content: the last line must hold an array, the others an array or
// nothing (a text content has no blocks to carry over).
std::optional<std::string> mergedBurstContent(const std::vector<util::JsonValue>& contents) {
  for (size_t i = 0; i < contents.size(); ++i) {
    const util::JsonValue& c = contents[i];
    const bool last = i + 1 == contents.size();
    if (!c.IsArray() && (last || (c.Exists() && !c.IsNull()))) return std::nullopt;
  }
  std::string merged = "[";
  std::unordered_set<std::string> toolIDs;
  for (const util::JsonValue& c : contents) {
    c.ForEachElement([&](util::JsonValue block) {
      if (jsonText(block.Key("type")) == "tool_use") {
        std::string id = jsonText(block.Key("id"));
        if (!id.empty() && !toolIDs.insert(std::move(id)).second) return true;
      }
      if (merged.size() > 1) merged.push_back(',');
      merged.append(block.Raw());
      return true;
    });
  }
  merged.push_back(']');
  return merged;
}

// Merges the burst at `positions` (two lines or more) into its last line:
// that line with its "message.content" replaced by the merged blocks makes
// the burst's one message. False for a burst that cannot be merged without
// losing content; it stays as separate lines.
bool mergeIflowBurst(std::deque<iflowEntry>& entries, const std::vector<size_t>& positions) {
  std::vector<util::JsonValue> contents;  // views into the kept lines
  for (size_t p : positions) {
    contents.push_back(readClaudeLineFields(entries[p].line).message.Get("content"));
  }
  std::optional<std::string> merged = mergedBurstContent(contents);
  if (!merged) return false;

  iflowEntry& last = entries[positions.back()];
  const std::string_view raw = contents.back().Raw();
  const size_t at = static_cast<size_t>(raw.data() - last.line.data());
  last.burstMessage = lineMessage(last.line.substr(0, at) + *merged + last.line.substr(at + raw.size()),
                                  /*isUser=*/false, last.timestamp);
  last.endsBurst = true;
  for (size_t i = 0; i + 1 < positions.size(); ++i) entries[positions[i]].mergedAway = true;
  return true;
}

// Groups assistant lines into bursts as they are read, so that only the
// lines of the burst still open are kept in memory.
class burstTracker {
 public:
  explicit burstTracker(std::deque<iflowEntry>& entries) : entries_(entries) {}

  // The entry just added at the end of the entries.
  void add() {
    const size_t pos = entries_.size() - 1;
    iflowEntry& e = entries_[pos];
    if (open_.empty() || !extendsBurst(entries_[open_.back()], e)) close();
    if (mayJoinBurst(e)) open_.push_back(pos);
  }

  // Merging is off for the whole file: every kept line is read alone.
  void abandon() {
    open_.clear();
    for (iflowEntry& e : entries_) {
      if (!e.line.empty()) readAlone(e);
    }
  }

  // Settles the burst still open: merged, or its lines read alone.
  void close() {
    if (open_.size() < 2 || !mergeIflowBurst(entries_, open_)) {
      for (size_t p : open_) readAlone(entries_[p]);
    }
    open_.clear();
  }

 private:
  std::deque<iflowEntry>& entries_;
  std::vector<size_t> open_;
};

}  // namespace

std::string IflowSessionID(const std::string& path) {
  std::string base = PathBase(path);
  if (util::EndsWith(base, ".jsonl")) base.resize(base.size() - 6);
  return std::string(kIflowPrefix) + withoutSessionPrefix(std::move(base));
}

util::Result<std::vector<ParseResult>> ParseIflowSession(const std::string& path,
                                                         const std::string& project,
                                                         const std::string& machine) {
  util::Result<platform::FileFacts> st = platform::StatFile(path);
  if (!st.ok()) return util::Error::Wrap("stat " + path, st.error());
  const std::string id = IflowSessionID(path);
  const std::string_view rawID = std::string_view(id).substr(kIflowPrefix.size());

  int fd = OpenRegularFile(path);
  if (fd < 0) return util::Error::Wrap("open " + path, OpenFailure(errno));
  lineReader reader(fd, /*ownFd=*/true);

  std::deque<iflowEntry> entries;
  burstTracker bursts(entries);
  util::Time earliest, latest;
  std::string parentID;
  bool parentTested = false;
  bool allHaveUuid = true;
  int lineIndex = 0;
  while (std::optional<std::string> line = reader.nextJSON()) {
    ++lineIndex;
    ClaudeLineFields f = readClaudeLineFields(*line);
    const util::Time ts = parseTimestamp(jsonText(f.timestamp));
    earliest = earlierTime(earliest, ts);
    latest = laterTime(latest, ts);
    const std::string kind = jsonText(f.type);
    if (kind != "user" && kind != "assistant") continue;
    if (!parentTested) {
      std::string sid = jsonText(f.sessionId);
      if (!sid.empty()) {
        parentTested = true;
        sid = withoutSessionPrefix(std::move(sid));
        if (sid != rawID) parentID = std::string(kIflowPrefix) + sid;
      }
    }
    iflowEntry e;
    e.uuid = jsonText(f.uuid);
    e.parentUuid = jsonText(f.parentUuid);
    e.isUser = kind == "user";
    e.lineIndex = lineIndex;
    e.timestamp = ts;
    if (e.uuid.empty() && allHaveUuid) {
      allHaveUuid = false;
      bursts.abandon();
    }
    if (allHaveUuid && mayJoinBurst(e)) {
      e.line = std::move(*line);  // read once its burst is known; f is not read after this
    } else {
      e.message = extractEntryMessage(f, e.isUser, kIflowRules);
      if (e.message) e.message->Timestamp = ts;
    }
    entries.push_back(std::move(e));
    if (allHaveUuid) bursts.add();
  }
  if (!reader.err().ok()) return util::Error::Wrap("reading " + path, reader.err());
  bursts.close();

  const bool merge = !entries.empty() && allHaveUuid;
  ParseResult r;
  for (iflowEntry& e : entries) {
    if (merge && e.mergedAway) continue;
    std::optional<ParsedMessage>& m = merge && e.endsBurst ? e.burstMessage : e.message;
    if (!m) continue;
    m->Ordinal = static_cast<int>(r.Messages.size());
    r.Messages.push_back(std::move(*m));
  }

  ParsedSession& s = r.Session;
  s.ID = id;
  s.Project = project;
  s.Machine = machine;
  s.Agent = AgentIflow;
  s.ParentSessionID = std::move(parentID);
  // Every entry's time is a line's time, so the file's span covers them.
  s.StartedAt = earliest;
  s.EndedAt = latest;
  countMessages(r.Messages, &s);
  s.File = FileInfo{.Path = path, .Size = st->Size, .Mtime = st->MtimeNanos, .Hash = ""};
  r.Warnings.LinesOverLimit = reader.skipped().LinesOverLimit;
  r.Warnings.LinesNotJSON = reader.skipped().LinesNotJSON;

  std::vector<ParseResult> out;
  out.push_back(std::move(r));
  return out;
}

ClaudeProjectHints ExtractIflowProjectHints(const std::string& path) {
  return readProjectHints(path, /*skipMeta=*/true);
}

util::Result<std::vector<ParseResult>> ParseDiscoveredIflowSession(
    const std::string& path, const std::string& projectFolder, const std::string& machine) {
  return ParseIflowSession(path, projectOfTranscript(projectFolder, ExtractIflowProjectHints(path)),
                           machine);
}

}  // namespace quorlant::parser
