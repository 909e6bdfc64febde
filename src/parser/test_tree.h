// Test helper: a temporary directory tree, removed when the object dies,
// with small builders for its files.
// Used only by the *_test.cpp files of this package.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs_testing.h"

namespace quorlant::parser::testing {

class TempTree {
 public:
  TempTree() = default;
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return dir_.path(); }
  std::string Path(const std::string& rel) const { return rel.empty() ? root() : dir_ / rel; }

  // Creates the directory and its parents.
  std::string Dir(const std::string& rel) const {
    std::filesystem::create_directories(Path(rel));
    return Path(rel);
  }
  // Writes a file, creating its parent directories.
  std::string File(const std::string& rel, const std::string& content = "") const {
    std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p.string();
  }
  void Append(const std::string& rel, const std::string& content) const {
    std::ofstream(Path(rel), std::ios::binary | std::ios::app) << content;
  }
  std::string Symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
    return p.string();
  }
  std::string Fifo(const std::string& rel) const {
    std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    if (mkfifo(p.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
    return p.string();
  }

 private:
  platform::testing::TempDir dir_;
};

}  // namespace quorlant::parser::testing
