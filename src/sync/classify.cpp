/*
 * Decides which agent and project a changed path belongs to by testing it against each file-based
 * agent's configured directories and path rules. isUnder turns the path into one relative to a
 * directory, classifyOnePath walks the agent table and returns on the first rule that matches, and
 * classifyPaths runs a batch with one shared rule cache and drops the paths nothing claims.
 */
#include "sync/classify.h"

#include "parser/agents.h"
#include "parser/fs.h"
#include "util/strings.h"

namespace quorlant::sync {

std::optional<std::string> isUnder(const std::string& dir, const std::string& path) {
  std::string rel;
  if (!parser::RelPath(parser::CleanPath(dir), parser::CleanPath(path), &rel)) return std::nullopt;
  // A relative path of "." is the directory itself, and "../x" is outside it. For example, dir
  // "/a/b" with path "/a/c" gives "../c", which is rejected.
  if (rel == "." || rel == ".." || util::StartsWith(rel, "../")) return std::nullopt;
  return rel;
}

std::optional<parser::DiscoveredFile> classifyOnePath(const AgentDirs& dirs,
                                                      const std::string& path,
                                                      parser::PathRuleCache& cache) {
  for (const parser::AgentDef& def : parser::Registry()) {
    // What discovery cannot list is not classified either.
    if (!def.FileBased || !def.DiscoverFunc || !def.MatchPathFunc) continue;
    auto it = dirs.find(def.Type);
    if (it == dirs.end()) continue;
    for (const std::string& dir : it->second) {
      if (dir.empty()) continue;
      std::optional<std::string> rel = isUnder(dir, path);
      if (!rel) continue;
      std::optional<std::string> project = def.MatchPathFunc(parser::CleanPath(dir), *rel, cache);
      // A rule that gives no project lets later directories and later agents try. Where trees
      // overlap, the earlier agent in the table wins.
      if (project) return parser::DiscoveredFile{path, *project, def.Type};
    }
  }
  return std::nullopt;
}

std::optional<parser::DiscoveredFile> classifyOnePath(const AgentDirs& dirs,
                                                      const std::string& path) {
  parser::PathRuleCache cache;
  return classifyOnePath(dirs, path, cache);
}

std::vector<parser::DiscoveredFile> classifyPaths(const AgentDirs& dirs,
                                                  const std::vector<std::string>& paths) {
  parser::PathRuleCache cache;
  std::vector<parser::DiscoveredFile> out;
  for (const std::string& p : paths) {
    if (std::optional<parser::DiscoveredFile> f = classifyOnePath(dirs, p, cache)) {
      out.push_back(std::move(*f));
    }
  }
  return out;
}

}  // namespace quorlant::sync
