/*
 * Tests the followed child and the plain spawn by running small /bin/sh scripts and checking the
 * events they produce. Standard output and error lines arrive with their line breaks, followed by
 * one kTerminated event that holds either an exit code or a signal. A forked intermediate process
 * spawns a die_with_parent child and exits. The test then polls that child's state in /proc until
 * it has ended.
 */
#include "child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

namespace quorlant::desktop {
namespace {

// Next returns nothing only once the stream has closed after kTerminated, so the loop collects
// every event and the last element is always the termination.
std::vector<ChildEvent> AllEvents(ChildEvents& events) {
  std::vector<ChildEvent> out;
  while (std::optional<ChildEvent> e = events.Next()) out.push_back(std::move(*e));
  return out;
}

util::Result<FollowedChild::Started> StartShell(const std::string& script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return FollowedChild::Start(options);
}

TEST(FollowedChildTest, DeliversLinesThenTheEnd) {
  // printf leaves "two" without a line break, which exercises the last-line case. The echo to
  // stderr and the exit status 7 supply the other two event kinds.
  auto started = StartShell("printf 'one\\ntwo'; echo oops >&2; exit 7");
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::vector<ChildEvent> events = AllEvents(*started->events);

  std::vector<std::string> out, err;
  for (const ChildEvent& e : events) {
    if (e.kind == ChildEvent::Kind::kStdout) out.push_back(e.text);
    if (e.kind == ChildEvent::Kind::kStderr) err.push_back(e.text);
  }
  EXPECT_EQ(out, (std::vector<std::string>{"one\n", "two"}));
  EXPECT_EQ(err, (std::vector<std::string>{"oops\n"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ChildEvent::Kind::kTerminated);
  EXPECT_EQ(events.back().code, 7);
  EXPECT_EQ(events.back().signal, std::nullopt);
  EXPECT_TRUE(started->child->Ended());
  // Stop on a child that has already ended returns an empty Error, which tests false.
  EXPECT_FALSE(started->child->Stop(std::chrono::milliseconds(100))) << "nothing left to stop";
}

TEST(FollowedChildTest, ReportsTheSignalThatEndedIt) {
  // The shell kills itself with SIGKILL, so the termination event carries a signal and no exit
  // code.
  auto started = StartShell("kill -9 $$");
  ASSERT_TRUE(started.ok());
  std::vector<ChildEvent> events = AllEvents(*started->events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().code, std::nullopt);
  EXPECT_EQ(events.back().signal, SIGKILL);
}

TEST(SpawnProcessTest, ReportsAProgramThatCannotStart) {
  SpawnOptions options;
  options.program = "/nonexistent/program";
  util::Result<pid_t> pid = SpawnProcess(options);
  ASSERT_FALSE(pid.ok());
  // The message is "starting " plus the program path, a colon, and the strerror text for ENOENT.
  EXPECT_EQ(pid.error().message(), "starting /nonexistent/program: No such file or directory");
}

// State letter of a process from /proc, or 0 when it is gone.
char ProcessState(pid_t pid) {
  // The stat line reads "pid (comm) S ...", so the state letter sits two characters after the last
  // ')'. rfind is used because comm can itself contain parentheses. A vanished process reads as an
  // empty string and gives 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

TEST(SpawnProcessTest, ChildDiesWithItsParent) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The intermediate process spawns the child from its only thread and then exits. This matters
  // because the death signal is tied to the spawning thread.
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // A parent that starts the child and then ends without stopping it.
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    options.die_with_parent = true;
    util::Result<pid_t> child = SpawnProcess(options);
    // -1 reports a failed spawn through the pipe, and ASSERT_GT rejects it once the intermediate
    // process has been reaped.
    pid_t pid = child.ok() ? *child : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t child = -1;
  // This blocks until the intermediate process writes exactly one pid_t, so a short read means it
  // died before reporting.
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  int status;
  ::waitpid(parent, &status, 0);
  ASSERT_GT(child, 0);

  // Gone, or a zombie waiting for a reaper, within a few seconds.
  bool ended = false;
  // Polls up to 100 times at 50 ms, about five seconds. 'Z' and 'X' count as ended because the
  // orphaned child may not have been collected yet.
  for (int i = 0; i < 100 && !ended; ++i) {
    char s = ProcessState(child);
    ended = s == 0 || s == 'Z' || s == 'X';
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended);
  // Kills a child that survived the check, so it does not linger for its 30 seconds.
  if (!ended) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace quorlant::desktop
