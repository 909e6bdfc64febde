// oneSlot: a result that a task delivers exactly once and another thread
// waits for (a channel of one slot). Put never blocks; the first value wins
// and later ones are dropped. Readers see the value without consuming it.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace quorlant::cmd {

template <typename T>
class oneSlot {
 public:
  void Put(T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_) return;
      value_ = std::move(v);
    }
    cv_.notify_all();
  }

  // The value when it has been delivered.
  std::optional<T> TryGet() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }

  // Waits at most `d` for the value.
  template <typename Rep, typename Period>
  std::optional<T> WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, d, [&] { return value_.has_value(); });
    return value_;
  }

  T Wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace quorlant::cmd
