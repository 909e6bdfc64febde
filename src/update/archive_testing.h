// Building release archives for tests (header only; needs libarchive).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlant::update::testing {

struct Entry {
  std::string name;
  std::string content;  // a regular file's bytes, or a symbolic link's target
  unsigned mode = 0755;
  enum Kind { File, Dir, Symlink } kind = File;
};

// Writes a gzip-compressed tar (or, with `zip`, a zip) archive of the entries.
inline void WriteArchive(const std::string& path, const std::vector<Entry>& entries,
                         bool zip = false) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const Entry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, e.mode);
    if (e.kind == Entry::Dir) {
      archive_entry_set_filetype(ae, AE_IFDIR);
    } else if (e.kind == Entry::Symlink) {
      archive_entry_set_filetype(ae, AE_IFLNK);
      archive_entry_set_symlink(ae, e.content.c_str());
    } else {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_size(ae, la_int64_t(e.content.size()));
    }
    ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == Entry::File && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace quorlant::update::testing
