// File-system change notification over whole directory trees (Linux inotify).
//
// FsEvents owns one inotify instance. Directories are registered one at a
// time (Add) or as a tree (AddTree, which walks the tree itself); each watch
// covers one directory, not its subdirectories. Read waits for events and
// turns them into FsEvent records with the entry's full path.
//
// Directories that appear later inside a watched directory (created, or
// moved in) are registered by Read itself, whole subtree included, unless
// the `skip_new_dir` filter given to Open declines them. Because a directory
// can fill up between its creation and the moment its watch exists, Read
// then lists the new directory and reports every entry already inside as a
// created entry (those events may duplicate real ones; callers collapse
// them by path).
//
// Problems the caller should answer with a full rescan arrive in
// FsReadResult::errors: ErrEventOverflow when the kernel's event queue
// overflowed (events were lost), and errors that Is(ErrWatchFailed) for a
// new directory that could not be watched (ENOSPC from the watch limit,
// EACCES, ENAMETOOLONG, ...). A directory that vanished before its watch was
// added is not a failure; there is nothing left to watch.
//
// Watches follow their directory: a watched directory renamed within the
// watched tree keeps its watch under the new path; one moved out of the tree
// loses its watch (and so do the watches below it), and a watched directory
// that is deleted loses it too.
//
// Thread safety: Add, AddTree, Interrupt and WatchCount may be called from
// any thread, also while another thread is inside Read. Read must be called
// from one thread at a time. Close must not run concurrently with Read: call
// Interrupt, wait until the reading thread has left Read, then Close. The
// `skip_new_dir` filter runs on the thread that calls Read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::platform {

// "invalid argument": an argument that can never work (null callback, empty path).
extern const util::Error ErrInvalid;
// "file system event queue overflowed": events were dropped by the kernel.
extern const util::Error ErrEventOverflow;
// "directory cannot be watched": the cause of every watch failure reported by Read.
extern const util::Error ErrWatchFailed;

// Operation bits of an FsEvent.
enum FsOp : uint32_t {
  kFsCreate = 1u << 0,  // created, or moved into a watched directory
  kFsWrite = 1u << 1,   // content modified, or closed after writing
  kFsRemove = 1u << 2,  // deleted (an entry, or a watched directory itself)
  kFsRename = 1u << 3,  // moved away (an entry, or a watched directory moved out of the tree)
};

struct FsEvent {
  std::string path;  // registered directory path + "/" + entry name (the directory itself for self events)
  uint32_t ops = 0;  // FsOp bits
  bool is_dir = false;
};

struct FsReadResult {
  std::vector<FsEvent> events;      // in the order the kernel reported them
  std::vector<util::Error> errors;  // overflow, watch failures, read failures
  bool interrupted = false;         // Interrupt was called; every later Read returns at once
  bool closed = false;              // the handle is closed or broken; no more events will come
};

struct FsTreeCounts {
  int watched = 0;     // directories registered
  int failed = 0;      // directories that could not be registered
  util::Error error;   // only for an unusable argument (empty root)
};

// Decides about a directory: true skips it and everything below it.
using FsDirFilter = std::function<bool(const std::string& dir)>;

class FsEvents {
 public:
  // Creates the inotify instance and its wake-up descriptor. `skip_new_dir`
  // may be null (every new directory is registered). Errors carry the
  // system's text: "inotify_init1: Too many open files".
  static util::Result<std::unique_ptr<FsEvents>> Open(FsDirFilter skip_new_dir = nullptr);
  ~FsEvents();  // Close()
  FsEvents(const FsEvents&) = delete;
  FsEvents& operator=(const FsEvents&) = delete;

  // Registers one directory, not its subdirectories. Errors:
  // "watching <dir>: <system text>", Is(ErrWatchFailed).
  util::Error Add(const std::string& dir);

  // Registers `root` and every directory below it, walked in name order
  // without following symbolic links (a root that is itself a link to a
  // directory is followed). Directories for which `skip` holds (never asked
  // for the root) are left out with everything below them. A root that does
  // not exist or is no directory registers nothing. Failures are counted,
  // not reported; the walk goes on below a directory that failed.
  FsTreeCounts AddTree(const std::string& root, const FsDirFilter& skip = nullptr);

  // Waits up to `timeout` for events and returns those of one read (possibly
  // none, when the time ran out). Returns at once with `interrupted` once
  // Interrupt has been called, and with `closed` after Close.
  FsReadResult Read(std::chrono::milliseconds timeout);

  // Makes a Read in progress return promptly and every later Read return at
  // once. Idempotent.
  void Interrupt();

  // Releases the watches and descriptors. Idempotent; see the file comment
  // for the one rule about Read.
  void Close();

  // Directories currently registered.
  size_t WatchCount() const;

 private:
  struct Watch {
    std::string path;
    uint64_t dev = 0;
    uint64_t ino = 0;
  };

  FsEvents(int fd, int wake_fd, FsDirFilter skip_new_dir);

  // inotify_add_watch plus bookkeeping; returns 0 or the errno. Without
  // `follow`, a symbolic link is refused rather than followed.
  int addWatch(const std::string& dir, bool follow);
  void walk(const std::string& dir, const FsDirFilter& skip, bool follow, FsTreeCounts* counts);
  // A directory that appeared in a watched one: watch it and report what is
  // already inside, recursively.
  void registerNewDir(const std::string& dir, FsReadResult* out);
  void scanNewDir(const std::string& dir, FsReadResult* out);
  void handleRaw(const void* raw, const char* name, FsReadResult* out);
  // A watched directory moved: forget it (and the watches below it) unless
  // it was re-registered under its new path.
  void dropMovedAway(int wd, FsReadResult* out);

  int fd_ = -1;       // inotify descriptor; constant until Close
  int wake_fd_ = -1;  // eventfd that wakes a poll in Read
  FsDirFilter skip_new_dir_;
  std::atomic<bool> interrupted_{false};
  std::vector<char> buf_;  // read buffer, used by the reading thread only

  mutable std::mutex mu_;  // guards watches_ and closed_
  std::unordered_map<int, Watch> watches_;
  bool closed_ = false;
};

}  // namespace quorlant::platform
