#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace quorlant::platform {
namespace {

using std::chrono::seconds;

TEST(ProcessAlive, OwnChildAndDeadChildAndInvalidIDs) {
  EXPECT_TRUE(ProcessAlive(getpid()));
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));  // would address every process we may signal

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // reaped: the ID names nothing now
  EXPECT_FALSE(ProcessAlive(child));
}

TEST(ProcessStartTime, OwnProcessStartedBetweenBootAndNow) {
  auto boot = SystemBootTime();
  ASSERT_TRUE(boot.ok()) << boot.error().message();
  auto start = ProcessStartTime(getpid());
  ASSERT_TRUE(start.ok()) << start.error().message();
  const util::Time now = util::Time::Now();
  EXPECT_LE(*boot, *start);
  EXPECT_LE(*start, now);
  // This test binary has not been running for an hour.
  EXPECT_LT(now.Sub(*start), std::chrono::hours(1));
  EXPECT_EQ(start->Nanosecond() % 1000, 0) << "microsecond precision";
}

TEST(ProcessStartTime, StableAcrossCallsAndLaterForAChild) {
  auto first = ProcessStartTime(getpid());
  auto again = ProcessStartTime(getpid());
  ASSERT_TRUE(first.ok() && again.ok());
  // Both readings derive from the same kernel record; only clock jitter differs.
  EXPECT_LT(std::chrono::abs(first->Sub(*again)), std::chrono::milliseconds(5));

  usleep(30 * 1000);  // a few clock ticks
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    (void)read(pipefd[0], &c, 1);  // wait until the parent has looked
    _exit(0);
  }
  auto child_start = ProcessStartTime(child);
  (void)write(pipefd[1], "x", 1);
  waitpid(child, nullptr, 0);
  close(pipefd[0]);
  close(pipefd[1]);
  ASSERT_TRUE(child_start.ok()) << child_start.error().message();
  EXPECT_GT(*child_start, *first);
}

TEST(ProcessStartTime, MissingProcess) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  auto r = ProcessStartTime(child);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "process " + std::to_string(child) + " not found");
  EXPECT_FALSE(ProcessStartTime(0).ok());
}

}  // namespace
}  // namespace quorlant::platform
