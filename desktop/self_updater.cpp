/*
 * Checks for, downloads and installs desktop releases over HTTPS. Check reads the manifest and
 * keeps only an offer newer than the current version for this platform. Download buffers the
 * package up to a size cap and returns it only when its minisign signature verifies against the
 * compiled-in key. Install writes the bytes into a private staging folder inside the install
 * folder, unpacks them, validates every expected entry first and only then renames them over the
 * installed files, and removes the staging folder whatever happens. MakeSelfUpdater refuses any
 * configuration that lacks a readable key, an https endpoint or an install folder.
 */
#include "self_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app_config.h"
#include "cli_install.h"
#include "minisign.h"
#include "platform/http_client.h"
#include "update/install.h"
#include "update/version.h"
#include "util/context.h"

#ifndef QUORLANT_DESKTOP_UPDATE_PUBKEY
// With no key supplied at build time the configured public key is empty, and MakeSelfUpdater then
// refuses to create an updater.
#define QUORLANT_DESKTOP_UPDATE_PUBKEY ""
#endif

namespace quorlant::desktop {

namespace {

using util::Error;

// A release larger than this is refused rather than held in memory.
constexpr size_t kMaxPackageBytes = size_t{512} << 20;

// What a release may put in place, the backend before the shell so that a
// shell that runs the new version never finds the old backend beside it.
constexpr const char* kPackageFiles[] = {"quorlant", "quorlant-desktop"};

// Formats messages such as "creating <path>: <strerror text>"; the caller passes errno because
// other calls made in between may change it.
Error SysError(const char* what, const std::string& path, int err) {
  return Error::Format("%s %s: %s", what, path.c_str(), std::strerror(err));
}

// O_EXCL makes creation fail if the path already exists, and O_NOFOLLOW refuses a symlink placed
// there; the file is readable only by its owner. Partial writes resume at the offset reached,
// EINTR retries the write, and a zero-byte write is reported as an error so the loop cannot spin
// forever.
Error WriteNewFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SysError("creating", path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return SysError("writing", path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return SysError("writing", path, errno);
  return {};
}

// Holds only its configuration and the parsed key, so Check, Download and Install do not depend on
// one another's state; the caller passes each step's result into the next.
class HttpSelfUpdater : public SelfUpdater {
 public:
  HttpSelfUpdater(UpdaterConfig config, MinisignPublicKey key)
      : config_(std::move(config)), key_(key) {}

  // Only 200 and 204 are accepted; a redirect is followed but must stay on HTTPS, and any other
  // status becomes an error carrying the status text.
  util::Result<std::optional<AvailableUpdate>> Check() override {
    platform::HttpRequest req;
    req.url = config_.endpoint;
    req.headers = {{"Accept", "application/json"}};
    req.followRedirects = true;
    req.requireHTTPS = true;
    req.timeout = std::chrono::seconds(30);
    util::Result<platform::HttpResponse> resp = platform::HttpDo(util::Context::Background(), req);
    if (!resp.ok()) return Error::Wrap("fetching the release manifest", resp.error());
    if (resp->status == 204) return std::optional<AvailableUpdate>();
    if (resp->status != 200) {
      return Error::Format("release endpoint answered %s", resp->statusText.c_str());
    }
    return ReadUpdateManifest(resp->body, config_.platform, config_.current_version);
  }

  // Uses a stall timeout rather than a total timeout, so a large download is allowed as long as
  // data keeps arriving.
  util::Result<std::string> Download(const AvailableUpdate& update) override {
    std::string bytes;
    platform::HttpRequest req;
    req.url = update.url;
    req.followRedirects = true;
    req.requireHTTPS = true;
    req.stallTimeout = std::chrono::seconds(60);
    req.sink = [&bytes](int status, std::string_view chunk) -> Error {
      if (status != 200) return {};  // the status is reported below
      // The limit is 512 << 20 = 536,870,912 bytes; the chunk that would exceed it aborts the
      // transfer before anything is appended.
      if (bytes.size() + chunk.size() > kMaxPackageBytes) {
        return Error::New("release package is larger than 512 MiB");
      }
      bytes.append(chunk);
      return {};
    };
    util::Result<platform::HttpResponse> resp = platform::HttpDo(util::Context::Background(), req);
    if (!resp.ok()) return Error::Wrap("downloading the release", resp.error());
    if (resp->status != 200) {
      return Error::Format("downloading the release: server answered %s", resp->statusText.c_str());
    }
    // The bytes are returned only after verification, so Install is never given an unverified
    // package by this class.
    if (Error err = VerifyMinisign(key_, bytes, update.signature)) return err;
    return bytes;
  }

  // mkdtemp fills in the XXXXXX suffix in place, which is why the pattern buffer becomes the
  // staging path. remove_all runs on both success and failure, and its own errors are ignored so
  // that they cannot mask the install result.
  util::Error Install(const std::string& package) override {
    std::string pattern = config_.install_dir + "/.quorlant-update-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return SysError("creating a staging folder in", config_.install_dir, errno);
    }
    const std::string staging = pattern;
    Error err = InstallFrom(staging, package);
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
    return err;
  }

 private:
  // Staging lives inside the install folder so that every swap is a rename
  // within one file system.
  Error InstallFrom(const std::string& staging, const std::string& package) {
    // The archive is written with WriteNewFile, so a file already present at that name inside the
    // fresh staging folder would make the write fail rather than be overwritten.
    const std::string archive = staging + "/release.tar.gz";
    const std::string files = staging + "/files";
    if (Error err = WriteNewFile(archive, package)) return err;
    if (::mkdir(files.c_str(), 0700) != 0) return SysError("creating", files, errno);
    if (Error err = update::extractTarGz(archive, files)) {
      return Error::Wrap("unpacking the release", err);
    }
    // The first pass only validates: each expected name must be a regular file (lstat does not
    // follow symlinks), and the shell must be present. A bad release therefore fails before any
    // installed file is touched.
    for (const char* name : kPackageFiles) {
      struct stat st {};
      std::string path = files + "/" + name;
      bool present = ::lstat(path.c_str(), &st) == 0;
      if (present && !S_ISREG(st.st_mode)) {
        return Error::Format("release entry %s is not a regular file", name);
      }
      if (!present && std::string_view(name) == "quorlant-desktop") {
        return Error::New("release holds no quorlant-desktop");
      }
    }
    // The second pass renames in array order, so the backend is replaced before the shell. An
    // absent backend is skipped, leaving the installed one in place. Each rename replaces a single
    // file within one file system, but a failure on the second name leaves the first already
    // swapped in.
    for (const char* name : kPackageFiles) {
      std::string path = files + "/" + name;
      if (::access(path.c_str(), F_OK) != 0) continue;
      if (::chmod(path.c_str(), 0755) != 0) return SysError("setting the mode of", path, errno);
      std::string target = config_.install_dir + "/" + name;
      if (::rename(path.c_str(), target.c_str()) != 0) {
        return SysError("replacing", target, errno);
      }
    }
    return {};
  }

  UpdaterConfig config_;
  MinisignPublicKey key_;
};

// Yields an empty string both for a missing key and for a value that is not a string, so callers
// treat empty as absent.
std::string GetString(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// Only the architecture macro varies by CPU; any build without __APPLE__ is labelled linux. For
// example, an aarch64 Linux build gives "linux-aarch64", and an unlisted CPU gives
// "linux-unknown".
std::string UpdatePlatformKey() {
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#elif defined(__i386__)
  const char* arch = "i686";
#else
  const char* arch = "unknown";
#endif
#if defined(__APPLE__)
  return std::string("darwin-") + arch;
#else
  return std::string("linux-") + arch;
#endif
}

// An empty environment value is treated as unset and falls back to the default endpoint. If the
// executable's path cannot be found, install_dir stays empty, and MakeSelfUpdater rejects that.
UpdaterConfig BuildUpdaterConfig(const EnvLookup& env) {
  UpdaterConfig config;
  std::optional<std::string> endpoint = env("QUORLANT_DESKTOP_UPDATE_URL");
  config.endpoint =
      endpoint && !endpoint->empty() ? *endpoint : std::string(kDefaultUpdateEndpoint);
  config.public_key = QUORLANT_DESKTOP_UPDATE_PUBKEY;
  config.current_version = DefaultAppConfig().version;
  if (std::optional<std::string> self = SelfExecutablePath()) {
    config.install_dir = std::filesystem::path(*self).parent_path().string();
  }
  config.platform = UpdatePlatformKey();
  return config;
}

// The key is checked and parsed before the endpoint and install folder are examined, so a build
// without a key always reports that reason first.
util::Result<std::unique_ptr<SelfUpdater>> MakeSelfUpdater(UpdaterConfig config) {
  if (config.public_key.empty()) return Error::New("no update public key in this build");
  util::Result<MinisignPublicKey> key = ParseMinisignPublicKey(config.public_key);
  if (!key.ok()) return key.error();
  if (!platform::IsSecureOrLoopbackURL(config.endpoint)) {
    return Error::Format("update endpoint %s is not https", config.endpoint.c_str());
  }
  if (config.install_dir.empty()) return Error::New("the application's folder is unknown");
  return std::unique_ptr<SelfUpdater>(std::make_unique<HttpSelfUpdater>(std::move(config), *key));
}

// Parsing does not throw; bad JSON produces a value that is not an object and fails the first
// check. The version is compared before the platforms are inspected, so a release that is not
// newer gives no offer even when it has no entry for this platform.
util::Result<std::optional<AvailableUpdate>> ReadUpdateManifest(
    std::string_view body, const std::string& platform, const std::string& current_version) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Error::New("release manifest is not a JSON object");
  AvailableUpdate update;
  update.version = GetString(doc, "version");
  if (update.version.empty()) return Error::New("release manifest has no version");
  if (!update::isNewer(update.version, current_version)) return std::optional<AvailableUpdate>();
  update.notes = GetString(doc, "notes");
  update.pub_date = GetString(doc, "pub_date");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(platform) ||
      !(*platforms)[platform].is_object()) {
    return Error::Format("release manifest offers nothing for %s", platform.c_str());
  }
  const nlohmann::json& entry = (*platforms)[platform];
  update.url = GetString(entry, "url");
  update.signature = GetString(entry, "signature");
  if (update.url.empty() || update.signature.empty()) {
    return Error::Format("release manifest entry for %s lacks url or signature", platform.c_str());
  }
  return std::optional<AvailableUpdate>(std::move(update));
}

}  // namespace quorlant::desktop
