// `quorlant pg serve`: the HTTP server and web UI, read-only, on the shared
// PostgreSQL database that `pg push` fills from every machine. It runs the
// server runtime of `serve` (instance name "pg-serve") on postgres::Store
// with no sync engine, writes no instance files, and answers every write
// with 501.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "util/result.h"

namespace quorlant::cmd {

struct pgServeConfig {
  std::string BasePath;  // as given, possibly empty
  config::Config Cfg;
};

// Parses the "pg serve" flags (-base-path, then the serve flags; a rejected
// command line or -h writes the usage to standard error), loads the
// configuration with config::LoadPGServe and creates the data directory.
// Errors "parsing flags: ...", "invalid base path ..." (one that does not
// begin with "/"), "loading config: ...", "creating data dir: ...".
util::Result<pgServeConfig> loadPGServeConfig(const std::vector<std::string>& args);

// The command; takes the arguments after "pg serve". Returns only on an
// orderly end (exit status 0); every failure ends the process.
void runPGServe(const std::vector<std::string>& args);

}  // namespace quorlant::cmd
