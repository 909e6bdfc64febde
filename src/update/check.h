// Asking the release service for the latest release, deciding whether it
// is newer than the running build, and finding this platform's archive and
// its SHA-256 checksum. Answers are remembered in update_check.json in the
// data directory (15 minutes for development builds, an hour otherwise).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::update {

struct Asset {
  std::string Name;
  int64_t Size = 0;
  std::string BrowserDownloadURL;
};

struct Release {
  std::string TagName;
  std::string Body;
  std::vector<Asset> Assets;
};

struct UpdateInfo {
  std::string CurrentVersion;  // as the caller gave it
  std::string LatestVersion;   // the release's tag as the service gave it
  std::string DownloadURL;
  std::string AssetName;
  int64_t Size = 0;      // 0 when the service gives none
  std::string Checksum;  // lower-case hex SHA-256, or empty when none was found
  bool IsDevBuild = false;
  bool cacheOnly = false;

  // The record came from the cache of a development build and carries only
  // the two versions: check again with `force` before installing.
  bool NeedsRefetch() const { return cacheOnly; }
};

// The release service used when QUORLANT_RELEASE_URL is not set.
extern const char* const kDefaultReleaseURL;
// QUORLANT_RELEASE_URL without trailing "/", or the default.
std::string ReleaseServiceURL();

// This build's operating-system and processor names in release archive
// names ("linux", "darwin"; "amd64", "arm64").
std::string BuildOS();
std::string BuildArch();

struct CheckOptions {
  std::string releaseURL;  // empty: ReleaseServiceURL()
  std::string os, arch;    // empty: this build's
};

// Null (and no error) when the running version is up to date. Development
// builds are offered any release. Failures: "check for updates: <cause>",
// "no release asset for <os>/<arch>". The release service and the checksum
// file are reached over https only (plain http only on loopback).
util::Result<std::optional<UpdateInfo>> CheckForUpdate(std::string_view currentVersion, bool force,
                                                       const std::string& dataDir,
                                                       const CheckOptions& opts = {});

// "512 B", "1.5 KB", "1024.0 KB" (the unit is chosen by integer division).
std::string FormatSize(int64_t bytes);

// The asset's digest from checksum-tool lines ("<hex>  <name>" or
// "<hex> *<name>"), lower-cased; empty when none.
std::string extractChecksum(std::string_view text, std::string_view assetName);

}  // namespace quorlant::update
