// Small file-system helpers shared by project naming, discovery and the
// parsers: directory listings in name order, file kinds with and without
// following a final link, a bounded read of small regular files, and
// lexical "/"-path operations.
//
// Failures read as "missing", "not listed" or "not read", which is what
// almost every caller wants; a listing can also tell why it failed. All
// functions are stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::parser {

enum class FileKind { kMissing, kRegular, kDir, kSymlink, kOther };

// One entry of a directory listing. `kind` is the entry's own type, a
// symbolic link is reported as kSymlink (never followed).
struct DirEntry {
  std::string name;
  FileKind kind = FileKind::kOther;

  bool IsDir() const { return kind == FileKind::kDir; }
  bool IsRegular() const { return kind == FileKind::kRegular; }
  bool IsSymlink() const { return kind == FileKind::kSymlink; }
};

// Lists `dir` (without "." and ".."), sorted by name in byte order. Returns
// false, with `out` emptied, when the directory cannot be opened or read.
bool ReadDir(const std::string& dir, std::vector<DirEntry>* out);
// The same, setting *err to the errno of the call that failed.
bool ReadDir(const std::string& dir, std::vector<DirEntry>* out, int* err);

// Kind of `path`, following a final symbolic link (never kSymlink).
FileKind StatKind(const std::string& path);
// Kind of `path` itself, without following a final symbolic link.
FileKind LstatKind(const std::string& path);

// Reads a small regular file whole. Opens without blocking (a FIFO or device
// is refused, never waited on) and refuses files larger than `max_bytes`.
// False when the path is not a readable regular file.
bool ReadSmallRegularFile(const std::string& path, std::string* out, size_t max_bytes = 1 << 20);

// Opens `path` for reading only when it is a regular file (checked on the
// open descriptor, so a FIFO swapped in cannot block the caller). Returns the
// descriptor, or -1 with errno set (EINVAL when it is not a regular file).
// With `size`/`mtime_ns`, also reports the file's size and modification time.
int OpenRegularFile(const std::string& path, int64_t* size = nullptr, int64_t* mtime_ns = nullptr);
// The cause to report for a failed OpenRegularFile with errno `err`:
// "not a regular file", or the system's text for the error.
util::Error OpenFailure(int err);

// Reads the regular file at `path` whole (opened as OpenRegularFile does),
// allocating once the size the open file has: bytes it gains while being
// read are left out. The error is the cause alone ("not a regular file",
// the system's text).
util::Error ReadRegularFile(const std::string& path, std::string* out);

// Lexical "/"-path operations with the usual shell meaning.
// CleanPath: collapses "//", removes "." elements, resolves ".." against the
// preceding element (".." at the root is dropped), removes a trailing "/";
// the empty path cleans to ".".
std::string CleanPath(std::string_view path);
// Everything before the last "/", cleaned ("." when there is none).
std::string PathDir(std::string_view path);
// The last element after trailing "/" are removed; "." for "", "/" for "/".
std::string PathBase(std::string_view path);
// Joins the non-empty elements with "/" and cleans; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);
// The lexical path of `target` relative to `base` (both cleaned first).
// False when one is absolute and the other relative, or when `base` would
// need a ".." step that cannot be undone.
bool RelPath(std::string_view base, std::string_view target, std::string* out);

// `path` with every symbolic link resolved, absolute and cleaned; the error
// is the system's text (a missing element, a loop of links), and its errno
// goes to *err when `err` is not null.
util::Result<std::string> RealPath(const std::string& path, int* err = nullptr);

}  // namespace quorlant::parser
