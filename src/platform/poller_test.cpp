#include "platform/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quorlant::platform {
namespace {

using std::chrono::milliseconds;
using Keys = std::vector<uint64_t>;

// A connected pair of stream sockets, both ends closed at the end.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void CloseEnd(int i) {
    ::close(fd[i]);
    fd[i] = -1;
  }
  int fd[2] = {-1, -1};
};

std::unique_ptr<Poller> OpenPoller() {
  auto p = Poller::Open();
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? std::move(*p) : nullptr;
}

// What one Wait reports, failing the test on an error.
Poller::Ready WaitFor(Poller& p, std::optional<milliseconds> timeout) {
  auto r = p.Wait(timeout);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : Poller::Ready{};
}

TEST(Poller, ReadableIsReportedWhileDataWaitsAndNotAfterRemove) {
  auto p = OpenPoller();
  ASSERT_NE(p, nullptr);
  SocketPair a, b;
  ASSERT_FALSE(p->Add(a.fd[0], 7, Poller::Readiness::kReadable));
  ASSERT_FALSE(p->Add(b.fd[0], 8, Poller::Readiness::kReadable));

  EXPECT_EQ(WaitFor(*p, milliseconds(0)).keys, Keys{}) << "nothing written yet";
  ASSERT_EQ(::write(a.fd[1], "x", 1), 1);
  EXPECT_EQ(WaitFor(*p, std::nullopt).keys, Keys{7});
  EXPECT_EQ(WaitFor(*p, milliseconds(0)).keys, Keys{7}) << "unread data stays reported";

  char c;
  ASSERT_EQ(::read(a.fd[0], &c, 1), 1);
  ASSERT_EQ(::write(b.fd[1], "y", 1), 1);
  EXPECT_EQ(WaitFor(*p, std::nullopt).keys, Keys{8});

  p->Remove(b.fd[0]);
  EXPECT_EQ(WaitFor(*p, milliseconds(0)).keys, Keys{}) << "removed descriptors are not reported";
}

TEST(Poller, PeerClosedIsReportedOnceAndIgnoresData) {
  auto p = OpenPoller();
  ASSERT_NE(p, nullptr);
  SocketPair s;
  ASSERT_FALSE(p->Add(s.fd[0], 42, Poller::Readiness::kPeerClosed));

  ASSERT_EQ(::write(s.fd[1], "GET", 3), 3);
  EXPECT_EQ(WaitFor(*p, milliseconds(20)).keys, Keys{}) << "data is not a hang-up";

  s.CloseEnd(1);
  EXPECT_EQ(WaitFor(*p, std::nullopt).keys, Keys{42});
  EXPECT_EQ(WaitFor(*p, milliseconds(0)).keys, Keys{}) << "a hang-up is reported once";
  p->Remove(s.fd[0]);
}

TEST(Poller, WakeEndsAWaitFromAnotherThreadOrTheNextWait) {
  auto p = OpenPoller();
  ASSERT_NE(p, nullptr);

  std::thread waker([&] {
    std::this_thread::sleep_for(milliseconds(20));
    p->Wake();
  });
  const Poller::Ready woken = WaitFor(*p, std::chrono::seconds(10));
  waker.join();
  EXPECT_TRUE(woken.woken) << "the wait ran into its guard timeout";
  EXPECT_EQ(woken.keys, Keys{});

  // A wake-up that comes before the wait is not lost, and is used up by it.
  p->Wake();
  p->Wake();
  EXPECT_TRUE(WaitFor(*p, std::chrono::seconds(10)).woken);
  EXPECT_FALSE(WaitFor(*p, milliseconds(0)).woken);
}

TEST(Poller, TimesOutWithNothingToReport) {
  auto p = OpenPoller();
  ASSERT_NE(p, nullptr);
  SocketPair s;
  ASSERT_FALSE(p->Add(s.fd[0], 1, Poller::Readiness::kReadable));
  const auto start = std::chrono::steady_clock::now();
  const Poller::Ready r = WaitFor(*p, milliseconds(30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(25));
  EXPECT_EQ(r.keys, Keys{});
  EXPECT_FALSE(r.woken);
}

TEST(Poller, RefusesTheReservedKeyAndADescriptorTwice) {
  auto p = OpenPoller();
  ASSERT_NE(p, nullptr);
  SocketPair s;
  EXPECT_EQ(p->Add(s.fd[0], Poller::kReservedKey, Poller::Readiness::kReadable).message(),
            "poller: reserved key");
  ASSERT_FALSE(p->Add(s.fd[0], 1, Poller::Readiness::kReadable));
  EXPECT_TRUE(p->Add(s.fd[0], 2, Poller::Readiness::kPeerClosed));
}

}  // namespace
}  // namespace quorlant::platform
