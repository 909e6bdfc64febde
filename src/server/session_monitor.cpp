/*
 * Watches one session for a live watch on a thread started in the constructor, polling every
 * timings.Poll and comparing the store's message count and file mtime with the last ones seen.
 * When findSource is set it also stats the session's source file and, SyncDelay after a change was
 * first seen, runs syncSession itself. Each change is handed to the consumer through a handshake
 * under mu_: signal() sets pending_ and blocks until Next() takes it or the monitor ends. Stop()
 * or cancelling the context ends the loop, after which run() sets closed_ so that Next() returns
 * kClosed.
 */
#include "server/session_monitor.h"

#include <algorithm>

#include "platform/file_facts.h"
#include "util/log.h"

namespace quorlant::server {

// 0 stands for a missing or unreadable file; checkDBForChanges takes it to mean the source is
// gone.
int64_t statMtime(const std::string& path) {
  util::Result<platform::FileFacts> facts = platform::StatFile(path);
  return facts.ok() ? facts->MtimeNanos : 0;
}

sessionMonitor::sessionMonitor(std::string id, util::Context ctx, monitorDeps deps,
                               WatchTimings timings)
    : id_(std::move(id)), ctx_(std::move(ctx)), deps_(std::move(deps)), timings_(timings) {
  // Marks cancellation under mu_ and wakes every waiter, so a sleeping poll loop or a blocked
  // signal() rechecks at once instead of at its next deadline.
  onCancel_ = ctx_.OnCancel([this] {
    std::lock_guard<std::mutex> lk(mu_);
    cancelled_ = true;
    cv_.notify_all();
  });
  // Started last, once every field and the cancel callback are in place, since run() reads them
  // immediately.
  thread_ = std::thread([this] { run(); });
}

// Join before resetting the callback so run() and the callback never touch a destroyed object.
sessionMonitor::~sessionMonitor() {
  Stop();
  if (thread_.joinable()) thread_.join();
  onCancel_.Reset();
}

void sessionMonitor::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  stop_ = true;
  cv_.notify_all();
}

// pending_ is checked before closed_, so a change signalled just before the thread ended is still
// delivered; clearing it and notifying lets the blocked signal() return true.
sessionMonitor::Event sessionMonitor::Next(Clock::time_point until) {
  std::unique_lock<std::mutex> lk(mu_);
  // The monitor's thread closes the channel when the context ends.
  cv_.wait_until(lk, until, [&] { return pending_ || closed_; });
  wakeups_++;
  if (pending_) {
    pending_ = false;
    cv_.notify_all();
    return Event::kSignal;
  }
  return closed_ ? Event::kClosed : Event::kTimeout;
}

bool sessionMonitor::stopped() {
  std::lock_guard<std::mutex> lk(mu_);
  return endedLocked();
}

// The wait also ends at the context's deadline, if any; a time_point::max limit means no timeout.
template <typename Pred>
void sessionMonitor::waitLocked(std::unique_lock<std::mutex>& lk, Clock::time_point until,
                                Pred pred) {
  Clock::time_point deadline;
  if (ctx_.Deadline(&deadline)) until = std::min(until, deadline);
  auto done = [&] { return pred() || endedLocked(); };
  if (until == Clock::time_point::max()) {
    cv_.wait(lk, done);
  } else {
    cv_.wait_until(lk, until, done);
  }
  wakeups_++;
}

// Returns false once stopped or cancelled, which ends both poll loops.
bool sessionMonitor::sleepUntil(Clock::time_point until) {
  std::unique_lock<std::mutex> lk(mu_);
  if (endedLocked()) return false;
  waitLocked(lk, until, [] { return false; });
  return !endedLocked();
}

// Returns false when the monitor ended before Next took the change; the caller then leaves its
// loop.
bool sessionMonitor::signal() {
  std::unique_lock<std::mutex> lk(mu_);
  pending_ = true;
  cv_.notify_all();
  waitLocked(lk, Clock::time_point::max(), [&] { return !pending_; });
  if (pending_) {
    pending_ = false;  // nobody will take it
    return false;
  }
  return true;
}

void sessionMonitor::run() {
  // Seeds the last-seen version so only changes made after the watch began are reported.
  if (auto v = deps_.version(id_)) {
    lastCount_ = v->MessageCount;
    lastStoredMtime_ = v->FileMtime;
  }
  if (deps_.findSource) {
    pollWithEngine();
  } else {
    pollDBOnly();
  }
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool sessionMonitor::takeNewVersion() {
  std::optional<store::SessionVersion> v = deps_.version(id_);
  if (!v || (v->MessageCount == lastCount_ && v->FileMtime == lastStoredMtime_)) return false;
  lastCount_ = v->MessageCount;
  lastStoredMtime_ = v->FileMtime;
  return true;
}

void sessionMonitor::pollDBOnly() {
  // With Poll 1.5 s, a tick handled late at 4.0 s sets next to max(3.0, 4.0) = 4.0, so the next
  // sleep returns at once and the following deadline is 5.5 s.
  auto next = Clock::now() + timings_.Poll;
  while (sleepUntil(next)) {
    // Like a ticker: a slow tick is followed at once by the next one, and
    // ticks that were missed meanwhile are dropped.
    next = std::max(next + timings_.Poll, Clock::now());
    if (takeNewVersion() && !signal()) return;
  }
}

void sessionMonitor::pollWithEngine() {
  // The source may not exist yet; checkDBForChanges retries the lookup on every tick.
  sourcePath_ = deps_.findSource(id_);
  if (!sourcePath_.empty()) sourceMtime_ = statMtime(sourcePath_);
  pendingSince_.reset();
  auto next = Clock::now() + timings_.Poll;
  while (sleepUntil(next)) {
    next = std::max(next + timings_.Poll, Clock::now());
    if (checkDBForChanges() && !signal()) return;
  }
}

// Returns true only when the store's version changed, whether by another sync or by the one run
// here.
bool sessionMonitor::checkDBForChanges() {
  // A sync by someone else (the file watcher, a full pass) reaches the
  // store first: report it without syncing again.
  if (takeNewVersion()) {
    pendingSince_.reset();
    return true;
  }
  if (sourcePath_.empty()) {
    sourcePath_ = deps_.findSource(id_);
    if (sourcePath_.empty()) return false;
    sourceMtime_ = statMtime(sourcePath_);
    // Found only now: sync on this very tick.
    pendingSince_ = Clock::now() - timings_.SyncDelay;
  }
  // The file vanished: forget the path and any pending sync, and look it up again next tick.
  const int64_t mtime = statMtime(sourcePath_);
  if (mtime == 0) {
    sourcePath_.clear();
    sourceMtime_ = 0;
    pendingSince_.reset();
    return false;
  }
  if (mtime != sourceMtime_) {
    sourceMtime_ = mtime;
    // Later writes do not postpone the sync of a file that keeps growing.
    if (!pendingSince_) pendingSince_ = Clock::now();
  }
  // With SyncDelay 5 s and a change first seen at 10 s, the ticks at 11.5, 13 and 14.5 s wait and
  // the 16 s tick syncs.
  if (!pendingSince_ || Clock::now() - *pendingSince_ < timings_.SyncDelay) return false;
  pendingSince_.reset();
  // Skips the sync when the monitor ended meanwhile.
  if (stopped()) return false;
  // A failed sync is only logged; pendingSince_ is already cleared, so it is retried only after
  // the file's mtime changes again.
  if (util::Error err = deps_.syncSession(id_); err) {
    util::Logf("watch sync error: %s", err.message().c_str());
    return false;
  }
  return takeNewVersion();
}

}  // namespace quorlant::server
