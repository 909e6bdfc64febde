// `quorlant completions <shell>`: prints a completion script for bash, zsh
// or fish. Each script carries a description of the command line and hands
// the completion itself to the outside `usage` tool (`usage complete-word`),
// which reads that description from a file in a private folder of the
// user's own.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace quorlant::cmd {

// The description of the command line that every script carries, in the
// `usage` tool's KDL form.
std::string usageDescription();

// The script of "bash", "zsh" or "fish" (exact words); otherwise the error
// "unknown shell %q; use bash, zsh, or fish".
util::Result<std::string> completionScript(const std::string& shell);

// The command: the script on standard output and status 0, or a message on
// standard error and status 1.
int runCompletions(const std::vector<std::string>& args);

}  // namespace quorlant::cmd
