// The inter-process lock of an archive: an advisory file lock (flock) on the
// archive's path with ".lock" appended, in the data directory.
//
// Every process that opens the archive holds it shared for as long as the
// archive is open. Creating, checking, rebuilding and migrating the archive's
// files (DB::Open), replacing them (a full resync) and removing an
// interrupted resync's leftovers need it exclusive. Opening waits for it:
// ForOpening is exclusive when no other process holds the lock, and otherwise
// waits until no other process holds it exclusive and shares it, because a
// process only holds it shared once it has set the archive up. The resync and
// the leftover removal only try: while another process has the archive open
// they are refused (the leftovers may be the other process's resync in
// progress).
//
// Within one process the lock is one open file description per lock file,
// shared by every holder: shared holders are counted, and the process's own
// open archives never stand in the way of its exclusive requests (in-process
// exclusion is the sync engine's business): TryExclusive converts the
// process's shared lock, and ForOpening simply joins it. A conversion may
// briefly drop the lock (the kernel does not convert atomically); a refused
// conversion takes the shared lock back before it returns. On a file system
// that refuses flock (some network file systems) a warning is written once
// and the archive is used without this protection, as before it existed.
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

  // Takes the lock for opening the archive: exclusive when no other process
  // holds it, so that the caller may set the files up and then Share();
  // otherwise shared, after waiting while another process holds it
  // exclusive. Shared at once when this process already has the archive
  // open; another thread's exclusive hold is waited for. Creates the lock
  // file (mode 0600) when missing. Errors: "opening archive lock %s: %w",
  // "locking archive %s: %w".
  static util::Result<std::unique_ptr<ArchiveLock>> ForOpening(const std::string& dbPath);

  // Takes the lock exclusive without waiting. Fails with ErrArchiveInUse
  // while another process holds it in any mode; the process's own holds keep
  // whatever they had.
  static util::Result<std::unique_ptr<ArchiveLock>> TryExclusive(const std::string& dbPath);

  bool exclusive() const { return exclusive_; }
  // Turns an exclusive hold into a shared one; a shared hold stays as it is.
  void Share();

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
