/*
 * Builds the table of supported agents, one row per agent, and the lookups over it. Each row gives
 * an agent's environment variable, config key, default folders and ID prefix, plus the functions
 * that discover its sessions, recognise its paths, tell whether a file is unchanged and parse a
 * file. The adapters in the anonymous namespace give every file parser one signature (path,
 * project, machine, options) returning a vector of results, so callers can treat all agents alike.
 * Registry builds the table once; AgentByPrefix and AgentByType return pointers into it, valid for
 * the life of the program.
 */
#include "parser/agents.h"

#include "parser/amp_parser.h"
#include "parser/claude_parser.h"
#include "parser/codex_parser.h"
#include "parser/copilot_parser.h"
#include "parser/cursor_parser.h"
#include "parser/discovery.h"
#include "parser/gemini_parser.h"
#include "parser/iflow_parser.h"
#include "parser/kimi_parser.h"
#include "parser/opencode_parser.h"
#include "parser/openclaw_parser.h"
#include "parser/pi_parser.h"
#include "parser/vscode_copilot_parser.h"
#include "parser/zencoder_parser.h"

namespace quorlant::parser {

namespace {

// Claude's discovered-session parser already returns a vector, so only the options are dropped and
// the project folder is passed on.
util::Result<std::vector<ParseResult>> ParseClaudeFile(const std::string& path,
                                                       const std::string& projectFolder,
                                                       const std::string& machine,
                                                       const ParseOptions& /*options*/) {
  return ParseDiscoveredClaudeSession(path, projectFolder, machine);
}

// Codex rollouts carry their project inside; the discovered one is empty.
util::Result<std::vector<ParseResult>> ParseCodexFile(const std::string& path,
                                                      const std::string& /*project*/,
                                                      const std::string& machine,
                                                      const ParseOptions& options) {
  // The full parse follows options.IncludeNonInteractive, unlike the appended read below, which
  // always leaves exec sessions out. A file with no session gives an empty vector, not an error.
  util::Result<std::optional<ParseResult>> parsed =
      ParseCodexSession(path, machine, options.IncludeNonInteractive);
  if (!parsed.ok()) return parsed.error();
  std::vector<ParseResult> out;
  if (*parsed) out.push_back(std::move(**parsed));
  return out;
}

// Appended lines of an interactive rollout ("codex_exec" sessions left out).
util::Result<IncrementalResult> ReadCodexAppended(const std::string& path, int64_t offset,
                                                  int startOrdinal) {
  // Parses only from byte offset on, numbering new messages from startOrdinal, so an interactive
  // rollout that grew is not read again from the start.
  return ParseCodexSessionFrom(path, offset, startOrdinal, /*includeExec=*/false);
}

// Gemini chats are filed under the project discovery found for them.
util::Result<std::vector<ParseResult>> ParseGeminiFile(const std::string& path,
                                                       const std::string& project,
                                                       const std::string& machine,
                                                       const ParseOptions& /*options*/) {
  // The Gemini parser always returns a result, so on success the vector holds exactly one entry;
  // errors pass through unchanged.
  util::Result<ParseResult> parsed = ParseGeminiSession(path, project, machine);
  if (!parsed.ok()) return parsed.error();
  std::vector<ParseResult> out;
  out.push_back(std::move(*parsed));
  return out;
}

// Amp threads name their project inside; the discovered one is empty.
util::Result<std::vector<ParseResult>> ParseAmpFile(const std::string& path,
                                                    const std::string& /*project*/,
                                                    const std::string& machine,
                                                    const ParseOptions& /*options*/) {
  // No session in the thread gives an empty vector rather than an error.
  util::Result<std::optional<ParseResult>> parsed = ParseAmpSession(path, machine);
  if (!parsed.ok()) return parsed.error();
  std::vector<ParseResult> out;
  if (*parsed) out.push_back(std::move(**parsed));
  return out;
}

// A file's results from a parser that finds one session in it, or none.
util::Result<std::vector<ParseResult>> resultsOf(util::Result<std::optional<ParseResult>> parsed) {
  if (!parsed.ok()) return parsed.error();
  std::vector<ParseResult> results;
  if (*parsed) results.push_back(std::move(**parsed));
  return results;
}

// Copilot CLI logs name their project inside; the discovered one is empty.
util::Result<std::vector<ParseResult>> ParseCopilotFile(const std::string& path,
                                                        const std::string& /*project*/,
                                                        const std::string& machine,
                                                        const ParseOptions& /*options*/) {
  // The discovered project is ignored; the session names its own.
  return resultsOf(ParseCopilotSession(path, machine));
}

// Kimi logs are filed under their project folder.
util::Result<std::vector<ParseResult>> ParseKimiFile(const std::string& path,
                                                     const std::string& project,
                                                     const std::string& machine,
                                                     const ParseOptions& /*options*/) {
  // Unlike Copilot, Kimi is given the discovered project; the test for these parsers shows IDs
  // such as "kimi:proj:s1" built from it.
  return resultsOf(ParseKimiSession(path, project, machine));
}

// Pi sessions always give a session; the project comes from the header's
// working directory, the discovered one being empty.
util::Result<std::vector<ParseResult>> ParsePiFile(const std::string& path,
                                                   const std::string& project,
                                                   const std::string& machine,
                                                   const ParseOptions& /*options*/) {
  // The session is wrapped in an optional only to share resultsOf; on success the vector always
  // holds one entry.
  util::Result<ParseResult> parsed = ParsePiSession(path, project, machine);
  if (!parsed.ok()) return parsed.error();
  return resultsOf(std::optional<ParseResult>(std::move(*parsed)));
}

// A Cursor transcript that reaches out of the configured directory holding
// it through links is refused; the project is the one discovery found.
util::Result<std::vector<ParseResult>> ParseCursorFile(const std::string& path,
                                                       const std::string& project,
                                                       const std::string& machine,
                                                       const ParseOptions& options) {
  // A null ConfiguredDirs means no containment check at all. Otherwise the first listed folder
  // that contains the path is the one checked, empty entries are skipped, and the loop stops after
  // it. For dirs {"", "/a", "/a/b"} and path "/a/b/x", "" is skipped, "/a" contains the path and
  // is validated, and "/a/b" is never looked at. A path under none of the folders is parsed
  // without a check.
  if (options.ConfiguredDirs != nullptr) {
    for (const std::string& dir : *options.ConfiguredDirs) {
      if (dir.empty() || !isContainedIn(path, dir)) continue;
      if (util::Error err = validateCursorContainment(dir, path)) {
        // The cause is kept behind the "containment check" prefix.
        return util::Error::Wrap("containment check", err);
      }
      break;
    }
  }
  return resultsOf(ParseCursorSession(path, project, machine));
}

// iFlow transcripts are named like Claude Code's: from their working
// directory, else from the project folder discovery found them in.
util::Result<std::vector<ParseResult>> ParseIflowFile(const std::string& path,
                                                      const std::string& projectFolder,
                                                      const std::string& machine,
                                                      const ParseOptions& /*options*/) {
  // Like Claude's, this parser already returns a vector, so only the options are dropped.
  return ParseDiscoveredIflowSession(path, projectFolder, machine);
}

// Zencoder sessions name their project inside; the discovered one is empty.
util::Result<std::vector<ParseResult>> ParseZencoderFile(const std::string& path,
                                                         const std::string& /*project*/,
                                                         const std::string& machine,
                                                         const ParseOptions& /*options*/) {
  // Zencoder sessions carry their project, so the discovered one is ignored.
  return resultsOf(ParseZencoderSession(path, machine));
}

// VS Code chats are filed under the workspace discovery found them in.
util::Result<std::vector<ParseResult>> ParseVSCodeCopilotFile(const std::string& path,
                                                              const std::string& project,
                                                              const std::string& machine,
                                                              const ParseOptions& /*options*/) {
  // The workspace project from discovery is handed to the parser.
  return resultsOf(ParseVSCodeCopilotSession(path, project, machine));
}

// OpenClaw sessions take their project from their working directory when
// discovery gives none.
util::Result<std::vector<ParseResult>> ParseOpenClawFile(const std::string& path,
                                                         const std::string& project,
                                                         const std::string& machine,
                                                         const ParseOptions& /*options*/) {
  // The discovered project is passed on; the parser falls back to the working directory when it is
  // empty.
  return resultsOf(ParseOpenClawSession(path, project, machine));
}

// Every file-based row names its discovery, path rule and parser. A row
// whose slots were empty would be neither discovered nor classified, and a
// file of its agent would fail to sync (AgentDef::Parses).
std::vector<AgentDef> BuildRegistry() {
  // Rows are pushed in the order AgentByPrefix scans them and Registry exposes them. Designated
  // initializers leave any unnamed field at its default, as the OpenCode row relies on.
  std::vector<AgentDef> t;
  // Claude's IDPrefix is empty, so the prefix scan skips it and bare IDs reach it through the
  // no-colon fallback in AgentByPrefix. A file counts as unchanged by session ID together with
  // project, and the project of a file is its parent folder's name.
  t.push_back({
      .Type = AgentClaude,
      .DisplayName = "Claude Code",
      .EnvVar = "CLAUDE_PROJECTS_DIR",
      .ConfigKey = "claude_project_dirs",
      .DefaultDirs = {".claude/projects"},
      .IDPrefix = "",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = DiscoverClaudeProjects,
      .FindSourceFunc = FindClaudeSourceFile,
      .MatchPathFunc = MatchClaudePath,
      .Unchanged = UnchangedTest::kBySessionIDWithProject,
      .SessionIDFunc = ClaudeSessionID,
      .PassOverFunc = nullptr,
      .IncrementalFunc = ParseClaudeSessionFrom,
      .ParseFunc = ParseClaudeFile,
      .StoresFileHash = true,
      .CompletesRelationships = true,
      .KeepsStoredProject = true,
      .ProjectOfFileFunc = ParentFolderName,
  });
  // Codex is unchanged by path and, like Claude, names an incremental reader for appended lines;
  // it takes no project from the file's location.
  t.push_back({
      .Type = AgentCodex,
      .DisplayName = "Codex",
      .EnvVar = "CODEX_SESSIONS_DIR",
      .ConfigKey = "codex_sessions_dirs",
      .DefaultDirs = {".codex/sessions"},
      .IDPrefix = "codex:",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = DiscoverCodexSessions,
      .FindSourceFunc = FindCodexSourceFile,
      .MatchPathFunc = MatchCodexPath,
      .Unchanged = UnchangedTest::kByPath,
      .SessionIDFunc = nullptr,
      .PassOverFunc = nullptr,
      .IncrementalFunc = ReadCodexAppended,
      .ParseFunc = ParseCodexFile,
      .StoresFileHash = true,
      .CompletesRelationships = false,
      .KeepsStoredProject = false,
      .ProjectOfFileFunc = nullptr,
  });
  // Only the session-state subfolder is watched, matching where Copilot CLI logs are found, such
  // as session-state/s1/events.jsonl.
  t.push_back({
      .Type = AgentCopilot,
      .DisplayName = "Copilot",
      .EnvVar = "COPILOT_DIR",
      .ConfigKey = "copilot_dirs",
      .DefaultDirs = {".copilot"},
      .IDPrefix = "copilot:",
      .WatchSubdirs = {"session-state"},
      .FileBased = true,
      .DiscoverFunc = DiscoverCopilotSessions,
      .FindSourceFunc = FindCopilotSourceFile,
      .MatchPathFunc = MatchCopilotPath,
      .Unchanged = UnchangedTest::kByPath,
      .SessionIDFunc = nullptr,
      .PassOverFunc = nullptr,
      .IncrementalFunc = nullptr,
      .ParseFunc = ParseCopilotFile,
      .StoresFileHash = true,
      .CompletesRelationships = false,
      .KeepsStoredProject = false,
      .ProjectOfFileFunc = nullptr,
  });
  // Only the tmp subfolder is watched, and the project of a file is worked out by
  // GeminiProjectOfFile instead of being kept from storage.
  t.push_back({
      .Type = AgentGemini,
      .DisplayName = "Gemini",
      .EnvVar = "GEMINI_DIR",
      .ConfigKey = "gemini_dirs",
      .DefaultDirs = {".gemini"},
      .IDPrefix = "gemini:",
      .WatchSubdirs = {"tmp"},
      .FileBased = true,
      .DiscoverFunc = DiscoverGeminiSessions,
      .FindSourceFunc = FindGeminiSourceFile,
      .MatchPathFunc = MatchGeminiPath,
      .Unchanged = UnchangedTest::kByPath,
      .SessionIDFunc = nullptr,
      .PassOverFunc = nullptr,
      .IncrementalFunc = nullptr,
      .ParseFunc = ParseGeminiFile,
      .StoresFileHash = true,
      .CompletesRelationships = false,
      // Resolved from the path and the project files, as discovery does.
      .KeepsStoredProject = false,
      .ProjectOfFileFunc = GeminiProjectOfFile,
  });
  // Not file based: the row sets DatabaseFile and null discovery and source lookups, and leaves
  // the parser slots at their defaults.
  t.push_back({
      // Read from OpenCode's own database, not from files.
      .Type = AgentOpenCode,
      .DisplayName = "OpenCode",
      .EnvVar = "OPENCODE_DIR",
      .ConfigKey = "opencode_dirs",
      .DefaultDirs = {".local/share/opencode"},
      .IDPrefix = "opencode:",
      .WatchSubdirs = {},
      .FileBased = false,
      .DatabaseFile = std::string(kOpenCodeDBFile),
      .DiscoverFunc = nullptr,
      .FindSourceFunc = nullptr,
  });
  // Cursor leaves ConfigKey empty, is unchanged by session ID from CursorSessionID, and sets
  // PassOverFunc to HasCursorJSONLTwin. It stores no file hash because its parser hashes the bytes
  // it read itself.
  t.push_back({
      .Type = AgentCursor,
      .DisplayName = "Cursor",
      .EnvVar = "CURSOR_PROJECTS_DIR",
      .ConfigKey = "",
      .DefaultDirs = {".cursor/projects"},
      .IDPrefix = "cursor:",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = DiscoverCursorSessions,
      .FindSourceFunc = FindCursorSourceFile,
      .MatchPathFunc = MatchCursorPath,
      .Unchanged = UnchangedTest::kBySessionID,
      .SessionIDFunc = CursorSessionID,
      .PassOverFunc = HasCursorJSONLTwin,
      .IncrementalFunc = nullptr,
      .ParseFunc = ParseCursorFile,
      .StoresFileHash = false,  // the parser hashes the bytes it read
      .CompletesRelationships = false,
      .KeepsStoredProject = false,
      .ProjectOfFileFunc = CursorProjectOfFile,
  });
  // Amp leaves ConfigKey empty and is unchanged by path; its threads name their project inside.
  t.push_back({
      .Type = AgentAmp,
      .DisplayName = "Amp",
      .EnvVar = "AMP_DIR",
      .ConfigKey = "",
      .DefaultDirs = {".local/share/amp/threads"},
      .IDPrefix = "amp:",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = DiscoverAmpSessions,
      .FindSourceFunc = FindAmpSourceFile,
      .MatchPathFunc = MatchAmpPath,
      .Unchanged = UnchangedTest::kByPath,
      .SessionIDFunc = nullptr,
      .PassOverFunc = nullptr,
      .IncrementalFunc = nullptr,
      .ParseFunc = ParseAmpFile,
      .StoresFileHash = true,
      .CompletesRelationships = false,
      .KeepsStoredProject = false,
      .ProjectOfFileFunc = nullptr,
  });
  // Zencoder is unchanged by path and takes its project from inside each session.
  t.push_back({
      .Type = AgentZencoder,
      .DisplayName = "Zencoder",
      .EnvVar = "ZENCODER_DIR",
      .ConfigKey = "zencoder_dirs",
      .DefaultDirs = {".zencoder/sessions"},
      .IDPrefix = "zencoder:",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = DiscoverZencoderSessions,
      .FindSourceFunc = FindZencoderSourceFile,
      .MatchPathFunc = MatchZencoderPath,
      .Unchanged = UnchangedTest::kByPath,
      .SessionIDFunc = nullptr,
      .PassOverFunc = nullptr,
      .IncrementalFunc = nullptr,
      .ParseFunc = ParseZencoderFile,
      .StoresFileHash = true,
      .CompletesRelationships = false,
      .KeepsStoredProject = false,
      .ProjectOfFileFunc = nullptr,
  });
  // iFlow is set up as Claude is: unchanged by session ID with project, completes relationships,
  // keeps the stored project, and takes a file's project from its parent folder.
  t.push_back({
      .Type = AgentIflow,
      .DisplayName = "iFlow",
      .EnvVar = "IFLOW_DIR",
      .ConfigKey = "iflow_dirs",
      .DefaultDirs = {".iflow/projects"},
      .IDPrefix = "iflow:",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = DiscoverIflowProjects,
      .FindSourceFunc = FindIflowSourceFile,
      .MatchPathFunc = MatchIflowPath,
      .Unchanged = UnchangedTest::kBySessionIDWithProject,
      .SessionIDFunc = IflowSessionID,
      .PassOverFunc = nullptr,
      .IncrementalFunc = nullptr,
      .ParseFunc = ParseIflowFile,
      .StoresFileHash = true,
      .CompletesRelationships = true,
      .KeepsStoredProject = true,
      .ProjectOfFileFunc = ParentFolderName,
  });
  // The nine default folders are the User folders of Code, Code - Insiders and VSCodium in the
  // Windows, macOS and Linux layouts. Both workspaceStorage and globalStorage are watched.
  t.push_back({
      .Type = AgentVSCodeCopilot,
      .DisplayName = "VSCode Copilot",
      .EnvVar = "VSCODE_COPILOT_DIR",
      .ConfigKey = "vscode_copilot_dirs",
      .DefaultDirs =
          {
              "AppData/Roaming/Code/User",
              "AppData/Roaming/Code - Insiders/User",
              "AppData/Roaming/VSCodium/User",
              "Library/Application Support/Code/User",
              "Library/Application Support/Code - Insiders/User",
              "Library/Application Support/VSCodium/User",
              ".config/Code/User",
              ".config/Code - Insiders/User",
              ".config/VSCodium/User",
          },
      .IDPrefix = "vscode-copilot:",
      .WatchSubdirs = {"workspaceStorage", "globalStorage"},
      .FileBased = true,
      .DiscoverFunc = DiscoverVSCodeCopilotSessions,
      .FindSourceFunc = FindVSCodeCopilotSourceFile,
      .MatchPathFunc = MatchVSCodeCopilotPath,
      .Unchanged = UnchangedTest::kByPath,
      .SessionIDFunc = nullptr,
      .PassOverFunc = nullptr,
      .IncrementalFunc = nullptr,
      .ParseFunc = ParseVSCodeCopilotFile,
      .StoresFileHash = true,
      .CompletesRelationships = false,
      // Named from the workspace's manifest, as discovery names it.
      .KeepsStoredProject = false,
      .ProjectOfFileFunc = VSCodeCopilotProjectOfFile,
  });
  // Pi leaves ConfigKey empty and takes its project from the session header, not from a folder.
  t.push_back({
      .Type = AgentPi,
      .DisplayName = "Pi",
      .EnvVar = "PI_DIR",
      .ConfigKey = "",
      .DefaultDirs = {".pi/agent/sessions"},
      .IDPrefix = "pi:",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = DiscoverPiSessions,
      .FindSourceFunc = FindPiSourceFile,
      .MatchPathFunc = MatchPiPath,
      .Unchanged = UnchangedTest::kByPath,
      .SessionIDFunc = nullptr,
      .PassOverFunc = nullptr,
      .IncrementalFunc = nullptr,
      .ParseFunc = ParsePiFile,
      .StoresFileHash = true,
      // A branched session names its parent without a relationship.
      .CompletesRelationships = true,
      .KeepsStoredProject = false,
      .ProjectOfFileFunc = nullptr,
  });
  // OpenClaw is unchanged by path and has no project-of-file function.
  t.push_back({
      .Type = AgentOpenClaw,
      .DisplayName = "OpenClaw",
      .EnvVar = "OPENCLAW_DIR",
      .ConfigKey = "openclaw_dirs",
      .DefaultDirs = {".openclaw/agents"},
      .IDPrefix = "openclaw:",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = DiscoverOpenClawSessions,
      .FindSourceFunc = FindOpenClawSourceFile,
      .MatchPathFunc = MatchOpenClawPath,
      .Unchanged = UnchangedTest::kByPath,
      .SessionIDFunc = nullptr,
      .PassOverFunc = nullptr,
      .IncrementalFunc = nullptr,
      .ParseFunc = ParseOpenClawFile,
      .StoresFileHash = true,
      .CompletesRelationships = false,
      .KeepsStoredProject = false,
      .ProjectOfFileFunc = nullptr,
  });
  // Kimi is unchanged by path and resolves a file's project through KimiProjectOfFile.
  t.push_back({
      .Type = AgentKimi,
      .DisplayName = "Kimi",
      .EnvVar = "KIMI_DIR",
      .ConfigKey = "kimi_dirs",
      .DefaultDirs = {".kimi/sessions"},
      .IDPrefix = "kimi:",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = DiscoverKimiSessions,
      .FindSourceFunc = FindKimiSourceFile,
      .MatchPathFunc = MatchKimiPath,
      .Unchanged = UnchangedTest::kByPath,
      .SessionIDFunc = nullptr,
      .PassOverFunc = nullptr,
      .IncrementalFunc = nullptr,
      .ParseFunc = ParseKimiFile,
      .StoresFileHash = true,
      .CompletesRelationships = false,
      .KeepsStoredProject = false,
      .ProjectOfFileFunc = KimiProjectOfFile,
  });
  // Returned by value once; Registry keeps the only copy that lookups use.
  return t;
}

}  // namespace

// A function-local static is built on first use and its initialization is thread-safe in C++11 and
// later, so concurrent first calls build the table once.
const std::vector<AgentDef>& Registry() {
  static const std::vector<AgentDef> table = BuildRegistry();
  return table;
}

// Scans rows in table order and returns the first whose non-empty prefix starts the ID.
// "codex:abc" gives the Codex row; "vscode-copilot:x" does not start with "copilot:", so it
// reaches the VS Code row. "abc-123" matches no prefix and has no colon, so it is Claude's;
// "foo:bar" gives nullptr.
const AgentDef* AgentByPrefix(std::string_view id) {
  const auto& table = Registry();
  for (const AgentDef& def : table) {
    if (!def.IDPrefix.empty() && id.starts_with(def.IDPrefix)) return &def;
  }
  // The Claude fallback applies only to IDs with no colon at all, so an unknown prefix is never
  // taken for a Claude ID.
  if (id.find(':') == std::string_view::npos) return AgentByType(AgentClaude);
  return nullptr;
}

// Linear scan in table order; a type with no row gives nullptr.
const AgentDef* AgentByType(const AgentType& type) {
  for (const AgentDef& def : Registry()) {
    if (def.Type == type) return &def;
  }
  return nullptr;
}

}  // namespace quorlant::parser
