// `quorlant sync [flags]`: brings the local archive up to date once, as the
// first sync of serve would, and exits. No server, watcher or scheduled sync.
//
// runLocalSync is shared with `pg push`, which runs it on its own open
// database before pushing.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "config/flags.h"
#include "db/db.h"
#include "sync/progress.h"
#include "util/result.h"

namespace quorlant::cmd {

// Parses the sync flags (one: -full). A rejected command line has already
// been reported with the usage on standard error when this returns the
// parser's error (config::ErrHelp for -h); arguments left after the flags
// give "unexpected arguments: <args joined by blanks>".
util::Result<bool> parseSyncFlags(const std::vector<std::string>& args);

// The flag parsing of a one-shot command: a rejected command line (or -h) is
// reported with the usage on standard error and its error returned.
util::Error parseCommandFlags(config::FlagSet& fs, const std::vector<std::string>& args);

// "unexpected arguments: <args joined by blanks>" when arguments are left
// after the flags. The parser stops at the first of them, so any flag
// written after it was not read either.
util::Error rejectLeftoverArgs(const config::FlagSet& fs);

// The exit status for a rejected command line: 0 for a help request, else 1
// after an "error: ..." line on standard error.
int commandLineError(const util::Error& err);

struct localSyncResult {
  bool full = false;           // a full resync was chosen
  bool resyncAborted = false;  // ... and it did not replace the archive
  sync::SyncStats stats;       // of the last pass that ran
};

// Runs one pass on an open archive whose cursor secret the caller has
// installed: warnings for missing configured directories, removal of resync
// leftovers, a full resync when `full` or the archive's data version is
// outdated (else an incremental sync), then "Database: %d sessions, %d
// messages". Reports on the console and never fails; the caller keeps the
// database.
localSyncResult runLocalSync(db::DB& database, bool full, const config::Config& cfg);

// The command; returns the exit status: 0, or 1 after an "error:" line when
// the flags are rejected, when a pass was aborted (a full resync that kept
// the old archive included), when it synced nothing and some sessions
// failed, or when sessions could not be written to the archive.
// Unrecoverable errors (the archive cannot be opened) end the process with
// a "fatal:" line and status 1.
int runSync(const std::vector<std::string>& args);

}  // namespace quorlant::cmd
