// The process log of the command-line program: one line per message, each
// beginning with the local date and time as "YYYY/MM/DD HH:MM:SS ". It writes
// to standard error until a long-running command (serve, sync) moves it to
// debug.log in the data directory with setupLogFile.
//
// Thread-safe: util::Log serialises the writes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace quorlant::cmd {

// debug.log is emptied at start when it is larger than this (10 MiB).
inline constexpr int64_t kMaxLogFileSize = 10 * 1024 * 1024;

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string logTimestamp(std::time_t t);

// Points the process log at standard error with the date-and-time prefix.
void installConsoleLog();

// Empties `path` when it names a regular file (never a symbolic link) larger
// than `limit` bytes; any other outcome leaves it alone, silently.
void truncateLogFile(const std::string& path, int64_t limit);

// Applies truncateLogFile to <dataDir>/debug.log, opens it for appending
// (created with mode 0600: it holds transcript excerpts) and points the
// process log at it for the rest of the process. When it cannot be opened,
// logs "warning: cannot open log file: ..." and keeps logging to standard
// error.
void setupLogFile(const std::string& dataDir);

}  // namespace quorlant::cmd
