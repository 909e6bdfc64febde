// The read offset stored after a whole-file parse. Internal to package sync.
#pragma once

#include <cstdint>
#include <string>

namespace quorlant::sync {

// For a whole-file parse that began on a file of `size` bytes modified at
// `mtime`: the end of the last line the parse took whole, where the next
// incremental read must start. A last line without its line feed counts only
// when it is valid JSON already (the parse used it); otherwise it is still
// being written and is read again once complete. 0 (unknown, so the next
// sync parses the file whole again) when the file no longer has that size
// and time: the parse may then have read lines past `size`.
int64_t wholeParseOffset(const std::string& path, int64_t size, int64_t mtime);

}  // namespace quorlant::sync
