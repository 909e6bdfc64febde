// Test helpers for file-system tests: a temporary directory that removes
// itself (also trees deeper than PATH_MAX), small file operations that
// fail the test loudly, and a chain of directories whose path grows past
// PATH_MAX. Header-only; for *_test.cpp files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorlant::platform::testing {

// Removes `name` inside the directory `dirfd`, whatever its depth.
inline void RemoveAt(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dirfd, name, 0);
    return;
  }
  ::fchmodat(dirfd, name, 0700, 0);
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* d = ::fdopendir(fd)) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
      }
      for (const std::string& n : names) RemoveAt(::dirfd(d), n.c_str());
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

// The one temporary directory of every package's tests: a fresh directory
// under the system's temporary folder, its path with links resolved (so
// paths compare exactly), removed with everything in it when the object
// dies.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorlant-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(tmpl, ec);
    path_ = ec ? tmpl : real.string();
  }
  ~TempDir() { RemoveAt(AT_FDCWD, path_.c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline void MakeDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

// Creates or appends to a file in one open/write/close.
inline void WriteFile(const std::string& path, std::string_view data, bool append = false) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// The whole file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

inline void Rename(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to << ": " << std::strerror(errno);
}

inline void Remove(const std::string& path) {
  ASSERT_EQ(::unlink(path.c_str()), 0) << path << ": " << std::strerror(errno);
}

// Creates directories of 100-character names, one inside the other, below
// `base` until the path of the deepest one is at least `min_length` bytes
// long, using descriptors so that the kernel's PATH_MAX never gets in the
// way. Returns the deepest path.
inline std::string MakeDirChain(const std::string& base, size_t min_length) {
  const std::string name(100, 'd');
  std::string path = base;
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << base << ": " << std::strerror(errno);
  while (fd >= 0 && path.size() < min_length) {
    if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      ADD_FAILURE() << "mkdirat: " << std::strerror(errno);
      break;
    }
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    path += "/" + name;
  }
  if (fd >= 0) ::close(fd);
  return path;
}

// mkdir of `name` inside `dir`, where `dir` itself must be shorter than
// PATH_MAX but dir/name need not be.
inline void MakeDirAt(const std::string& dir, const std::string& name) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << dir << ": " << std::strerror(errno);
  int rc = ::mkdirat(fd, name.c_str(), 0755);
  int err = errno;
  ::close(fd);
  ASSERT_EQ(rc, 0) << std::strerror(err);
}

}  // namespace quorlant::platform::testing
