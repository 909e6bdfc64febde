// WalCheckpointer: copies an archive's write-ahead log into the archive file
// on a thread of its own while a writer that has switched its automatic
// checkpoints off (a bulk load) keeps appending, so that the writer never
// waits for the copy and its syncs. A log that is copied completely while no
// transaction runs is truncated, so that it does not grow with the load.
//
// Internal to package db. Thread safety: made and destroyed by one thread;
// the work runs on the object's own thread and its own connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "db/sqlite.h"

namespace quorlant::db {

class WalCheckpointer {
 public:
  // Starts checkpointing the archive at `path` every `interval`; a log of
  // at least `truncate_pages` pages is truncated once copied.
  explicit WalCheckpointer(const std::string& path,
                           std::chrono::milliseconds interval = std::chrono::milliseconds(50),
                           int64_t truncate_pages = 8192);
  // Stops the thread (after the checkpoint it may be running) and closes
  // its connection.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Checkpoints run so far, and how many of them truncated the log (tests).
  int Runs() const;
  int Truncations() const;

 private:
  void run();
  // One passive checkpoint, and the truncation when it copied everything.
  void checkpointOnce(Conn& conn);

  const std::chrono::milliseconds interval_;
  const int64_t truncate_pages_;
  std::shared_ptr<Pool> pool_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int runs_ = 0;         // guarded by mu_
  int truncations_ = 0;  // guarded by mu_
  std::thread thread_;
};

}  // namespace quorlant::db
