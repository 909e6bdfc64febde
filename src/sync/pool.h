// The queue between the workers of a pass and its collector. Internal to
// package sync.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "parser/types.h"
#include "sync/records.h"

namespace quorlant::sync {

// A first-in first-out queue with a fixed capacity: Push waits while it is
// full, so parsed files cannot pile up faster than the collector writes
// them. Safe for any number of producers and consumers.
template <typename T>
class boundedQueue {
 public:
  explicit boundedQueue(size_t capacity) : cap_(capacity < 1 ? 1 : capacity) {}

  void Push(T v) {
    std::unique_lock<std::mutex> lock(mu_);
    notFull_.wait(lock, [&] { return items_.size() < cap_; });
    items_.push_back(std::move(v));
    notEmpty_.notify_one();
  }

  // Waits at most `wait` for an item; false when none came.
  bool PopFor(T* out, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!notEmpty_.wait_for(lock, wait, [&] { return !items_.empty(); })) return false;
    *out = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return true;
  }

  // Waits as long as it takes.
  T Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> items_;
};

// One pass's workers: they take files in list order and put exactly one
// syncJob per file on `results`. The destructor waits for the workers, which
// have ended once the collector has received every result.
struct workerPool {
  workerPool(std::vector<parser::DiscoveredFile> f, size_t capacity)
      : files(std::move(f)), results(capacity) {}
  ~workerPool() {
    for (std::thread& t : threads) t.join();
  }
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  const std::vector<parser::DiscoveredFile> files;
  std::atomic<size_t> next{0};  // the job queue: index of the next file to take
  boundedQueue<syncJob> results;
  std::vector<std::thread> threads;
};

}  // namespace quorlant::sync
