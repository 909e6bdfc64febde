// Sync and resync triggered from the web UI, the sync status, and the
// archive-wide counts and filter lists.
#include <nlohmann/json.hpp>

#include "store/json.h"
#include "store/store.h"
#include "server/params.h"
#include "server/respond.h"
#include "server/server.h"
#include "sync/engine.h"

namespace quorlant::server {

namespace {

using nlohmann::ordered_json;

// The engine's records as JSON values, keys in the engine's order.
ordered_json progressJSON(const sync::Progress& p) { return ordered_json::parse(sync::ToJSON(p)); }
ordered_json statsJSON(const sync::SyncStats& s) { return ordered_json::parse(sync::ToJSON(s)); }

}  // namespace

// Shared body of both trigger handlers, where `resync` picks ResyncAll over SyncAll. With no
// engine it answers 501 and runs nothing. When the writer can stream, it sends a "progress" event
// per engine callback and then one "done" event with the final stats. Otherwise it answers plain
// JSON once the pass has finished.
void Server::runSyncPass(ResponseWriter& w, Request& r, bool resync) {
  if (engine == nullptr) {
    writeError(w, 501, "not available in remote mode");
    return;
  }
  // Both branches run under the request's context, so a pass started here ends when that context
  // is cancelled.
  auto pass = [&](const sync::ProgressFunc& progress) {
    return resync ? engine->ResyncAll(r.ctx, progress) : engine->SyncAll(r.ctx, progress);
  };
  auto stream = NewSSEStream(w);
  if (!stream.ok()) {
    // No progress callback is given, so the whole pass runs before anything is written and the
    // client sees only the final stats, with status 200.
    writeJSON(w, 200, statsJSON(pass(nullptr)));
    return;
  }
  // A client that leaves makes the next event fail, which cancels the
  // request's context and so ends the pass early (marked aborted).
  sync::SyncStats stats =
      pass([&](sync::Progress p) { stream->SendJSON("progress", progressJSON(p)); });
  // "done" is sent after a pass that ended early too, carrying the stats gathered so far; the
  // result of this last send is not checked.
  stream->SendJSON("done", statsJSON(stats));
}

void Server::handleTriggerSync(ResponseWriter& w, Request& r) { runSyncPass(w, r, false); }

void Server::handleTriggerResync(ResponseWriter& w, Request& r) { runSyncPass(w, r, true); }

// Always answers 200. With no engine, last_sync is "" and stats is null. With an engine that has
// not synced yet, last_sync is still "" but stats is the engine's record, not null.
void Server::handleSyncStatus(ResponseWriter& w, Request& r) {
  ordered_json out = ordered_json::object();
  if (engine == nullptr) {
    out["last_sync"] = "";
    out["stats"] = nullptr;
  } else {
    const util::Time last = engine->LastSync();
    // A zero time means no pass has finished yet, so the client gets "" rather than a formatted
    // epoch.
    out["last_sync"] = last.IsZero() ? std::string() : formatRFC3339Local(last.UnixSeconds());
    out["stats"] = statsJSON(engine->LastSyncStats());
  }
  writeJSON(w, 200, out);
}

void Server::handleGetStats(ResponseWriter& w, Request& r) {
  // The store's first flag is the negation of include_one_shot, so one-shot sessions are left out
  // unless the query asks for them. exclude_automated is passed as given.
  auto stats = db->GetStats(r.ctx, !queryFlag(r, "include_one_shot"),
                            queryFlag(r, "exclude_automated"));
  // Store failures go through writeStoreError with a label naming the operation.
  if (!stats.ok()) return writeStoreError(w, stats.error(), "get stats");
  writeJSON(w, 200, ordered_json(*stats));
}

void Server::handleListProjects(ResponseWriter& w, Request& r) {
  auto projects = db->GetProjects(r.ctx, !queryFlag(r, "include_one_shot"),
                                  queryFlag(r, "exclude_automated"));
  if (!projects.ok()) return writeStoreError(w, projects.error(), "list projects");
  ordered_json out = ordered_json::object();
  // The empty array is created first so that an archive with no projects still gives
  // "projects":[].
  out["projects"] = ordered_json::array();
  for (const store::ProjectInfo& p : *projects) out["projects"].push_back(p);
  writeJSON(w, 200, out);
}

void Server::handleListMachines(ResponseWriter& w, Request& r) {
  auto machines = db->GetMachines(r.ctx, !queryFlag(r, "include_one_shot"),
                                  queryFlag(r, "exclude_automated"));
  if (!machines.ok()) return writeStoreError(w, machines.error(), "list machines");
  ordered_json out = ordered_json::object();
  out["machines"] = ordered_json::array();
  for (const std::string& m : *machines) out["machines"].push_back(m);
  writeJSON(w, 200, out);
}

void Server::handleListAgents(ResponseWriter& w, Request& r) {
  auto agents = db->GetAgents(r.ctx, !queryFlag(r, "include_one_shot"),
                              queryFlag(r, "exclude_automated"));
  if (!agents.ok()) return writeStoreError(w, agents.error(), "list agents");
  ordered_json out = ordered_json::object();
  out["agents"] = ordered_json::array();
  for (const store::AgentInfo& a : *agents) out["agents"].push_back(a);
  writeJSON(w, 200, out);
}

}  // namespace quorlant::server
