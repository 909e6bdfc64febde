/*
 * Tests that OnCancel hooks run once, on the cancelling thread or at once when already cancelled,
 * and that Reset waits for a run in progress.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorlant::util {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, OnCancelRunsOnceForTheContextOrAnAncestor) {
  struct Case {
    const char* name;
    bool cancel_parent_first;  // before the hook is registered
    bool cancel_parent;
    bool cancel_child;
    bool reset_first;  // the hook is gone before anything is cancelled
    int want;
  };
  const Case cases[] = {
      {"child cancelled", false, false, true, false, 1},
      {"parent cancelled", false, true, false, false, 1},
      {"both cancelled", false, true, true, false, 1},
      {"parent already cancelled", true, false, false, false, 1},
      {"nothing cancelled", false, false, false, false, 0},
      {"unregistered", false, true, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context parent = Context::WithCancel(Context::Background());
    // A deadline in between runs nothing by itself.
    Context child = Context::WithCancel(Context::WithTimeout(parent, 1ns));
    if (c.cancel_parent_first) parent.Cancel();
    int runs = 0;
    // The hook is registered on the child, so a parent Cancel must reach it through two levels of
    // ancestors.
    Context::CancelHook hook = child.OnCancel([&] { runs++; });
    if (c.reset_first) hook.Reset();
    if (c.cancel_parent) parent.Cancel();
    if (c.cancel_child) child.Cancel();
    // "both cancelled" still gives 1, because the first Cancel empties the entry's function and
    // the second finds nothing to run; "parent already cancelled" runs at registration.
    EXPECT_EQ(runs, c.want);
  }
}

TEST(ContextTest, OnCancelWakesASleeperFromAnotherThread) {
  Context ctx = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  Context::CancelHook hook = ctx.OnCancel([&] {
    std::lock_guard lk(mu);
    woken = true;
    cv.notify_all();
  });
  // The context is copied into the thread, so both handles share the same state.
  std::thread canceller([ctx] { ctx.Cancel(); });
  std::unique_lock lk(mu);
  // Without the hook this waits out its whole limit.
  EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return woken; }));
  lk.unlock();
  canceller.join();
}

TEST(ContextTest, ResetWaitsForARunInProgress) {
  Context ctx = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool running = false, release = false;
  std::vector<std::string> order;
  Context::CancelHook hook = ctx.OnCancel([&] {
    std::unique_lock lk(mu);
    running = true;
    cv.notify_all();
    // The hook holds its entry's lock while it waits here, and that lock is what Reset must wait
    // for.
    cv.wait(lk, [&] { return release; });
    order.push_back("hook returned");
  });
  std::thread canceller([ctx] { ctx.Cancel(); });
  {
    std::unique_lock lk(mu);
    // Reset starts only once the hook is running, so the test covers the wait rather than an early
    // unregister.
    cv.wait(lk, [&] { return running; });
  }
  std::thread resetter([&] {
    hook.Reset();
    // mu is taken only after Reset returns; Reset itself does not take it, so it cannot deadlock
    // with the waiting hook.
    std::lock_guard lk(mu);
    order.push_back("reset returned");
  });
  std::this_thread::sleep_for(20ms);  // gives a wrong Reset the chance to return early
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  resetter.join();
  canceller.join();
  EXPECT_EQ(order, (std::vector<std::string>{"hook returned", "reset returned"}));
}

}  // namespace
}  // namespace quorlant::util
