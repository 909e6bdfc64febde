#include "util/context.h"

#include <atomic>

namespace quorlant::util {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  std::shared_ptr<State> parent;
  std::atomic<bool> canceled{false};
  bool has_deadline = false;
  Clock::time_point deadline;
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::Background() { return Context(); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  return Context(std::move(s));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->has_deadline = true;
  s->deadline = deadline;
  return Context(std::move(s));
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const { state_->canceled.store(true, std::memory_order_release); }

Error Context::Err() const {
  const auto now = Clock::now();
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->canceled.load(std::memory_order_acquire)) return ErrCanceled;
    if (s->has_deadline && now >= s->deadline) return ErrDeadlineExceeded;
  }
  return Error();
}

bool Context::Done() const { return !Err().ok(); }

bool Context::Deadline(Clock::time_point* out) const {
  bool found = false;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_deadline && (!found || s->deadline < *out)) {
      *out = s->deadline;
      found = true;
    }
  }
  return found;
}

}  // namespace quorlant::util
