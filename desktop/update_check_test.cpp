/*
 * Drives CheckForUpdates through a RecordingUi that turns each dialog into a line such as "info
 * title: text" or "ask title: text", and through FakeUpdater objects whose FakeBehaviour picks
 * which step fails. A table test runs each path with a fresh flag and compares dialog lines, log
 * lines, download and install counts and the flag afterwards. Two further tests hold a question
 * open on another thread to show that a second check is refused, and feed environment values to
 * ScheduleAutoUpdateCheck.
 */
#include "update_check.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorlant::desktop {
namespace {

using std::chrono::milliseconds;

// The expected dialog lines, built in Record's format from the texts CheckForUpdates passes.
const std::string kAvailable =
    "ask Update Available: Version 2.0.0 is available. Would you like to download and install it?";
const std::string kComplete = "ask Update Complete: Update installed. Restart now to apply?";
const std::string kBusy = "info Update Check: An update check is already in progress.";
const std::string kNotConfigured =
    "info Update Check: Could not check for updates. The updater is not configured.";
const std::string kCheckFailed =
    "info Update Check: Could not check for updates. Please try again later.";
const std::string kLatest = "info No Updates Available: You're running the latest version.";
const std::string kFailed =
    "info Update Failed: Failed to install the update. Please try downloading manually from the "
    "releases page.";

// Answers questions from a list (a missing answer is Cancel), or holds one
// question open until Release() when `hold` is set.
class RecordingUi : public UpdateUi {
 public:
  explicit RecordingUi(std::vector<bool> answers, bool hold = false)
      : answers_(std::move(answers)), hold_(hold) {}

  void ShowInfo(std::string title, std::string text) override {
    Record("info " + title + ": " + text);
  }
  std::future<bool> Confirm(std::string title, std::string text) override {
    // In hold mode the answer comes from held_, not from the list.
    if (hold_) {
      // The promise is in place before the event is seen: a waiter woken by
      // the event may release it at once.
      std::future<bool> answer;
      {
        std::lock_guard lock(mu_);
        held_ = std::promise<bool>();
        answer = held_.get_future();
      }
      Record("ask " + title + ": " + text);
      return answer;
    }
    Record("ask " + title + ": " + text);
    std::promise<bool> p;
    std::lock_guard lock(mu_);
    // For answers {true, false} the first question gets OK, the second Cancel, and a third also
    // gets Cancel because next_ is past the end.
    p.set_value(next_ < answers_.size() && answers_[next_++]);
    return p.get_future();
  }
  void EmitRestart() override { Record("emit restart"); }
  void Restart() override { Record("restart"); }

  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool WaitForEvents(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, milliseconds(10000), [&] { return events_.size() >= n; });
  }
  // Fulfils the promise made by the last held Confirm, letting the waiting check continue.
  void Release(bool answer) {
    std::lock_guard lock(mu_);
    held_.set_value(answer);
  }

 private:
  void Record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<bool> answers_;
  size_t next_ = 0;
  bool hold_;
  std::promise<bool> held_;
};

// The defaults describe a working updater that offers an update; each case sets only the field
// that breaks its step.
struct FakeBehaviour {
  bool obtain_fails = false;
  bool check_fails = false;
  bool offer = true;
  bool download_fails = false;
  bool install_fails = false;
};

// Shared through a pointer by every FakeUpdater one Obtain creates, so the test reads the totals
// after the check.
struct Calls {
  int downloads = 0;
  int installs = 0;
};

class FakeUpdater : public SelfUpdater {
 public:
  FakeUpdater(FakeBehaviour b, Calls* calls) : b_(b), calls_(calls) {}
  util::Result<std::optional<AvailableUpdate>> Check() override {
    if (b_.check_fails) return util::Error::New("endpoint unreachable");
    // An empty optional means no update; otherwise version 2.0.0 is offered, the number the
    // kAvailable text expects.
    if (!b_.offer) return std::optional<AvailableUpdate>();
    AvailableUpdate u;
    u.version = "2.0.0";
    return std::optional<AvailableUpdate>(u);
  }
  util::Result<std::string> Download(const AvailableUpdate&) override {
    ++calls_->downloads;
    if (b_.download_fails) return util::Error::New("signature: verification failed");
    return std::string("package");
  }
  util::Error Install(const std::string&) override {
    ++calls_->installs;
    if (b_.install_fails) return util::Error::New("replacing: Permission denied");
    return {};
  }

 private:
  FakeBehaviour b_;
  Calls* calls_;
};

// The behaviour and counter pointer are copied into the returned function, which makes a new
// FakeUpdater on each call.
ObtainUpdater Obtain(FakeBehaviour b, Calls* calls) {
  return [b, calls]() -> util::Result<std::unique_ptr<SelfUpdater>> {
    if (b.obtain_fails) return util::Error::New("no update public key in this build");
    return std::unique_ptr<SelfUpdater>(std::make_unique<FakeUpdater>(b, calls));
  };
}

TEST(UpdateCheckTest, FlowTable) {
  struct Case {
    const char* name;
    FakeBehaviour behaviour;
    bool silent;
    std::vector<bool> answers;
    std::vector<std::string> events;
    std::vector<std::string> log;
    int downloads;
    bool flag_after;  // kept only when the process restarts
  };
  const Case cases[] = {
      {"updater unavailable",
       {.obtain_fails = true},
       false,
       {},
       {kNotConfigured},
       {"[quorlant] updater unavailable: no update public key in this build"},
       0,
       false},
      {"updater unavailable, silent",
       {.obtain_fails = true},
       true,
       {},
       {},
       {"[quorlant] updater unavailable: no update public key in this build"},
       0,
       false},
      {"check failed",
       {.check_fails = true},
       false,
       {},
       {kCheckFailed},
       {"[quorlant] update check failed: endpoint unreachable"},
       0,
       false},
      {"check failed, silent",
       {.check_fails = true},
       true,
       {},
       {},
       {"[quorlant] update check failed: endpoint unreachable"},
       0,
       false},
      {"no update", {.offer = false}, false, {}, {kLatest}, {}, 0, false},
      {"no update, silent", {.offer = false}, true, {}, {}, {}, 0, false},
      {"cancel download", {}, false, {false}, {kAvailable}, {}, 0, false},
      {"verification fails, silent",
       {.download_fails = true},
       true,
       {true},
       {kAvailable, kFailed},
       {"[quorlant] update install failed: signature: verification failed"},
       1,
       false},
      {"install fails",
       {.install_fails = true},
       false,
       {true},
       {kAvailable, kFailed},
       {"[quorlant] update install failed: replacing: Permission denied"},
       1,
       false},
      {"installed, restart later", {}, false, {true, false}, {kAvailable, kComplete}, {}, 1, false},
      {"installed and restarted, silent",
       {},
       true,
       {true, true},
       {kAvailable, kComplete, "emit restart", "restart"},
       {},
       1,
       true},
  };
  // Each case gets its own flag, UI and log, so a flag left set by one case cannot refuse the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingUi ui(c.answers);
    Calls calls;
    std::vector<std::string> log;
    std::atomic<bool> active{false};
    CheckForUpdates(ui, Obtain(c.behaviour, &calls), c.silent, active,
                    [&](std::string_view line) { log.emplace_back(line); });
    EXPECT_EQ(ui.Events(), c.events);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(calls.downloads, c.downloads);
    // Install runs only after a successful download: with download_fails the expected installs
    // drop to 0 while downloads stays 1.
    EXPECT_EQ(calls.installs, c.behaviour.download_fails ? 0 : c.downloads);
    EXPECT_EQ(active.load(), c.flag_after);
  }
}

TEST(UpdateCheckTest, SecondCheckIsRefusedWhileTheFirstWaitsForAnAnswer) {
  RecordingUi first_ui({}, /*hold=*/true);
  Calls calls;
  std::atomic<bool> active{false};
  // The first check runs on its own thread because its question blocks inside Confirm until
  // Release.
  std::thread scheduled([&] {
    CheckForUpdates(first_ui, Obtain({}, &calls), /*silent=*/true, active, [](std::string_view) {});
  });
  ASSERT_TRUE(first_ui.WaitForEvents(1));  // dialog 5 is open

  // The menu check says so; a second silent check says nothing. Neither
  // touches the first check's claim.
  RecordingUi menu_ui({true});
  // Runs on this thread while the first check still holds active, so the claim fails at once.
  CheckForUpdates(menu_ui, Obtain({}, &calls), /*silent=*/false, active, [](std::string_view) {});
  EXPECT_EQ(menu_ui.Events(), std::vector<std::string>{kBusy});
  RecordingUi silent_ui({true});
  CheckForUpdates(silent_ui, Obtain({}, &calls), /*silent=*/true, active, [](std::string_view) {});
  EXPECT_TRUE(silent_ui.Events().empty());
  EXPECT_TRUE(active.load());

  // Cancelling the held question makes the first check return, and its guard clears the flag.
  first_ui.Release(false);
  scheduled.join();
  EXPECT_EQ(calls.downloads, 0);
  EXPECT_FALSE(active.load());

  // Free again: the next menu check runs normally.
  RecordingUi again({false});
  CheckForUpdates(again, Obtain({}, &calls), false, active, [](std::string_view) {});
  EXPECT_EQ(again.Events(), std::vector<std::string>{kAvailable});
}

TEST(UpdateCheckTest, OnlyExactlyZeroSwitchesTheScheduledCheckOff) {
  struct Case {
    std::optional<std::string> value;
    bool runs;
  };
  // Only the exact text "0" disables; absent, empty, padded, doubled and other values all schedule
  // the check.
  const Case cases[] = {{"0", false}, {std::nullopt, true}, {"", true},   {"false", true},
                        {"00", true}, {" 0", true},         {"0 ", true}, {"1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "absent");
    // Held by shared_ptr and captured by value, so the promise lives as long as the detached
    // thread needs it.
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    bool started = ScheduleAutoUpdateCheck(
        [&](const std::string& name) -> std::optional<std::string> {
          return name == "QUORLANT_DESKTOP_AUTOUPDATE" ? c.value : std::nullopt;
        },
        [ran] { ran->set_value(); }, milliseconds(0));
    EXPECT_EQ(started, c.runs);
    // When nothing was scheduled the check never runs, so the future is not waited on.
    if (c.runs) {
      EXPECT_EQ(done.wait_for(milliseconds(10000)), std::future_status::ready);
    }
  }
}

}  // namespace
}  // namespace quorlant::desktop
