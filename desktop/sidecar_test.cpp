/*
 * Exercises LaunchBackend and StopBackend against /bin/sh scripts that play the backend, so each
 * test writes the console output, exit code and signal handling it needs. RecordingWindow collects
 * the scripts and navigations the relay sends from its own threads, and the tests block on its
 * condition variable rather than sleeping. Where a readiness line must be followed by an answering
 * backend, a TestHttpServer on a loopback port answers the probe. Each test that launches also
 * calls StopBackend, so no shell outlives it.
 */
#include "sidecar.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "readiness.h"
#include "test_http_server.h"

namespace quorlant::desktop {
namespace {

using std::chrono::milliseconds;

// Records what the relay asks of the window.
class RecordingWindow : public MainWindow {
 public:
  // Called from the relay's threads; notify_all wakes any WaitScript or WaitNavigation caller so
  // it rechecks its predicate.
  void EvaluateScript(std::string script) override {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
    cv_.notify_all();
  }
  // Always reports success, so the relay never sees a navigation error in these tests.
  util::Error Navigate(std::string url) override {
    std::lock_guard lock(mu_);
    navigations_.push_back(std::move(url));
    cv_.notify_all();
    return {};
  }
  // Waits until a script equal to `script` was evaluated.
  bool WaitScript(std::string_view script, milliseconds limit = milliseconds(10000)) {
    std::unique_lock lock(mu_);
    // Scans every script recorded so far, so a script evaluated before the wait began still
    // counts; false only when the limit passes first.
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& s : scripts_) {
        if (s == script) return true;
      }
      return false;
    });
  }
  bool WaitNavigation(milliseconds limit = milliseconds(10000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !navigations_.empty(); });
  }
  std::vector<std::string> scripts() {
    std::lock_guard lock(mu_);
    return scripts_;
  }
  std::vector<std::string> navigations() {
    std::lock_guard lock(mu_);
    return navigations_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> scripts_;
  std::vector<std::string> navigations_;
};

// A backend played by a shell script.
BackendCommand ShellBackend(const std::string& script) {
  BackendCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  // Only PATH is set, so the script's external commands such as sleep are found in the system
  // folders.
  command.env["PATH"] = "/usr/bin:/bin";
  return command;
}

// Builds the echo command for the readiness line; the port is the test server's, so the probe that
// follows reaches it.
std::string ReadyLine(uint16_t port) {
  return "echo 'quorlant v1.0.0 listening at http://127.0.0.1:" + std::to_string(port) +
         " (started in 1.5s)'";
}

TEST(SidecarTest, FollowsProgressToTheWebUiOnTheAnnouncedPort) {
  TestHttpServer backend(TestHttpServer::VersionAnswer());
  auto state = std::make_shared<SidecarState>();
  auto window = std::make_shared<RecordingWindow>();
  // The announced port differs from the one on the command line; output after
  // the readiness line no longer drives the page.
  std::string script =
      "echo 'opening database'; printf 'Syncing 1/2 sessions\\rSyncing 2/2 sessions\\n'; " +
      ReadyLine(backend.port()) + "; echo 'Watching 3 directories'; sleep 30";
  ASSERT_FALSE(LaunchBackend(state, window, ShellBackend(script)));

  ASSERT_TRUE(window->WaitNavigation());
  EXPECT_EQ(window->navigations(), std::vector<std::string>{WebUiAddress(backend.port())});
  EXPECT_EQ(window->navigations()[0],
            "http://127.0.0.1:" + std::to_string(backend.port()) + "?desktop=1");
  EXPECT_EQ(state->Port(), backend.port());
  // The test expects exactly three scripts: one status for the last carriage-return segment of the
  // progress, and nothing for the line printed after readiness.
  EXPECT_EQ(window->scripts(), (std::vector<std::string>{std::string(kFirstOutputScript),
                                                         StatusScript("Syncing 2/2 sessions"),
                                                         std::string(kReadyScript)}));

  // The script would otherwise sleep for 30 seconds; after the stop both the port and the recorded
  // child are gone.
  StopBackend(*state, milliseconds(2000));
  EXPECT_EQ(state->Port(), std::nullopt);
  EXPECT_EQ(state->child, nullptr);
  StopBackend(*state, milliseconds(2000));  // a second call finds nothing to stop
}

TEST(SidecarTest, BackendEndingEarlyIsShownOnThePage) {
  auto state = std::make_shared<SidecarState>();
  auto window = std::make_shared<RecordingWindow>();
  // The shell exits with code 3 before any readiness line, so the relay reports an early end
  // instead of redirecting.
  ASSERT_FALSE(LaunchBackend(state, window, ShellBackend("echo 'Syncing sessions'; exit 3")));
  ASSERT_TRUE(window->WaitScript(kEndedEarlyScript));
  EXPECT_EQ(state->Port(), std::nullopt);
  EXPECT_TRUE(window->navigations().empty());
  StopBackend(*state, milliseconds(500));
}

TEST(SidecarTest, TimeLimitsOfTheStartShowTheirTexts) {
  // Readiness must come within 300 ms and the probe must succeed within 500 ms after it, keeping
  // both timeouts short.
  StartLimits limits{milliseconds(300), milliseconds(500)};

  // No readiness line in time, though the backend runs on.
  {
    auto state = std::make_shared<SidecarState>();
    auto window = std::make_shared<RecordingWindow>();
    ASSERT_FALSE(LaunchBackend(state, window, ShellBackend("sleep 30"), limits));
    EXPECT_TRUE(window->WaitScript(kNotReadyScript));
    StopBackend(*state, milliseconds(2000));
  }
  // A readiness line, but the version endpoint refuses the probe.
  {
    // Answers every request with 401 and an empty body, so the probe never gets an acceptable
    // answer before the 500 ms limit.
    TestHttpServer refusing("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
    auto state = std::make_shared<SidecarState>();
    auto window = std::make_shared<RecordingWindow>();
    ASSERT_FALSE(LaunchBackend(state, window,
                               ShellBackend(ReadyLine(refusing.port()) + "; sleep 30"), limits));
    EXPECT_TRUE(window->WaitScript(kProbeTimeoutScript));
    EXPECT_TRUE(window->navigations().empty());
    // The port is still recorded because the readiness line was seen; only the redirect failed.
    EXPECT_EQ(state->Port(), refusing.port());
    StopBackend(*state, milliseconds(2000));
  }
}

TEST(SidecarTest, StopAsksFirstAndKillsAfterTheGrace) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("sidecar_stop_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string marker = (dir / "term").string();

  // A backend that stops cleanly on SIGTERM is not killed.
  {
    auto state = std::make_shared<SidecarState>();
    auto window = std::make_shared<RecordingWindow>();
    std::string script = "trap 'echo term > " + marker +
                         "; exit 0' TERM; echo started; "
                         "while :; do sleep 0.05; done";
    ASSERT_FALSE(LaunchBackend(state, window, ShellBackend(script)));
    // The started line is echoed after the trap is installed, so waiting for first output ensures
    // SIGTERM reaches the handler rather than the default action.
    ASSERT_TRUE(window->WaitScript(kFirstOutputScript));
    // Taken before stopping because StopBackend resets state->child.
    std::shared_ptr<FollowedChild> child = state->child;
    StopBackend(*state, milliseconds(5000));
    EXPECT_TRUE(child->Ended());
    std::ifstream in(marker);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "term");
  }
  // One that ignores SIGTERM is killed once the grace has passed.
  {
    auto state = std::make_shared<SidecarState>();
    auto window = std::make_shared<RecordingWindow>();
    ASSERT_FALSE(LaunchBackend(
        state, window, ShellBackend("trap '' TERM; echo started; while :; do sleep 0.05; done")));
    ASSERT_TRUE(window->WaitScript(kFirstOutputScript));
    std::shared_ptr<FollowedChild> child = state->child;
    auto start = std::chrono::steady_clock::now();
    StopBackend(*state, milliseconds(400));
    // Elapsed time of at least the grace shows that SIGKILL came only after the 400 ms wait, since
    // the shell ignores SIGTERM.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(400));
    EXPECT_TRUE(child->Ended());
  }
  std::filesystem::remove_all(dir);
}

TEST(SidecarTest, MissingBackendFailsTheLaunch) {
  auto state = std::make_shared<SidecarState>();
  BackendCommand command;
  command.program = "/nonexistent/quorlant";
  // The program cannot be started, so the error must name its path and no child is recorded.
  util::Error err = LaunchBackend(state, std::make_shared<RecordingWindow>(), command);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("/nonexistent/quorlant"), std::string::npos) << err.message();
  EXPECT_EQ(state->child, nullptr);
}

}  // namespace
}  // namespace quorlant::desktop
