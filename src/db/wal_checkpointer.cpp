#include "db/wal_checkpointer.h"

#include "util/log.h"

namespace quorlant::db {

WalCheckpointer::WalCheckpointer(const std::string& path, std::chrono::milliseconds interval,
                                 int64_t truncate_pages)
    : interval_(interval),
      truncate_pages_(truncate_pages),
      pool_(Pool::Open(path, PoolOptions{.read_only = false, .max_open = 1})) {
  thread_ = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  (void)pool_->Close();
}

int WalCheckpointer::Runs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return runs_;
}

int WalCheckpointer::Truncations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return truncations_;
}

void WalCheckpointer::run() {
  util::Result<Pool::Lease> lease = pool_->Acquire();
  if (!lease.ok()) {
    util::Logf("wal checkpointer: %s", lease.error().message().c_str());
    return;
  }
  // Never wait: a checkpoint that would is left to the next round.
  if (util::Error err = (*lease)->Exec("PRAGMA busy_timeout = 0")) {
    util::Logf("wal checkpointer: %s", err.message().c_str());
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  while (!cv_.wait_for(lock, interval_, [&] { return stop_; })) {
    lock.unlock();
    checkpointOnce(**lease);
    lock.lock();
  }
}

void WalCheckpointer::checkpointOnce(Conn& conn) {
  // Copies the pages of committed transactions without waiting for the
  // writer or the readers; answers (busy, pages in the log, pages copied).
  int64_t logged = 0, copied = 0;
  {
    util::Result<Stmt> st = conn.Prepare("PRAGMA wal_checkpoint(PASSIVE)");
    if (!st.ok()) return;
    util::Result<bool> row = st->Step();
    if (!row.ok() || !*row) return;
    logged = st->Int(1);
    copied = st->Int(2);
  }
  bool truncated = false;
  if (logged >= truncate_pages_ && copied == logged) {
    // Everything is in the file: starting the log over takes the write lock
    // only for a moment, and only when no transaction holds it.
    util::Result<Stmt> st = conn.Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (st.ok()) {
      util::Result<bool> row = st->Step();
      truncated = row.ok() && *row && st->Int(0) == 0;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  ++runs_;
  if (truncated) ++truncations_;
}

}  // namespace quorlant::db
