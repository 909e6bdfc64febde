/*
 * Implements the small shared checks of discovery. It covers ASCII character classes and session
 * id validation, and file kind tests with and without following links. It also holds lexical
 * containment, a directory listing that records folders it could not list, a Unicode digit test
 * and path-splitting helpers.
 */
#include "parser/discovery.h"

#include <cerrno>
#include <cstring>

#include "parser/utf8.h"
#include "util/strings.h"

namespace quorlant::parser {

bool isAlphanum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isAlphanumOrDashUnderscore(char c) { return isAlphanum(c) || c == '-' || c == '_'; }

bool IsValidSessionID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!isAlphanumOrDashUnderscore(c)) return false;
  }
  return true;
}

// LstatKind inspects the path itself, so a link to a regular file gives false.
bool IsRegularFile(const std::string& path) { return LstatKind(path) == FileKind::kRegular; }

bool isContainedIn(std::string_view path, std::string_view root) {
  std::string rel;
  if (!RelPath(root, path, &rel)) return false;
  // The root itself gives ".", and its parent gives "..".
  if (rel == "." || rel == "..") return false;
  // compare(0, 3, ...) is safe for shorter strings. With root "/r", "/r/a" gives "a" and true,
  // while "/x" gives "../x" and false.
  return rel.compare(0, 3, "../") != 0;
}

bool isDirOrSymlink(const DirEntry& entry, const std::string& parent_dir) {
  if (entry.IsDir()) return true;
  if (!entry.IsSymlink()) return false;
  // The link is followed by StatKind, so only a link whose target is a directory counts.
  return StatKind(JoinPath(parent_dir, entry.name)) == FileKind::kDir;
}

bool listDiscoveryDir(const std::string& dir, std::vector<DirEntry>* out,
                      std::vector<UnlistedDir>* unlisted) {
  int err = 0;
  // A successful listing returns at once; only failures reach the report below.
  if (ReadDir(dir, out, &err)) return true;
  // A folder that is absent (or no folder) holds no sessions to miss.
  if (unlisted != nullptr && err != ENOENT && err != ENOTDIR) {
    unlisted->push_back({dir, std::strerror(err)});
  }
  return false;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    // DecodeRune reports the byte length it consumed in `len`, which advances `i` one whole
    // character at a time.
    char32_t cp = DecodeRune(s, i, &len);
    if (!IsUnicodeDecimalDigit(cp)) return false;
    i += len;
  }
  return true;
}

std::vector<std::string> splitRelPath(std::string_view rel) {
  std::vector<std::string> parts;
  for (std::string_view p : util::Split(rel, '/')) parts.emplace_back(p);
  return parts;
}

// "/r/p/s.jsonl" gives PathDir "/r/p", whose base is "p".
std::string ParentFolderName(std::string_view path) { return PathBase(PathDir(path)); }

}  // namespace quorlant::parser
