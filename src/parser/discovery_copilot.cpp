/*
 * Finds Copilot sessions under "<root>/session-state". A session is stored either as a folder
 * "<id>/events.jsonl" or as a flat file "<id>.jsonl", and the folder log takes precedence over the
 * flat copy. Discovery first collects the folders that hold an events log, then emits those logs
 * and only the flat files that no such folder covers. Lookup by id and the relative-path matcher
 * apply the same precedence. Every result carries an empty project.
 */
#include <algorithm>
#include <set>

#include "parser/discovery.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

constexpr std::string_view kStateDir = "session-state";
constexpr std::string_view kEventsFile = "events.jsonl";
constexpr std::string_view kFlatSuffix = ".jsonl";

std::string eventsLogOf(const std::string& stateDir, const std::string& id) {
  return JoinPath(JoinPath(stateDir, id), kEventsFile);
}

bool exists(const std::string& path) { return StatKind(path) != FileKind::kMissing; }

// True when `id` in the session-state folder is a session folder (not a
// link to one) holding an events log: discovery lists that log, and it wins
// over a flat copy of the session.
bool isSessionFolder(const std::string& stateDir, const std::string& id) {
  // LstatKind is used, so a link to a folder is not treated as a session folder here.
  return LstatKind(JoinPath(stateDir, id)) == FileKind::kDir && exists(eventsLogOf(stateDir, id));
}

}  // namespace

Discovery DiscoverCopilotSessions(const std::string& root) {
  Discovery found;
  if (root.empty()) return found;
  const std::string stateDir = JoinPath(root, kStateDir);
  std::vector<DirEntry> entries;
  if (!listDiscoveryDir(stateDir, &entries, &found.Unlisted)) return found;
  // The set is filled in a separate first pass so a flat file can be dropped whichever order the
  // listing returns.
  std::set<std::string> folders;
  for (const DirEntry& e : entries) {
    if (e.IsDir() && exists(eventsLogOf(stateDir, e.name))) folders.insert(e.name);
  }
  for (const DirEntry& e : entries) {
    if (e.IsDir()) {
      if (folders.count(e.name) > 0) {
        found.Files.push_back({eventsLogOf(stateDir, e.name), "", AgentCopilot});
      }
    } else if (util::EndsWith(e.name, kFlatSuffix) &&
               folders.count(e.name.substr(0, e.name.size() - kFlatSuffix.size())) == 0) {
      found.Files.push_back({JoinPath(stateDir, e.name), "", AgentCopilot});
    }
  }
  std::sort(found.Files.begin(), found.Files.end(),
            [](const DiscoveredFile& a, const DiscoveredFile& b) { return a.Path < b.Path; });
  return found;
}

std::string FindCopilotSourceFile(const std::string& root, const std::string& id) {
  if (root.empty() || !IsValidSessionID(id)) return "";
  const std::string stateDir = JoinPath(root, kStateDir);
  // The events log is tried before the flat file, which keeps the same precedence as discovery.
  if (std::string log = eventsLogOf(stateDir, id); exists(log)) return log;
  std::string flat = JoinPath(stateDir, id + std::string(kFlatSuffix));
  return exists(flat) ? flat : "";
}

std::optional<std::string> MatchCopilotPath(const std::string& root, const std::string& rel,
                                            PathRuleCache& /*cache*/) {
  const std::vector<std::string> c = splitRelPath(rel);
  // The path must start at the session-state folder and go at least one level below it.
  if (c.size() < 2 || c[0] != kStateDir) return std::nullopt;
  const std::string stateDir = JoinPath(root, kStateDir);
  // For example "session-state/abc/events.jsonl".
  if (c.size() == 3 && c[2] == kEventsFile) {
    if (!isSessionFolder(stateDir, c[1])) return std::nullopt;
    return std::string();
  }
  // The only other accepted shape is "session-state/<id>.jsonl".
  if (c.size() != 2 || !util::EndsWith(c[1], kFlatSuffix)) return std::nullopt;
  // A flat copy counts only while its session folder holds no events log.
  if (isSessionFolder(stateDir, c[1].substr(0, c[1].size() - kFlatSuffix.size()))) {
    return std::nullopt;
  }
  return std::string();
}

}  // namespace quorlant::parser
