/*
 * Runs one update check as a chain of early returns: obtain the updater, check, ask, download and
 * install, ask again, restart. Failures are logged and shown unless silent, except a failed
 * install, which is shown in both modes. A compare-and-swap on the shared flag admits one check at
 * a time, and ClaimGuard clears the flag on each later return except the restart path. The
 * scheduled check runs the same function after a delay on a detached thread.
 */
#include "update_check.h"

#include <thread>

#include "log_line.h"

namespace quorlant::desktop {

namespace {

// Clears the flag on every way out of the check that claimed it.
class ClaimGuard {
 public:
  explicit ClaimGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~ClaimGuard() {
    // The release store pairs with the acquire of the next successful claim.
    if (!kept_) flag_.store(false, std::memory_order_release);
  }
  // The process is about to restart: the flag stays set so no further check
  // starts in the meantime.
  void Keep() { kept_ = true; }

 private:
  std::atomic<bool>& flag_;
  bool kept_ = false;
};

}  // namespace

std::atomic<bool>& UpdateCheckActive() {
  static std::atomic<bool> active{false};
  return active;
}

void CheckForUpdates(UpdateUi& ui, const ObtainUpdater& obtain, bool silent,
                     std::atomic<bool>& active, const LogFn& log_fn) {
  // Falls back to LogLine when the caller passes no function.
  const LogFn& log = log_fn ? log_fn : LogFn(LogLine);
  bool expected = false;
  // Only the caller that changes false to true proceeds; a refused caller returns before creating
  // a guard, so it never clears the other check's flag.
  if (!active.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    if (!silent) ui.ShowInfo("Update Check", "An update check is already in progress.");
    return;
  }
  ClaimGuard guard(active);

  util::Result<std::unique_ptr<SelfUpdater>> updater = obtain();
  if (!updater.ok()) {
    log("[quorlant] updater unavailable: " + updater.error().message());
    if (!silent) {
      ui.ShowInfo("Update Check", "Could not check for updates. The updater is not configured.");
    }
    return;
  }

  util::Result<std::optional<AvailableUpdate>> found = (*updater)->Check();
  if (!found.ok()) {
    log("[quorlant] update check failed: " + found.error().message());
    if (!silent) {
      ui.ShowInfo("Update Check", "Could not check for updates. Please try again later.");
    }
    return;
  }
  if (!found->has_value()) {
    if (!silent) ui.ShowInfo("No Updates Available", "You're running the latest version.");
    return;
  }
  const AvailableUpdate& update = **found;

  // get() blocks this thread until the user answers, and the claim stays held meanwhile.
  if (!ui.Confirm("Update Available",
                  "Version " + update.version +
                      " is available. Would you like to download and install it?")
           .get()) {
    return;
  }

  util::Result<std::string> package = (*updater)->Download(update);
  // A failed download skips Install, and both failures share one log line and one dialog.
  util::Error err = package.ok() ? (*updater)->Install(*package) : package.error();
  if (err) {
    log("[quorlant] update install failed: " + err.message());
    ui.ShowInfo("Update Failed",
                "Failed to install the update. Please try downloading manually from the releases "
                "page.");
    return;
  }

  if (!ui.Confirm("Update Complete", "Update installed. Restart now to apply?").get()) return;
  ui.EmitRestart();
  // Kept before Restart, so the flag stays set even if Restart returns and the guard is destroyed.
  guard.Keep();
  ui.Restart();
}

bool ScheduleAutoUpdateCheck(const EnvLookup& env, std::function<void()> check,
                             std::chrono::milliseconds delay) {
  std::optional<std::string> value = env("QUORLANT_DESKTOP_AUTOUPDATE");
  // Only exactly "0" disables it; absent, empty or "00" still schedule the check.
  if (value && *value == "0") return false;
  std::thread([check = std::move(check), delay] {
    std::this_thread::sleep_for(delay);
    check();
  }).detach();
  return true;
}

}  // namespace quorlant::desktop
