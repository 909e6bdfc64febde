// What the operating system tells about one file: its size, its modification
// time and its kind. The sync engine, the parsers and the live session watch
// ask these questions of every transcript they touch.
//
// Every function is stateless and thread-safe. On failure the error text is
// the system's own ("No such file or directory") and errno is left as the
// failed call set it, for callers that report it themselves.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace quorlant::platform {

struct FileFacts {
  int64_t Size = 0;        // bytes
  int64_t MtimeNanos = 0;  // modification time, Unix nanoseconds
  bool Regular = false;    // a regular file (not a directory, FIFO, device or link)
  bool Dir = false;        // a directory
};

// The facts of `path`, a final symbolic link followed.
util::Result<FileFacts> StatFile(const std::string& path);

// The facts of `path` itself, a final symbolic link not followed (a link is
// neither Regular nor Dir).
util::Result<FileFacts> LstatFile(const std::string& path);

// The facts of the file open as `fd`.
util::Result<FileFacts> StatOpenFile(int fd);

}  // namespace quorlant::platform
