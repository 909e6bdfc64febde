// A session file of JSON lines, opened for one parse: the facts of the file
// and a line reader over it (jsonl.h).
//
// Only a regular file is opened, and without waiting: a FIFO or device named
// like a session file is refused at once instead of blocking the caller.
// Stateless and thread-safe.
#pragma once

#include <string>

#include "parser/jsonl.h"
#include "parser/types.h"
#include "util/result.h"

namespace quorlant::parser {

struct JsonlFile {
  FileInfo File;      // path, size and modification time (links followed)
  lineReader Lines;   // from the first byte; owns the descriptor
};

// Errors: "stat <path>: <cause>" and "open <path>: <cause>" ("not a regular
// file" included). With `missing`, it is set to whether the stat failed
// because nothing is at `path`.
util::Result<JsonlFile> OpenJsonlFile(const std::string& path, bool* missing = nullptr);

}  // namespace quorlant::parser
