// Process facts from the operating system: whether a process is alive, when
// it started, and when the machine booted. The instance files of a running
// server use them to tell a live server from one that died and left its
// files behind (or whose process ID now names another process).
//
// Linux reads /proc and the system clocks. Start and boot times carry
// microsecond precision; a process start time is only as fine as the
// kernel's clock tick (usually 10 ms).
//
// All functions are thread-safe and keep no state.
#pragma once

#include "util/result.h"
#include "util/time.h"

namespace quorlant::platform {

// True when the null signal can be delivered to pid: the process exists and
// this process may signal it. Process IDs of 0 and below are never alive
// (kill(2) would address process groups for them).
bool ProcessAlive(int pid);

// The start time of process pid. Errors: "process %d not found" (no such
// process), "reading /proc/%d/stat: ..." (unreadable), "parsing /proc/%d/stat"
// (unexpected format), "process %d: zero start time".
util::Result<util::Time> ProcessStartTime(int pid);

// The time the machine last booted, in the wall clock of now.
// Error: "reading boot time: ...".
util::Result<util::Time> SystemBootTime();

}  // namespace quorlant::platform
