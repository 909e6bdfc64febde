/*
 * Exercises the pool against a real server provided by PgTest. It covers text values and NULLs,
 * prepared statements across a rolled-back transaction, error messages with SQLSTATE, the max_open
 * cap and hand-off to waiters, reuse rules on return, timed expiry, stopping running statements,
 * Close, and failed connects. The server's backend pid identifies a connection, so "the same
 * connection" means the same pid.
 */
#include "postgres/pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "postgres/pg_testing.h"
#include "util/strings.h"

namespace quorlant::postgres {
namespace {

using namespace std::chrono_literals;
using testing::PgTest;

// Never cancelled and without a deadline, so only contexts derived from it in a test stop
// anything.
const util::Context kCtx = util::Context::Background();

class PoolTest : public PgTest {
 protected:
  std::unique_ptr<Pool> NewPool(PoolLimits limits = {}) {
    return std::make_unique<Pool>(server_->SocketKeyValue(), limits);
  }
};

// Returns "" after a failed query, and the EXPECT has then already recorded the failure.
std::string BackendPid(Conn& conn) {
  auto rows = conn.Query(kCtx, "SELECT pg_backend_pid()");
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  return rows.ok() ? std::string(rows->Text(0, 0)) : "";
}

TEST_F(PoolTest, RowsKeepNullAndEmptyApartAndCountWhatCommandsTouch) {
  auto pool = NewPool();
  // $3 goes as the text "41" and is cast on the server, so n comes back as "42".
  auto rows = pool->Query(kCtx, "SELECT $1::text, $2::text, $3::int + 1 AS n",
                          {std::nullopt, std::string(), std::string("41")});
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1);
  EXPECT_TRUE(rows->IsNull(0, 0));
  EXPECT_FALSE(rows->IsNull(0, 1));
  EXPECT_EQ(rows->Text(0, 1), "");
  EXPECT_EQ(rows->Text(0, 2), "42");
  EXPECT_EQ(rows->ColumnName(2), "n");

  auto conn = pool->Acquire(kCtx);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(
      conn->ExecScript(kCtx, "CREATE TEMP TABLE t (x INT); INSERT INTO t VALUES (1), (2), (3)")
          .ok());
  // Rows 2 and 3 match x >= 2, so Affected is 2 while the UPDATE returns no rows.
  auto updated = conn->Query(kCtx, "UPDATE t SET x = x + 1 WHERE x >= $1", {std::string("2")});
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->Affected(), 2);
  EXPECT_EQ(updated->size(), 0);
}

TEST_F(PoolTest, PreparedStatementsOutliveARolledBackTransaction) {
  // With one connection only, the later Acquire must get this same connection back.
  auto pool = NewPool(PoolLimits{.max_open = 1, .max_idle = 1});
  const std::string sql = "SELECT $1::int * 2";
  {
    auto conn = pool->Acquire(kCtx);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->Exec(kCtx, "BEGIN").ok());
    auto first = conn->QueryPrepared(kCtx, sql, {std::string("4")});
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->Text(0, 0), "8");
    // A statement that fails aborts the transaction; what was prepared stays.
    EXPECT_FALSE(conn->ExecPrepared(kCtx, "SELECT 1 / $1::int", {std::string("0")}).ok());
    // The transaction is aborted, so running the cached statement fails too; nothing is prepared
    // again.
    EXPECT_FALSE(conn->QueryPrepared(kCtx, sql, {std::string("5")}).ok());
    ASSERT_TRUE(conn->Exec(kCtx, "ROLLBACK").ok());
    // After ROLLBACK the cached statement runs with no new prepare and doubles 5 to "10".
    auto after = conn->QueryPrepared(kCtx, sql, {std::string("5")});
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(after->Text(0, 0), "10");
  }
  // The same connection comes back from the pool with its statements.
  auto conn = pool->Acquire(kCtx);
  ASSERT_TRUE(conn.ok());
  // The cached name is used directly, and a NULL argument doubles to NULL.
  auto again = conn->QueryPrepared(kCtx, sql, {std::nullopt});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->IsNull(0, 0));
  // The divide statement was cached when its run failed, and it is reused here.
  auto divided = conn->QueryPrepared(kCtx, "SELECT 1 / $1::int", {std::string("1")});
  ASSERT_TRUE(divided.ok()) << divided.error().message();
  EXPECT_EQ(divided->Text(0, 0), "1");
}

TEST_F(PoolTest, ServerErrorsCarryTheirCode) {
  auto pool = NewPool();
  util::Error err = pool->Exec(kCtx, "SELECT * FROM no_such_table");
  // The text follows ResultError's format: severity, primary message, then the code.
  EXPECT_EQ(err.message(), "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  // A script stops at its first failing statement and reports it.
  err = pool->ExecScript(kCtx, "SELECT 1; SELECT 1/0; SELECT 2");
  EXPECT_EQ(err.message(), "ERROR: division by zero (SQLSTATE 22012)");
  // The connection is fine afterwards.
  EXPECT_TRUE(pool->Ping(kCtx).ok());
}

TEST_F(PoolTest, NeverMoreThanMaxOpenAndWaitersGetTheNextFreeOne) {
  auto pool = NewPool();
  std::vector<Conn> held;
  // Takes all five default slots.
  for (int i = 0; i < 5; ++i) {
    auto c = pool->Acquire(kCtx);
    ASSERT_TRUE(c.ok()) << c.error().message();
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(pool->GetStats().open, 5);
  // With nothing free and no slot left, the sixth caller waits out its 100 ms and gets the
  // deadline error.
  auto timeout = util::Context::WithTimeout(kCtx, 100ms);
  auto sixth = pool->Acquire(timeout);
  ASSERT_FALSE(sixth.ok());
  EXPECT_TRUE(sixth.error().Is(util::ErrDeadlineExceeded));

  const std::string pid = BackendPid(held[2]);
  // Returning held[2] after 50 ms wakes the blocked Acquire, which must get that connection (same
  // pid) instead of a new one, so open stays at 5.
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    held.erase(held.begin() + 2);
  });
  auto waited = pool->Acquire(kCtx);
  giver.join();
  ASSERT_TRUE(waited.ok()) << waited.error().message();
  EXPECT_EQ(BackendPid(*waited), pid);
  EXPECT_EQ(pool->GetStats().open, 5);

  // Many callers at once share the five connections; the server counts them.
  held.clear();
  { Conn drop = std::move(*waited); }
  // A second pool, with default limits and its own application name, so the activity view counts
  // only its sessions.
  auto busy = std::make_unique<Pool>(server_->SocketKeyValue() + " application_name=pool_cap");
  std::vector<std::thread> workers;
  std::atomic<int> failures{0}, most{0};
  // Twelve callers each hold a connection for 50 ms while counting the pool's sessions; the most
  // seen must be between 2 and 5.
  for (int i = 0; i < 12; ++i) {
    workers.emplace_back([&] {
      auto rows = busy->Query(kCtx,
                              "SELECT count(*) FROM pg_stat_activity, pg_sleep(0.05) "
                              "WHERE application_name = 'pool_cap'");
      if (!rows.ok()) {
        ++failures;
        return;
      }
      int n = std::stoi(std::string(rows->Text(0, 0)));
      // Raises `most` to n; a failed compare reloads m, and the loop stops once m >= n.
      for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(most.load(), 2);
  EXPECT_LE(most.load(), 5);
}

TEST_F(PoolTest, WhatComesBackIsReusedUnlessItCannotBe) {
  PoolLimits limits;
  limits.max_idle = 1;
  auto pool = NewPool(limits);
  std::string first;
  {
    // Two connections are open at once, and when both come back max_idle 1 keeps only one.
    auto a = pool->Acquire(kCtx);
    auto b = pool->Acquire(kCtx);
    ASSERT_TRUE(a.ok() && b.ok());
    first = BackendPid(*a);
  }
  // Only one of the two stays idle.
  EXPECT_EQ(pool->GetStats().open, 1);
  EXPECT_EQ(pool->GetStats().idle, 1);

  std::string in_tx;
  {
    auto c = pool->Acquire(kCtx);
    ASSERT_TRUE(c.ok());
    in_tx = BackendPid(*c);
    // The open transaction makes Reusable fail on return, so the connection is closed, open drops
    // to 0, and the next Acquire gets a new backend.
    ASSERT_TRUE(c->Exec(kCtx, "BEGIN").ok());
  }
  // A connection left inside a transaction is closed, not handed on.
  EXPECT_EQ(pool->GetStats().open, 0);
  auto d = pool->Acquire(kCtx);
  ASSERT_TRUE(d.ok());
  EXPECT_NE(BackendPid(*d), in_tx);
}

TEST_F(PoolTest, IdleAndOldConnectionsAreClosedOnTime) {
  PoolLimits idle_limits;
  idle_limits.max_idle_time = 150ms;
  auto idle_pool = NewPool(idle_limits);
  // Leaves one idle connection, which the cleaner must close after 150 ms idle; the loop polls for
  // up to 5 s.
  ASSERT_TRUE(idle_pool->Ping(kCtx).ok());
  EXPECT_EQ(idle_pool->GetStats().idle, 1);
  // Closed by the pool's own cleaner, with nobody asking for a connection.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (idle_pool->GetStats().open > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(idle_pool->GetStats().open, 0);

  PoolLimits life_limits;
  life_limits.max_lifetime = 150ms;
  auto old_pool = NewPool(life_limits);
  auto c = old_pool->Acquire(kCtx);
  ASSERT_TRUE(c.ok());
  const std::string pid = BackendPid(*c);
  // The connection passes its 150 ms lifetime while in use, so Release closes it instead of
  // keeping it idle.
  std::this_thread::sleep_for(200ms);
  { Conn back = std::move(*c); }
  EXPECT_EQ(old_pool->GetStats().open, 0);
  auto fresh = old_pool->Acquire(kCtx);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(BackendPid(*fresh), pid);
}

TEST_F(PoolTest, ContextStopsALongStatementAndTheConnectionServesOn) {
  auto pool = NewPool();
  auto conn = pool->Acquire(kCtx);
  ASSERT_TRUE(conn.ok());
  const std::string pid = BackendPid(*conn);

  auto started = std::chrono::steady_clock::now();
  // The deadline ends the 30 s sleep: Run cancels on the server, drains the connection, and
  // returns the deadline error.
  auto deadline = util::Context::WithTimeout(kCtx, 150ms);
  auto slept = conn->Query(deadline, "SELECT pg_sleep(30)");
  ASSERT_FALSE(slept.ok());
  EXPECT_TRUE(slept.error().Is(util::ErrDeadlineExceeded)) << slept.error().message();

  // An explicit cancel from another thread wakes the wait through the pipe and takes the same
  // path.
  auto cancel = util::Context::WithCancel(kCtx);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  util::Error err = conn->Exec(cancel, "SELECT pg_sleep(30)");
  canceller.join();
  EXPECT_TRUE(err.Is(util::ErrCanceled)) << err.message();
  // Both stopped statements together took far less than either 30 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // Same backend, nothing left over from the stopped statements.
  auto rows = conn->Query(kCtx, "SELECT pg_backend_pid(), 7");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->Text(0, 0), pid);
  EXPECT_EQ(rows->Text(0, 1), "7");
}

TEST_F(PoolTest, ClosedPoolRefusesAndClosesWhatComesBack) {
  auto pool = NewPool();
  auto held = pool->Acquire(kCtx);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(pool->Ping(kCtx).ok());
  EXPECT_TRUE(pool->Close().ok());
  // A second Close changes nothing and still returns ok.
  EXPECT_TRUE(pool->Close().ok());
  EXPECT_EQ(pool->Ping(kCtx).message(), "pg pool closed");
  // The held connection counts as open until it comes back, and Release then closes it.
  EXPECT_EQ(pool->GetStats().open, 1);
  { Conn back = std::move(*held); }
  EXPECT_EQ(pool->GetStats().open, 0);
}

TEST_F(PoolTest, UnreachableServerFailsAcquireAndFreesTheSlot) {
  // Nothing listens on port 1, so every connect is refused. Seven attempts exceed max_open 5, so
  // each failure must give its slot back, or a later Ping, with no deadline, would wait forever.
  auto pool = std::make_unique<Pool>("host=127.0.0.1 port=1 connect_timeout=2");
  for (int i = 0; i < 7; ++i) {
    util::Error err = pool->Ping(kCtx);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("Connection refused"), std::string::npos) << err.message();
  }
  EXPECT_EQ(pool->GetStats().open, 0);
}

}  // namespace
}  // namespace quorlant::postgres
