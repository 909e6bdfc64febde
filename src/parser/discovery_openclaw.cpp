/*
 * Picks, for each OpenClaw session under root/<agent>/sessions, the one file that stands for it:
 * the live "<id>.jsonl" if present, otherwise the best archive "<id>.jsonl.deleted.*",
 * "<id>.jsonl.reset.*" or "<id>.jsonl.full.bak". IsOpenClawSessionFile and OpenClawSessionID
 * classify names and key them by session. bestOpenClawEntry ranks two entries of one session, and
 * standingEntries folds a folder listing into one entry per id. Discovery, FindOpenClawSourceFile
 * and MatchOpenClawPath all go through standingEntries, so they agree on which archive stands.
 */
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "parser/discovery.h"
#include "parser/jsonl.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

constexpr std::string_view kLive = ".jsonl";
constexpr std::string_view kArchived = ".jsonl.";
constexpr std::string_view kSessions = "sessions";

bool isLive(std::string_view name) { return util::EndsWith(name, kLive); }

// The text after the first ".jsonl." that does not open the name, or none.
std::optional<std::string_view> archiveSuffix(std::string_view name) {
  const size_t at = name.find(kArchived);
  // A name that begins with ".jsonl." has no session id before it, so it counts as no archive.
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return name.substr(at + kArchived.size());
}

// The modification time of an entry itself, or none when it cannot be read.
std::optional<std::pair<int64_t, int64_t>> modTime(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds form a pair, so comparing pairs orders by second first, then by
  // fraction.
  return std::make_pair(static_cast<int64_t>(st.st_mtim.tv_sec),
                        static_cast<int64_t>(st.st_mtim.tv_nsec));
}

}  // namespace

bool IsOpenClawSessionFile(std::string_view name) {
  if (isLive(name)) return true;
  std::optional<std::string_view> rest = archiveSuffix(name);
  if (!rest) return false;
  // Any other text after ".jsonl.", such as "x.jsonl.tmp", makes the name no session file.
  return util::StartsWith(*rest, "deleted.") || util::StartsWith(*rest, "reset.") ||
         *rest == "full.bak";
}

std::string OpenClawSessionID(std::string_view name) {
  // Example: "abc.jsonl.reset.2024-01-15T10-30-00Z" gives "abc"; a ".jsonl" at the very start is
  // not taken as the end of an id, and then only a trailing ".jsonl" is removed.
  const size_t at = name.find(kLive);
  if (at != std::string_view::npos && at > 0) return std::string(name.substr(0, at));
  if (util::EndsWith(name, kLive)) name.remove_suffix(kLive.size());
  return std::string(name);
}

// Returns an empty Time for "full.bak" or a suffix without a "kind.stamp" form; the stamp must
// have "T" at index 10 and end in "Z".
util::Time openClawArchiveTime(std::string_view name) {
  std::optional<std::string_view> rest = archiveSuffix(name);
  if (!rest || *rest == "full.bak") return {};
  const size_t dot = rest->find('.');
  if (dot == std::string_view::npos) return {};
  // The stamp is written without ":" so that it can stand in a file name.
  std::string stamp(rest->substr(dot + 1));
  const size_t t = stamp.find('T');
  if (t == std::string::npos || t != 10 || !util::EndsWith(stamp, "Z")) return {};
  int replaced = 0;
  // Only the first two dashes after "T" become colons: "2024-01-15T10-30-00Z" turns into
  // "2024-01-15T10:30:00Z", and the date's dashes stay.
  for (size_t i = t + 1; i < stamp.size() && replaced < 2; ++i) {
    if (stamp[i] == '-') {
      stamp[i] = ':';
      ++replaced;
    }
  }
  return parseTimestamp(stamp);
}

// Returns the entry to keep: a live file beats an archive; then the later archive stamp wins; then
// any stamp beats none; then the newer modification time wins. Ties and unreadable times keep
// current, so the first entry seen wins by default.
const DirEntry& bestOpenClawEntry(const std::string& dir, const DirEntry& current,
                                  const DirEntry& candidate) {
  const bool currentLive = isLive(current.name), candidateLive = isLive(candidate.name);
  if (currentLive != candidateLive) return currentLive ? current : candidate;
  const util::Time ct = openClawArchiveTime(current.name);
  const util::Time nt = openClawArchiveTime(candidate.name);
  // Equal stamps keep current.
  if (!ct.IsZero() && !nt.IsZero()) return nt > ct ? candidate : current;
  if (!ct.IsZero()) return current;
  if (!nt.IsZero()) return candidate;
  const auto cm = modTime(JoinPath(dir, current.name));
  const auto nm = modTime(JoinPath(dir, candidate.name));
  // lstat runs on each name inside dir, so a link is ranked by its own time, not its target's.
  if (!cm || !nm) return current;
  return *nm > *cm ? candidate : current;
}

namespace {

// The standing entry of every session in one sessions folder, by session id.
std::map<std::string, DirEntry> standingEntries(const std::string& dir,
                                                const std::vector<DirEntry>& entries) {
  std::map<std::string, DirEntry> best;
  for (const DirEntry& e : entries) {
    // Folders are skipped even when their names look like session files.
    if (e.IsDir() || !IsOpenClawSessionFile(e.name)) continue;
    // The first entry for an id is stored as it is; later ones replace it only when
    // bestOpenClawEntry picks them.
    auto [it, inserted] = best.try_emplace(OpenClawSessionID(e.name), e);
    if (!inserted) it->second = bestOpenClawEntry(dir, it->second, e);
  }
  return best;
}

}  // namespace

Discovery DiscoverOpenClawSessions(const std::string& root) {
  Discovery found;
  std::vector<DirEntry> agents;
  if (root.empty() || !listDiscoveryDir(root, &agents, &found.Unlisted)) return found;
  for (const DirEntry& a : agents) {
    // Agent folders whose names fail IsValidSessionID are skipped, like loose files and links that
    // do not reach a folder.
    if (!IsValidSessionID(a.name) || !isDirOrSymlink(a, root)) continue;
    const std::string dir = JoinPath(JoinPath(root, a.name), kSessions);
    std::vector<DirEntry> entries;
    // An agent without a readable sessions folder adds nothing; listDiscoveryDir is given Unlisted
    // to record the failure.
    if (!listDiscoveryDir(dir, &entries, &found.Unlisted)) continue;
    for (const auto& [id, e] : standingEntries(dir, entries)) {
      // OpenClaw files carry no project.
      found.Files.push_back({JoinPath(dir, e.name), "", AgentOpenClaw});
    }
  }
  std::sort(found.Files.begin(), found.Files.end(),
            [](const DiscoveredFile& a, const DiscoveredFile& b) { return a.Path < b.Path; });
  return found;
}

std::string FindOpenClawSourceFile(const std::string& root, const std::string& id) {
  if (root.empty()) return "";
  const size_t colon = id.find(':');
  if (colon == std::string::npos) return "";
  // Splits at the first colon into agent and session; each must pass IsValidSessionID, so neither
  // may hold another colon or a dot.
  const std::string agent = id.substr(0, colon), session = id.substr(colon + 1);
  if (!IsValidSessionID(agent) || !IsValidSessionID(session)) return "";
  const std::string dir = JoinPath(JoinPath(root, agent), kSessions);
  std::string live = JoinPath(dir, session + std::string(kLive));
  // The live name is tried first, without listing the folder; any existing entry of that name is
  // returned.
  if (StatKind(live) != FileKind::kMissing) return live;
  std::vector<DirEntry> entries;
  // The folder is read only when no live file exists, and with ReadDir, so a failure gives ""
  // without being recorded.
  if (!ReadDir(dir, &entries)) return "";
  const std::map<std::string, DirEntry> best = standingEntries(dir, entries);
  auto it = best.find(session);
  return it == best.end() ? "" : JoinPath(dir, it->second.name);
}

std::optional<std::string> MatchOpenClawPath(const std::string& root, const std::string& rel,
                                             PathRuleCache& /*cache*/) {
  const std::vector<std::string> c = splitRelPath(rel);
  if (c.size() != 3 || !IsValidSessionID(c[0]) || c[1] != kSessions ||
      !IsOpenClawSessionFile(c[2])) {
    return std::nullopt;
  }
  // A live file always stands for its session, with no disk check.
  if (isLive(c[2])) return std::string();
  // An archive stands for its session only while no live file does, and
  // only when it is the best of the session's archives.
  const std::string sid = OpenClawSessionID(c[2]);
  const std::string dir = JoinPath(JoinPath(root, c[0]), kSessions);
  // A live file beside the archive shadows it.
  if (StatKind(JoinPath(dir, sid + std::string(kLive))) != FileKind::kMissing) return std::nullopt;
  // The archive must be the very path FindOpenClawSourceFile picks, compared as a string with root
  // joined to rel; each check lists the sessions folder again.
  if (FindOpenClawSourceFile(root, c[0] + ":" + sid) != JoinPath(root, rel)) return std::nullopt;
  // An empty project, as in discovery.
  return std::string();
}

}  // namespace quorlant::parser
