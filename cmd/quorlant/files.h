// Small file-system helpers of the commands. Stateless and thread-safe.
#pragma once

#include <string>

#include "util/error.h"

namespace quorlant::cmd {

// The system's text for errno, starting lower-case ("no such file or directory").
std::string errnoText(int err);

// "<op> <path>: <errno text>".
util::Error pathError(const char* op, const std::string& path, int err);

// Creates `dir` and any missing parents with `mode`; an existing directory
// is left as it is. Errors "mkdir <path>: <cause>".
util::Error mkdirAll(const std::string& dir, unsigned mode);

}  // namespace quorlant::cmd
