/*
 * Unpacks a ZIP archive with libarchive into a fresh mkdtemp folder, and finds a chat export
 * inside an unpacked tree. ExtractZip reads headers in order and counts them against the entry
 * limit. It hands each entry to extractZipFile, which confines the path with targetPath, creates
 * folders, skips anything but plain files, and streams data blocks into the file while adding to
 * one byte total shared across entries. Any failure after the folder exists runs Cleanup before
 * the error is returned. FindConversationsJSON and FindChatGPTExport check the folder itself, then
 * each direct child in sorted name order.
 */
#include "importer/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "parser/chatgpt_export.h"

namespace quorlant::importer {

namespace {

namespace fs = std::filesystem;

// Turns an errno value into an error carrying its strerror text.
util::Error errnoError(int err) { return util::Error::New(std::strerror(err)); }

void removeAll(const std::string& dir) {
  std::error_code ec;
  // The error_code overload swallows failures, so cleanup never throws, and a second call on a
  // folder already gone does nothing.
  fs::remove_all(dir, ec);
}

// The folder joined with the entry's name, lexically cleaned; empty when it
// does not lie strictly inside the folder.
std::string targetPath(const std::string& dir, const std::string& name) {
  // lexically_normal folds "." and ".." without touching the disk, so "a/b/../c.txt" becomes
  // dir/a/c.txt. A leading "/" in the name only doubles a slash, which normalising collapses, so
  // "/abs/file.txt" stays inside.
  std::string joined = fs::path(dir + "/" + name).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  // The folder plus "/" as prefix rejects names that climb out ("../evil" gives the folder's
  // parent) and names that reduce to the folder itself ("a/.." gives dir). A sibling such as dir +
  // "x" also fails.
  if (!joined.starts_with(dir + "/")) return "";
  return joined;
}

// Creates the path and any missing parents; a folder that already exists is not an error.
util::Error mkdirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return util::Error::New("mkdir " + path + ": " + ec.message());
  return util::Error();
}

// Deleter, so the reader is freed on every return from ExtractZip.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// One entry; `total` counts the bytes written so far across entries.
util::Error extractZipFile(archive* a, archive_entry* e, const std::string& dir,
                           const ExtractLimits& limits, uint64_t* total) {
  const char* raw = archive_entry_pathname(e);
  // A null pathname becomes "", which targetPath turns into the folder itself and therefore
  // rejects.
  const std::string name = raw != nullptr ? raw : "";
  const std::string target = targetPath(dir, name);
  if (target.empty()) return util::Error::Format("illegal path in zip: %s", name.c_str());
  const mode_t type = archive_entry_filetype(e);
  if (type == AE_IFDIR) return mkdirs(target);
  // Links could point anywhere and devices or pipes have no place in an
  // export: only plain files are written.
  if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr) return util::Error();

  // Parents are made here as well, since an archive need not list a folder entry before the files
  // inside it.
  if (util::Error err = mkdirs(fs::path(target).parent_path().string())) return err;
  // O_NOFOLLOW refuses to open through a symlink at the last component, and O_TRUNC lets a
  // repeated name overwrite the earlier copy.
  int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return util::Error::Wrap("open " + target, errnoError(errno));
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  util::Error result;
  while (true) {
    // Each block carries its offset in the file, so pwrite puts it there; any gap between blocks
    // is left unwritten.
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN and better count as success; only errors and fatal results stop the entry.
    if (r < ARCHIVE_WARN) {
      result = util::Error::New(archive_error_string(a) ? archive_error_string(a) : "read failed");
      break;
    }
    *total += size;
    // The total spans all entries and is checked before the block is written. With a 6000-byte cap
    // and two 4096-byte files, the second file's data pushes the total past 6000 and fails.
    if (*total > limits.MaxTotalBytes) {
      result = util::Error::Format("zip unpacks to more than %llu bytes",
                                   static_cast<unsigned long long>(limits.MaxTotalBytes));
      break;
    }
    // A short write counts as a failure; partial writes are not retried.
    if (::pwrite(fd, buf, size, offset) != static_cast<ssize_t>(size)) {
      result = util::Error::Wrap("write " + target, errnoError(errno));
      break;
    }
  }
  // The descriptor is closed on every path, and a close error is reported only when nothing failed
  // earlier, so the first cause is kept.
  if (::close(fd) != 0 && !result) result = util::Error::Wrap("close " + target, errnoError(errno));
  return result;
}

}  // namespace

util::Result<ExtractedZip> ExtractZip(const std::string& path, const ExtractLimits& limits) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_format_zip(a.get());
  // 64 * 1024 is the block size used to read the archive file.
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    return util::Error::Wrap("opening zip " + path, util::Error::New(why ? why : "unreadable"));
  }

  // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed and
  // afterwards holds the created folder's name.
  std::string tmpl = (fs::temp_directory_path() / "quorlant-import-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return util::Error::Wrap("creating temp dir", errnoError(errno));
  }
  const std::string dir = tmpl;
  // Cleanup captures the folder by value, so it stays valid after out is returned.
  ExtractedZip out{dir, [dir] { removeAll(dir); }};

  uint64_t total = 0;
  uint64_t entries = 0;
  archive_entry* e = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // The name is read only when the header was read; a header that failed is reported with an
    // empty name.
    const std::string name =
        (r >= ARCHIVE_WARN && archive_entry_pathname(e)) ? archive_entry_pathname(e) : "";
    util::Error err;
    if (r < ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      err = util::Error::New(why ? why : "reading entry failed");
    } else if (++entries > limits.MaxEntries) {
      err = util::Error::Format("zip holds more than %llu entries",
                                static_cast<unsigned long long>(limits.MaxEntries));
    } else {
      err = extractZipFile(a.get(), e, dir, limits, &total);
    }
    if (err) {
      // Files already written are removed before the error goes back.
      out.Cleanup();
      return util::Error::Wrap("extracting " + name, err);
    }
  }
  return out;
}

namespace {

bool isFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The names in a folder, in byte order, without "." and "..".
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

util::Result<std::string> FindConversationsJSON(const std::string& dir) {
  if (isFile(dir + "/conversations.json")) return dir + "/conversations.json";
  for (const std::string& n : namesIn(dir)) {
    const std::string candidate = dir + "/" + n + "/conversations.json";
    if (isFile(candidate)) return candidate;
  }
  return util::Error::Format("no conversations.json found in %s", dir.c_str());
}

util::Result<std::string> FindChatGPTExport(const std::string& dir) {
  if (parser::HasChatGPTConversations(dir)) return dir;
  for (const std::string& n : namesIn(dir)) {
    if (parser::HasChatGPTConversations(dir + "/" + n)) return dir + "/" + n;
  }
  return util::Error::Format("no conversation files found in %s", dir.c_str());
}

}  // namespace quorlant::importer
