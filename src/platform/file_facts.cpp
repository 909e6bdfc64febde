/*
 * Turns stat, lstat and fstat answers into FileFacts through one helper, which returns either the
 * facts or an error carrying the system's message.
 */
#include "platform/file_facts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quorlant::platform {

namespace {

util::Result<FileFacts> Answer(int rc, const struct stat& st) {
  if (rc != 0) {
    // errno is saved before strerror and the Error construction and restored after, so callers
    // still see the failed call's value.
    const int saved = errno;
    util::Error err = util::Error::New(std::strerror(saved));
    errno = saved;
    return err;
  }
  FileFacts f;
  f.Size = static_cast<int64_t>(st.st_size);
  // For example, 1700000000 s with 123456789 ns gives 1700000000123456789.
  f.MtimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  f.Regular = S_ISREG(st.st_mode);
  f.Dir = S_ISDIR(st.st_mode);
  return f;
}

}  // namespace

util::Result<FileFacts> StatFile(const std::string& path) {
  struct stat st {};
  return Answer(::stat(path.c_str(), &st), st);
}

util::Result<FileFacts> LstatFile(const std::string& path) {
  struct stat st {};
  return Answer(::lstat(path.c_str(), &st), st);
}

util::Result<FileFacts> StatOpenFile(int fd) {
  struct stat st {};
  return Answer(::fstat(fd, &st), st);
}

}  // namespace quorlant::platform
