#include "parser/agents.h"

#include "parser/claude_parser.h"
#include "parser/codex_parser.h"
#include "parser/discovery.h"

namespace quorlant::parser {

namespace {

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
  return ParseCodexSessionFrom(path, offset, startOrdinal, /*includeExec=*/false);
}

// The slots from DiscoverFunc on are filled with each agent's functions as
// its reader becomes available. A row whose slots are empty is neither
// discovered nor classified, and a file of its agent fails to sync
// (AgentDef::Parses).
std::vector<AgentDef> BuildRegistry() {
  std::vector<AgentDef> t;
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
  t.push_back({
      .Type = AgentCopilot,
      .DisplayName = "Copilot",
      .EnvVar = "COPILOT_DIR",
      .ConfigKey = "copilot_dirs",
      .DefaultDirs = {".copilot"},
      .IDPrefix = "copilot:",
      .WatchSubdirs = {"session-state"},
      .FileBased = true,
      .DiscoverFunc = nullptr,    // DiscoverCopilotSessions
      .FindSourceFunc = nullptr,  // FindCopilotSourceFile
  });
  t.push_back({
      .Type = AgentGemini,
      .DisplayName = "Gemini",
      .EnvVar = "GEMINI_DIR",
      .ConfigKey = "gemini_dirs",
      .DefaultDirs = {".gemini"},
      .IDPrefix = "gemini:",
      .WatchSubdirs = {"tmp"},
      .FileBased = true,
      .DiscoverFunc = nullptr,    // DiscoverGeminiSessions
      .FindSourceFunc = nullptr,  // FindGeminiSourceFile
  });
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
      .DiscoverFunc = nullptr,
      .FindSourceFunc = nullptr,
  });
  t.push_back({
      .Type = AgentCursor,
      .DisplayName = "Cursor",
      .EnvVar = "CURSOR_PROJECTS_DIR",
      .ConfigKey = "",
      .DefaultDirs = {".cursor/projects"},
      .IDPrefix = "cursor:",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = nullptr,    // DiscoverCursorSessions
      .FindSourceFunc = nullptr,  // FindCursorSourceFile
  });
  t.push_back({
      .Type = AgentAmp,
      .DisplayName = "Amp",
      .EnvVar = "AMP_DIR",
      .ConfigKey = "",
      .DefaultDirs = {".local/share/amp/threads"},
      .IDPrefix = "amp:",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = nullptr,    // DiscoverAmpSessions
      .FindSourceFunc = nullptr,  // FindAmpSourceFile
  });
  t.push_back({
      .Type = AgentZencoder,
      .DisplayName = "Zencoder",
      .EnvVar = "ZENCODER_DIR",
      .ConfigKey = "zencoder_dirs",
      .DefaultDirs = {".zencoder/sessions"},
      .IDPrefix = "zencoder:",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = nullptr,    // DiscoverZencoderSessions
      .FindSourceFunc = nullptr,  // FindZencoderSourceFile
  });
  t.push_back({
      .Type = AgentIflow,
      .DisplayName = "iFlow",
      .EnvVar = "IFLOW_DIR",
      .ConfigKey = "iflow_dirs",
      .DefaultDirs = {".iflow/projects"},
      .IDPrefix = "iflow:",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = nullptr,    // DiscoverIflowProjects
      .FindSourceFunc = nullptr,  // FindIflowSourceFile
  });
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
      .DiscoverFunc = nullptr,    // DiscoverVSCodeCopilotSessions
      .FindSourceFunc = nullptr,  // FindVSCodeCopilotSourceFile
  });
  t.push_back({
      .Type = AgentPi,
      .DisplayName = "Pi",
      .EnvVar = "PI_DIR",
      .ConfigKey = "",
      .DefaultDirs = {".pi/agent/sessions"},
      .IDPrefix = "pi:",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = nullptr,    // DiscoverPiSessions
      .FindSourceFunc = nullptr,  // FindPiSourceFile
  });
  t.push_back({
      .Type = AgentOpenClaw,
      .DisplayName = "OpenClaw",
      .EnvVar = "OPENCLAW_DIR",
      .ConfigKey = "openclaw_dirs",
      .DefaultDirs = {".openclaw/agents"},
      .IDPrefix = "openclaw:",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = nullptr,    // DiscoverOpenClawSessions
      .FindSourceFunc = nullptr,  // FindOpenClawSourceFile
  });
  t.push_back({
      .Type = AgentKimi,
      .DisplayName = "Kimi",
      .EnvVar = "KIMI_DIR",
      .ConfigKey = "kimi_dirs",
      .DefaultDirs = {".kimi/sessions"},
      .IDPrefix = "kimi:",
      .WatchSubdirs = {},
      .FileBased = true,
      .DiscoverFunc = nullptr,    // DiscoverKimiSessions
      .FindSourceFunc = nullptr,  // FindKimiSourceFile
  });
  return t;
}

}  // namespace

const std::vector<AgentDef>& Registry() {
  static const std::vector<AgentDef> table = BuildRegistry();
  return table;
}

const AgentDef* AgentByPrefix(std::string_view id) {
  const auto& table = Registry();
  for (const AgentDef& def : table) {
    if (!def.IDPrefix.empty() && id.starts_with(def.IDPrefix)) return &def;
  }
  if (id.find(':') == std::string_view::npos) return AgentByType(AgentClaude);
  return nullptr;
}

const AgentDef* AgentByType(const AgentType& type) {
  for (const AgentDef& def : Registry()) {
    if (def.Type == type) return &def;
  }
  return nullptr;
}

}  // namespace quorlant::parser
