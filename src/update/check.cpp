/*
 * Decides whether a newer release exists and, if so, which archive and checksum to download.
 * CheckForUpdate first consults a small JSON cache in the data directory, which lives 15 minutes
 * for dev builds and an hour otherwise. It then fetches the service's latest-release JSON over
 * https, stores the tag in the cache, and picks the asset named for the version, OS and
 * architecture. The archive's SHA-256 comes from a checksums asset or, failing that, from the
 * release notes. Dev builds get update info whatever the latest version is.
 */
#include "update/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "platform/json_answer.h"
#include "update/version.h"
#include "util/strings.h"
#include "util/time.h"

namespace quorlant::update {

using util::Error;

const char* const kDefaultReleaseURL = "https://releases.quorlant.dev";

namespace {

constexpr auto kServiceTimeout = std::chrono::seconds(30);
constexpr auto kDevCacheLife = std::chrono::minutes(15);
constexpr auto kReleaseCacheLife = std::chrono::hours(1);

// Strips only one leading 'v', so v1.2.3 compares as 1.2.3 and any other text is kept as is.
std::string dropV(std::string_view v) {
  return std::string(!v.empty() && v[0] == 'v' ? v.substr(1) : v);
}

std::string cachePath(const std::string& dataDir) { return dataDir + "/update_check.json"; }

// RFC 3339 with nanoseconds (trailing zeros dropped) in the local zone.
std::string localTimestamp() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  long nanos = long(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count());
  std::time_t t = std::time_t(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Whole seconds get no fraction, and 500000000 ns prints as .5.
  if (nanos > 0) {
    std::string frac = util::Sprintf("%09ld", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // After localtime_r, tm_gmtoff is the local offset in seconds east of UTC: -18000 becomes -05:00
  // and 19800 becomes +05:30, while zero gives Z.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + util::Sprintf("%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
}

struct Cache {
  util::Time checkedAt;
  std::string version;
};

// A missing file, unparsable JSON, a missing field or a checked_at that is not RFC 3339 each make
// the cache silent, so the caller fetches.
std::optional<Cache> loadCache(const std::string& dataDir) {
  std::FILE* f = std::fopen(cachePath(dataDir).c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  auto a = platform::JSONAnswer::Parse(data);
  if (!a.ok()) return std::nullopt;
  std::string checked;
  Cache c;
  a->String("checked_at", &checked);
  a->String("version", &c.version);
  // The answer's error covers both String reads above.
  if (a->error()) return std::nullopt;
  std::optional<util::Time> t = util::Time::ParseRFC3339(checked);
  if (!t) return std::nullopt;
  c.checkedAt = *t;
  return c;
}

// Written through a temporary file, so a concurrent reader never sees half
// of it. Failures are of no consequence: the next check fetches again.
void saveCache(const std::string& dataDir, const std::string& version) {
  std::error_code ec;
  if (!std::filesystem::exists(dataDir, ec)) {
    std::filesystem::create_directories(dataDir, ec);
    ::chmod(dataDir.c_str(), 0755);
  }
  nlohmann::ordered_json j = {{"checked_at", localTimestamp()}, {"version", version}};
  std::string text = j.dump();
  std::string tmp = cachePath(dataDir) + ".tmp-XXXXXX";
  // mkstemp replaces the XXXXXX in tmp in place with a unique suffix and creates that file.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return;
  bool ok =
      ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  // close runs even after a failed write, and ok needs both to succeed.
  ok = ::close(fd) == 0 && ok;
  // rename replaces the cache file in one step; on any failure the temporary file is removed
  // instead.
  if (!ok || ::rename(tmp.c_str(), cachePath(dataDir).c_str()) != 0) ::unlink(tmp.c_str());
}

// Null optional: the cache does not answer. An engaged optional holding
// nothing: up to date.
std::optional<std::optional<UpdateInfo>> checkCache(std::string_view current,
                                                    const std::string& bare, bool dev,
                                                    const std::string& dataDir) {
  std::optional<Cache> c = loadCache(dataDir);
  if (!c) return std::nullopt;
  util::Duration age = util::Time::Now().Sub(c->checkedAt);
  // Expired entries never answer, whatever version they hold.
  if (age >= (dev ? util::Duration(kDevCacheLife) : util::Duration(kReleaseCacheLife))) {
    return std::nullopt;
  }
  // A fresh dev cache answers with the cached tag alone, marked cacheOnly, without download data.
  if (dev) {
    UpdateInfo info;
    info.CurrentVersion = std::string(current);
    info.LatestVersion = c->version;
    info.IsDevBuild = true;
    info.cacheOnly = true;
    return std::optional<UpdateInfo>(info);
  }
  // A cached tag that is not newer than the running version means up to date: an engaged but empty
  // optional.
  if (!isNewer(dropV(c->version), bare)) return std::optional<UpdateInfo>();
  return std::nullopt;  // a newer release: fetch it for its download data
}

// A GET of the release service or its files: bounded, redirects followed,
// and over https only, so nobody on the way can swap a release's archive
// together with its checksum.
util::Result<platform::HttpResponse> getReleaseFile(
    const std::string& url, std::vector<std::pair<std::string, std::string>> headers) {
  platform::HttpRequest req;
  req.url = url;
  req.headers = std::move(headers);
  req.timeout = kServiceTimeout;
  req.followRedirects = true;
  req.requireHTTPS = true;
  return platform::HttpDo(util::Context::Background(), req);
}

util::Result<Release> fetchLatestRelease(const std::string& baseURL) {
  auto resp = getReleaseFile(baseURL + "/api/latest",
                             {{"Accept", "application/json"}, {"User-Agent", "quorlant-update"}});
  if (!resp.ok()) return resp.error();
  // Any status other than 200, including other 2xx codes, is an error.
  if (resp->status != 200) {
    return Error::Format("release API returned %s", resp->statusText.c_str());
  }
  auto a = platform::JSONAnswer::Parse(resp->body);
  if (!a.ok()) return a.error();
  Release r;
  a->String("tag_name", &r.TagName);
  a->String("body", &r.Body);
  // An error in any asset's fields ends the fetch; a's own error is checked after the loop for
  // tag_name and body.
  for (platform::JSONAnswer& el : a->Objects("assets")) {
    Asset as;
    el.String("name", &as.Name);
    el.Int("size", &as.Size);
    el.String("browser_download_url", &as.BrowserDownloadURL);
    if (el.error()) return el.error();
    r.Assets.push_back(std::move(as));
  }
  if (a->error()) return a->error();
  return r;
}

util::Result<std::string> fetchChecksumFromFile(const std::string& url,
                                                const std::string& assetName) {
  auto resp = getReleaseFile(url, {});
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    return Error::Format("failed to fetch checksums: %s", resp->statusText.c_str());
  }
  return extractChecksum(resp->body, assetName);
}

}  // namespace

// Trailing slashes are dropped so that /api/latest can be appended; an unset, empty or all-slash
// value gives the default.
std::string ReleaseServiceURL() {
  const char* env = std::getenv("QUORLANT_RELEASE_URL");
  std::string url = env ? env : "";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url.empty() ? kDefaultReleaseURL : url;
}

// Fixed at compile time from the target platform's macros.
std::string BuildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string BuildArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

util::Result<std::optional<UpdateInfo>> CheckForUpdate(std::string_view currentVersion, bool force,
                                                       const std::string& dataDir,
                                                       const CheckOptions& opts) {
  const std::string bare = dropV(currentVersion);
  const bool dev = IsDevBuildVersion(bare);
  if (!force) {
    // An engaged result is returned even when it holds no update, because that means the cache
    // says up to date.
    if (auto cached = checkCache(currentVersion, bare, dev, dataDir)) return *cached;
  }
  auto rel = fetchLatestRelease(opts.releaseURL.empty() ? ReleaseServiceURL() : opts.releaseURL);
  if (!rel.ok()) return Error::Wrap("check for updates", rel.error());
  // The tag is cached before the newer test, so later checks within the cache's life can answer
  // from it; failures to save are ignored.
  saveCache(dataDir, rel->TagName);

  const std::string latest = dropV(rel->TagName);
  // Dev builds skip this test and always go on to find an asset.
  if (!dev && !isNewer(latest, bare)) return std::optional<UpdateInfo>();

  const std::string os = opts.os.empty() ? BuildOS() : opts.os;
  const std::string arch = opts.arch.empty() ? BuildArch() : opts.arch;
  // For tag v1.4.0 on linux/amd64 the expected name is quorlant_1.4.0_linux_amd64.tar.gz.
  const std::string expected =
      util::Sprintf("quorlant_%s_%s_%s%s", latest.c_str(), os.c_str(), arch.c_str(), ".tar.gz");
  const Asset* archive = nullptr;
  const Asset* sums = nullptr;
  for (const Asset& a : rel->Assets) {
    // Later matches replace earlier ones, so with both SHA256SUMS and checksums.txt present, the
    // one listed last is used.
    if (a.Name == expected) archive = &a;
    if (a.Name == "SHA256SUMS" || a.Name == "checksums.txt") sums = &a;
  }
  if (archive == nullptr) {
    return Error::Format("no release asset for %s/%s", os.c_str(), arch.c_str());
  }
  std::string checksum;
  if (sums != nullptr) {
    auto c = fetchChecksumFromFile(sums->BrowserDownloadURL, archive->Name);
    // A failed checksum fetch is not an error: the release body is tried next, and the checksum
    // may still end up empty.
    if (c.ok()) checksum = *c;
  }
  if (checksum.empty()) checksum = extractChecksum(rel->Body, archive->Name);

  UpdateInfo info;
  info.CurrentVersion = std::string(currentVersion);
  info.LatestVersion = rel->TagName;
  info.DownloadURL = archive->BrowserDownloadURL;
  info.AssetName = archive->Name;
  info.Size = archive->Size;
  info.Checksum = checksum;
  info.IsDevBuild = dev;
  return std::optional<UpdateInfo>(info);
}

std::string FormatSize(int64_t n) {
  constexpr int64_t unit = 1024;
  if (n < unit) return util::Sprintf("%lld B", static_cast<long long>(n));
  int64_t div = unit;
  int exp = 0;
  for (int64_t q = n / unit; q >= unit; q /= unit) {
    div *= unit;
    ++exp;
  }
  return util::Sprintf("%.1f %cB", double(n) / double(div), "KMGTPE"[exp]);
}

// Reads lines in sha256sum form, digest then file name, dropping a leading '*' that marks binary
// mode. The digest is the first run of at least 64 hex digits in the first field, cut to 64 and
// lowercased. With no matching line the result is "".
std::string extractChecksum(std::string_view text, std::string_view assetName) {
  for (std::string_view line : util::Split(text, '\n')) {
    std::vector<std::string_view> fields;
    line = util::TrimSpace(line);
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2) continue;
    std::string_view name = fields[1];
    if (!name.empty() && name[0] == '*') name.remove_prefix(1);
    if (name != assetName) continue;
    std::string_view first = fields[0];
    for (size_t s = 0; s < first.size(); ++s) {
      size_t len = 0;
      while (s + len < first.size() && std::isxdigit(static_cast<unsigned char>(first[s + len])))
        ++len;
      if (len >= 64) {
        std::string out(first.substr(s, 64));
        for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
        return out;
      }
      // Together with the loop's ++s, this skips past the run and the non-hex character that ended
      // it.
      s += len;
    }
  }
  return "";
}

}  // namespace quorlant::update
