/*
 * Carries out an update: PerformUpdateTo downloads the archive into a ScratchDir while hashing it,
 * installFromArchiveTo compares that digest case-insensitively with the expected checksum and only
 * then unpacks into a second ScratchDir through extractWith, and installBinaryTo copies the
 * top-level "quorlant" to a temporary file beside the target and renames it into place. Every
 * archive entry name passes through sanitizePath, which confines it to the absolute extraction
 * folder. Failures are util::Error values wrapped with the step's name, such as "download" or
 * "install", and each scratch folder is deleted when its unique_ptr goes out of scope, on success
 * or failure.
 */
#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/http_client.h"
#include "util/strings.h"

namespace quorlant::update {

using util::Error;

namespace {

// A download that delivers nothing for this long is abandoned.
constexpr auto kDownloadStall = std::chrono::seconds(120);

// Gives "<op> <path>: <strerror text>", e.g. "open /tmp/x: No such file or directory".
Error sysError(const char* op, const std::string& path, int err) {
  return Error::Format("%s %s: %s", op, path.c_str(), std::strerror(err));
}

// A folder from mkdtemp under the system's temporary directory, removed
// with its content when the object dies.
class ScratchDir {
 public:
  // mkdtemp fills the six X characters in place and creates the folder with owner-only access; the
  // constructor is private, so every ScratchDir names a folder that was actually created.
  static util::Result<std::unique_ptr<ScratchDir>> Make(const char* prefix) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return sysError("mkdtemp", tmpl, errno);
    return std::unique_ptr<ScratchDir>(new ScratchDir(tmpl));
  }
  // Removal errors land in ec and are ignored.
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

class Sha256 {
 public:
  // The context is ready for Update as soon as the object exists.
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Finalizes the context, so call it once per object; each byte becomes two lower-case hex
  // digits, e.g. 0xAB gives "ab", so a 32-byte SHA-256 digest gives 64 characters.
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += hex[md[i] >> 4];
      out += hex[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// write may take fewer bytes than asked or be interrupted; the loop advances past what was written
// and retries on EINTR until all n bytes are out.
Error writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return sysError("write", path, errno);
    data += w;
    n -= size_t(w);
  }
  return Error();
}

// Walks up from dir collecting missing folders until one exists or the root is reached, then
// creates them outermost first: for "/a/b/c" with only "/a" present, "/a/b" then "/a/b/c". EEXIST
// is accepted, so a folder created meanwhile is no failure.
Error mkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::vector<std::filesystem::path> missing;
  for (; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The parent of a root is the root itself, so this ends the walk there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
      return sysError("mkdir", it->string(), errno);
  }
  return Error();
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 within the range tolower accepts.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Lexical clean of a relative slash-separated name.
std::string cleanName(const std::string& name) {
  // Empty and "." parts are dropped and ".." cancels the previous real part; a ".." with nothing
  // to cancel is kept, so "a/../../evil" becomes "../evil" and "./bin/../quorlant" becomes
  // "quorlant". An empty result is ".".
  std::vector<std::string> parts;
  for (std::string_view part : util::Split(name, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else {
      parts.emplace_back(part);
    }
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out.empty() ? "." : out;
}

// Reads every entry of an opened archive into `dest`.
Error extractEntries(archive* a, const std::string& archivePath, const std::string& dest,
                     bool applyModes, const char* kind) {
  // Reads in 64 KiB blocks; a file that is not a supported archive fails here or at the first
  // header.
  if (archive_read_open_filename(a, archivePath.c_str(), 65536) != ARCHIVE_OK) {
    return Error::New(archive_error_string(a) ? archive_error_string(a) : "cannot open archive");
  }
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) return Error();
    // Results below ARCHIVE_WARN are ARCHIVE_FAILED and ARCHIVE_FATAL; warnings are let through.
    if (rc < ARCHIVE_WARN) return Error::New(archive_error_string(a));
    const char* rawName = archive_entry_pathname(e);
    std::string name = rawName ? rawName : "";
    // A refused name ends the extraction at once; entries already written stay on disk.
    auto path = sanitizePath(dest, name);
    if (!path.ok()) {
      return Error::Wrap(util::Sprintf("invalid %s entry \"%s\"", kind, name.c_str()),
                         path.error());
    }
    mode_t type = archive_entry_filetype(e);
    // A folder entry only needs the folder to exist.
    if (type == AE_IFDIR) {
      if (Error err = mkdirAll(*path)) return err;
      continue;
    }
    // Links (hard ones look like empty regular files), devices and the like are skipped.
    if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    // Parent folders are created even when the archive has no folder entries for them.
    if (Error err = mkdirAll(std::filesystem::path(*path).parent_path().string())) return err;
    // O_NOFOLLOW makes open fail when the final name is a symbolic link, and O_TRUNC lets a later
    // entry of the same name replace an earlier one. Mode 0666 is reduced by the umask, and zip
    // files keep that mode since no chmod follows for them.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return sysError("open", *path, errno);
    Error err;
    for (;;) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      // Each block carries its own offset; seeking there before writing puts data where the
      // archive says, leaving gaps for sparse entries.
      int r = archive_read_data_block(a, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        err = Error::New(archive_error_string(a));
        break;
      }
      if (::lseek(fd, offset, SEEK_SET) < 0) {
        err = sysError("seek", *path, errno);
        break;
      }
      if ((err = writeAll(fd, static_cast<const char*>(buf), size, *path))) break;
    }
    // Set-id and sticky bits from an archive are never carried over.
    if (err.ok() && applyModes && ::fchmod(fd, archive_entry_perm(e) & 0777) != 0) {
      err = sysError("chmod", *path, errno);
    }
    // The descriptor is closed on every path; a close error is reported only when nothing failed
    // before it.
    if (::close(fd) != 0 && err.ok()) err = sysError("close", *path, errno);
    if (err) return err;
  }
}

// Creates dest first, then returns its absolute, lexically normal form, so sanitizePath and every
// joined path share one prefix.
util::Result<std::string> absoluteDir(const std::string& dest) {
  if (Error e = mkdirAll(dest)) return e;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dest, ec);
  if (ec) return Error::Wrap("resolve dest dir", Error::New(ec.message()));
  return abs.lexically_normal().string();
}

Error extractWith(const std::string& archivePath, const std::string& dest, bool zip) {
  auto abs = absoluteDir(dest);
  if (!abs.ok()) return abs.error();
  // The reader is freed on every return.
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  // Zip needs no compression filter; tar is read through gzip, and only tar entries have their
  // permission bits applied.
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  return extractEntries(a.get(), archivePath, *abs, /*applyModes=*/!zip, zip ? "zip" : "tar");
}

}  // namespace

// Checks in order: a leading "/" is refused before cleaning; a cleaned name starting with ".." or
// containing "/.." is refused, which also catches "..x" and "a/..b"; last, the joined path must
// equal dest or start with dest plus "/". With dest "/x/dest", "a//b/" gives "/x/dest/a/b" and "."
// gives "/x/dest".
util::Result<std::string> sanitizePath(const std::string& dest, const std::string& name) {
  if (util::StartsWith(name, "/")) return Error::New("absolute path not allowed");
  std::string clean = cleanName(name);
  if (util::StartsWith(clean, "..") || clean.find("/..") != std::string::npos) {
    return Error::New("path traversal not allowed");
  }
  std::filesystem::path base = std::filesystem::path(dest).lexically_normal();
  std::string baseText = base.string();
  while (baseText.size() > 1 && baseText.back() == '/') baseText.pop_back();
  std::string joined = clean == "." ? baseText : (base / clean).lexically_normal().string();
  if (joined != baseText && !util::StartsWith(joined, baseText + "/")) {
    return Error::New("path escapes destination directory");
  }
  return joined;
}

Error extractTarGz(const std::string& archivePath, const std::string& dest) {
  return extractWith(archivePath, dest, /*zip=*/false);
}

Error extractZip(const std::string& archivePath, const std::string& dest) {
  return extractWith(archivePath, dest, /*zip=*/true);
}

// Reads 64 KiB blocks, retrying on EINTR, and returns the same lower-case hex form downloadFile
// does, so either can be compared with the published checksum.
util::Result<std::string> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  Sha256 h;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    h.Update(buf, size_t(n));
  }
  ::close(fd);
  return h.HexDigest();
}

util::Result<std::string> downloadFile(const std::string& url, const std::string& dest,
                                       int64_t total, const DownloadProgressFunc& progress) {
  // dest is truncated, so a download into an existing path starts from an empty file.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return sysError("open", dest, errno);
  Sha256 h;
  int64_t done = 0;
  platform::HttpRequest req;
  req.url = url;
  req.followRedirects = true;
  req.requireHTTPS = true;
  req.stallTimeout = kDownloadStall;
  // Chunks of a non-200 answer are neither written nor hashed, so an error page never reaches the
  // archive or its digest. Each accepted chunk is written, hashed and added to done before
  // progress runs, so progress sees a running total and the unchanged expected size.
  req.sink = [&](int status, std::string_view chunk) -> Error {
    if (status != 200) return Error();  // the answer's status is reported below
    if (Error e = writeAll(fd, chunk.data(), chunk.size(), dest)) return e;
    h.Update(chunk.data(), chunk.size());
    done += int64_t(chunk.size());
    if (progress) progress(done, total);
    return Error();
  };
  auto resp = platform::HttpDo(util::Context::Background(), req);
  // The file is closed before any result is examined, so the descriptor is released on every path;
  // a close error is reported only after request and status errors.
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return Error::Format("download failed: %s", resp->statusText.c_str());
  if (closeErr != 0) return sysError("close", dest, closeErr);
  // The digest covers exactly the bytes written to dest.
  return h.HexDigest();
}

// Order: drop a stale backup, hard-link target as target.old, copy source into a mkstemp file in
// the target's folder, fsync, chmod 0755, close, rename over target. The temporary file shares the
// target's folder so one rename replaces the target; the result is a new inode, so a process
// running the old file keeps its copy. The backup is removed on every path once the attempt ends.
Error installBinaryTo(const std::string& source, const std::string& target) {
  const std::string backup = target + ".old";
  ::unlink(backup.c_str());
  struct stat st {};
  bool hadTarget = ::lstat(target.c_str(), &st) == 0;
  // A second name for the old program: the target itself is never missing,
  // and the backup goes once the new one is in place.
  if (hadTarget && ::link(target.c_str(), backup.c_str()) != 0) {
    return Error::Wrap("backup", sysError("link", backup, errno));
  }
  auto dropBackup = [&] {
    if (hadTarget) ::unlink(backup.c_str());
  };
  std::string dir = std::filesystem::path(target).parent_path().string();
  // mkstemp replaces the X characters and creates the file with mode 0600; the chmod below makes
  // it 0755.
  std::string tmp = (dir.empty() ? std::string(".") : dir) + "/.quorlant-new-XXXXXX";
  int out = ::mkstemp(tmp.data());
  if (out < 0) {
    Error e = sysError("create", tmp, errno);
    dropBackup();
    return Error::Wrap("install", e);
  }
  Error err;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) err = sysError("open", source, errno);
  char buf[65536];
  // The loop is skipped when source could not be opened; a read of 0 bytes is end of file.
  while (err.ok()) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = sysError("read", source, errno);
    if (n <= 0) break;
    err = writeAll(out, buf, size_t(n), tmp);
  }
  if (in >= 0) ::close(in);
  // The data reaches disk before the rename makes it the program.
  if (err.ok() && ::fsync(out) != 0) err = sysError("sync", tmp, errno);
  Error modeErr;
  // A chmod failure is kept apart so it is wrapped as "chmod" rather than "install", yet it still
  // stops the rename.
  if (err.ok() && ::fchmod(out, 0755) != 0) modeErr = sysError("chmod", tmp, errno);
  if (::close(out) != 0 && err.ok()) err = sysError("close", tmp, errno);
  if (err.ok() && modeErr.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) {
    err = sysError("rename", tmp, errno);
  }
  // Without the rename the target still holds the old program; only the temporary file and the
  // backup link are removed.
  if (err || modeErr) {
    ::unlink(tmp.c_str());
    dropBackup();
    return err ? Error::Wrap("install", err) : Error::Wrap("chmod", modeErr);
  }
  dropBackup();
  return Error();
}

// expected must be non-empty; a given digest, as from downloadFile, saves hashing the archive
// again. Both sides are lower-cased, so an upper-case published checksum matches, and nothing is
// unpacked unless they are equal.
Error installFromArchiveTo(const std::string& archivePath, const std::string& expected,
                           const std::string& digest, const std::string& target) {
  if (expected.empty()) return Error::New("empty checksum - refusing unverified binary");
  std::string got = digest;
  if (got.empty()) {
    auto h = hashFile(archivePath);
    if (!h.ok()) return Error::Wrap("hash archive", h.error());
    got = *h;
  }
  if (lower(got) != lower(expected)) {
    return Error::Format("checksum mismatch: expected %s, got %s", expected.c_str(), got.c_str());
  }
  // The extraction folder lives until this function returns, after installBinaryTo has copied the
  // binary out of it.
  auto dir = ScratchDir::Make("quorlant-extract-");
  if (!dir.ok()) return Error::Wrap("create extract dir", dir.error());
  // A ".zip" suffix selects zip; any other name is read as gzip-compressed tar.
  Error err = util::EndsWith(archivePath, ".zip") ? extractZip(archivePath, (*dir)->path())
                                                  : extractTarGz(archivePath, (*dir)->path());
  if (err) return Error::Wrap("extract", err);
  std::string binary = (*dir)->path() + "/quorlant";
  struct stat st {};
  // Only a regular file named "quorlant" at the top of the archive counts; one inside a subfolder
  // is reported as not found.
  if (::lstat(binary.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error::Format("binary %s not found in archive", "quorlant");
  }
  return installBinaryTo(binary, target);
}

Error PerformUpdateTo(const UpdateInfo& info, const DownloadProgressFunc& progress,
                      const std::string& target, std::FILE* out) {
  // Checked before anything is printed or downloaded.
  if (info.Checksum.empty()) {
    return Error::Format("no checksum for %s - refusing unverified binary", info.AssetName.c_str());
  }
  std::fprintf(out, "Downloading %s...\n", info.AssetName.c_str());
  std::fflush(out);
  auto dir = ScratchDir::Make("quorlant-update-");
  if (!dir.ok()) return Error::Wrap("create temp dir", dir.error());
  // Only the last component of the asset name is used, so the file stays inside the scratch
  // folder; the name matters because a ".zip" suffix picks the extractor, while "release-archive"
  // is read as tar.gz.
  std::string name = std::filesystem::path(info.AssetName).filename().string();
  if (name.empty() || name == "." || name == "..") name = "release-archive";
  std::string archivePath = (*dir)->path() + "/" + name;
  auto digest = downloadFile(info.DownloadURL, archivePath, info.Size, progress);
  if (!digest.ok()) return Error::Wrap("download", digest.error());
  // Written only when a progress callback was given, adding one newline after its calls.
  if (progress) std::fputs("\n", out);
  std::fputs("Verifying and installing...\n", out);
  std::fflush(out);
  if (Error e = installFromArchiveTo(archivePath, info.Checksum, *digest, target)) return e;
  std::fputs("Update complete.\n", out);
  std::fflush(out);
  return Error();
}

Error PerformUpdate(const UpdateInfo& info, const DownloadProgressFunc& progress) {
  std::error_code ec;
  // /proc/self/exe names the running executable; canonical resolves any further symlinks, so the
  // new program lands in the real file's folder, always named "quorlant".
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::Wrap("find current executable", Error::New(ec.message()));
  std::filesystem::path real = std::filesystem::canonical(exe, ec);
  if (ec) return Error::Wrap("resolve symlinks", Error::New(ec.message()));
  return PerformUpdateTo(info, progress, (real.parent_path() / "quorlant").string(), stdout);
}

}  // namespace quorlant::update
