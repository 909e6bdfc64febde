/*
 * Computes a pass's percentage and turns Progress and SyncStats into compact JSON; ordered_json
 * keeps the keys in the order they are set, and optional keys are added only when non-empty or
 * non-zero.
 */
#include "sync/progress.h"

#include <nlohmann/json.hpp>

namespace quorlant::sync {

double Progress::Percent() const {
  // Without this guard, 0 of 0 would give NaN and any count over 0 would give infinity.
  if (SessionsTotal == 0) return 0;
  // For example, 3 of 8 gives 37.5.
  return static_cast<double>(SessionsDone) / static_cast<double>(SessionsTotal) * 100;
}

std::string ToJSON(const Progress& p) {
  nlohmann::ordered_json j;
  j["phase"] = p.Phase;
  if (!p.CurrentProject.empty()) j["current_project"] = p.CurrentProject;
  j["projects_total"] = p.ProjectsTotal;
  j["projects_done"] = p.ProjectsDone;
  j["sessions_total"] = p.SessionsTotal;
  j["sessions_done"] = p.SessionsDone;
  j["messages_indexed"] = p.MessagesIndexed;
  // Project names come from file systems and may hold invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only the public counters are written; filesOK, failures, fileWarnings and the other lower-case
// fields stay out of the text.
std::string ToJSON(const SyncStats& s) {
  nlohmann::ordered_json j;
  j["total_sessions"] = s.TotalSessions;
  j["synced"] = s.Synced;
  j["skipped"] = s.Skipped;
  j["failed"] = s.Failed;
  if (s.OrphanedCopied != 0) j["orphaned_copied"] = s.OrphanedCopied;
  if (!s.Warnings.empty()) j["warnings"] = s.Warnings;
  if (s.Aborted) j["aborted"] = true;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorlant::sync
