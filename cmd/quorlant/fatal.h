// The ways a command of this program ends the process on an unrecoverable
// error. Both end it at once with status 1: nothing a caller arranged to run
// on its way out (removal of instance files, closing of the database,
// stopping of watchers) runs afterwards.
#pragma once

namespace quorlant::cmd {

// Writes "fatal: " + the formatted message + "\n" to standard error and
// exits with status 1.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The process log's fatal call: writes the formatted message as one line of
// the process log (standard error, or debug.log once the log was moved
// there) and exits with status 1.
[[noreturn]] void logFatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Flushes standard output and standard error and ends the process with
// `status` without running destructors or exit handlers.
[[noreturn]] void exitNow(int status);

}  // namespace quorlant::cmd
