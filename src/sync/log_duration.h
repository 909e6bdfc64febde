// Durations for the sync's timing lines. Internal to package sync.
#pragma once

#include <chrono>
#include <string>

namespace quorlant::sync {

// The duration rounded to the millisecond in its compact form: "0s",
// "137ms", "1.204s", "2m3.5s", "1h0m2s".
std::string formatElapsed(std::chrono::nanoseconds d);

}  // namespace quorlant::sync
