// Reading and writing config.toml as a generic table. Internal to package
// config: only its .cpp files include this header (it pulls in toml++).
//
// Writes replace the file atomically (a 0600 temporary file in the same
// folder, flushed to disk, renamed over the old one), so a crash leaves
// either the old or the new file and a secret never lands in a file that
// others can read. ConfigLock serialises read-modify-write cycles between
// processes; within a process callers serialise writers themselves.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::config {

// "<op> <path>: <system message>" ("<op>: ..." without a path), the system
// message starting lower-case.
util::Error osError(std::string_view op, std::string_view path, int err);

// Reads a whole file. Returns 0, or the errno of the failed open or read.
int readWholeFile(const std::string& path, std::string* out);

// Parses TOML text. A syntax error reads "line L, column C: <description>".
util::Result<toml::table> parseTOML(std::string_view text, const std::string& sourcePath);

// Encodes a table: keys of each table in sorted order, plain values before
// nested tables, keys of nested tables indented by two spaces per level,
// arrays written inline (tables inside arrays as inline tables). Fails on
// text that is not valid UTF-8.
util::Result<std::string> encodeTOML(const toml::table& table);

// The file as a generic table; a missing file gives an empty table.
// Failures: "reading config: ..." and "existing config invalid: ...".
util::Result<toml::table> readConfigMap(const std::string& path);
// Encodes and writes the table atomically. Failures: "marshaling config:
// ..." and "writing config: ...".
util::Error writeConfigMap(const std::string& path, const toml::table& table);

// Replaces `path` with `data`: temporary file with mode 0600 in the same
// folder, fsync, rename over, fsync of the folder. On failure the old file
// is untouched and the temporary file removed.
util::Error writeFileAtomic(const std::string& path, std::string_view data);

// Creates `dir` with mode 0700 (and missing parents) when it does not exist.
util::Error makeDataDir(const std::string& dir);

// An exclusive advisory lock (flock) on "config.lock" in the data
// directory, held until destruction. The directory must exist.
class ConfigLock {
 public:
  static util::Result<ConfigLock> Acquire(const std::string& dataDir);
  ConfigLock(ConfigLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ConfigLock& operator=(ConfigLock&&) = delete;
  ConfigLock(const ConfigLock&) = delete;
  ~ConfigLock();

 private:
  explicit ConfigLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quorlant::config
