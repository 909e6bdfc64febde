// The records a sync reports: Progress while a pass runs and SyncStats when
// it ends. Both are sent as JSON by the server's sync streams.
//
// Plain values, safe to copy between threads.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorlant::sync {

// The phase of a pass: "syncing" while files are processed, "done" once the
// file part of the pass has ended.
using Phase = std::string;
inline const Phase PhaseSyncing = "syncing";
inline const Phase PhaseDone = "done";

// One progress report. The engine counts files, not projects: the project
// fields stay empty and 0.
struct Progress {
  std::string Phase;           // "phase": PhaseSyncing or PhaseDone
  std::string CurrentProject;  // "current_project", left out when empty
  int ProjectsTotal = 0;       // "projects_total"
  int ProjectsDone = 0;        // "projects_done"
  int SessionsTotal = 0;       // "sessions_total": files handed to the workers
  int SessionsDone = 0;        // "sessions_done": files finished without failure
  int MessagesIndexed = 0;     // "messages_indexed": parsed messages handed to the writer
  // Not serialised: set on the one report sent when a bulk load has stored
  // its rows and starts building the indexes and the search index.
  bool BuildingSearchIndex = false;

  // SessionsDone / SessionsTotal * 100, unrounded and unclamped; 0 when
  // SessionsTotal is 0.
  double Percent() const;
};

// The caller's progress function. It is called on the thread that runs the
// sync, never concurrently with itself. An empty function reports nothing.
using ProgressFunc = std::function<void(Progress)>;

// A file that a pass could not sync, and why.
struct FileFailure {
  std::string Path;
  std::string Reason;  // the error's text
};

// The result of a pass.
struct SyncStats {
  int TotalSessions = 0;  // "total_sessions": files handed to the workers, plus OpenCode sessions
  int Synced = 0;         // "synced": sessions and incremental updates written
  int Skipped = 0;        // "skipped": files that needed no work
  // "failed": files whose per-file step failed, and sessions or incremental
  // updates whose write failed (the file is read again by the next pass).
  int Failed = 0;
  int OrphanedCopied = 0;             // "orphaned_copied", left out when 0 (full resync only)
  std::vector<std::string> Warnings;  // "warnings", left out when empty (full resync only)
  bool Aborted = false;               // "aborted", left out when false

  // Not serialised.
  int filesOK = 0;          // files that gave at least one session or an incremental update
  int filesDiscovered = 0;  // files handed to the workers
  int writesFailed = 0;     // of Failed, the writes that failed (a resync then keeps the old archive)
  // A bulk load stored its rows but its indexes are not built yet: the
  // build failed, or the pass was cancelled first (a resync then keeps the
  // old archive; otherwise the next pass or open builds them).
  bool indexesPending = false;
  std::vector<FileFailure> failures;  // one per count in Failed, in the order met
  // One text per file or folder that the pass read only in part or passed
  // over: lines skipped, a path that is no regular file, a folder that
  // cannot be listed, a session its file now gives fewer messages for.
  // Already in the process log ("warning: ...") when the pass answers.
  std::vector<std::string> fileWarnings;

  void RecordSkip() { ++Skipped; }
  void RecordSynced(int n) { Synced += n; }
  void RecordFailed() { ++Failed; }
};

// Compact JSON text with the keys above.
std::string ToJSON(const Progress& p);
std::string ToJSON(const SyncStats& s);

}  // namespace quorlant::sync
