#include "util/context.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace quorlant::util {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

// A function registered by OnCancel. It runs under `mu`, so that removing
// it waits for a run in progress.
struct Context::CancelHook::Entry {
  std::mutex mu;
  std::function<void()> f;  // empty once run or removed

  void Run() {
    std::lock_guard lk(mu);
    if (!f) return;
    std::function<void()> g = std::move(f);
    f = nullptr;
    g();
  }
};

struct Context::State {
  std::shared_ptr<State> parent;
  std::atomic<bool> canceled{false};
  bool has_deadline = false;
  Clock::time_point deadline;
  // Hooks of this context and of its descendants: a Cancel here runs them all.
  std::mutex mu;
  std::vector<std::shared_ptr<CancelHook::Entry>> hooks;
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

void Context::Cancel() const {
  state_->canceled.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<CancelHook::Entry>> hooks;
  {
    std::lock_guard lk(state_->mu);
    hooks.swap(state_->hooks);
  }
  for (const auto& h : hooks) h->Run();
}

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

Context::CancelHook Context::OnCancel(std::function<void()> f) const {
  CancelHook hook;
  hook.state_ = state_;
  hook.entry_ = std::make_shared<CancelHook::Entry>();
  hook.entry_->f = std::move(f);
  bool canceled = false;
  // Registered with every ancestor, since a Cancel of any of them ends
  // this context. A Cancel that ran before its ancestor saw the entry has
  // set the flag first, so the entry runs here instead.
  for (State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    std::lock_guard lk(s->mu);
    s->hooks.push_back(hook.entry_);
    canceled = canceled || s->canceled.load(std::memory_order_acquire);
  }
  if (canceled) hook.entry_->Run();
  return hook;
}

Context::CancelHook& Context::CancelHook::operator=(CancelHook&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

void Context::CancelHook::Reset() {
  if (!entry_) return;
  {
    std::lock_guard lk(entry_->mu);
    entry_->f = nullptr;
  }
  for (State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    std::lock_guard lk(s->mu);
    auto& v = s->hooks;
    v.erase(std::remove(v.begin(), v.end(), entry_), v.end());
  }
  entry_.reset();
  state_.reset();
}

}  // namespace quorlant::util
