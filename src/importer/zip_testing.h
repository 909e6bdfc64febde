// Small chat exports for the tests of the importer, the server and the
// command line: ZIP archives, Claude.ai conversation files, and a temporary
// directory of the test's own so that what an import leaves behind shows.
// Header-only; for *_test.cpp files and benchmarks.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlant::importer::testing {

struct ZipEntry {
  enum Kind { kFile, kDir, kSymlink };
  std::string name;
  std::string data;  // the file's bytes, or the link's target
  Kind kind = kFile;
};

// Writes the entries, in order and with their names exactly as given, to a
// new ZIP archive at `path`.
inline void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("cannot create " + path);
  }
  for (const ZipEntry& z : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, z.name.c_str());
    if (z.kind == ZipEntry::kDir) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (z.kind == ZipEntry::kSymlink) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, z.data.c_str());
      archive_entry_set_perm(e, 0777);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(z.data.size()));
    }
    archive_write_header(a, e);
    if (z.kind == ZipEntry::kFile && !z.data.empty()) {
      archive_write_data(a, z.data.data(), z.data.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A file's bytes; "" when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A Claude.ai conversations file of n conversations "u0".."u<n-1>", each
// with one human message.
inline std::string ClaudeAIExport(int n) {
  nlohmann::json out = nlohmann::json::array();
  for (int i = 0; i < n; i++) {
    out.push_back({{"uuid", "u" + std::to_string(i)},
                   {"name", "chat"},
                   {"created_at", "2024-05-01T10:00:00Z"},
                   {"updated_at", "2024-05-01T11:00:00Z"},
                   {"chat_messages", {{{"sender", "human"}, {"text", "hello there"}}}}});
  }
  return out.dump();
}

// Points the system's temporary directory (TMPDIR) at `dir` while it lives.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const std::string& dir) {
    if (const char* old = getenv("TMPDIR")) old_ = old;
    had_ = getenv("TMPDIR") != nullptr;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirOverride() {
    if (had_) {
      setenv("TMPDIR", old_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  TmpdirOverride(const TmpdirOverride&) = delete;
  TmpdirOverride& operator=(const TmpdirOverride&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace quorlant::importer::testing
