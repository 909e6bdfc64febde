// The live watch of one session: an event stream that carries
// "session_updated" whenever the monitor sees the session change, and a
// "heartbeat" at a fixed interval.
#include "store/store.h"
#include "server/params.h"
#include "server/respond.h"
#include "server/server.h"
#include "sync/engine.h"

namespace quorlant::server {

monitorDeps Server::watchDeps() const {
  monitorDeps d;
  store::Store* store = db;
  d.version = [store](const std::string& id) { return store->GetSessionVersion(id); };
  if (engine != nullptr) {
    sync::Engine* e = engine;
    d.findSource = [e](const std::string& id) { return e->FindSourceFile(id); };
    if (syncSessionFn) {
      d.syncSession = syncSessionFn;
    } else {
      d.syncSession = [e](const std::string& id) { return e->SyncSingleSession(id); };
    }
  }
  return d;
}

void Server::handleWatchSession(ResponseWriter& w, Request& r) {
  auto id = sessionIDParam(w, r);
  if (!id) return;
  auto stream = NewSSEStream(w);
  if (!stream.ok()) {
    writeError(w, 500, stream.error().message());
    return;
  }

  struct Count {
    std::atomic<int>& n;
    explicit Count(std::atomic<int>& c) : n(c) { n++; }
    ~Count() { n--; }
  } count(activeWatches);
  // Ends (and is waited for) when this handler returns: after the client
  // left, after a failed write, or when the server cancels the request.
  sessionMonitor monitor(*id, r.ctx, watchDeps(), watchTimings);

  // Sleeps until a signal or the next heartbeat; the monitor closes its
  // channel when the request's context ends.
  auto nextBeat = Clock::now() + watchTimings.Heartbeat;
  while (!r.ctx.Done()) {
    switch (monitor.Next(nextBeat)) {
      case sessionMonitor::Event::kSignal:
        if (!stream->Send("session_updated", *id)) return;
        break;
      case sessionMonitor::Event::kClosed:
        return;
      case sessionMonitor::Event::kTimeout:
        if (Clock::now() >= nextBeat) {
          nextBeat += watchTimings.Heartbeat;
          const auto now = std::chrono::system_clock::now();
          const int64_t secs =
              std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
          if (!stream->Send("heartbeat", formatRFC3339Local(secs))) return;
        }
        break;
    }
  }
}

}  // namespace quorlant::server
