// Instance files: how a running server tells other processes of the same
// user that it owns the archive.
//
// A starting `serve` writes the startup lock "server.starting.<pid>" into the
// data directory; once it listens it writes the state file
// "server.<port>.json" and removes the lock; it deletes the state file when
// it exits. Readers (`token-use`, a second `serve`) decide whether a file is
// still true by asking the system whether its process is alive and is the
// same process that wrote it (start time), and, for FindRunningServer,
// whether its port answers. Files of dead or replaced processes are deleted
// on the way; unreadable or corrupt files are skipped and kept.
//
// Several processes may use the same directory at once; there is no file
// lock. Functions keep no state and are safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "util/result.h"
#include "util/time.h"

namespace quorlant::server {

struct StateFile {
  int PID = 0;            // "pid"
  int Port = 0;           // "port"
  std::string Host;       // "host": the configured host, "0.0.0.0" and "::" included
  std::string Version;    // "version"
  std::string StartedAt;  // "started_at": RFC 3339 with the local offset
};

// "server.<port>.json" and "server.starting.<pid>".
std::string stateFileName(int port);
std::string startupLockFile(int pid);

// Writes this process's state file (mode 0600, replaced when present) and
// returns its path. Errors "marshaling state file: ..." and
// "writing state file: ...".
util::Result<std::string> WriteStateFile(const std::string& dataDir, const std::string& host,
                                         int port, const std::string& version);
// Deletes the state file of `port`; a missing file is no error.
void RemoveStateFile(const std::string& dataDir, int port);
// The first state file, in file-name order, whose process is alive and whose
// port accepts a TCP connection within 500 ms.
std::optional<StateFile> FindRunningServer(const std::string& dataDir);
// A live state file (without contacting its port), else a live startup lock.
bool IsServerActive(const std::string& dataDir);

// Writes this process's startup lock through a temporary file and a rename.
// Failures are not reported.
void WriteStartupLock(const std::string& dataDir);
void RemoveStartupLock(const std::string& dataDir);
bool IsStartupLocked(const std::string& dataDir);
// Waits up to `limit` for a running server; gives up at once when no server
// is starting. Polls every 250 ms.
bool WaitForStartup(const std::string& dataDir, util::Duration limit);

// ---- the pieces, exposed for tests ----
bool processAlive(int pid);
util::Result<util::Time> processStartTime(int pid);
util::Result<util::Time> systemBootTime();
bool hasLiveStateFile(const std::string& dataDir);
bool isServerStarting(const std::string& dataDir);
// The process's real start time differs from the recorded one by more than
// 120 s: its ID now names another process. False when the start time cannot
// be read.
bool isStaleByProcessStart(const StateFile& sf, util::Time recorded);
// The address to probe for a state file's host and port: "" and "0.0.0.0"
// become 127.0.0.1, "::" becomes ::1.
std::string probeHostForDial(const std::string& host, int port);
// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
// local UTC offset (Z for UTC).
std::string formatLocalRFC3339Nano(util::Time t);

}  // namespace quorlant::server
