// The agent table: the thirteen supported agents, in the order in which they
// are enumerated everywhere (configuration defaults, discovery, settings).
//
// The table is built once, on first use, and never changed afterwards; it is
// safe to read from any thread. Rows are handed out by reference or pointer
// into the table and stay valid for the life of the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/types.h"

namespace quorlant::parser {

// Lists every session file under one root directory. Never fails: unreadable
// folders and files are skipped. Results are sorted by path in byte order.
using DiscoverFn = std::function<std::vector<DiscoveredFile>(const std::string& root)>;
// Finds the file of one session under a root directory, given the session id
// without the agent's IDPrefix. Returns "" when there is none.
using FindSourceFn = std::function<std::string(const std::string& root, const std::string& rawID)>;

struct AgentDef {
  AgentType Type;
  std::string DisplayName;
  // Environment variable naming one session directory; replaces the configured ones.
  std::string EnvVar;
  // Configuration-file key holding a list of directories; empty where the agent has none.
  std::string ConfigKey;
  // Default session directories, relative to the user's home directory.
  std::vector<std::string> DefaultDirs;
  // Prefix of this agent's session ids; empty only for Claude Code.
  std::string IDPrefix;
  // Subdirectories of each session directory that the watcher follows;
  // empty means the directory itself.
  std::vector<std::string> WatchSubdirs;
  // Sessions are files, discovered, watched and parsed one by one.
  bool FileBased = false;
  // Empty (null) for agents that are not file-based or whose discovery is
  // not available in this build; callers test before calling.
  DiscoverFn DiscoverFunc;
  FindSourceFn FindSourceFunc;
};

// The table, in its fixed order.
const std::vector<AgentDef>& Registry();

// The first row whose non-empty IDPrefix begins `id`; the claude row when no
// prefix matches and `id` holds no ':'; otherwise nullptr.
const AgentDef* AgentByPrefix(std::string_view id);

// The row whose Type equals `type`, or nullptr (e.g. "chatgpt", "claude-ai").
const AgentDef* AgentByType(const AgentType& type);

}  // namespace quorlant::parser
