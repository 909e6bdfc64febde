/*
 * Finds iFlow session logs, files named "session-*.jsonl" one folder below the root, and uses that
 * folder's name as the project. DiscoverIflowProjects walks every project folder. MatchIflowPath
 * checks the same two-level shape from a relative path alone. FindIflowSourceFile probes each
 * project folder for the one file name an id yields. All three judge names through
 * isIflowSessionFileName.
 */
#include <algorithm>

#include "parser/discovery.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

// Judges the name only; DiscoverIflowProjects rejects folders itself.
bool isIflowSessionFileName(std::string_view name) {
  return util::StartsWith(name, "session-") && util::EndsWith(name, ".jsonl");
}

}  // namespace

Discovery DiscoverIflowProjects(const std::string& root) {
  Discovery found;
  std::vector<DirEntry> projects;
  // An empty root, or a root that cannot be listed, yields an empty result; listDiscoveryDir is
  // given Unlisted so it can record the failing folder.
  if (root.empty() || !listDiscoveryDir(root, &projects, &found.Unlisted)) return found;
  for (const DirEntry& p : projects) {
    // Loose files at the root and links to files are skipped; links to folders are followed.
    if (!isDirOrSymlink(p, root)) continue;
    const std::string dir = JoinPath(root, p.name);
    std::vector<DirEntry> files;
    if (!listDiscoveryDir(dir, &files, &found.Unlisted)) continue;
    for (const DirEntry& f : files) {
      if (f.IsDir() || !isIflowSessionFileName(f.name)) continue;
      found.Files.push_back({JoinPath(dir, f.name), p.name, AgentIflow});
    }
  }
  // Results are ordered by full path in byte order, whatever order the folders were listed in.
  std::sort(found.Files.begin(), found.Files.end(),
            [](const DiscoveredFile& a, const DiscoveredFile& b) { return a.Path < b.Path; });
  return found;
}

std::string FindIflowSourceFile(const std::string& root, const std::string& id) {
  if (root.empty() || !IsValidSessionID(id)) return "";
  // A session id holds the file's id and may carry more after its fifth "-".
  std::string fileID = id;
  size_t dash = std::string::npos;
  // Example: in "0199a2b3-c4d5-7e6f-8a9b-0c1d2e3f4a5b-extra-part" the fifth dash is at index 36,
  // so the id is cut to the 36-character UUID; with four dashes or fewer the loop ends on npos and
  // the id stays whole.
  for (int seen = 0; seen < 5; ++seen) {
    dash = fileID.find('-', dash == std::string::npos ? 0 : dash + 1);
    if (dash == std::string::npos) break;
  }
  if (dash != std::string::npos) fileID.resize(dash);

  std::vector<DirEntry> projects;
  // ReadDir is used here, so a root that cannot be read gives "" without being recorded anywhere.
  if (!ReadDir(root, &projects)) return "";
  for (const DirEntry& p : projects) {
    if (!isDirOrSymlink(p, root)) continue;
    std::string candidate = JoinPath(JoinPath(root, p.name), "session-" + fileID + ".jsonl");
    // The first project folder in listing order that holds the name wins, and any existing kind of
    // entry counts.
    if (StatKind(candidate) != FileKind::kMissing) return candidate;
  }
  return "";
}

// Root and cache are unused: the match rests on the relative path's shape, and the project is its
// first component.
std::optional<std::string> MatchIflowPath(const std::string& /*root*/, const std::string& rel,
                                          PathRuleCache& /*cache*/) {
  const std::vector<std::string> c = splitRelPath(rel);
  if (c.size() == 2 && isIflowSessionFileName(c[1])) return c[0];
  return std::nullopt;
}

}  // namespace quorlant::parser
