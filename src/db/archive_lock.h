// The inter-process lock of an archive: an advisory file lock (flock) on the
// archive's path with ".lock" appended, in the data directory.
//
// Every process that opens the archive holds it shared for as long as the
// archive is open (DB::Open takes it). Replacing or deleting the archive's
// files needs it exclusive: a full resync holds it exclusive for its whole
// run, and so does the removal of an interrupted resync's leftover files.
// Exclusive is only ever tried, never waited for: while another process has
// the archive open, a resync is refused and leftovers are left alone (they
// may be the other process's resync in progress). A shared request waits
// while another process holds the lock exclusive, so a second command
// started during a resync opens the archive once the new file is in place.
//
// Within one process the lock is one open file description per lock file,
// shared by every holder: shared holders are counted, and the exclusive
// request converts the process's own shared lock, so the process's own open
// archives never stand in its way (in-process exclusion is the sync
// engine's business). A conversion may briefly drop the lock (the kernel
// does not convert atomically); a refused conversion takes the shared lock
// back before it returns. On a file system that refuses flock (some network
// file systems) a warning is written once and the archive is used without
// this protection, as before it existed.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::db {

// The lock file of the archive at `dbPath`.
std::string ArchiveLockPath(const std::string& dbPath);

// A held lock; released (or, for an exclusive hold, turned back into the
// process's shared hold when one remains) when destroyed.
class ArchiveLock {
 public:
  ~ArchiveLock();
  ArchiveLock(const ArchiveLock&) = delete;
  ArchiveLock& operator=(const ArchiveLock&) = delete;

  // Takes the lock shared, waiting while another process holds it
  // exclusive. Creates the lock file (mode 0600) when missing. Errors:
  // "opening archive lock %s: %w", "locking archive %s: %w".
  static util::Result<std::unique_ptr<ArchiveLock>> Shared(const std::string& dbPath);

  // Takes the lock exclusive without waiting. Fails with ErrArchiveInUse
  // while another process holds it in any mode; the process's own holds keep
  // whatever they had.
  static util::Result<std::unique_ptr<ArchiveLock>> TryExclusive(const std::string& dbPath);

  struct Entry;  // the process's hold on one lock file (archive_lock.cpp)

 private:
  ArchiveLock(std::shared_ptr<Entry> e, bool exclusive) : entry_(std::move(e)), exclusive_(exclusive) {}
  std::shared_ptr<Entry> entry_;
  bool exclusive_;
};

// "archive is in use by another process".
extern const util::Error ErrArchiveInUse;

// Deletes the files an interrupted full resync leaves beside the archive at
// `dbPath` (its path with "-resync", "-resync-wal" and "-resync-shm"
// appended) while holding the archive lock exclusive. Answers
// ErrArchiveInUse, deleting nothing, while another process has the archive
// open. Files that do not exist are no error.
util::Error RemoveResyncLeftovers(const std::string& dbPath);

}  // namespace quorlant::db
