// Classification of changed paths: which agent a file reported by the watcher
// belongs to and which project discovery would give it, judged from the
// shape of its path below the configured agent directories. Internal to
// package sync.
//
// A file is classified exactly when the agent's discovery would list it,
// with the same agent and project, so that a changed file lands where a full
// pass would put it. Each agent's shapes are its row's path rule
// (parser::AgentDef::MatchPathFunc); agents whose discovery this build lacks
// list nothing and so classify nothing.
//
// Pure apart from the status queries some path rules make and the project
// files they read; thread-safe (a cache is used by one thread).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "parser/agents.h"
#include "parser/discovery.h"
#include "parser/types.h"
#include "sync/engine.h"  // AgentDirs

namespace quorlant::sync {

// The path of `path` relative to `dir`, "/"-separated, when `path` lies
// strictly inside `dir`; both are cleaned lexically first. Nothing when one
// is absolute and the other relative, or the relative path is ".", ".." or
// begins with "../".
std::optional<std::string> isUnder(const std::string& dir, const std::string& path);

// The agent and project of one path: the agents are tried in the agent
// table's order and each agent's non-empty directories in configured order;
// the first path rule that matches decides. What the rules read from disk is
// kept in `cache`, which belongs to the batch the path is part of.
std::optional<parser::DiscoveredFile> classifyOnePath(const AgentDirs& dirs,
                                                      const std::string& path,
                                                      parser::PathRuleCache& cache);
// The same for a path on its own (a batch of one).
std::optional<parser::DiscoveredFile> classifyOnePath(const AgentDirs& dirs,
                                                      const std::string& path);

// classifyOnePath of each path with one cache for the whole list (so a
// Gemini directory's project files are read once), keeping the classified
// ones in input order.
std::vector<parser::DiscoveredFile> classifyPaths(const AgentDirs& dirs,
                                                  const std::vector<std::string>& paths);

}  // namespace quorlant::sync
