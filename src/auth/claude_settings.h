// The account gateway in Claude Code's settings: the env entries
// ANTHROPIC_BASE_URL and ANTHROPIC_CUSTOM_HEADERS of ~/.claude/settings.json
// are set at login and removed at logout, also from the project files
// .claude/settings.json and .claude/settings.local.json at the git root.
//
// Nothing else in these files changes: other members keep their values
// (numbers their exact text), a file is rewritten only when an entry really
// changed, and a file that does not parse is never touched. A rewrite goes
// through a temporary file and a rename; a file that holds the gateway key
// ends with mode 0600.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::auth {

// Sets both entries in the user settings file (creating it and its folder).
util::Error WriteClaudeSettings(const std::string& gatewayURL, const std::string& gatewayKey);
// Removes both from the user settings file; true when the file exists.
util::Result<bool> ClearClaudeSettings();

struct ProjectClearResult {
  std::vector<std::string> cleared;  // the files handled, in order
  util::Error err;                   // the failure that stopped the rest
};
// Removes both from the project files of the git root above the working
// directory; nothing (and no error) outside a repository.
ProjectClearResult ClearProjectClaudeSettings();

// The same, on explicit paths.
util::Error writeClaudeSettingsAt(const std::string& path, const std::string& gatewayURL,
                                  const std::string& gatewayKey);
util::Error clearClaudeSettingsAt(const std::string& path);
ProjectClearResult clearProjectClaudeSettingsAt(const std::string& startDir);
// The first of dir and its ancestors holding an entry ".git"; "" for none.
std::string findGitRoot(const std::string& dir);

}  // namespace quorlant::auth
