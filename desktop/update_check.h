// The update check of the desktop application: the question-and-answer flow
// around the self-updater, its dialogs, the rule that only one check runs at
// a time, and the silent check scheduled after start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "environment.h"
#include "self_updater.h"
#include "util/result.h"

namespace quorlant::desktop {

// What the check needs of the application. May be called from any thread.
class UpdateUi {
 public:
  virtual ~UpdateUi() = default;
  // An information dialog with one OK button; not waited for.
  virtual void ShowInfo(std::string title, std::string text) = 0;
  // An OK/Cancel question; true only for OK.
  virtual std::future<bool> Confirm(std::string title, std::string text) = 0;
  // Tells the page that the application is about to restart.
  virtual void EmitRestart() = 0;
  // Ends the application through its normal exit path and starts it again.
  virtual void Restart() = 0;
};

using ObtainUpdater = std::function<util::Result<std::unique_ptr<SelfUpdater>>()>;
using LogFn = std::function<void(std::string_view line)>;

// True while a check runs; only the check that set it clears it.
std::atomic<bool>& UpdateCheckActive();

// One check. `silent` (the scheduled check) shows no information dialog but
// still asks before installing and reports a failed install. A check started
// while another holds `active` ends at once (with a dialog unless silent).
void CheckForUpdates(UpdateUi& ui, const ObtainUpdater& obtain, bool silent,
                     std::atomic<bool>& active = UpdateCheckActive(), const LogFn& log = nullptr);

// Starts `check` on a thread of its own after `delay`, unless
// QUORLANT_DESKTOP_AUTOUPDATE is exactly "0". True when it was started.
bool ScheduleAutoUpdateCheck(const EnvLookup& env, std::function<void()> check,
                             std::chrono::milliseconds delay = std::chrono::seconds(5));

}  // namespace quorlant::desktop
