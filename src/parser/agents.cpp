#include "parser/agents.h"

#include "parser/discovery.h"

namespace quorlant::parser {

namespace {

// The discovery and source-lookup slots are filled with each agent's
// functions as its reader becomes available; an empty slot means the agent
// is not discovered in this build.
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
