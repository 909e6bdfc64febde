#include <algorithm>

#include "parser/discovery.h"
#include "util/strings.h"

namespace quorlant::parser {

std::vector<DiscoveredFile> DiscoverClaudeProjects(const std::string& root) {
  std::vector<DiscoveredFile> files;
  std::vector<DirEntry> projects;
  if (!ReadDir(root, &projects)) return files;
  std::vector<DirEntry> entries, subagents;
  for (const DirEntry& project : projects) {
    if (!isDirOrSymlink(project, root)) continue;
    const std::string project_dir = JoinPath(root, project.name);
    if (!ReadDir(project_dir, &entries)) continue;
    for (const DirEntry& e : entries) {
      if (e.IsDir() || !util::EndsWith(e.name, ".jsonl") || util::StartsWith(e.name, "agent-")) {
        continue;
      }
      files.push_back({JoinPath(project_dir, e.name), project.name, AgentClaude});
    }
    for (const DirEntry& e : entries) {
      if (!e.IsDir()) continue;
      const std::string sub_dir = JoinPath(project_dir, e.name) + "/subagents";
      if (!ReadDir(sub_dir, &subagents)) continue;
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
  return files;
}

std::string FindClaudeSourceFile(const std::string& root, const std::string& id) {
  if (!IsValidSessionID(id)) return "";
  std::vector<DirEntry> projects;
  if (!ReadDir(root, &projects)) return "";
  const std::string file_name = id + ".jsonl";
  for (const DirEntry& project : projects) {
    if (!isDirOrSymlink(project, root)) continue;
    std::string candidate = JoinPath(JoinPath(root, project.name), file_name);
    if (StatKind(candidate) != FileKind::kMissing) return candidate;
  }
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

}  // namespace quorlant::parser
