/*
 * Finds image files in a chat export folder and copies referenced images into an assets folder
 * named by their SHA-256 hash. BuildAssetIndex maps a name prefix to a path, scanning the
 * generations folder, every "user-" subfolder, and the root's "file-" or "file_" entries. Resolve
 * looks up a pointer under either of two known schemes in that map. CopyAsset reads the source
 * twice, once to hash it and once to copy it through a temporary file renamed to the hash name. So
 * identical images share one file, and a name already present is reused without copying.
 */
#include "importer/assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace quorlant::importer {

namespace {

util::Error errnoError(int err) { return util::Error::New(std::strerror(err)); }

// Entries of a folder in name order with whether each is a folder; empty
// when the folder cannot be read.
std::vector<std::pair<std::string, bool>> listDir(const std::string& dir) {
  std::vector<std::pair<std::string, bool>> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    const std::string p = dir + "/" + e->d_name;
    // stat follows symbolic links, so a link to a folder counts as a folder; entries that cannot
    // be stat'ed are skipped.
    if (::stat(p.c_str(), &st) != 0) continue;
    out.emplace_back(e->d_name, S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  // Sorting makes the scan order fixed, which decides which of several files with the same prefix
  // ends up in the index.
  std::sort(out.begin(), out.end());
  return out;
}

void scanAssetFiles(const std::string& dir, bool root_only, AssetIndex* idx) {
  for (const auto& [name, is_dir] : listDir(dir)) {
    if (is_dir) continue;
    if (root_only && !name.starts_with("file-") && !name.starts_with("file_")) continue;
    std::string prefix = ExtractAssetPrefix(name);
    // Assignment overwrites, so a later file with the same prefix wins; the root is scanned last
    // in BuildAssetIndex.
    if (!prefix.empty()) idx->entries[prefix] = dir + "/" + name;
  }
}

// The extension from the last "." of the base name on, "" when none.
std::string extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // The dot must come after the last slash: "a.b/c" gives "", and "x/img.PNG" gives ".PNG".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string ExtractAssetPrefix(const std::string& name) {
  std::string base = name.substr(0, name.size() - extension(name).size());
  // A base longer than 37 characters with '-' at 37 from its end loses that tail: "abc-" followed
  // by 36 characters gives "abc"; other bases are kept whole.
  if (base.size() > 37 && base[base.size() - 37] == '-') base.resize(base.size() - 37);
  return base;
}

std::pair<std::string, bool> AssetIndex::Resolve(const std::string& pointer) const {
  // A pointer under either scheme is looked up by the text after the scheme; any other text, or a
  // prefix not in the index, gives {"", false}.
  for (std::string_view scheme : {"file-service://", "sediment://"}) {
    if (pointer.starts_with(scheme)) {
      auto it = entries.find(pointer.substr(scheme.size()));
      if (it == entries.end()) return {"", false};
      return {it->second, true};
    }
  }
  return {"", false};
}

AssetIndex BuildAssetIndex(const std::string& export_dir) {
  AssetIndex idx;
  scanAssetFiles(export_dir + "/dalle-generations", false, &idx);
  for (const auto& [name, is_dir] : listDir(export_dir)) {
    if (is_dir && name.starts_with("user-")) scanAssetFiles(export_dir + "/" + name, false, &idx);
  }
  scanAssetFiles(export_dir, true, &idx);
  return idx;
}

util::Result<std::string> CopyAsset(const std::string& src, const std::string& assets_dir) {
  static const std::set<std::string> kImageExtensions = {".png", ".jpg", ".jpeg", ".webp", ".gif"};
  // The extension is lowercased, so ".PNG" is accepted and the stored name always ends in
  // lowercase.
  const std::string ext = lower(extension(src));
  if (!kImageExtensions.contains(ext)) {
    return util::Error::Format("unsupported asset type: %s", ext.c_str());
  }

  auto readAll = [](const std::string& path, const std::function<util::Error(std::string_view)>& fn,
                    const char* open_what) -> util::Error {
    Fd in;
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return util::Error::Wrap(open_what, errnoError(errno));
    char buf[64 * 1024];
    while (true) {
      ssize_t n = ::read(in.fd, buf, sizeof buf);
      // A read interrupted by a signal is retried rather than reported.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::Error::Wrap("reading asset", errnoError(errno));
      if (n == 0) return util::Error();
      if (util::Error e = fn(std::string_view(buf, static_cast<size_t>(n)))) return e;
    }
  };

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return util::Error::Wrap("hashing asset", util::Error::New("sha256 unavailable"));
  }
  util::Error err = readAll(
      src,
      [&](std::string_view chunk) {
        EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
        return util::Error();
      },
      "reading asset");
  if (err) return err;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) {
    return util::Error::Wrap("hashing asset", util::Error::New("digest failed"));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  // Each digest byte becomes two lowercase hex digits, for example byte 58 becomes "3a".
  for (unsigned int i = 0; i < len; i++) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  name += ext;
  const std::string target = assets_dir + "/" + name;
  struct stat st {};
  // A file already named by the hash is taken to hold the same content and is returned without
  // copying.
  if (::stat(target.c_str(), &st) == 0) return "asset://" + name;

  std::error_code ec;
  std::filesystem::create_directories(assets_dir, ec);
  if (ec) return util::Error::Wrap("creating assets dir", util::Error::New(ec.message()));
  // Written under a temporary name and renamed: the final name alone tells
  // later imports the image is there, so it must never name a partial copy.
  std::string tmp = assets_dir + "/.asset-XXXXXX";
  Fd out;
  // mkstemp fills in the XXXXXX of tmp in place, which is why its buffer is passed rather than a
  // copy.
  out.fd = ::mkstemp(tmp.data());
  if (out.fd < 0) return util::Error::Wrap("writing asset", errnoError(errno));
  ::fchmod(out.fd, 0644);
  // The source is opened a second time for the copy; failing to open it now is reported as
  // "reopening asset".
  err = readAll(
      src,
      [&](std::string_view chunk) {
        while (!chunk.empty()) {
          ssize_t w = ::write(out.fd, chunk.data(), chunk.size());
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return util::Error::Wrap("copying asset", errnoError(errno));
          chunk.remove_prefix(static_cast<size_t>(w));
        }
        return util::Error();
      },
      "reopening asset");
  // close is checked before the rename because it can report a failed write; exchange sets fd to
  // -1 so Fd's destructor does not close it again.
  if (!err && ::close(std::exchange(out.fd, -1)) != 0) {
    err = util::Error::Wrap("closing asset", errnoError(errno));
  }
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) {
    err = util::Error::Wrap("writing asset", errnoError(errno));
  }
  // On any failure after mkstemp the temporary file is removed and the target name is left
  // untouched.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return "asset://" + name;
}

}  // namespace quorlant::importer
