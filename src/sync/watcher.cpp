/*
 * Implements a debounced watcher over directory trees on top of platform::FsEvents. NewWatcher
 * opens the event handle with an exclusion callback, and WatchRecursive records each cleaned root
 * and then registers its tree. Start runs loop on a thread of its own: it reads events until the
 * next tick, stamps created or written paths in pending_, and turns watch errors into a full-sync
 * reason. Each tick first asks for a pending full sync, then flush hands over the paths that have
 * been quiet for one debounce. Stop sets stop_, interrupts the read and joins the loop unless it
 * is called from the loop itself.
 */
#include "sync/watcher.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "parser/fs.h"
#include "util/log.h"
#include "util/path_match.h"
#include "util/strings.h"

namespace quorlant::sync {

namespace {

// The relative path of `path` below `root`, or false when it is not inside
// (the root itself is inside, as ".").
bool RelInside(const std::string& root, const std::string& path, std::string* rel) {
  if (!parser::RelPath(root, path, rel)) return false;
  // Only ".." or a "../" prefix means the path is outside, so a component such as "..x" still
  // counts as inside.
  return !(*rel == ".." || util::StartsWith(*rel, "../"));
}

bool Matches(const std::string& pattern, std::string_view name) {
  auto r = util::PathMatch(pattern, name);
  return r.ok() && *r;  // a malformed pattern matches nothing
}

}  // namespace

std::vector<std::string> normalizeExcludePatterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const std::string& p : patterns) {
    // Trimmed before cleaning too, so that "node_modules/ " loses its slash.
    std::string cleaned(util::TrimSpace(parser::CleanPath(util::TrimSpace(p))));
    if (cleaned.empty() || cleaned == ".") continue;
    bool seen = false;
    // The linear scan keeps the first occurrence in its input position.
    for (const std::string& kept : out) seen = seen || kept == cleaned;
    if (!seen) out.push_back(std::move(cleaned));
  }
  return out;
}

util::Result<std::unique_ptr<Watcher>> NewWatcher(Watcher::Clock::duration debounce,
                                                  Watcher::ChangeFunc onChange,
                                                  const std::vector<std::string>& excludes) {
  if (!onChange) return util::Error::Wrap("onChange callback is nil", platform::ErrInvalid);
  if (debounce <= Watcher::Clock::duration::zero()) {
    return util::Error::Wrap("debounce must be positive", platform::ErrInvalid);
  }
  std::unique_ptr<Watcher> w(new Watcher(debounce, std::move(onChange), normalizeExcludePatterns(excludes)));
  Watcher* raw = w.get();
  // New directories are judged on the loop thread, relative to their most
  // specific root.
  auto events = platform::FsEvents::Open([raw](const std::string& dir) { return raw->shouldExclude(dir); });
  if (!events.ok()) return events.error();
  // If Open fails, w is destroyed here, and its destructor's Stop finds watcher_ null and no
  // thread to join.
  w->watcher_ = std::move(*events);
  return w;
}

Watcher::Watcher(Clock::duration debounce, ChangeFunc onChange, std::vector<std::string> excludes)
    : onChange_(std::move(onChange)),
      debounce_(debounce),
      excludes_(std::move(excludes)),
      now_([] { return Clock::now(); }) {}

Watcher::~Watcher() { Stop(); }

void Watcher::SetFullSyncFunc(FullSyncFunc f) { onFullSync_ = std::move(f); }

void Watcher::addRoot(const std::string& root) {
  std::unique_lock<std::shared_mutex> lk(rootsMu_);
  if (std::find(roots_.begin(), roots_.end(), root) != roots_.end()) return;
  roots_.push_back(root);
}

Watcher::WatchResult Watcher::WatchRecursive(const std::string& root) {
  WatchResult res;
  if (root.empty()) {
    res.error = util::Error::Wrap("watching \"\"", platform::ErrInvalid);
    return res;
  }
  const std::string clean = parser::CleanPath(root);
  // The root is recorded before the walk, so directories created during the walk already resolve
  // against it.
  addRoot(clean);
  platform::FsTreeCounts c =
      watcher_->AddTree(clean, [&](const std::string& dir) { return shouldExcludeForRoot(dir, clean); });
  res.watched = c.watched;
  res.failed = c.failed;
  res.error = c.error;
  unwatched_ += c.failed;
  return res;
}

bool Watcher::shouldExcludeForRoot(const std::string& path, const std::string& root) const {
  if (excludes_.empty()) return false;
  std::string rel;
  // Example: root "/d" and path "/d/a/b" give rel "a/b". Paths outside the root, and the root
  // itself ("."), are never excluded.
  if (!RelInside(parser::CleanPath(root), parser::CleanPath(path), &rel) || rel == ".") return false;
  std::vector<std::string_view> parts;
  std::string_view rest = rel;
  // Splits rel into components, e.g. "a/.git/objects" becomes "a", ".git", "objects". The views
  // point into rel, which outlives them.
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
    parts.push_back(rest.substr(0, slash));
  }
  parts.push_back(rest);
  for (const std::string& pattern : excludes_) {
    if (pattern.find('/') != std::string::npos) {
      if (Matches(pattern, rel)) return true;
      continue;
    }
    for (std::string_view part : parts) {
      if (Matches(pattern, part)) return true;
    }
  }
  return false;
}

std::string Watcher::mostSpecificContainingRoot(const std::string& path) const {
  std::shared_lock<std::shared_mutex> lk(rootsMu_);
  const std::string* best = nullptr;
  std::string rel;
  for (const std::string& r : roots_) {
    if (!RelInside(r, path, &rel)) continue;
    // Every candidate contains path, so the longest is the nearest: with roots /A and /A/sub, the
    // path /A/sub/x picks /A/sub.
    if (best == nullptr || r.size() > best->size()) best = &r;  // ties: the earliest stays
  }
  return best ? *best : std::string();
}

bool Watcher::shouldExclude(const std::string& path) const {
  const std::string clean = parser::CleanPath(path);
  const std::string root = mostSpecificContainingRoot(clean);
  if (root.empty()) return false;
  if (excludes_.empty()) return false;
  return shouldExcludeForRoot(clean, root);
}

void Watcher::handleEvent(const std::string& path, uint32_t ops) {
  // New directories were registered (or, when excluded, dropped with their
  // event) by the notification layer before the event got here.
  if (!(ops & (platform::kFsCreate | platform::kFsWrite))) return;
  std::lock_guard<std::mutex> lk(mu_);
  // A later event overwrites the stamp and restarts the quiet time. With a 500 ms debounce, writes
  // at 0 and 300 ms make the path ready at 800 ms.
  pending_[path] = now_();
}

void Watcher::handleError(const util::Error& err) {
  util::Logf("watcher error: %s", err.message().c_str());
  if (err.Is(platform::ErrEventOverflow)) {
    // An overflow replaces any earlier reason, while a watch failure only fills an empty one. Only
    // the loop thread touches fullSyncReason_, so it needs no lock.
    fullSyncReason_ = "file system events were lost";
  } else if (err.Is(platform::ErrWatchFailed)) {
    ++unwatched_;
    if (fullSyncReason_.empty()) fullSyncReason_ = "a new directory cannot be watched";
  }
}

void Watcher::Start() {
  std::lock_guard<std::mutex> lk(stopMu_);
  // The stop_ check also turns away a Start that races with a Stop still in progress.
  if (started_ || stopped_ || stop_.load()) return;
  started_ = true;
  thread_ = std::thread([this] { loop(); });
}

void Watcher::Stop() {
  // stop_ is set before Interrupt, so a Read that wakes up as interrupted, or any later check,
  // sees the request.
  stop_.store(true);
  if (watcher_) watcher_->Interrupt();
  // From a callback: the loop ends once the callback returns; joining here
  // would wait for ourselves.
  if (loopThread_.load() == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> lk(stopMu_);  // a concurrent caller waits here for the first
  if (stopped_) return;
  // The handle is closed only after the join, so the loop never reads from a closed handle.
  if (thread_.joinable()) thread_.join();
  if (watcher_) watcher_->Close();
  stopped_ = true;
}

void Watcher::loop() {
  loopThread_.store(std::this_thread::get_id());
  Clock::time_point next = Clock::now() + debounce_;
  while (!stop_.load()) {
    // Rounding up avoids a zero wait, and with it a spin, when less than a millisecond remains. An
    // overdue next gives a negative wait, which is clamped to zero.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    platform::FsReadResult r = watcher_->Read(std::max(wait, std::chrono::milliseconds(0)));
    // Events that come in the same read as a stop are discarded unhandled.
    if (r.interrupted || stop_.load()) break;
    for (const util::Error& e : r.errors) handleError(e);
    for (const platform::FsEvent& ev : r.events) handleEvent(ev.path, ev.ops);
    if (r.closed) break;
    const Clock::time_point t = Clock::now();
    if (t >= next) {
      tick();
      // A tick missed while a batch ran is dropped, not made up.
      next += debounce_;
      // Example with a 500 ms debounce: a tick at 1000 ms whose batch runs until 1700 ms moves
      // next to 1500 ms, which has already passed, so next is reset to 2200 ms.
      if (next <= Clock::now()) next = Clock::now() + debounce_;
    }
  }
}

void Watcher::tick() {
  if (!fullSyncReason_.empty()) {
    // The reason is cleared after the move because a moved-from string is left in an unspecified
    // state.
    const std::string reason = std::move(fullSyncReason_);
    fullSyncReason_.clear();
    util::Logf("watcher: %s, requesting full sync", reason.c_str());
    if (onFullSync_) {
      try {
        onFullSync_(reason);
      } catch (const std::exception& e) {
        util::Logf("watcher: full sync failed: %s", e.what());
      }
    }
  }
  // A Stop requested during the full sync skips this tick's batch.
  if (!stop_.load()) flush();
}

void Watcher::flush() {
  std::vector<std::string> ready;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (pending_.empty()) return;
    const Clock::time_point t = now_();
    for (auto it = pending_.begin(); it != pending_.end();) {
      // A quiet time of exactly one debounce is enough: a stamp at 300 ms becomes ready at a flush
      // at 800 ms.
      if (t - it->second >= debounce_) {
        ready.push_back(it->first);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (ready.empty()) return;
  util::Logf("watcher: %zu file(s) changed, triggering sync", ready.size());
  // mu_ is released before this call, so no watcher lock is held while the callback runs.
  try {
    onChange_(ready);
  } catch (const std::exception& e) {
    // The callback's failures are its own; the watcher goes on.
    util::Logf("watcher: change callback failed: %s", e.what());
  }
}

}  // namespace quorlant::sync
