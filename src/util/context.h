// Context: cancellation (a stop flag) and an optional deadline, passed down
// to long-running work (store reads, HTTP handlers, sync passes).
//
// A Context is a cheap handle to shared state; copies observe the same
// cancellation. A child made with WithCancel/WithTimeout is done when its
// parent is. All methods are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "util/error.h"

namespace quorlant::util {

// Returned by Context::Err().
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never done.
  static Context Background();
  // A child that is done when Cancel() is called or the parent is done.
  static Context WithCancel(const Context& parent);
  // A child that is also done once `timeout` has passed.
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);

  Context();  // same as Background()

  // Marks this context (and its children) done. Idempotent.
  void Cancel() const;
  bool Done() const;
  // ok while not done; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  bool Deadline(Clock::time_point* out) const;

  class CancelHook;
  // Lets a thread that sleeps on its own condition wake when this context
  // is cancelled: f runs once, on the thread that calls Cancel (on this
  // context or an ancestor), or at once on this thread when it already is.
  // A deadline runs nothing; bound such a sleep by Deadline(). Once the hook
  // is destroyed, f neither runs nor is still running, so f may use what the
  // hook's owner owns. Destroy the hook neither inside f nor while holding a
  // lock that f takes.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> f) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;

 public:
  // What OnCancel registered; destroying it unregisters the function.
  class CancelHook {
   public:
    CancelHook() = default;
    ~CancelHook() { Reset(); }
    CancelHook(CancelHook&& o) noexcept = default;
    CancelHook& operator=(CancelHook&& o) noexcept;
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;

    // Unregisters now; waits for a run in progress on another thread.
    void Reset();

    struct Entry;  // defined in context.cpp

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };
};

}  // namespace quorlant::util
