#include "server/session_monitor.h"

#include <sys/stat.h>

#include <algorithm>

#include "util/log.h"

namespace quorlant::server {

namespace {

// The longest a wait goes without looking at the request's context, which
// cannot notify anyone when it ends.
constexpr auto kContextCheck = std::chrono::milliseconds(50);

}  // namespace

int64_t statMtime(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

sessionMonitor::sessionMonitor(std::string id, util::Context ctx, monitorDeps deps,
                               WatchTimings timings)
    : id_(std::move(id)), ctx_(std::move(ctx)), deps_(std::move(deps)), timings_(timings) {
  thread_ = std::thread([this] { run(); });
}

sessionMonitor::~sessionMonitor() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void sessionMonitor::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  stop_ = true;
  cv_.notify_all();
}

sessionMonitor::Event sessionMonitor::Next(Clock::time_point until) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_until(lk, until, [&] { return pending_ || closed_; });
  if (pending_) {
    pending_ = false;
    cv_.notify_all();
    return Event::kSignal;
  }
  return closed_ ? Event::kClosed : Event::kTimeout;
}

bool sessionMonitor::stopped() {
  std::lock_guard<std::mutex> lk(mu_);
  return stop_ || ctx_.Done();
}

bool sessionMonitor::sleepUntil(Clock::time_point until) {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_ && !ctx_.Done()) {
    const auto now = Clock::now();
    if (now >= until) return true;
    cv_.wait_until(lk, std::min(until, now + kContextCheck), [&] { return stop_; });
  }
  return false;
}

bool sessionMonitor::signal() {
  std::unique_lock<std::mutex> lk(mu_);
  pending_ = true;
  cv_.notify_all();
  while (pending_ && !stop_ && !ctx_.Done()) {
    cv_.wait_for(lk, kContextCheck, [&] { return !pending_ || stop_; });
  }
  if (pending_) {
    pending_ = false;  // nobody will take it
    return false;
  }
  return true;
}

void sessionMonitor::run() {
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
  std::optional<db::SessionVersion> v = deps_.version(id_);
  if (!v || (v->MessageCount == lastCount_ && v->FileMtime == lastStoredMtime_)) return false;
  lastCount_ = v->MessageCount;
  lastStoredMtime_ = v->FileMtime;
  return true;
}

void sessionMonitor::pollDBOnly() {
  auto next = Clock::now() + timings_.Poll;
  while (sleepUntil(next)) {
    // Like a ticker: a slow tick is followed at once by the next one, and
    // ticks that were missed meanwhile are dropped.
    next = std::max(next + timings_.Poll, Clock::now());
    if (takeNewVersion() && !signal()) return;
  }
}

void sessionMonitor::pollWithEngine() {
  sourcePath_ = deps_.findSource(id_);
  if (!sourcePath_.empty()) sourceMtime_ = statMtime(sourcePath_);
  pendingSince_.reset();
  auto next = Clock::now() + timings_.Poll;
  while (sleepUntil(next)) {
    next = std::max(next + timings_.Poll, Clock::now());
    if (checkDBForChanges() && !signal()) return;
  }
}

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
  if (!pendingSince_ || Clock::now() - *pendingSince_ < timings_.SyncDelay) return false;
  pendingSince_.reset();
  if (stopped()) return false;
  if (util::Error err = deps_.syncSession(id_); err) {
    util::Logf("watch sync error: %s", err.message().c_str());
    return false;
  }
  return takeNewVersion();
}

}  // namespace quorlant::server
