// Test helper: a temporary directory tree removed when the object dies.
// Used only by the *_test.cpp files of this package.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorlant::parser::testing {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorlant-parser-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    // Resolve links (e.g. /tmp -> /private/tmp) so paths compare exactly.
    root_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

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
  std::string root_;
};

}  // namespace quorlant::parser::testing
