/*
 * POSIX file helpers for the parsers: directory listings sorted by name, file kinds with and
 * without following links, opening and reading only regular files, and lexical path handling.
 * Reads open with O_NONBLOCK and check the type on the open descriptor before any byte is read.
 * ReadRegularFile reports failures as messages, while ReadSmallRegularFile reports only success.
 * The path helpers work on text alone, except RealPath, which asks the file system to resolve
 * links.
 */
#include "parser/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_facts.h"

namespace quorlant::parser {

namespace {

// Any mode other than regular, folder or link, such as a FIFO, socket or device, is kOther.
FileKind KindOfMode(mode_t m) {
  if (S_ISREG(m)) return FileKind::kRegular;
  if (S_ISDIR(m)) return FileKind::kDir;
  if (S_ISLNK(m)) return FileKind::kSymlink;
  return FileKind::kOther;
}

}  // namespace

// For callers that need only success or failure; the errno is discarded.
bool ReadDir(const std::string& dir, std::vector<DirEntry>* out) {
  int err;
  return ReadDir(dir, out, &err);
}

// On failure `out` is left empty and *err holds the errno of opendir or readdir.
bool ReadDir(const std::string& dir, std::vector<DirEntry>* out, int* err) {
  out->clear();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    *err = errno;
    return false;
  }
  // readdir returns null both at the end and on error, so errno is zeroed first and read after the
  // loop.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name.assign(name);
    switch (e->d_type) {
      case DT_REG: entry.kind = FileKind::kRegular; break;
      case DT_DIR: entry.kind = FileKind::kDir; break;
      case DT_LNK: entry.kind = FileKind::kSymlink; break;
      // Where d_type is not filled in, lstat is used so a link is still reported as kSymlink, as
      // with DT_LNK.
      case DT_UNKNOWN: entry.kind = LstatKind(JoinPath(dir, entry.name)); break;
      default: entry.kind = FileKind::kOther; break;
    }
    out->push_back(std::move(entry));
    // An lstat failure for one entry sets errno, which must not be taken for a readdir error when
    // the loop ends.
    errno = 0;
  }
  const int failed = errno;
  closedir(d);
  if (failed != 0) {
    out->clear();
    *err = failed;
    return false;
  }
  // Names sort by byte value, so callers see the same order whatever order the directory yields.
  std::sort(out->begin(), out->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

// Follows links; an empty path or any stat failure, permission errors included, reads as kMissing.
FileKind StatKind(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return FileKind::kMissing;
  return KindOfMode(st.st_mode);
}

// Like StatKind, but a link itself is reported as kSymlink.
FileKind LstatKind(const std::string& path) {
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) != 0) return FileKind::kMissing;
  return KindOfMode(st.st_mode);
}

int OpenRegularFile(const std::string& path, int64_t* size, int64_t* mtime_ns) {
  // O_NONBLOCK keeps open() from waiting for a writer on a FIFO; the type is
  // checked on the descriptor itself so nothing can be swapped in between.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  util::Result<platform::FileFacts> st = platform::StatOpenFile(fd);
  if (!st.ok()) {
    // errno is saved across close so the caller sees why the stat failed.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  if (!st->Regular) {
    close(fd);
    // EINVAL marks a file that is neither regular nor a folder; OpenFailure turns it into "not a
    // regular file".
    errno = st->Dir ? EISDIR : EINVAL;
    return -1;
  }
  // Regular files never block; clear the flag so reads behave normally.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (size != nullptr) *size = st->Size;
  if (mtime_ns != nullptr) *mtime_ns = st->MtimeNanos;
  return fd;
}

// Other codes use the system message from strerror.
util::Error OpenFailure(int err) {
  if (err == EINVAL) return util::Error::New("not a regular file");
  return util::Error::New(std::strerror(err));
}

// The buffer is sized from the stat taken at open. A file that shrank ends at the first zero read
// and is trimmed to what arrived: size 10 with only 6 bytes left gives 6.
util::Error ReadRegularFile(const std::string& path, std::string* out) {
  out->clear();
  int64_t size = 0;
  int fd = OpenRegularFile(path, &size);
  if (fd < 0) return OpenFailure(errno);
  // A negative size counts as zero, so only the probe read happens.
  std::string data(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
  size_t done = 0;
  // The last read asks for one byte past the size (into `probe`), so that a
  // file that cannot be read at all still reports why.
  for (char probe;;) {
    const bool full = done == data.size();
    ssize_t n = full ? read(fd, &probe, 1) : read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      close(fd);
      return util::Error::New(std::strerror(saved));
    }
    // When the probe gets a byte the result keeps the size seen at open, and that extra byte is
    // dropped.
    if (n == 0 || full) break;  // the end, or bytes added meanwhile
    done += static_cast<size_t>(n);
  }
  close(fd);
  data.resize(done);
  *out = std::move(data);
  return util::Error();
}

// Returns false with `out` empty when the file is missing, not regular, larger than max_bytes,
// grows past it while read, or a read fails; no reason is given.
bool ReadSmallRegularFile(const std::string& path, std::string* out, size_t max_bytes) {
  out->clear();
  int64_t size = 0;
  int fd = OpenRegularFile(path, &size);
  if (fd < 0) return false;
  // Size is checked up front so an oversized file is never read.
  if (size < 0 || static_cast<uint64_t>(size) > max_bytes) {
    close(fd);
    return false;
  }
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (out->size() + static_cast<size_t>(n) > max_bytes) {  // grew while reading
      ok = false;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok) out->clear();
  return ok;
}

// Collapses repeated slashes, drops ".", and cancels ".." against the element before it. At the
// root ".." is dropped ("/../x" gives "/x"); in a relative path leading ones stay ("../../a").
// Example: "a/./b/../c//" gives "a/c", and "a/.." gives ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels only a real name, never an earlier kept "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// The part before the last slash, cleaned: "a/b/c" gives "a/b", "/x" gives "/", "a/b/" gives
// "a/b", and a name without a slash gives ".".
std::string PathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

// Trailing slashes are ignored: "a/b/" gives "b", "///" gives "/", and "" gives ".".
std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// A rooted `b` is still appended, so JoinPath("a", "/x") gives "a/x"; two empty parts give ""
// rather than ".".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

// Computes the relative path from text alone after cleaning both. Fails when one side is rooted
// and the other not, or when base still holds ".." after the shared prefix, since the name to
// climb back into is unknown. Example: "/a/b/c" to "/a/x" share "a"; "b/c" holds one slash, so two
// ".." then "x": "../../x".
bool RelPath(std::string_view base_in, std::string_view target_in, std::string* out) {
  std::string base = CleanPath(base_in);
  std::string targ = CleanPath(target_in);
  if (targ == base) {
    out->assign(1, '.');
    return true;
  }
  // A "." base becomes the empty prefix, so "x/y" relative to "." stays "x/y".
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return false;
  // Advance both to their first differing elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    // The index steps past a separator only if one exists, so a finished path compares as an empty
    // element and ends the loop.
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return false;
  if (b0 != bl) {
    // Base elements are left: go up before going down.
    size_t seps = static_cast<size_t>(std::count(base.begin() + static_cast<long>(b0), base.end(), '/'));
    std::string r = "..";
    for (size_t k = 0; k < seps; ++k) r += "/..";
    if (t0 != tl) {
      r.push_back('/');
      r.append(targ, t0, std::string::npos);
    }
    *out = std::move(r);
    return true;
  }
  *out = targ.substr(t0);
  return true;
}

// Resolves links and "..", and fails unless the path exists; `err` may be null. The buffer that
// realpath allocates is freed after copying.
util::Result<std::string> RealPath(const std::string& path, int* err) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    const int saved = errno;
    if (err != nullptr) *err = saved;
    return util::Error::New(std::strerror(saved));
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace quorlant::parser
