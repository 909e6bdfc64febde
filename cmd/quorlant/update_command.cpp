/*
 * Runs the update subcommand. It parses three flags, asks the update library whether a newer
 * release exists, and prints the offer. After confirmation it downloads and installs the release
 * with a progress line. A dev build is reported differently and may need a forced re-check before
 * installing. Flag errors exit directly with 2 (0 for help), and failed checks or installs end
 * through logFatalf.
 */
#include "quorlant/update_command.h"

#include <cstdio>
#include <iostream>
#include <optional>

#include "config/config.h"
#include "config/flags.h"
#include "quorlant/build_stamps.h"
#include "quorlant/fatal.h"
#include "update/check.h"
#include "update/install.h"
#include "util/strings.h"

namespace quorlant::cmd {

namespace {

// Asks on the terminal; only "y" or "yes" (any case, blanks around) agree.
bool confirmInstall() {
  std::printf("Install update? [y/N] ");
  std::fflush(stdout);
  std::string line;
  // End of input, such as a closed standard input, counts as a refusal.
  if (!std::getline(std::cin, line)) return false;
  std::string answer(util::TrimSpace(line));
  for (char& c : answer) c = char(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

void printProgress(int64_t done, int64_t total) {
  // A total below 1 prints nothing, which also avoids dividing by zero; 512 of 1024 bytes prints
  // 50%. The carriage return rewrites the same terminal line.
  if (total < 1) return;
  std::printf("\r  %s / %s (%.0f%%)", update::FormatSize(done).c_str(),
              update::FormatSize(total).c_str(), double(done) * 100 / double(total));
  std::fflush(stdout);
}

std::optional<update::UpdateInfo> check(bool force, const std::string& dataDir) {
  auto info = update::CheckForUpdate(Version(), force, dataDir);
  // A failed check does not return, since logFatalf ends the process, so the dereference below
  // sees a successful result; an empty optional means no update.
  if (!info.ok()) logFatalf("checking for updates: %s", info.error().message().c_str());
  return *info;
}

}  // namespace

int runUpdate(const std::vector<std::string>& args) {
  config::FlagSet fs("update");
  bool* checkOnly = fs.Bool("check", false, "Check for updates without installing");
  bool* yes = fs.Bool("yes", false, "Install without confirmation prompt");
  bool* force = fs.Bool("force", false, "Force check (ignore cache)");
  if (util::Error err = fs.Parse(args)) {
    if (!err.Is(config::ErrHelp)) std::fprintf(stderr, "%s\n", err.message().c_str());
    std::fprintf(stderr, "Usage: quorlant update [flags]\n\nFlags:\n%s", fs.Defaults().c_str());
    std::fflush(stderr);
    // -h prints the usage and exits 0; any other parse error prints its message first and exits 2.
    exitNow(err.Is(config::ErrHelp) ? 0 : 2);
  }

  util::Result<std::string> dataDir = config::ResolveDataDir();
  if (!dataDir.ok()) logFatalf("resolving data dir: %s", dataDir.error().message().c_str());

  std::optional<update::UpdateInfo> info = check(*force, *dataDir);
  if (!info) {
    std::printf("quorlant %s is up to date.\n", Version().c_str());
    return 0;
  }
  if (info->IsDevBuild) {
    std::printf("Running dev build (%s). Latest release: %s\n", info->CurrentVersion.c_str(),
                info->LatestVersion.c_str());
    if (*checkOnly) return 0;
    // When the dev-build information needs refetching, a forced check runs first; an empty answer
    // then means there is nothing to install.
    if (info->NeedsRefetch()) {
      info = check(/*force=*/true, *dataDir);
      if (!info) {
        std::printf("Up to date.\n");
        return 0;
      }
    }
  } else {
    std::printf("Update available: %s -> %s", info->CurrentVersion.c_str(),
                info->LatestVersion.c_str());
    // The size is shown only when the service reported a positive one.
    if (info->Size > 0) std::printf(" (%s)", update::FormatSize(info->Size).c_str());
    std::printf("\n");
    if (*checkOnly) return 0;
  }
  std::fflush(stdout);

  // -yes skips the prompt; otherwise only an explicit yes proceeds, and a refusal still exits 0.
  if (!*yes && !confirmInstall()) {
    std::printf("Update cancelled.\n");
    return 0;
  }
  if (util::Error err = update::PerformUpdate(*info, printProgress)) {
    // Ends the carriage-return progress line before the fatal message.
    std::printf("\n");
    std::fflush(stdout);
    logFatalf("update failed: %s", err.message().c_str());
  }
  return 0;
}

}  // namespace quorlant::cmd
