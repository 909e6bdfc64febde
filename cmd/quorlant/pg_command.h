// `quorlant pg <push|status|serve>`: the command-line face of the
// PostgreSQL mirror. `pg push` brings the local archive up to date and
// pushes it under this machine's name; `pg status` reports what the shared
// database holds; `pg serve` (pg_serve.h) serves it read-only.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "config/pg.h"

namespace quorlant::cmd {

// Dispatches on the first argument; returns the exit status (sub-commands
// end the process themselves on their errors).
int runPG(const std::vector<std::string>& args);

// When a WorkOS client id is configured, replaces cfg.Auth with valid
// (refreshed when expired) credentials, or ends the process with
// "authentication required: %v".
void requireAuth(config::Config& cfg);

// ResolvePG, then the URL and connection checks; every failure is fatal
// with `name` as prefix ("<name>: url not configured", "<name>: <cause>").
config::ResolvedPG mustResolvePG(const config::Config& cfg, const char* name);

void runPGPush(const std::vector<std::string>& args);
void runPGStatus(const std::vector<std::string>& args);

}  // namespace quorlant::cmd
