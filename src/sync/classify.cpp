#include "sync/classify.h"

#include <sys/stat.h>

#include "parser/agents.h"
#include "parser/discovery.h"
#include "parser/fs.h"
#include "util/strings.h"

namespace quorlant::sync {

namespace {

std::vector<std::string> splitSlash(const std::string& rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// The name without its final extension.
std::string stem(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

using util::EndsWith;
using util::StartsWith;

}  // namespace

std::optional<std::string> isUnder(const std::string& dir, const std::string& path) {
  std::string rel;
  if (!parser::RelPath(parser::CleanPath(dir), parser::CleanPath(path), &rel)) return std::nullopt;
  if (rel == "." || rel == ".." || StartsWith(rel, "../")) return std::nullopt;
  return rel;
}

std::optional<std::string> matchAgentShape(const parser::AgentType& agent, const std::string& dir,
                                           const std::string& rel) {
  const std::vector<std::string> c = splitSlash(rel);
  const std::string& file = c.back();

  if (agent == parser::AgentClaude) {
    // <project>/<session>.jsonl, or a subagent's transcript in a session's
    // "subagents" folder.
    if (!EndsWith(rel, ".jsonl")) return std::nullopt;
    const bool agentFile = StartsWith(stem(file), "agent-");
    if (c.size() == 2 && !agentFile) return c[0];
    if (c.size() == 4 && c[2] == "subagents" && agentFile) return c[0];
    return std::nullopt;
  }
  if (agent == parser::AgentCodex) {
    // <year>/<month>/<day>/<rollout>.jsonl
    if (c.size() == 4 && parser::IsDigits(c[0]) && parser::IsDigits(c[1]) &&
        parser::IsDigits(c[2]) && EndsWith(file, ".jsonl")) {
      return std::string();
    }
    return std::nullopt;
  }
  if (agent == parser::AgentCopilot) {
    // Below "session-state": <id>/events.jsonl, or a flat <id>.jsonl that
    // has no events.jsonl twin.
    if (c.empty() || c[0] != "session-state") return std::nullopt;
    const std::vector<std::string> s(c.begin() + 1, c.end());
    if (s.size() == 2 && s[1] == "events.jsonl") return std::string();
    if (s.size() == 1 && EndsWith(s[0], ".jsonl") &&
        !exists(parser::JoinPath(dir, "session-state/" + stem(s[0]) + "/events.jsonl"))) {
      return std::string();
    }
    return std::nullopt;
  }
  if (agent == parser::AgentIflow) {
    if (c.size() == 2 && StartsWith(file, "session-") && EndsWith(file, ".jsonl")) return c[0];
    return std::nullopt;
  }
  if (agent == parser::AgentKimi) {
    if (c.size() == 3 && file == "wire.jsonl") return c[0];
    return std::nullopt;
  }
  if (agent == parser::AgentZencoder) {
    if (c.size() == 1 && EndsWith(file, ".jsonl")) return std::string();
    return std::nullopt;
  }
  // Gemini, Cursor, Amp, VS Code Copilot, Pi and OpenClaw paths need their
  // own format's helpers (project maps, folder-name decoding, a look into
  // the file); they come with those formats.
  return std::nullopt;
}

std::optional<parser::DiscoveredFile> classifyOnePath(const AgentDirs& dirs,
                                                      const std::string& path) {
  for (const parser::AgentDef& def : parser::Registry()) {
    // What discovery cannot list is not classified either.
    if (!def.FileBased || !def.DiscoverFunc) continue;
    auto it = dirs.find(def.Type);
    if (it == dirs.end()) continue;
    for (const std::string& dir : it->second) {
      if (dir.empty()) continue;
      std::optional<std::string> rel = isUnder(dir, path);
      if (!rel) continue;
      std::optional<std::string> project = matchAgentShape(def.Type, parser::CleanPath(dir), *rel);
      if (project) return parser::DiscoveredFile{path, *project, def.Type};
    }
  }
  return std::nullopt;
}

std::vector<parser::DiscoveredFile> classifyPaths(const AgentDirs& dirs,
                                                  const std::vector<std::string>& paths) {
  std::vector<parser::DiscoveredFile> out;
  for (const std::string& p : paths) {
    if (std::optional<parser::DiscoveredFile> f = classifyOnePath(dirs, p)) out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace quorlant::sync
