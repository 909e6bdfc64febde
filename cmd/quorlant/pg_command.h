// `quorlant pg <push|status|serve>`: the command-line face of the
// PostgreSQL mirror. `pg push` brings the local archive up to date and
// pushes it under this machine's name; `pg status` reports what the shared
// database holds. `pg serve` is not part of this build yet.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace quorlant::cmd {

// Dispatches on the first argument; returns the exit status (sub-commands
// end the process themselves on their errors).
int runPG(const std::vector<std::string>& args);

// When a WorkOS client id is configured, replaces cfg.Auth with valid
// (refreshed when expired) credentials, or ends the process with
// "authentication required: %v".
void requireAuth(config::Config& cfg);

void runPGPush(const std::vector<std::string>& args);
void runPGStatus(const std::vector<std::string>& args);

}  // namespace quorlant::cmd
