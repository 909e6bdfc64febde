/*
 * Finds Zencoder session logs: every .jsonl file directly in the root folder, with an empty
 * project, sorted by path. Lookup by id checks only root/<id>.jsonl, and the path matcher accepts
 * only a one-component .jsonl name, so none of the three looks into subfolders.
 */
#include <algorithm>

#include "parser/discovery.h"
#include "util/strings.h"

namespace quorlant::parser {

Discovery DiscoverZencoderSessions(const std::string& root) {
  Discovery found;
  std::vector<DirEntry> entries;
  if (root.empty() || !listDiscoveryDir(root, &entries, &found.Unlisted)) return found;
  for (const DirEntry& e : entries) {
    if (e.IsDir() || !util::EndsWith(e.name, ".jsonl")) continue;
    found.Files.push_back({JoinPath(root, e.name), "", AgentZencoder});
  }
  std::sort(found.Files.begin(), found.Files.end(),
            [](const DiscoveredFile& a, const DiscoveredFile& b) { return a.Path < b.Path; });
  return found;
}

std::string FindZencoderSourceFile(const std::string& root, const std::string& id) {
  if (root.empty() || !IsValidSessionID(id)) return "";
  std::string path = JoinPath(root, id + ".jsonl");
  return StatKind(path) == FileKind::kMissing ? "" : path;
}

std::optional<std::string> MatchZencoderPath(const std::string& /*root*/, const std::string& rel,
                                             PathRuleCache& /*cache*/) {
  const std::vector<std::string> c = splitRelPath(rel);
  // An empty string, not nullopt, signals a match that carries no project.
  if (c.size() == 1 && util::EndsWith(c[0], ".jsonl")) return std::string();
  return std::nullopt;
}

}  // namespace quorlant::parser
