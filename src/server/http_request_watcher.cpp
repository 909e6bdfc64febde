/*
 * Keeps the map of active requests, which Begin, Arm and End change under mu_, and one thread in
 * Run that loops on the poller. It ticks every 50 ms while some request is young or has a timer. A
 * request that has run 50 ms gets its socket registered for peer close, and a reported key cancels
 * that request's context. Due timer callbacks are collected under the lock and run after it is
 * released, so a callback may call Arm or End itself.
 */
#include "server/http_request_watcher.h"

#include <algorithm>
#include <vector>

namespace quorlant::server {

namespace {

// A request is watched for a hang-up once it has run this long; most end
// sooner and never cost a poller registration.
constexpr auto kMonitorAfter = std::chrono::milliseconds(50);
// The wait's timeout while the thread is busy, so a timer may fire up to about this late.
constexpr auto kTick = std::chrono::milliseconds(50);
// With nothing to look after for this long, the thread sleeps until woken.
constexpr auto kIdleAfter = std::chrono::seconds(2);

}  // namespace

util::Result<std::unique_ptr<RequestWatcher>> RequestWatcher::Open() {
  auto poller = platform::Poller::Open();
  if (!poller.ok()) return poller.error();
  return std::unique_ptr<RequestWatcher>(new RequestWatcher(std::move(*poller)));
}

RequestWatcher::RequestWatcher(std::unique_ptr<platform::Poller> poller)
    : poller_(std::move(poller)) {
  // The thread starts in the body, after poller_ is set, because Run uses it at once.
  thread_ = std::thread([this] { Run(); });
}

RequestWatcher::~RequestWatcher() {
  {
    std::lock_guard lk(mu_);
    // stop_ is read at the top of each round; Wake ends a wait that may have no timeout.
    stop_ = true;
  }
  poller_->Wake();
  thread_.join();
}

void RequestWatcher::Begin(const std::shared_ptr<RequestState>& st) {
  std::lock_guard lk(mu_);
  active_.emplace(st->id, st);
  // A new request is not yet monitored, which makes the thread busy; an idle thread waits without
  // a timeout and must be woken to start ticking.
  WakeIfIdleLocked();
}

void RequestWatcher::Arm(const std::shared_ptr<RequestState>& st, Clock::time_point deadline,
                         std::function<void()> fire) {
  std::lock_guard lk(mu_);
  st->timer = deadline;
  st->on_timer = std::move(fire);
  WakeIfIdleLocked();
}

void RequestWatcher::End(const std::shared_ptr<RequestState>& st) {
  std::lock_guard lk(mu_);
  // Only registered sockets are removed, since Add may have failed and a hang-up report already
  // removed it.
  if (st->watched) poller_->Remove(st->fd);
  st->watched = false;
  st->timer.reset();
  st->on_timer = nullptr;  // it holds the state itself
  active_.erase(st->id);
}

void RequestWatcher::WakeIfIdleLocked() {
  if (idle_) {
    idle_ = false;
    poller_->Wake();
  }
}

void RequestWatcher::Run() {
  auto last_busy = Clock::now();
  while (true) {
    std::optional<std::chrono::milliseconds> timeout;
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      // Busy means that some request still awaits its 50 ms check or has a pending timer; a
      // monitored request without a timer needs only the poller's report.
      const bool busy = std::any_of(active_.begin(), active_.end(), [](const auto& e) {
        return !e.second->monitored || e.second->timer.has_value();
      });
      const auto now = Clock::now();
      if (busy) last_busy = now;
      // Example: with the last busy round at t, rounds keep ticking every 50 ms until t+2 s, when
      // idle_ is set and the wait has no timeout.
      if (!busy && now - last_busy >= kIdleAfter) {
        idle_ = true;
      } else {
        timeout = kTick;
      }
    }
    // A failed wait reports nothing; the next round waits again.
    auto ready = poller_->Wait(timeout);

    std::vector<std::function<void()>> due;
    {
      std::lock_guard lk(mu_);
      if (ready.ok()) {
        for (uint64_t id : ready->keys) {
          auto it = active_.find(id);
          if (it == active_.end()) continue;
          it->second->ctx.Cancel();  // the client hung up
          poller_->Remove(it->second->fd);
          it->second->watched = false;
        }
      }
      const auto now = Clock::now();
      for (auto& [id, st] : active_) {
        // monitored is set even when Add fails, so each request is registered at most once.
        if (!st->monitored && now - st->started >= kMonitorAfter) {
          st->monitored = true;
          st->watched = !poller_->Add(st->fd, id, platform::Poller::Readiness::kPeerClosed);
        }
        if (st->timer && *st->timer <= now) {
          st->timer.reset();
          // Moved out and cleared, so the callback runs once and outside the lock.
          due.push_back(std::move(st->on_timer));
          st->on_timer = nullptr;
        }
      }
    }
    for (auto& fire : due) fire();
  }
}

}  // namespace quorlant::server
