// Starting the user's own programs (terminals, editors, file managers) from
// the server, and finding them the way a shell would.
//
// A program is started from an argument vector with posix_spawn: no shell
// ever reads the arguments, so a directory or session id cannot turn into
// a command. The child gets /dev/null for its standard input, output and
// error and a session of its own, so it outlives the server; one detached
// thread per child waits for its end, so no finished child is left
// unreaped. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace quorlant::platform {

// What to start: `program` is a path or a bare name looked up on PATH; `dir`
// is the child's working directory when not empty.
struct LaunchSpec {
  std::string program;
  std::vector<std::string> args;
  std::string dir;
};

// The executable that `name` names, as a shell finds a command: a name with
// a "/" is taken as a path; a bare name is searched in the directories of
// `path_list` (colon-separated; an empty entry means the current
// directory). The result must be a regular file with execute permission.
// Errors: "executable file not found in $PATH", "<name>: not executable".
util::Result<std::string> LookPath(const std::string& name, const std::string& path_list);
// LookPath over the process's PATH.
util::Result<std::string> LookPath(const std::string& name);

// Starts the program and returns its process ID without waiting for it.
// Errors: the lookup's, "starting <program>: <reason>" (also for a working
// directory that cannot be entered).
util::Result<int> StartDetached(const LaunchSpec& spec);

// The launch that hands a folder or URL to the desktop's default handler.
LaunchSpec OpenWithDefaultApp(const std::string& target);

}  // namespace quorlant::platform
