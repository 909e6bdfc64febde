/*
 * Watches directory trees for changes with Linux inotify, plus an eventfd that lets another thread
 * wake a blocked Read. A map from watch descriptor to path and inode, guarded by mu_, is filled by
 * Add and AddTree and used when decoding events. Read polls both descriptors and passes each raw
 * event to handleRaw, which emits FsEvents. handleRaw also watches and scans new subdirectories at
 * once and drops watches of directories moved out of the tree.
 */
#include "platform/fs_events.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "util/strings.h"

namespace quorlant::platform {

// These are sentinels callers can match through wrapped errors: ErrInvalid for an empty path,
// ErrWatchFailed for a directory the kernel refused, ErrEventOverflow when events were lost.
const util::Error ErrInvalid = util::Error::Sentinel("invalid argument");
const util::Error ErrEventOverflow = util::Error::Sentinel("file system event queue overflowed");
const util::Error ErrWatchFailed = util::Error::Sentinel("directory cannot be watched");

namespace {

// What every directory watch listens for. IN_ONLYDIR refuses a path that has
// become a file in the meantime.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                           IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Room for at least 64 maximal events per read.
constexpr size_t kBufSize = 64 * (sizeof(inotify_event) + NAME_MAX + 1);

// Adds "/" only when missing: ("/a/", "b") gives "/a/b", and an empty name gives the directory
// with a trailing slash.
std::string JoinName(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

struct Entry {
  std::string name;
  bool dir = false;
};

// The entries of `dir` in name order; a symbolic link is never a directory
// here. False when the directory cannot be listed.
bool ListDir(const std::string& dir, std::vector<Entry>* out) {
  out->clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Some file systems report DT_UNKNOWN. The fallback fstatat does not follow links, so a link
    // to a directory is never a directory here.
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out->push_back(Entry{std::string(name), is_dir});
  }
  ::closedir(d);
  // Sorting makes walks and scan events proceed in name order.
  std::sort(out->begin(), out->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

// stat follows links. The result is false when the path is gone or now names another inode.
bool SameInode(const std::string& path, uint64_t dev, uint64_t ino) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == dev &&
         static_cast<uint64_t>(st.st_ino) == ino;
}

// A directory that is gone (or is no directory any more) is not a failure.
bool Vanished(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

util::Result<std::unique_ptr<FsEvents>> FsEvents::Open(FsDirFilter skip_new_dir) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return util::Error::Format("inotify_init1: %s", std::strerror(errno));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // errno is saved before close can change it.
    int err = errno;
    ::close(fd);
    return util::Error::Format("eventfd: %s", std::strerror(err));
  }
  return std::unique_ptr<FsEvents>(new FsEvents(fd, wake, std::move(skip_new_dir)));
}

FsEvents::FsEvents(int fd, int wake_fd, FsDirFilter skip_new_dir)
    : fd_(fd), wake_fd_(wake_fd), skip_new_dir_(std::move(skip_new_dir)), buf_(kBufSize) {}

FsEvents::~FsEvents() { Close(); }

// Idempotent under the lock. fd_ set to -1 makes later Reads report closed.
void FsEvents::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  closed_ = true;
  ::close(fd_);
  ::close(wake_fd_);
  fd_ = -1;
  wake_fd_ = -1;
  watches_.clear();
}

void FsEvents::Interrupt() {
  // The flag is set before the lock so a Read already past poll still sees it. The eventfd write
  // wakes a Read that is blocked in poll.
  interrupted_.store(true);
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  uint64_t one = 1;
  // A full counter (never in practice) still leaves the descriptor readable.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

size_t FsEvents::WatchCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return watches_.size();
}

// Returns an errno value, 0 on success, and EBADF once closed. Without follow, IN_DONT_FOLLOW
// keeps a link from being watched as its target.
int FsEvents::addWatch(const std::string& dir, bool follow) {
  // The watch and its entry are made under one lock, so the reading thread
  // never meets a watch descriptor it cannot resolve.
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return EBADF;
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask | (follow ? 0 : IN_DONT_FOLLOW));
  if (wd < 0) return errno;
  Watch w{dir, 0, 0};
  struct stat st {};
  // If stat fails, dev and ino stay 0.
  if (::stat(dir.c_str(), &st) == 0) {
    w.dev = static_cast<uint64_t>(st.st_dev);
    w.ino = static_cast<uint64_t>(st.st_ino);
  }
  // Adding a directory that is already watched (same inode) returns its
  // descriptor again: the entry then moves to the path it has now.
  watches_[wd] = std::move(w);
  return 0;
}

// Watches one directory only, following a final link; subdirectories are not added.
util::Error FsEvents::Add(const std::string& dir) {
  if (dir.empty()) return util::Error::Wrap("watching \"\"", ErrInvalid);
  int err = addWatch(dir, /*follow=*/true);
  if (err != 0) {
    return util::Error::WrapText(util::Sprintf("watching %s: %s", dir.c_str(), std::strerror(err)),
                                 ErrWatchFailed);
  }
  return util::Error();
}

FsTreeCounts FsEvents::AddTree(const std::string& root, const FsDirFilter& skip) {
  FsTreeCounts counts;
  if (root.empty()) {
    counts.error = util::Error::Wrap("watching \"\"", ErrInvalid);
    return counts;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) {
      counts.error = util::Error::Format("watching %s: file system events closed", root.c_str());
      return counts;
    }
  }
  struct stat st {};
  // A missing root or a non-directory returns zero counts and no error.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return counts;
  walk(root, skip, /*follow=*/true, &counts);
  return counts;
}

// Only the root is followed. Deeper directories get IN_DONT_FOLLOW, and ListDir never reports a
// link as a directory, so links are not descended.
void FsEvents::walk(const std::string& dir, const FsDirFilter& skip, bool follow, FsTreeCounts* counts) {
  int err = addWatch(dir, follow);
  if (err == 0) {
    ++counts->watched;
  } else if (Vanished(err)) {
    return;
  } else {
    ++counts->failed;  // the walk still goes below it
  }
  std::vector<Entry> entries;
  if (!ListDir(dir, &entries)) return;
  for (const Entry& e : entries) {
    if (!e.dir) continue;
    std::string child = JoinName(dir, e.name);
    // A skipped subdirectory is neither watched nor descended.
    if (skip && skip(child)) continue;
    walk(child, skip, /*follow=*/false, counts);
  }
}

// A failure other than vanishing is recorded, but the directory is still scanned.
void FsEvents::registerNewDir(const std::string& dir, FsReadResult* out) {
  int err = addWatch(dir, /*follow=*/false);
  if (Vanished(err)) return;
  if (err != 0) {
    out->errors.push_back(util::Error::WrapText(
        util::Sprintf("watching %s: %s", dir.c_str(), std::strerror(err)), ErrWatchFailed));
  }
  scanNewDir(dir, out);
}

void FsEvents::scanNewDir(const std::string& dir, FsReadResult* out) {
  // Entries made before the watch existed produced no event of their own.
  std::vector<Entry> entries;
  if (!ListDir(dir, &entries)) return;
  for (const Entry& e : entries) {
    std::string child = JoinName(dir, e.name);
    if (e.dir) {
      if (skip_new_dir_ && skip_new_dir_(child)) continue;
      // The directory's own create event comes before the events of its contents.
      out->events.push_back(FsEvent{child, kFsCreate, true});
      registerNewDir(child, out);
    } else {
      out->events.push_back(FsEvent{std::move(child), kFsCreate, false});
    }
  }
}

// Called on IN_MOVE_SELF. If the stored path still names the same inode, the watch was already
// re-registered and nothing is done. Otherwise the watch is removed, with every watch under that
// path whose own path no longer names its inode. Then one rename event is emitted for the old
// path: moving /w/a out drops /w/a and /w/a/b and reports /w/a.
void FsEvents::dropMovedAway(int wd, FsReadResult* out) {
  std::string path;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = watches_.find(wd);
    if (it == watches_.end()) return;
    // Moved within the tree: its new parent's event re-registered it under
    // the new path already (that event comes first in the queue).
    if (SameInode(it->second.path, it->second.dev, it->second.ino)) return;
    path = it->second.path;
    std::vector<int> stale{wd};
    // The trailing slash keeps /w/ab from matching /w/a.
    const std::string prefix = JoinName(path, "");
    for (const auto& [other, w] : watches_) {
      if (other != wd && util::StartsWith(w.path, prefix) && !SameInode(w.path, w.dev, w.ino)) {
        stale.push_back(other);
      }
    }
    for (int s : stale) {
      ::inotify_rm_watch(fd_, s);
      watches_.erase(s);
    }
  }
  out->events.push_back(FsEvent{std::move(path), kFsRename, true});
}

void FsEvents::handleRaw(const void* raw, const char* name, FsReadResult* out) {
  inotify_event ev;
  // The header is copied out of the byte buffer instead of being read in place through a cast.
  std::memcpy(&ev, raw, sizeof ev);
  // An overflow event names no watch, so it is handled before the lookup.
  if (ev.mask & IN_Q_OVERFLOW) {
    out->errors.push_back(ErrEventOverflow);
    return;
  }
  std::string dir;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = watches_.find(ev.wd);
    if (it == watches_.end()) return;  // a watch already dropped
    // The kernel sends IN_IGNORED after a watch is removed or its directory is gone, so the entry
    // is dropped.
    if (ev.mask & IN_IGNORED) {        // the kernel removed the watch
      watches_.erase(it);
      return;
    }
    dir = it->second.path;
  }
  const bool is_dir = (ev.mask & IN_ISDIR) != 0;
  // The name is padded with NULs up to len, and strnlen trims them.
  const std::string_view entry = ev.len > 0 ? std::string_view(name, ::strnlen(name, ev.len)) : "";
  if (entry.empty()) {  // about the watched directory itself
    if (ev.mask & IN_DELETE_SELF) out->events.push_back(FsEvent{dir, kFsRemove, true});
    if (ev.mask & IN_MOVE_SELF) dropMovedAway(ev.wd, out);
    return;
  }
  // One event can carry several bits; IN_MOVED_TO maps to create and IN_MOVED_FROM to rename.
  uint32_t ops = 0;
  if (ev.mask & (IN_CREATE | IN_MOVED_TO)) ops |= kFsCreate;
  if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= kFsWrite;
  if (ev.mask & IN_DELETE) ops |= kFsRemove;
  if (ev.mask & IN_MOVED_FROM) ops |= kFsRename;
  if (ops == 0) return;
  std::string path = JoinName(dir, entry);
  // A directory created or moved in is watched and scanned at once. A skipped one yields no event
  // at all.
  if (is_dir && (ops & kFsCreate)) {
    if (skip_new_dir_ && skip_new_dir_(path)) return;
    out->events.push_back(FsEvent{path, ops, true});
    registerNewDir(path, out);
    return;
  }
  out->events.push_back(FsEvent{std::move(path), ops, is_dir});
}

FsReadResult FsEvents::Read(std::chrono::milliseconds timeout) {
  FsReadResult r;
  // An interrupt is checked before the closed state and before any wait.
  if (interrupted_.load()) {
    r.interrupted = true;
    return r;
  }
  if (fd_ < 0) {
    r.closed = true;
    return r;
  }
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  // A negative timeout becomes 0, no wait, and a large one is capped at INT_MAX ms.
  const long long ms = std::clamp<long long>(timeout.count(), 0, INT_MAX);
  int n = ::poll(fds, 2, static_cast<int>(ms));
  // An interrupted poll returns an empty result without closing.
  if (n < 0) {
    if (errno != EINTR) {
      r.errors.push_back(util::Error::Format("polling file system events: %s", std::strerror(errno)));
      r.closed = true;
    }
    return r;
  }
  // This file never reads the eventfd, so once written it stays readable and each later poll
  // reports interrupted too.
  if (interrupted_.load() || fds[1].revents != 0) {
    r.interrupted = true;
    return r;
  }
  if (fds[0].revents & (POLLERR | POLLNVAL)) {
    r.errors.push_back(util::Error::New("file system event descriptor failed"));
    r.closed = true;
    return r;
  }
  // A timeout returns an empty result.
  if (!(fds[0].revents & POLLIN)) return r;
  ssize_t len = ::read(fd_, buf_.data(), buf_.size());
  // The descriptor is nonblocking, so EAGAIN just means nothing was ready.
  if (len < 0) {
    if (errno != EAGAIN && errno != EINTR) {
      r.errors.push_back(util::Error::Format("reading file system events: %s", std::strerror(errno)));
      r.closed = true;
    }
    return r;
  }
  const char* p = buf_.data();
  const char* end = p + len;
  // Records vary in length: each is the fixed header plus len name bytes.
  while (end - p >= static_cast<ptrdiff_t>(sizeof(inotify_event))) {
    inotify_event head;
    std::memcpy(&head, p, sizeof head);
    const char* name = p + sizeof(inotify_event);
    if (end - name < static_cast<ptrdiff_t>(head.len)) break;  // never happens: reads hold whole events
    handleRaw(p, name, &r);
    p = name + head.len;
  }
  return r;
}

}  // namespace quorlant::platform
