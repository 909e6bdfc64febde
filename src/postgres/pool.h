// A small pool of libpq connections to one server, safe for concurrent use.
//
// At most `max_open` connections exist at once; a caller that finds none
// free waits for one (bounded by its context). A returned connection is kept
// for reuse while fewer than `max_idle` are idle; a connection older than
// `max_lifetime` or idle longer than `max_idle_time` is closed (a cleaner
// thread closes idle ones on time). A connection that broke, or that comes
// back inside a transaction, is closed instead of reused.
//
// Every wait on the server honours the caller's context: cancellation or the
// deadline cancels the running statement on the server and returns the
// context's error.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

typedef struct pg_result PGresult;

namespace quorlant::postgres {

// Statement parameters in text form, $1 first; nullopt is SQL NULL.
using Args = std::vector<std::optional<std::string>>;

// The rows of one statement, values as text.
class Rows {
 public:
  Rows() = default;
  int size() const;
  int columns() const;
  std::string ColumnName(int col) const;
  bool IsNull(int row, int col) const;
  std::string_view Text(int row, int col) const;  // "" for NULL
  // Rows a command touched (INSERT, UPDATE, DELETE); 0 for other statements.
  int64_t Affected() const;

 private:
  friend class Conn;
  explicit Rows(std::shared_ptr<PGresult> r) : res_(std::move(r)) {}
  std::shared_ptr<PGresult> res_;
};

struct PoolLimits {
  int max_open = 5;
  int max_idle = 5;
  std::chrono::steady_clock::duration max_lifetime = std::chrono::minutes(30);
  std::chrono::steady_clock::duration max_idle_time = std::chrono::minutes(5);
};

struct PoolState;

// One connection taken from the pool for the caller alone (a transaction
// needs this); it goes back to the pool when the object dies.
class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // One statement with numbered parameters ($1, $2, ...).
  util::Result<Rows> Query(const util::Context& ctx, const std::string& sql, const Args& args = {});
  // As Query, for statements whose rows are not wanted.
  util::Error Exec(const util::Context& ctx, const std::string& sql, const Args& args = {});
  // As Query and Exec, with the statement prepared on this connection the
  // first time its text is seen and reused afterwards (for statements run
  // many times; the text must be assembled from fixed fragments).
  util::Result<Rows> QueryPrepared(const util::Context& ctx, const std::string& sql,
                                   const Args& args = {});
  util::Error ExecPrepared(const util::Context& ctx, const std::string& sql, const Args& args = {});
  // A script of several statements without parameters, sent in one call.
  util::Error ExecScript(const util::Context& ctx, const std::string& sql);

  struct Impl;

 private:
  friend class Pool;
  Conn(std::shared_ptr<PoolState> pool, std::unique_ptr<Impl> impl);
  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Impl> impl_;
};

class Pool {
 public:
  // No connection is made here; Ping proves the server reachable.
  // `conninfo` is a libpq key/value string.
  Pool(std::string conninfo, PoolLimits limits = {});
  ~Pool();  // Close()
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A free connection, a new one when fewer than max_open exist, otherwise
  // the next one returned. After Close: "pg pool closed".
  util::Result<Conn> Acquire(const util::Context& ctx);

  // Acquire, run, give back.
  util::Result<Rows> Query(const util::Context& ctx, const std::string& sql, const Args& args = {});
  util::Error Exec(const util::Context& ctx, const std::string& sql, const Args& args = {});
  util::Error ExecScript(const util::Context& ctx, const std::string& sql);
  // Takes a connection and runs an empty statement on it.
  util::Error Ping(const util::Context& ctx);

  // Closes the idle connections now and the others as they come back;
  // later calls fail. Idempotent; returns ok.
  util::Error Close();

  struct Stats {
    int open = 0;  // connections that exist, in use or idle
    int idle = 0;
  };
  Stats GetStats() const;

 private:
  std::shared_ptr<PoolState> state_;
};

}  // namespace quorlant::postgres
