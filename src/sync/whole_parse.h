// The read offset stored after a whole-file parse, and the test that a
// stored offset still ends a line. Internal to package sync.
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

// Whether the file at `path` still has a line that ends at `offset`, as every
// offset the sync stores does: the byte before it is a line feed, or the
// text since the last line feed is valid JSON (a last line stored without
// its line feed). A file rewritten in place since the offset was stored
// mostly fails this: the offset then falls inside one of its new lines, and
// what follows is no continuation of the stored messages. False also when
// the file cannot be read; true for offset 0.
bool endsLineAt(const std::string& path, int64_t offset);

}  // namespace quorlant::sync
