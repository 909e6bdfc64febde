/*
 * Finds Kimi sessions stored as root/<project>/<session>/wire.jsonl, with the project folder's
 * name as the project. DiscoverKimiSessions walks both folder levels. FindKimiSourceFile builds
 * the single path that a "project:session" id names. MatchKimiPath checks the three-part shape of
 * a relative path, and KimiProjectOfFile reads the project back from a wire path.
 */
#include <algorithm>

#include "parser/discovery.h"

namespace quorlant::parser {

namespace {

constexpr std::string_view kWireFile = "wire.jsonl";

}  // namespace

Discovery DiscoverKimiSessions(const std::string& root) {
  Discovery found;
  std::vector<DirEntry> projects;
  if (root.empty() || !listDiscoveryDir(root, &projects, &found.Unlisted)) return found;
  for (const DirEntry& p : projects) {
    if (!isDirOrSymlink(p, root)) continue;
    const std::string projectDir = JoinPath(root, p.name);
    std::vector<DirEntry> sessions;
    if (!listDiscoveryDir(projectDir, &sessions, &found.Unlisted)) continue;
    for (const DirEntry& s : sessions) {
      // Both levels follow links to folders; loose files among the session folders are skipped.
      if (!isDirOrSymlink(s, projectDir)) continue;
      std::string wire = JoinPath(JoinPath(projectDir, s.name), kWireFile);
      // A session folder without a wire log is left out.
      if (StatKind(wire) == FileKind::kMissing) continue;
      found.Files.push_back({std::move(wire), p.name, AgentKimi});
    }
  }
  std::sort(found.Files.begin(), found.Files.end(),
            [](const DiscoveredFile& a, const DiscoveredFile& b) { return a.Path < b.Path; });
  return found;
}

std::string FindKimiSourceFile(const std::string& root, const std::string& id) {
  if (root.empty()) return "";
  const size_t colon = id.find(':');
  // The split is at the first colon, so a second colon stays in the session part, which
  // IsValidSessionID then refuses, as it refuses empty parts.
  if (colon == std::string::npos) return "";
  const std::string project = id.substr(0, colon), session = id.substr(colon + 1);
  // IsValidSessionID refuses names with "/" or "." (such as ".."), so each part can only name one
  // folder level.
  if (!IsValidSessionID(project) || !IsValidSessionID(session)) return "";
  std::string wire = JoinPath(JoinPath(JoinPath(root, project), session), kWireFile);
  return StatKind(wire) == FileKind::kMissing ? "" : wire;
}

std::optional<std::string> MatchKimiPath(const std::string& /*root*/, const std::string& rel,
                                         PathRuleCache& /*cache*/) {
  const std::vector<std::string> c = splitRelPath(rel);
  // The project is the first component; the session folder name is not checked.
  if (c.size() == 3 && c[2] == kWireFile) return c[0];
  return std::nullopt;
}

// PathDir drops "wire.jsonl" and the project is the parent of the session folder:
// "/k/work/abc/wire.jsonl" gives "work".
std::string KimiProjectOfFile(const std::string& path) { return ParentFolderName(PathDir(path)); }

}  // namespace quorlant::parser
