// The desktop application's self-updater: asks the release endpoint for its
// manifest, offers a release newer than this build, downloads it and checks
// its minisign signature with the configured key before anything is written,
// and installs it by renaming the new files over the installed ones.
//
// The release is a .tar.gz holding "quorlant-desktop" and, when it ships one,
// "quorlant" (the backend) at its top level.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "environment.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::desktop {

// The endpoint asked when QUORLANT_DESKTOP_UPDATE_URL is not set.
inline constexpr std::string_view kDefaultUpdateEndpoint =
    "https://install.quorlant.dev/api/desktop/latest";

struct UpdaterConfig {
  std::string endpoint;         // https (plain http on loopback only)
  std::string public_key;       // minisign public key; empty: no updater
  std::string current_version;  // the version a release must be newer than
  std::string install_dir;      // the folder of the installed executables
  std::string platform;         // the manifest's "platforms" key of this build
};

// A newer release as the manifest describes it.
struct AvailableUpdate {
  std::string version;  // as the manifest wrote it
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

class SelfUpdater {
 public:
  virtual ~SelfUpdater() = default;
  // Nothing when no newer release is offered (an answer of 204 included).
  virtual util::Result<std::optional<AvailableUpdate>> Check() = 0;
  // The release's bytes, returned only once their signature has verified.
  virtual util::Result<std::string> Download(const AvailableUpdate& update) = 0;
  // Puts the verified package's programs in place of the installed ones.
  virtual util::Error Install(const std::string& package) = 0;
};

// "linux-x86_64", "linux-aarch64", ... for this build.
std::string UpdatePlatformKey();

// This build's configuration: the endpoint from QUORLANT_DESKTOP_UPDATE_URL or
// the default, the public key compiled into the program, the application's
// version and the folder of the running executable.
UpdaterConfig BuildUpdaterConfig(const EnvLookup& env);

// Fails when the configuration allows no updater: no or an unreadable public
// key, or an endpoint that is not https.
util::Result<std::unique_ptr<SelfUpdater>> MakeSelfUpdater(UpdaterConfig config);

// The offer in a manifest for `platform`, when its version is newer than
// `current_version`. Errors for a manifest that is not JSON, lacks its
// version, or has no entry with url and signature for the platform.
util::Result<std::optional<AvailableUpdate>> ReadUpdateManifest(std::string_view body,
                                                                const std::string& platform,
                                                                const std::string& current_version);

}  // namespace quorlant::desktop
