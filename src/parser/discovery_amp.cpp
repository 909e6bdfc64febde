/*
 * Recognises thread files named "T-<id>.json" that sit directly in one folder. The name check
 * feeds every operation: listing the folder, turning a path back into a thread id, finding the
 * file for an id, and matching a path relative to the root. Every hit carries an empty project and
 * the Amp agent tag.
 */
#include <algorithm>

#include "parser/discovery.h"
#include "util/strings.h"

namespace quorlant::parser {

namespace {

constexpr std::string_view kThreadFileSuffix = ".json";

}  // namespace

bool isValidAmpThreadID(std::string_view id) {
  // The size check comes before id[2] so a short id such as "T-" is rejected without indexing past
  // its end.
  return id.size() >= 3 && util::StartsWith(id, "T-") && isAlphanum(id[2]) && IsValidSessionID(id);
}

bool IsAmpThreadFileName(std::string_view name) {
  if (!util::EndsWith(name, kThreadFileSuffix)) return false;
  return isValidAmpThreadID(name.substr(0, name.size() - kThreadFileSuffix.size()));
}

std::string ampThreadIDFromPath(std::string_view path) {
  std::string name = PathBase(path);
  // For "/threads/T-0.json" the base name passes and the id is "T-0". Any other name gives an
  // empty string.
  if (!IsAmpThreadFileName(name)) return "";
  name.resize(name.size() - kThreadFileSuffix.size());
  return name;
}

Discovery DiscoverAmpSessions(const std::string& root) {
  Discovery found;
  std::vector<DirEntry> entries;
  if (root.empty() || !listDiscoveryDir(root, &entries, &found.Unlisted)) return found;
  for (const DirEntry& e : entries) {
    // Only direct children are examined, and a directory named like a thread file is skipped.
    if (e.IsDir() || !IsAmpThreadFileName(e.name)) continue;
    found.Files.push_back({JoinPath(root, e.name), "", AgentAmp});
  }
  std::sort(found.Files.begin(), found.Files.end(),
            [](const DiscoveredFile& a, const DiscoveredFile& b) { return a.Path < b.Path; });
  return found;
}

std::string FindAmpSourceFile(const std::string& root, const std::string& id) {
  if (root.empty() || !isValidAmpThreadID(id)) return "";
  std::string path = JoinPath(root, id + std::string(kThreadFileSuffix));
  // Anything at the path, a directory included, counts as found.
  return StatKind(path) == FileKind::kMissing ? "" : path;
}

std::optional<std::string> MatchAmpPath(const std::string& /*root*/, const std::string& rel,
                                        PathRuleCache& /*cache*/) {
  // A slash means the file is not a direct child of the root.
  if (rel.find('/') != std::string::npos || !IsAmpThreadFileName(rel)) return std::nullopt;
  return std::string();
}

}  // namespace quorlant::parser
