// The agent table: the thirteen supported agents, in the order in which they
// are enumerated everywhere (configuration defaults, discovery, settings).
//
// The table is built once, on first use, and never changed afterwards; it is
// safe to read from any thread. Rows are handed out by reference or pointer
// into the table and stay valid for the life of the process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/incremental.h"
#include "parser/types.h"
#include "util/result.h"

namespace quorlant::parser {

// Lists every session file under one root directory. Never fails: unreadable
// folders and files are skipped, and the folders that exist but cannot be
// listed are named in Unlisted. Files are sorted by path in byte order.
using DiscoverFn = std::function<Discovery(const std::string& root)>;
// Finds the file of one session under a root directory, given the session id
// without the agent's IDPrefix. Returns "" when there is none.
using FindSourceFn = std::function<std::string(const std::string& root, const std::string& rawID)>;
class PathRuleCache;  // discovery.h

// The project discovery under `root` gives the file at `rel` (relative to the
// root, "/"-separated, strictly inside it), or nothing when discovery would
// not list that file. What the rule reads from disk is kept in the cache of
// the batch of paths being classified. See discovery.h.
using MatchPathFn = std::function<std::optional<std::string>(
    const std::string& root, const std::string& rel, PathRuleCache& cache)>;
// A name derived from a session file's path alone (a session id, a project).
using NameOfFileFn = std::function<std::string(const std::string& path)>;
// True for a file the sync passes over as unchanged without asking the
// archive (a transcript whose preferred twin is synced instead).
using PassOverFn = std::function<bool(const std::string& path)>;

// How the sync tells that a file is unchanged since its sessions were stored:
// the stored file size and modification time equal the file's.
enum class UnchangedTest {
  kByPath,       // of the newest session stored for the file's path
  kBySessionID,  // of the session SessionIDFunc names
  // As kBySessionID, and the stored project is current (not empty, not of
  // the older naming), so that an outdated name is parsed again.
  kBySessionIDWithProject,
};

struct ParseOptions {
  // Keep sessions an ordinary pass leaves out (Codex's non-interactive
  // ones): a session asked for by id is stored whatever started it.
  bool IncludeNonInteractive = false;
  // The directories configured for the agent, for a parser that refuses a
  // file reaching outside them through links; null when not known.
  const std::vector<std::string>* ConfiguredDirs = nullptr;
};

// Parses one whole session file: (path, project as discovery gave it, machine
// name, options). Any project naming of the agent's own happens inside. No
// session is an empty list, not an error.
using ParseFileFn = std::function<util::Result<std::vector<ParseResult>>(
    const std::string& path, const std::string& project, const std::string& machine,
    const ParseOptions& options)>;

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
  // For an agent that keeps its sessions in a database of its own instead
  // (OpenCode): the database's file name inside each session directory. The
  // watcher follows such a directory itself, not the folders below it.
  std::string DatabaseFile = "";

  // ---- finding files. Null for agents that are not file-based or whose
  // discovery is not available in this build; callers test before calling.
  DiscoverFn DiscoverFunc;
  FindSourceFn FindSourceFunc;
  // The path rule of DiscoverFunc, set exactly when it is.
  MatchPathFn MatchPathFunc = nullptr;

  // ---- reading one file (the sync's per-file step). ParseFunc is null for
  // agents whose parser this build lacks: a file of theirs fails to sync.
  UnchangedTest Unchanged = UnchangedTest::kByPath;
  NameOfFileFn SessionIDFunc = nullptr;  // the session id a file holds; for kBySessionID*
  PassOverFn PassOverFunc = nullptr;     // null: no file is passed over
  // Reads the lines appended since the stored read offset; null: none, the
  // whole file is parsed whenever it changed.
  IncrementalParseFunc IncrementalFunc = nullptr;
  ParseFileFn ParseFunc = nullptr;
  // The sync stores the file's content hash with every session it parsed
  // (false where the parser fills the hash itself).
  bool StoresFileHash = true;
  // A parsed session with a parent but no relationship gets the consumers'
  // default: "subagent" for an "agent-" id, else "continuation".
  bool CompletesRelationships = false;

  // ---- one session synced by id: the project handed to ParseFunc.
  // With KeepsStoredProject a current stored project (not empty, not of the
  // older naming) is handed over; otherwise ProjectOfFileFunc of the path,
  // or "" when it is null.
  bool KeepsStoredProject = false;
  NameOfFileFn ProjectOfFileFunc = nullptr;

  // True when files of this agent can be parsed in this build.
  bool Parses() const { return FileBased && static_cast<bool>(ParseFunc); }
};

// The table, in its fixed order.
const std::vector<AgentDef>& Registry();

// The first row whose non-empty IDPrefix begins `id`; the claude row when no
// prefix matches and `id` holds no ':'; otherwise nullptr.
const AgentDef* AgentByPrefix(std::string_view id);

// The row whose Type equals `type`, or nullptr (e.g. "chatgpt", "claude-ai").
const AgentDef* AgentByType(const AgentType& type);

}  // namespace quorlant::parser
