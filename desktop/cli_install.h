// Making the backend program available to the user's shell: at every start
// the desktop application copies its `quorlant` to ~/.local/bin/quorlant when
// none is there or the one there is an older release of this program. A
// newer copy (installed by `quorlant update`) and a file of another program
// are left alone. The copy is written beside the target and renamed over it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment.h"

namespace quorlant::desktop {

// The names looked up beside the desktop executable, in order: the backend
// named for this build's target, then plain "quorlant".
std::vector<std::string> SidecarCandidates();

// The version word of `program --version` ("quorlant v1.2.3 ..." gives
// "v1.2.3"); nothing when it cannot start, fails, or its first word is not
// "quorlant". Waits for the program without a time limit.
std::optional<std::string> GetBinaryVersion(const std::string& program);

// The `cli_install_to_path` setting of the desktop settings file: nothing
// when the file is missing, unreadable, not a JSON object, repeats the key,
// or gives it a value other than a boolean.
std::optional<bool> ReadCliInstallSetting(const std::string& settings_path);

enum class CliInstallAction {
  kInstall,             // nothing at the target
  kUpdate,              // our older release at the target
  kKeep,                // the same version is there
  kSkipNewer,           // a newer release is there
  kSkipForeign,         // the target is not this program
  kSkipUnordered,       // the two versions cannot be ordered
  kSkipUnknownSidecar,  // the source's version is unknown and a file is there
};

// The decision from the source's version word, whether the target exists,
// and the target's version word.
CliInstallAction DecideCliInstall(const std::optional<std::string>& sidecar_version,
                                  bool target_exists,
                                  const std::optional<std::string>& installed_version);

struct CliInstallOptions {
  EnvLookup env;                                   // QUORLANT_DESKTOP_SKIP_CLI_INSTALL and HOME
  std::optional<std::string> executable;           // the running desktop program, when known
  std::function<void(std::string_view line)> log;  // standard error when empty
};

// The whole install; reports only through `log`. Run it off the main thread.
void InstallCliToPath(const CliInstallOptions& options);

// The running program's path from the system, when it can be read.
std::optional<std::string> SelfExecutablePath();

}  // namespace quorlant::desktop
