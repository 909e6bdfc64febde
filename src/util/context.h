// Context: cancellation (a stop flag) and an optional deadline, passed down
// to long-running work (store reads, HTTP handlers, sync passes).
//
// A Context is a cheap handle to shared state; copies observe the same
// cancellation. A child made with WithCancel/WithTimeout is done when its
// parent is. All methods are thread-safe.
#pragma once

#include <chrono>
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

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quorlant::util
