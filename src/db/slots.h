// Slots: a limit on how many callers do one kind of work at once. The
// archive gives full-text searches only some of its read connections, so
// that a few heavy searches cannot hold them all while session lists and
// transcripts wait.
//
// Thread safety: all methods may be called from any thread. A Slot must not
// outlive the Slots it came from.
#pragma once

#include <condition_variable>
#include <mutex>

#include "util/context.h"
#include "util/result.h"

namespace quorlant::db {

class Slots {
 public:
  // A taken slot; given back when destroyed.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();

   private:
    friend class Slots;
    explicit Slot(Slots* owner) : owner_(owner) {}
    Slots* owner_;
  };

  explicit Slots(int n) : free_(n < 1 ? 1 : n) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Takes a slot, waiting while all are taken; fails with the context's
  // error (util::ErrCanceled, util::ErrDeadlineExceeded) when it ends first.
  util::Result<Slot> Acquire(const util::Context& ctx);
  // Slots taken now (diagnostics and tests).
  int InUse() const;

 private:
  void Release();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  int taken_ = 0;
};

}  // namespace quorlant::db
