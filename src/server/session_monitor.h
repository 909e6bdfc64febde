// sessionMonitor: the per-request task behind the live watch of one
// session. It polls the session's stored version and, when a sync engine is
// present, the modification time of the session's transcript file; once a
// change of the file has been pending for a while it syncs that one session.
// Every change of the stored version is handed to the watch handler as a
// signal.
//
// An idle watch costs nothing between its ticks: both the monitor's thread
// and the thread waiting in Next sleep on a condition variable until the
// next tick or heartbeat, a signal, Stop, or the end of the request's
// context (which wakes them through Context::OnCancel, or at its deadline).
//
// Thread safety: the monitor runs on a thread of its own, started by the
// constructor. Next and Stop are called by the one thread that owns the
// monitor (the watch request's); Stop may also be called from any thread.
// The destructor stops the monitor and waits for its thread, also while it
// is in the middle of a sync. The callbacks in monitorDeps are called on
// the monitor's thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "store/session.h"
#include "server/http.h"
#include "util/context.h"
#include "util/error.h"

namespace quorlant::server {

// The intervals of the live watch.
struct WatchTimings {
  Clock::duration Poll = std::chrono::milliseconds(1500);  // store and file check
  Clock::duration SyncDelay = std::chrono::seconds(5);     // change pending before a sync
  Clock::duration Heartbeat = std::chrono::seconds(30);    // "heartbeat" events
};

// What a monitor reads and runs. `version` is required; without
// `findSource` (no sync engine) only the store is polled, and `syncSession`
// is then never called.
struct monitorDeps {
  std::function<std::optional<store::SessionVersion>(const std::string& id)> version;
  std::function<std::string(const std::string& id)> findSource;
  std::function<util::Error(const std::string& id)> syncSession;
};

// A file's modification time in Unix nanoseconds; 0 when it cannot be read.
int64_t statMtime(const std::string& path);

class sessionMonitor {
 public:
  enum class Event { kSignal, kClosed, kTimeout };

  // Starts monitoring session `id` until `ctx` is done or Stop is called.
  sessionMonitor(std::string id, util::Context ctx, monitorDeps deps, WatchTimings timings);
  ~sessionMonitor();
  sessionMonitor(const sessionMonitor&) = delete;
  sessionMonitor& operator=(const sessionMonitor&) = delete;

  // Waits until `until` for the next signal (taken, kSignal), for the
  // monitor's end (kClosed), or gives kTimeout.
  Event Next(Clock::time_point until);
  // Ends the monitor; a signal being handed over is dropped.
  void Stop();
  // How often a wait of either thread ended: a tick, a signal taken, a
  // timeout of Next, the end. Idle between ticks means no wakeups.
  int Wakeups() const { return wakeups_.load(); }

 private:
  void run();
  void pollDBOnly();
  void pollWithEngine();
  // One tick with an engine: true when the session changed.
  bool checkDBForChanges();
  // True when the version was read, found and differs from the last one
  // (which it then becomes).
  bool takeNewVersion();
  // Hands a signal over: waits until Next takes it or the monitor stops.
  // False when it stopped.
  bool signal();
  // Waits until `until`; false when the monitor stopped meanwhile.
  bool sleepUntil(Clock::time_point until);
  bool stopped();
  // Under mu_: Stop was called or the context ended.
  bool endedLocked() const { return stop_ || cancelled_ || ctx_.Done(); }
  // Under mu_: waits on cv_ until pred holds, the monitor ends, or `until`
  // (bounded by the context's deadline) passes.
  template <typename Pred>
  void waitLocked(std::unique_lock<std::mutex>& lk, Clock::time_point until, Pred pred);

  const std::string id_;
  const util::Context ctx_;
  const monitorDeps deps_;
  const WatchTimings timings_;

  // Monitor state, touched only by the monitor's thread.
  int lastCount_ = 0;
  int64_t lastStoredMtime_ = 0;
  std::string sourcePath_;
  int64_t sourceMtime_ = 0;
  std::optional<Clock::time_point> pendingSince_;

  // The signal channel (without buffer).
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;       // Stop was called
  bool cancelled_ = false;  // the context was cancelled
  bool pending_ = false;    // a signal waits to be taken
  bool closed_ = false;     // the monitor's loop has ended
  std::atomic<int> wakeups_{0};

  util::Context::CancelHook onCancel_;  // sets cancelled_
  std::thread thread_;
};

}  // namespace quorlant::server
