// SHA-256 of transcript files, stored as a session's file hash.
//
// Stateless and thread-safe.
#pragma once

#include <string>

#include "parser/jsonl.h"  // ByteSource
#include "util/result.h"

namespace quorlant::sync {

// The SHA-256 of everything `source` yields, as 64 lower-case hex digits, or
// the source's error.
util::Result<std::string> ComputeHash(const parser::ByteSource& source);

// ComputeHash of the file at `path`, opened read-only (only a regular file is
// opened, so a FIFO never blocks). Errors: "opening <path>: <cause>",
// "hashing <path>: <cause>".
util::Result<std::string> ComputeFileHash(const std::string& path);

}  // namespace quorlant::sync
