/*
 * Finds Claude session logs in a root whose entries are project folders, or links to them. A
 * project holds session logs ending in ".jsonl" at its top level, plus subagent logs at
 * "<project>/<session>/subagents/agent-*.jsonl". Each hit records the project folder name. The
 * lookup by id and the relative-path matcher follow the same two shapes, so a file that discovery
 * lists also matches by path.
 */
#include <algorithm>

#include "parser/discovery.h"
#include "util/strings.h"

namespace quorlant::parser {

Discovery DiscoverClaudeProjects(const std::string& root) {
  Discovery found;
  std::vector<DiscoveredFile>& files = found.Files;
  std::vector<DirEntry> projects;
  if (!listDiscoveryDir(root, &projects, &found.Unlisted)) return found;
  // entries and subagents are reused across iterations to avoid reallocating them.
  std::vector<DirEntry> entries, subagents;
  for (const DirEntry& project : projects) {
    if (!isDirOrSymlink(project, root)) continue;
    const std::string project_dir = JoinPath(root, project.name);
    if (!listDiscoveryDir(project_dir, &entries, &found.Unlisted)) continue;
    for (const DirEntry& e : entries) {
      // Files starting with "agent-" are accepted only under a subagents folder, never at the
      // project top level.
      if (e.IsDir() || !util::EndsWith(e.name, ".jsonl") || util::StartsWith(e.name, "agent-")) {
        continue;
      }
      files.push_back({JoinPath(project_dir, e.name), project.name, AgentClaude});
    }
    // This second pass over the same listing treats each subfolder as a session that may hold
    // subagent logs.
    for (const DirEntry& e : entries) {
      if (!e.IsDir()) continue;
      const std::string sub_dir = JoinPath(project_dir, e.name) + "/subagents";
      if (!listDiscoveryDir(sub_dir, &subagents, &found.Unlisted)) continue;
      for (const DirEntry& s : subagents) {
        if (s.IsDir() || !util::StartsWith(s.name, "agent-") || !util::EndsWith(s.name, ".jsonl")) {
          continue;
        }
        files.push_back({sub_dir + "/" + s.name, project.name, AgentClaude});
      }
    }
  }
  std::sort(files.begin(), files.end(),
            [](const DiscoveredFile& a, const DiscoveredFile& b) { return a.Path < b.Path; });
  return found;
}

std::string FindClaudeSourceFile(const std::string& root, const std::string& id) {
  // The id is checked before it is used as part of a file name.
  if (!IsValidSessionID(id)) return "";
  std::vector<DirEntry> projects;
  // ReadDir is used here, so folders that cannot be listed are not reported anywhere.
  if (!ReadDir(root, &projects)) return "";
  const std::string file_name = id + ".jsonl";
  for (const DirEntry& project : projects) {
    if (!isDirOrSymlink(project, root)) continue;
    std::string candidate = JoinPath(JoinPath(root, project.name), file_name);
    // Top-level session logs are tried in every project before any subagent folder, and the first
    // existing path wins.
    if (StatKind(candidate) != FileKind::kMissing) return candidate;
  }
  // Only "agent-" ids can be subagent logs, so any other id stops here.
  if (!util::StartsWith(id, "agent-")) return "";
  std::vector<DirEntry> sessions;
  for (const DirEntry& project : projects) {
    if (!project.IsDir()) continue;
    const std::string project_dir = JoinPath(root, project.name);
    if (!ReadDir(project_dir, &sessions)) continue;
    for (const DirEntry& session : sessions) {
      if (!session.IsDir()) continue;
      std::string candidate = JoinPath(project_dir, session.name) + "/subagents/" + file_name;
      if (StatKind(candidate) != FileKind::kMissing) return candidate;
    }
  }
  return "";
}

std::optional<std::string> MatchClaudePath(const std::string& /*root*/, const std::string& rel,
                                           PathRuleCache& /*cache*/) {
  const std::vector<std::string> c = splitRelPath(rel);
  const std::string& file = c.back();
  if (!util::EndsWith(file, ".jsonl")) return std::nullopt;
  const bool agentFile = util::StartsWith(file, "agent-");
  // "proj/abc.jsonl" maps to project "proj".
  if (c.size() == 2 && !agentFile) return c[0];
  // "proj/sess/subagents/agent-x.jsonl" also maps to "proj".
  if (c.size() == 4 && c[2] == "subagents" && agentFile) return c[0];
  return std::nullopt;
}

}  // namespace quorlant::parser
