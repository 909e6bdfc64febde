// A small RAII layer over the SQLite C API: prepared statements, connections
// and reference-counted connection pools.
//
// Thread safety: a Pool is safe to use from any number of threads. A Conn is
// used by one thread at a time: the thread that holds its Lease. A Stmt
// belongs to the Conn that prepared it and must be destroyed before the Lease
// is released.
//
// Statement cache: PrepareCached keeps the compiled statement with its
// connection when the Stmt is destroyed (reset, bindings cleared), so the
// next call with the same SQL text skips compiling. Meant for the fixed
// lookups that run once per file or per request; SQL built from varying
// parts (IN lists, optional filters) goes through Prepare.
//
// Cancellation: a connection borrowed with a Context checks it while a
// statement runs (an SQLite progress handler), so a long read stops soon
// after the context is cancelled or its deadline passes; the failing call
// then returns the context's own error (util::ErrCanceled or
// util::ErrDeadlineExceeded) so callers can test it with Is().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorlant::db {

// A value bound to a statement parameter.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

class Conn;

// A prepared statement. Parameters are numbered from 1, result columns from 0.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binding never fails on its own; a bad bind (index out of range) is
  // reported by the next Step or Exec.
  Stmt& BindNull(int i);
  Stmt& BindInt(int i, int64_t v);
  Stmt& BindBool(int i, bool v) { return BindInt(i, v ? 1 : 0); }
  Stmt& BindDouble(int i, double v);
  Stmt& BindText(int i, std::string_view v);
  Stmt& BindOptText(int i, const std::optional<std::string>& v);
  Stmt& BindOptInt(int i, const std::optional<int64_t>& v);
  Stmt& BindValue(int i, const SqlValue& v);
  // Binds p as an SQLite pointer value of the given type (sqlite3_bind_pointer);
  // p must outlive the statement's run. type must be a string literal.
  Stmt& BindPointer(int i, void* p, const char* type);
  // Binds vs[k] to parameter first + k.
  Stmt& BindAll(const std::vector<SqlValue>& vs, int first = 1);

  // Advances: true when a row is ready, false when the statement is done.
  util::Result<bool> Step();
  // Runs the statement to its end (rows are discarded) and resets it so it
  // can be bound and run again.
  util::Error Exec();
  // Resets the statement and clears its bindings.
  void Reset();

  bool IsNull(int col) const;
  int64_t Int(int col) const;  // NULL reads as 0
  bool Bool(int col) const { return Int(col) != 0; }
  double Double(int col) const;
  std::string Text(int col) const;  // NULL reads as ""
  // The same without a copy: valid until the next Step, Reset or read of
  // this column as another type.
  std::string_view TextView(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::optional<int64_t> OptInt(int col) const;

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* s, Conn* conn, bool cached = false) : stmt_(s), conn_(conn), cached_(cached) {}
  void NoteBind(int rc);
  // Finalizes the statement, or hands a cached one back to its connection.
  void Release();

  sqlite3_stmt* stmt_ = nullptr;
  Conn* conn_ = nullptr;
  int bind_rc_ = 0;  // first failing bind's result code
  bool cached_ = false;
};

// One open SQLite connection, owned by a Pool.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one or more statements that take no parameters.
  util::Error Exec(std::string_view sql);
  // Runs one statement with the given parameters.
  util::Error Exec(std::string_view sql, const std::vector<SqlValue>& args);
  util::Result<Stmt> Prepare(std::string_view sql);
  // Prepare through the connection's statement cache (see the top of this
  // file). A statement of the same text that is still in use is not shared:
  // a second one is compiled.
  util::Result<Stmt> PrepareCached(std::string_view sql);

  int64_t LastInsertRowid() const;
  int64_t Changes() const;  // rows changed by the last statement
  sqlite3* handle() const { return db_; }

 private:
  friend class Pool;
  friend class Stmt;
  explicit Conn(sqlite3* db);
  // The error of the last failed call: the context's error when the call was
  // interrupted by it, else SQLite's message.
  util::Error LastError(int rc) const;
  static int OnProgress(void* self);
  util::Result<sqlite3_stmt*> Compile(std::string_view sql, bool persistent);
  // Takes back a cached statement once its Stmt is gone.
  void ReturnToCache(sqlite3_stmt* s);
  void FinalizeCached();

  // At most this many idle statements are kept per connection.
  static constexpr size_t kMaxCached = 48;

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;  // SQL text -> idle statement
  // Set while the connection is lent out with a context that can end.
  util::Context ctx_;
  bool watch_ctx_ = false;
};

struct PoolOptions {
  bool read_only = false;  // open the file read-only (else read-write, created when missing)
  int max_open = 1;        // connections open at once
};

// A fixed-size, lazily filled pool of connections to one database file.
//
// Every connection gets the archive's settings when it is made: a busy
// timeout of 5000 ms, foreign keys on, 256 MiB of memory-mapped I/O, a
// 64,000 KiB page cache, and for read-write pools WAL journaling with
// synchronous NORMAL.
//
// Pools are shared through std::shared_ptr: code that loaded a pool keeps it
// alive (and a borrowed connection keeps it alive) even after the owner has
// swapped in another. Close() stops new borrowing at once; a connection that
// is lent out is closed when it comes back, so work that already holds one
// finishes normally.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // A borrowed connection; returns to its pool when destroyed.
  class Lease {
   public:
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
  };

  // Makes a pool; no connection is opened yet (the first Acquire opens one),
  // so opening never fails and never touches the file.
  static std::shared_ptr<Pool> Open(std::string path, PoolOptions opts);
  ~Pool();

  // Borrows a connection, opening one when none is idle and fewer than
  // max_open exist, else waiting for one to come back. Fails with
  // "database is closed" after Close, with the context's error when it ends
  // first, or with the error of opening a new connection. The connection
  // watches ctx while its statements run.
  util::Result<Lease> Acquire(const util::Context& ctx);
  // The same without a context: waits as long as it takes and is never
  // interrupted (the write path, which no caller can cancel).
  util::Result<Lease> Acquire();
  // Opens (or reuses) one connection and gives it back: checks that the file
  // can be opened with the pool's settings.
  util::Error Ping();
  // Closes idle connections now and the others when they come back. Closing
  // a closed pool succeeds. Returns the errors of the closes made now.
  util::Error Close();
  bool Closed() const;
  const std::string& path() const { return path_; }

 private:
  Pool(std::string path, PoolOptions opts) : path_(std::move(path)), opts_(opts) {}
  util::Result<Lease> AcquireImpl(const util::Context* ctx);
  util::Result<std::unique_ptr<Conn>> OpenConn() const;
  void Release(std::unique_ptr<Conn> conn);

  const std::string path_;
  const PoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;  // idle and lent out
  bool closed_ = false;
};

// A pool reference that one thread may replace while others load it; each
// load returns a reference that keeps its pool alive. Guarded by a mutex
// rather than std::atomic<std::shared_ptr>: libstdc++'s lock-bit version of
// the latter is opaque to ThreadSanitizer.
class PoolRef {
 public:
  explicit PoolRef(std::shared_ptr<Pool> p) : p_(std::move(p)) {}
  std::shared_ptr<Pool> load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return p_;
  }
  // Puts p in place and returns the reference it replaced.
  std::shared_ptr<Pool> exchange(std::shared_ptr<Pool> p) {
    std::lock_guard<std::mutex> lock(mu_);
    p_.swap(p);
    return p;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Pool> p_;
};

// Runs work between BEGIN IMMEDIATE and COMMIT on conn; rolls back when work
// fails (returning work's error) and returns the commit's error otherwise.
// begin_context names the failure to begin ("beginning tx").
template <typename Work>
util::Error InTransaction(Conn& conn, std::string_view begin_context, Work&& work);

// "(?,?,...,?)" with n placeholders.
std::string Placeholders(size_t n);

// Splits ids into consecutive batches of at most 500, the most values this
// package binds into one statement.
std::vector<std::vector<SqlValue>> Batches(const std::vector<SqlValue>& values,
                                           size_t size = 500);

// --- implementation of the template ---

template <typename Work>
util::Error InTransaction(Conn& conn, std::string_view begin_context, Work&& work) {
  if (util::Error err = conn.Exec("BEGIN IMMEDIATE")) {
    return util::Error::Wrap(begin_context, err);
  }
  util::Error err = work();
  if (err) {
    conn.Exec("ROLLBACK");
    return err;
  }
  if (util::Error cerr = conn.Exec("COMMIT")) {
    conn.Exec("ROLLBACK");  // COMMIT can fail and leave the transaction open
    return cerr;
  }
  return util::Error();
}

}  // namespace quorlant::db
