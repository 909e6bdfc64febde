#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "db/test_util.h"

namespace quorlant::db {
namespace {

using dbtest::TempDir;

// A statement that runs far longer than any test waits for it.
constexpr const char* kEndless =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) FROM n";

TEST(PoolTest, ContextEndsLongReads) {
  TempDir dir;
  std::shared_ptr<Pool> pool = Pool::Open((dir / "x.db"), PoolOptions{.read_only = false, .max_open = 2});

  // Runs the endless statement under ctx; end (if any) ends ctx 50 ms in.
  auto run = [&](const util::Context& ctx, std::function<void()> end, const util::Error& want) {
    util::Result<Pool::Lease> lease = pool->Acquire(ctx);
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    std::thread ender;
    if (end) {
      ender = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        end();
      });
    }
    util::Result<Stmt> st = (*lease)->Prepare(kEndless);
    ASSERT_TRUE(st.ok());
    util::Result<bool> row = st->Step();
    if (ender.joinable()) ender.join();
    ASSERT_FALSE(row.ok());
    EXPECT_TRUE(row.error().Is(want)) << row.error().message();
    // An ended context also refuses the next borrow.
    util::Result<Pool::Lease> again = pool->Acquire(ctx);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().Is(want));
  };
  util::Context bg = util::Context::Background();
  {
    SCOPED_TRACE("cancel");
    util::Context c = util::Context::WithCancel(bg);
    run(c, [c] { c.Cancel(); }, util::ErrCanceled);
  }
  {
    SCOPED_TRACE("deadline");
    run(util::Context::WithTimeout(bg, std::chrono::milliseconds(50)), nullptr,
        util::ErrDeadlineExceeded);
  }
  {
    SCOPED_TRACE("parent cancelled");
    util::Context parent = util::Context::WithCancel(bg);
    run(util::Context::WithCancel(parent), [parent] { parent.Cancel(); }, util::ErrCanceled);
  }
  // Without a context nothing interrupts: the connection is back to normal.
  util::Result<Pool::Lease> lease = pool->Acquire();
  ASSERT_TRUE(lease.ok());
  EXPECT_TRUE((*lease)->Exec("SELECT 1").ok());
}

TEST(PoolTest, CloseLetsBorrowedConnectionsFinish) {
  TempDir dir;
  std::shared_ptr<Pool> pool = Pool::Open((dir / "x.db"), PoolOptions{.read_only = false, .max_open = 2});
  util::Result<Pool::Lease> held = pool->Acquire();
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE((*held)->Exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)").ok());
  { util::Result<Pool::Lease> idle = pool->Acquire(); ASSERT_TRUE(idle.ok()); }

  ASSERT_TRUE(pool->Close().ok());
  EXPECT_TRUE(pool->Closed());
  EXPECT_TRUE(pool->Close().ok());  // closing twice is no failure
  util::Result<Pool::Lease> refused = pool->Acquire();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "database is closed");
  // The borrowed connection still works until it is given back.
  EXPECT_TRUE((*held)->Exec("INSERT INTO t VALUES (2)").ok());
}

TEST(PoolTest, WaitersGetAConnectionWhenOneComesBack) {
  TempDir dir;
  std::shared_ptr<Pool> pool = Pool::Open((dir / "x.db"), PoolOptions{.read_only = false, .max_open = 1});
  std::optional<util::Result<Pool::Lease>> held(pool->Acquire());
  ASSERT_TRUE(held->ok());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    util::Result<Pool::Lease> l = pool->Acquire(util::Context::Background());
    got = l.ok();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(got.load());  // only one connection may be open
  held.reset();
  waiter.join();
  EXPECT_TRUE(got.load());

  // A waiter whose context ends stops waiting.
  held.emplace(pool->Acquire());
  util::Result<Pool::Lease> timed =
      pool->Acquire(util::Context::WithTimeout(util::Context::Background(), std::chrono::milliseconds(20)));
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(timed.error().Is(util::ErrDeadlineExceeded));
}

TEST(PoolTest, ReadOnlyPoolCannotWriteAndMissingFileFails) {
  TempDir dir;
  std::shared_ptr<Pool> ro = Pool::Open((dir / "missing.db"), PoolOptions{.read_only = true, .max_open = 1});
  util::Error err = ro->Ping();
  EXPECT_EQ(err.message(), "unable to open database file");

  std::shared_ptr<Pool> rw = Pool::Open((dir / "x.db"), PoolOptions{.read_only = false, .max_open = 1});
  {
    util::Result<Pool::Lease> w = rw->Acquire();
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->Exec("CREATE TABLE t (x)").ok());
  }
  ro = Pool::Open((dir / "x.db"), PoolOptions{.read_only = true, .max_open = 1});
  util::Result<Pool::Lease> l = ro->Acquire();
  ASSERT_TRUE(l.ok());
  EXPECT_EQ((*l)->Exec("INSERT INTO t VALUES (1)").message(), "attempt to write a readonly database");
}

TEST(PoolTest, ValuesAreBoundNeverSpliced) {
  TempDir dir;
  std::shared_ptr<Pool> pool = Pool::Open((dir / "x.db"), PoolOptions{});
  util::Result<Pool::Lease> l = pool->Acquire();
  ASSERT_TRUE(l.ok());
  Conn& c = **l;
  ASSERT_TRUE(c.Exec("CREATE TABLE t (s TEXT, i INTEGER, d REAL, n TEXT)").ok());
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(c.Exec("INSERT INTO t VALUES (?, ?, ?, ?)",
                     {SqlValue(hostile), SqlValue(int64_t{-5}), SqlValue(2.5), SqlValue(nullptr)})
                  .ok());
  util::Result<Stmt> st = c.Prepare("SELECT s, i, d, n FROM t");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Text(0), hostile);
  EXPECT_EQ(st->Int(1), -5);
  EXPECT_EQ(st->Double(2), 2.5);
  EXPECT_EQ(st->OptText(3), std::nullopt);
  // Text with a NUL byte keeps its full length.
  std::string nul("a\0b", 3);
  ASSERT_TRUE(c.Exec("UPDATE t SET s = ?", {SqlValue(nul)}).ok());
  st = c.Prepare("SELECT s FROM t");
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Text(0), nul);
  // A bad bind is reported by the step, not silently dropped.
  st = c.Prepare("SELECT ?");
  st->BindInt(2, 1);
  EXPECT_FALSE(st->Step().ok());
}

// Statements the connection holds (idle cached ones included).
int LiveStatements(Conn& c) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s; s = sqlite3_next_stmt(c.handle(), s)) ++n;
  return n;
}

TEST(PoolTest, CachedStatementsAreReusedCleanAndNeverShared) {
  TempDir dir;
  std::shared_ptr<Pool> pool = Pool::Open((dir / "x.db"), PoolOptions{});
  util::Result<Pool::Lease> l = pool->Acquire();
  ASSERT_TRUE(l.ok());
  Conn& c = **l;
  ASSERT_TRUE(c.Exec("CREATE TABLE t (k TEXT, v INTEGER); INSERT INTO t VALUES ('a', 1), ('a', 2), ('b', 3)").ok());
  const char* byKey = "SELECT v FROM t WHERE k = ? ORDER BY v";

  {
    util::Result<Stmt> st = c.PrepareCached(byKey);
    ASSERT_TRUE(st.ok());
    st->BindText(1, "a");
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int(0), 1);
    // Dropped in the middle of its rows, with its binding in place.
  }
  EXPECT_EQ(LiveStatements(c), 1);
  {
    // The same statement again: from the first row, and without the old
    // binding (an unbound parameter is NULL and matches nothing).
    util::Result<Stmt> st = c.PrepareCached(byKey);
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(*st->Step());
    st->Reset();
    st->BindText(1, "a");
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int(0), 1);

    // While it is in use, the same text gets a statement of its own, and
    // each keeps its own place.
    util::Result<Stmt> inner = c.PrepareCached(byKey);
    ASSERT_TRUE(inner.ok());
    inner->BindText(1, "b");
    ASSERT_TRUE(*inner->Step());
    EXPECT_EQ(inner->Int(0), 3);
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int(0), 2);
    EXPECT_EQ(LiveStatements(c), 2);
  }
  EXPECT_EQ(LiveStatements(c), 1);  // one of the two was kept

  // A failing text is not cached, and many different texts stay bounded.
  EXPECT_FALSE(c.PrepareCached("SELECT nope FROM t").ok());
  for (int i = 0; i < 200; ++i) {
    util::Result<Stmt> st = c.PrepareCached("SELECT v + " + std::to_string(i) + " FROM t");
    ASSERT_TRUE(st.ok());
  }
  EXPECT_LE(LiveStatements(c), 64);
}

TEST(PoolTest, Batches) {
  std::vector<SqlValue> ids;
  for (int i = 0; i < 1001; ++i) ids.emplace_back(int64_t{i});
  auto b = Batches(ids);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].size(), 500u);
  EXPECT_EQ(b[1].size(), 500u);
  EXPECT_EQ(b[2].size(), 1u);
  EXPECT_EQ(std::get<int64_t>(b[2][0]), 1000);
  EXPECT_TRUE(Batches({}).empty());
  EXPECT_EQ(Placeholders(3), "(?,?,?)");
}

}  // namespace
}  // namespace quorlant::db
