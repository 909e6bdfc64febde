#include "db/slots.h"

namespace quorlant::db {

Slots::Slot::~Slot() {
  if (owner_ != nullptr) owner_->Release();
}

util::Result<Slots::Slot> Slots::Acquire(const util::Context& ctx) {
  // Wakes the waiters when ctx is cancelled; destroyed after mu_ is
  // released, since it takes mu_ itself.
  util::Context::CancelHook wake = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> hold(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  util::Context::Clock::time_point deadline;
  const bool has_deadline = ctx.Deadline(&deadline);
  for (;;) {
    if (util::Error err = ctx.Err()) {
      if (free_ > 0) cv_.notify_one();  // a slot given back meanwhile is someone else's
      return err;
    }
    if (free_ > 0) break;
    if (has_deadline) {
      cv_.wait_until(lk, deadline);
    } else {
      cv_.wait(lk);
    }
  }
  free_--;
  taken_++;
  return Slot(this);
}

int Slots::InUse() const {
  std::lock_guard<std::mutex> lk(mu_);
  return taken_;
}

void Slots::Release() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    free_++;
    taken_--;
  }
  cv_.notify_one();
}

}  // namespace quorlant::db
