// The serve lifecycle: the default command of quorlant and the process the
// desktop application runs as its backend. Loads the configuration, moves
// the process log to debug.log, validates the serve settings, marks the data
// directory as belonging to a starting server, opens the archive, runs the
// first sync before anything is served, starts the background sync drivers
// and the HTTP server, records the running instance, prints the readiness
// line, and on SIGINT or SIGTERM shuts down and releases everything in
// reverse order.
//
// Also the routines other commands reuse: mustLoadConfig, mustOpenDB,
// warnMissingDirs, warnExposedDataDir, removeResyncLeftovers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "util/result.h"

namespace quorlant::cmd {

// The command; takes the arguments after "serve" (all arguments when serve
// was chosen by default). Returns only on a normal end (exit status 0).
void runServe(const std::vector<std::string>& args);

// Parses the serve flags (a rejected command line ends the process with
// status 2 after the message and the usage; -h prints the usage and ends
// with 0), loads the configuration and creates the data directory (mode
// 0700). Failures end the process through the process log's fatal call.
config::Config mustLoadConfig(const std::vector<std::string>& args);

// Opens the archive at cfg.DBPath and installs the configured cursor
// secret; failures are fatal ("opening database: %v", "invalid cursor
// secret: %v").
std::unique_ptr<db::DB> mustOpenDB(const config::Config& cfg);

// Standard base64 with padding, strictly; error "illegal base64 data at
// input byte N".
util::Result<std::string> decodeStdBase64(const std::string& text);

// For each directory that cannot be examined writes "warning: <label>
// directory not found: <dir>" or "warning: <label> directory inaccessible:
// <error>" to standard error.
void warnMissingDirs(const std::vector<std::string>& dirs, const std::string& label);
// warnMissingDirs for every agent whose directories the user configured
// (file or environment), labelled with the agent's key.
void warnConfiguredAgentDirs(const config::Config& cfg);

// Writes "warning: data directory <dir> can be read or written by other
// users (mode <mode>); restrict it with: chmod 700 <dir>" to standard error
// when group or others have read or write permission on it (the archive
// holds every transcript).
void warnExposedDataDir(const std::string& dataDir);

// Deletes what an interrupted full resync leaves behind: the database path
// with "-resync", "-resync-wal" and "-resync-shm" appended, only while no
// other process has the archive open (db::RemoveResyncLeftovers). Failures
// are logged and otherwise ignored.
void removeResyncLeftovers(const std::string& dbPath);

// With remote access on, a host that was not given on the command line and
// is exactly "127.0.0.1" becomes "0.0.0.0".
void applyRemoteAccessHost(config::Config& cfg);

}  // namespace quorlant::cmd
