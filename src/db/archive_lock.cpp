#include "db/archive_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "util/log.h"

namespace quorlant::db {

using util::Error;
using util::Result;

const Error ErrArchiveInUse = Error::Sentinel("archive is in use by another process");

// The process's one open description of a lock file.
struct ArchiveLock::Entry {
  std::pair<dev_t, ino_t> key;
  int fd = -1;
  int shared = 0;          // shared holders in this process
  bool exclusive = false;  // held exclusive by this process
  bool unsupported = false;  // the file system has no flock: nothing is enforced
};

namespace {

std::mutex g_mu;  // guards g_entries and every Entry
std::condition_variable g_exclusive_released;  // an Entry's exclusive flag was cleared
std::map<std::pair<dev_t, ino_t>, std::shared_ptr<ArchiveLock::Entry>>& entries() {
  static auto* m = new std::map<std::pair<dev_t, ino_t>, std::shared_ptr<ArchiveLock::Entry>>();
  return *m;
}

Error sysError(int err) { return Error::New(std::strerror(err)); }

int flockRetry(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Some network file systems refuse flock; the archive is then used as it
// always could be, without the protection, rather than not at all.
bool lockingUnsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS; }

void noteUnsupported(ArchiveLock::Entry& e, const std::string& lockPath, int err) {
  if (!e.unsupported) {
    util::Warnf("archive lock %s unavailable (%s): other processes are not kept out",
                lockPath.c_str(), std::strerror(err));
  }
  e.unsupported = true;
}

// The entry of the lock file, made (unlocked) when the process has none.
// Caller holds g_mu.
Result<std::shared_ptr<ArchiveLock::Entry>> entryFor(const std::string& lockPath) {
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Wrap("opening archive lock " + lockPath, sysError(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error::Wrap("opening archive lock " + lockPath, sysError(err));
  }
  auto key = std::make_pair(st.st_dev, st.st_ino);
  auto it = entries().find(key);
  if (it != entries().end()) {
    ::close(fd);
    return it->second;
  }
  auto e = std::make_shared<ArchiveLock::Entry>();
  e->key = key;
  e->fd = fd;
  entries()[key] = e;
  return e;
}

// Drops the entry once nothing in the process holds it. Caller holds g_mu.
void releaseIfUnused(const std::shared_ptr<ArchiveLock::Entry>& e) {
  if (e->shared > 0 || e->exclusive) return;
  ::close(e->fd);  // releases the kernel lock with the description
  entries().erase(e->key);
}

}  // namespace

std::string ArchiveLockPath(const std::string& dbPath) { return dbPath + ".lock"; }

Result<std::unique_ptr<ArchiveLock>> ArchiveLock::ForOpening(const std::string& dbPath) {
  const std::string lockPath = ArchiveLockPath(dbPath);
  std::unique_lock<std::mutex> lock(g_mu);
  std::shared_ptr<Entry> entry;
  for (;;) {
    Result<std::shared_ptr<Entry>> e = entryFor(lockPath);
    if (!e.ok()) return e.error();
    entry = *e;
    if (!entry->exclusive) break;
    // Another thread of this process is setting the archive up or replacing
    // it; the entry may be gone once it is done, so it is looked up anew.
    g_exclusive_released.wait(lock);
  }
  if (entry->shared > 0) {
    // The process has the archive open, so it is set up.
    ++entry->shared;
    return std::unique_ptr<ArchiveLock>(new ArchiveLock(entry, false));
  }
  int err = entry->unsupported ? 0 : flockRetry(entry->fd, LOCK_EX | LOCK_NB);
  if (lockingUnsupported(err)) {
    noteUnsupported(*entry, lockPath, err);
    err = 0;
  }
  if (err == 0) {
    entry->exclusive = true;
    return std::unique_ptr<ArchiveLock>(new ArchiveLock(entry, true));
  }
  // Another process has the archive. Once it holds the lock no longer
  // exclusive, it has set the archive up (or finished replacing it).
  if (err == EWOULDBLOCK) err = flockRetry(entry->fd, LOCK_SH);
  if (err != 0) {
    releaseIfUnused(entry);
    return Error::Wrap("locking archive " + lockPath, sysError(err));
  }
  ++entry->shared;
  return std::unique_ptr<ArchiveLock>(new ArchiveLock(entry, false));
}

Result<std::unique_ptr<ArchiveLock>> ArchiveLock::TryExclusive(const std::string& dbPath) {
  const std::string lockPath = ArchiveLockPath(dbPath);
  std::lock_guard<std::mutex> lock(g_mu);
  Result<std::shared_ptr<Entry>> e = entryFor(lockPath);
  if (!e.ok()) return e.error();
  std::shared_ptr<Entry> entry = *e;
  if (entry->exclusive) return ErrArchiveInUse;  // another exclusive holder in this process
  int err = entry->unsupported ? 0 : flockRetry(entry->fd, LOCK_EX | LOCK_NB);
  if (lockingUnsupported(err)) {
    noteUnsupported(*entry, lockPath, err);
    err = 0;
  }
  if (err != 0) {
    // A refused conversion has dropped the process's shared lock: take it
    // back before anyone relies on it.
    if (entry->shared > 0) (void)flockRetry(entry->fd, LOCK_SH);
    releaseIfUnused(entry);
    if (err == EWOULDBLOCK) return ErrArchiveInUse;
    return Error::Wrap("locking archive " + lockPath, sysError(err));
  }
  entry->exclusive = true;
  return std::unique_ptr<ArchiveLock>(new ArchiveLock(entry, true));
}

void ArchiveLock::Share() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!exclusive_) return;
  exclusive_ = false;
  entry_->exclusive = false;
  ++entry_->shared;
  if (!entry_->unsupported) (void)flockRetry(entry_->fd, LOCK_SH);
  g_exclusive_released.notify_all();
}

ArchiveLock::~ArchiveLock() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (exclusive_) {
    entry_->exclusive = false;
    // Back to the shared hold of the process's open archives.
    if (entry_->shared > 0 && !entry_->unsupported) (void)flockRetry(entry_->fd, LOCK_SH);
    g_exclusive_released.notify_all();
  } else {
    --entry_->shared;
  }
  releaseIfUnused(entry_);
}

Error RemoveResyncLeftovers(const std::string& dbPath) {
  Result<std::unique_ptr<ArchiveLock>> lock = ArchiveLock::TryExclusive(dbPath);
  if (!lock.ok()) return lock.error();
  const std::string base = dbPath + "-resync";
  Error first;
  for (const std::string& p : {base, base + "-wal", base + "-shm"}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && first.ok()) {
      first = Error::Wrap("removing " + p, sysError(errno));
    }
  }
  return first;
}

}  // namespace quorlant::db
