/*
 * Helpers that turn an errno into lower-case error text and create a directory path, parents
 * first.
 */
#include "quorlant/files.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace quorlant::cmd {

// Lower-cases only the first character, so "No such file or directory" becomes "no such file or
// directory".
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

util::Error pathError(const char* op, const std::string& path, int err) {
  return util::Error::Format("%s %s: %s", op, path.c_str(), errnoText(err).c_str());
}

util::Error mkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return util::Error::New("mkdir: empty path");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return util::Error();
    return pathError("mkdir", dir, ENOTDIR);
  }
  // Parents first.
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  // Trailing slashes are skipped first. "/x/y/" finds the slash at index 2 and recurses on "/x".
  // "/x" finds the slash at index 0 and stops, so the root is never created.
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (util::Error e = mkdirAll(dir.substr(0, slash), mode)) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Another process may create the directory between the stat and the mkdir; an existing
    // directory still counts as success.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return util::Error();
    return pathError("mkdir", dir, err);
  }
  return util::Error();
}

}  // namespace quorlant::cmd
