// Downloading, verifying and installing a release found by CheckForUpdate:
// the archive is hashed while it downloads, nothing is unpacked unless its
// SHA-256 equals the published checksum, every entry is confined to a
// fresh extraction folder, and the new program replaces "quorlant" beside
// the running executable with one rename, the previous file kept as
// "quorlant.old" until then. The running process is unaffected.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "update/check.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::update {

// Bytes downloaded so far and the expected total (0 when unknown).
using DownloadProgressFunc = std::function<void(int64_t done, int64_t total)>;

// Downloads, verifies and installs; prints "Downloading <asset>...",
// "Verifying and installing..." and "Update complete." on standard output.
// Refuses at once when the checksum is empty; only https download
// addresses (or http on loopback) are accepted.
util::Error PerformUpdate(const UpdateInfo& info, const DownloadProgressFunc& progress);
// The same with an explicit program file and output stream.
util::Error PerformUpdateTo(const UpdateInfo& info, const DownloadProgressFunc& progress,
                            const std::string& target, std::FILE* out);

// GETs `url` into `dest` and returns the lower-case hex SHA-256 of the bytes.
util::Result<std::string> downloadFile(const std::string& url, const std::string& dest,
                                       int64_t total, const DownloadProgressFunc& progress);
util::Result<std::string> hashFile(const std::string& path);

// Verifies the archive (hashing it unless `digest` is given), unpacks it
// and installs its top-level "quorlant" as `target`.
util::Error installFromArchiveTo(const std::string& archive, const std::string& expected,
                                 const std::string& digest, const std::string& target);
// Unpack into `dest`: regular files and folders only; other entries (links,
// devices) are skipped. Tar entries keep their permission bits without
// set-id and sticky bits.
util::Error extractTarGz(const std::string& archive, const std::string& dest);
util::Error extractZip(const std::string& archive, const std::string& dest);
// `name` joined to the absolute folder `dest`, refusing absolute names and
// any ".." that could leave it.
util::Result<std::string> sanitizePath(const std::string& dest, const std::string& name);
// Writes `source` to a temporary file beside `target`, sets mode 0755 and
// renames it over `target`.
util::Error installBinaryTo(const std::string& source, const std::string& target);

}  // namespace quorlant::update
