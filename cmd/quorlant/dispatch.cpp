/*
 * Routes the program's arguments. The help and version words print fixed text, and a first word
 * that names a known command runs that command with the remaining arguments and returns its
 * status. Anything else, including no arguments at all, starts the server with every argument. The
 * command table is built once in a function-local static and shared by all calls, and the console
 * log is installed before any routing.
 */
#include "quorlant/dispatch.h"

#include <cstdio>
#include <functional>
#include <map>

#include "quorlant/auth_command.h"
#include "quorlant/build_stamps.h"
#include "quorlant/completions.h"
#include "quorlant/import_command.h"
#include "quorlant/logfile.h"
#include "quorlant/pg_command.h"
#include "quorlant/prune.h"
#include "quorlant/serve.h"
#include "quorlant/sync_command.h"
#include "quorlant/token_use.h"
#include "quorlant/update_command.h"
#include "util/strings.h"

namespace quorlant::cmd {

namespace {

using Command = std::function<int(const std::vector<std::string>&)>;

// Maps each command word to its handler; lookup is exact, so a word that is not here falls through
// to the server.
const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"serve",
       [](const std::vector<std::string>& a) {
         // runServe's result is not used, so the serve entry reports status 0 once it returns.
         runServe(a);
         return 0;
       }},
      {"sync", runSync},
      {"pg", runPG},
      {"auth", runAuth},
      {"token-use", runTokenUse},
      {"prune", runPrune},
      {"import", runImport},
      {"update", runUpdate},
      {"completions", runCompletions},
  };
  return table;
}

}  // namespace

std::string helpText() {
  // The version line comes first, then the fixed usage text; help prints the whole string to
  // standard output.
  std::string t =
      util::Sprintf("quorlant %s - Local web viewer for AI agent sessions\n", Version().c_str());
  t += R"(
Syncs Claude Code, Codex, Copilot CLI, Gemini CLI, OpenCode, Cursor, Amp, iFlow, and other AI agent session data into SQLite, serves an analytics dashboard and session browser via a local web UI.

Data is stored in ~/.quorlant/ by default.

Usage:
  quorlant [flags]                 Start the server (default command)
  quorlant sync [flags]            Sync session data without starting the server
  quorlant pg push [flags]         Push local session data to PostgreSQL
  quorlant pg status               Show PostgreSQL sync status
  quorlant pg serve [flags]        Serve read-only UI from PostgreSQL
  quorlant auth login              Authenticate with the Quorlant gateway and sync server
  quorlant auth logout             Clear stored credentials
  quorlant auth status             Show current auth status
  quorlant token-use <session-id>  Show token usage for a session (JSON)
  quorlant prune [flags]           Delete sessions matching filters
  quorlant update [flags]          Check for and install updates
  quorlant version                 Show version information
  quorlant completions <shell>     Generate shell completion script
  quorlant help                    Show this help

Environment variables:
  CLAUDE_PROJECTS_DIR        Claude Code projects directory
  CODEX_SESSIONS_DIR         Codex sessions directory
  COPILOT_DIR                Copilot CLI directory
  GEMINI_DIR                 Gemini CLI directory
  OPENCODE_DIR               OpenCode data directory
  CURSOR_PROJECTS_DIR        Cursor projects directory
  IFLOW_DIR                  iFlow projects directory
  AMP_DIR                    Amp threads directory
  QUORLANT_DATA_DIR          Data directory (database, config)
  QUORLANT_PG_URL            PostgreSQL connection URL for sync
  QUORLANT_PG_MACHINE        Machine name for PG sync
  QUORLANT_PG_SCHEMA         PG schema name (default "quorlant")
  QUORLANT_PG_ALLOW_INSECURE Allow plaintext PG connections (true/1)

Watcher excludes:
  Add "watch_exclude_patterns" to ~/.quorlant/config.toml to skip
  directory names/patterns while recursively watching roots.
  Example:
  watch_exclude_patterns = [".git", "node_modules", ".next", "dist"]

Multiple directories:
  Add arrays to ~/.quorlant/config.toml to scan multiple locations:
  claude_project_dirs = ["/path/one", "/path/two"]
  codex_sessions_dirs = ["/codex/a", "/codex/b"]
  When set, these override the default directory. Environment variables
  override config file arrays.
)";
  return t;
}

int Main(const std::vector<std::string>& args) {
  // Installed before anything else, so every command and the server can log to the console.
  installConsoleLog();
  if (!args.empty()) {
    const std::string& first = args[0];
    // Help and version are recognized only as the first word and before the table; "sync -h" goes
    // to runSync with {"-h"}.
    if (first == "-h" || first == "help" || first == "--help") {
      std::fputs(helpText().c_str(), stdout);
      return 0;
    }
    if (first == "-v" || first == "version" || first == "--version") {
      std::fputs(versionLine().c_str(), stdout);
      return 0;
    }
    auto it = commands().find(first);
    if (it != commands().end()) {
      // The command word is dropped: "sync -full" calls runSync with {"-full"}.
      return it->second(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  // Unlike a named command, the server gets all arguments, the first included, so "quorlant -port
  // 9000" passes {"-port", "9000"} to runServe.
  runServe(args);
  return 0;
}

}  // namespace quorlant::cmd
