/*
 * Pools libpq connections to one server. Pool::Acquire hands out a Conn wrapping a Conn::Impl: the
 * most recently returned idle one, a newly connected one while fewer than max_open exist, or else
 * the next one returned after waiting on `freed`. Each statement goes through Impl::Run, which
 * sends without blocking, flushes, and collects results while Wait polls the socket together with
 * a pipe that the context's cancel hook writes to. PoolState's mutex guards the idle deque, the
 * open count and `closed`; Release puts a connection back or drops it. A cleaner thread sleeps
 * until the earliest idle expiry, and connections taken out of the pool are destroyed only after
 * the mutex is released.
 */
#include "postgres/pool.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quorlant::postgres {

using Clock = std::chrono::steady_clock;

namespace {

// How long a cancelled statement may take to wind down before its
// connection is given up.
constexpr auto kCancelDrain = std::chrono::seconds(5);

// libpq's messages end in a newline and may span lines; one line reads
// better in logs and error chains.
std::string OneLine(const char* msg) {
  // Every run of spaces, tabs, CRs and LFs becomes one space, and leading and trailing runs are
  // dropped: "a\n  b\n" becomes "a b". A null message gives "".
  std::string out;
  bool blank = false;
  for (const char* p = msg == nullptr ? "" : msg; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\t' || *p == '\r' || *p == ' ') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(*p);
  }
  return out;
}

// "ERROR: relation "x" does not exist (SQLSTATE 42P01)": the server's
// severity, primary message and code, so callers can recognise a code.
util::Error ResultError(const PGresult* res) {
  // The nonlocalized severity reads "ERROR" whatever language the server reports in; the localized
  // field is the fallback when it is absent.
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  // Without a primary field, as for an error libpq makes itself, the whole message is used,
  // flattened to one line.
  if (primary == nullptr) return util::Error::New(OneLine(PQresultErrorMessage(res)));
  // A missing severity defaults to "ERROR", and the SQLSTATE suffix is added only when a code was
  // sent.
  std::string text = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (code != nullptr) text += std::string(" (SQLSTATE ") + code + ")";
  return util::Error::New(text);
}

}  // namespace

// A live libpq connection plus a pipe: a cancel hook writes wake[1], and Wait polls wake[0] beside
// the socket so that a blocked wait returns promptly.
struct Conn::Impl {
  PGconn* pg = nullptr;
  int wake[2] = {-1, -1};  // written by a context's cancel hook
  // Set once the connect succeeds; with idle_since it decides expiry against max_lifetime and
  // max_idle_time.
  Clock::time_point created;
  Clock::time_point idle_since;
  bool broken = false;  // a cancelled statement never finished
  // Statements prepared on this connection: text -> name. Prepared
  // statements outlive transactions, so the cache lives as long as the
  // connection.
  std::unordered_map<std::string, std::string> prepared;

  // Closes the server connection and both pipe ends; a descriptor still at -1, because the pipe
  // was never made, is skipped.
  ~Impl() {
    if (pg != nullptr) PQfinish(pg);
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Only a healthy connection whose last statement finished and that sits outside any transaction
  // (idle, not in a block or an aborted block) can be reused; one returned after BEGIN fails this
  // check.
  bool Reusable() const {
    return !broken && PQstatus(pg) == CONNECTION_OK && PQtransactionStatus(pg) == PQTRANS_IDLE;
  }

  // The read end is nonblocking, so the loop ends once the pipe is empty instead of blocking.
  void DrainWake() {
    char buf[16];
    while (::read(wake[0], buf, sizeof buf) > 0) {
    }
  }

  // Waits until the socket is ready for `events`, the context is done, or
  // `limit` passes. True when the socket is ready.
  bool Wait(short events, const util::Context& ctx, std::optional<Clock::time_point> limit) {
    // The effective deadline is the earlier of the context's and `limit`: a context due in 10 s
    // with a 5 s limit waits 5 s.
    Clock::time_point deadline;
    bool has_deadline = ctx.Deadline(&deadline);
    if (limit && (!has_deadline || *limit < deadline)) {
      deadline = *limit;
      has_deadline = true;
    }
    while (true) {
      // A done context or a socket libpq has closed ends the wait as not ready.
      if (ctx.Done() || PQsocket(pg) < 0) return false;
      int timeout = -1;
      if (has_deadline) {
        // Rounded up so that a deadline 0.4 ms away still polls for 1 ms instead of returning at
        // 0. The value is capped at an hour to fit poll's int, and after such a timeout the loop
        // recomputes and polls again.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(std::min<int64_t>(left.count(), 60 * 60 * 1000));
      }
      pollfd fds[2] = {{PQsocket(pg), events, 0}, {wake[0], POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      // A signal that interrupts poll just restarts it with a fresh timeout.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      // A wake-up is drained and the loop goes round again; the Done check at the top then ends
      // the wait if the context was cancelled.
      if (fds[1].revents != 0) DrainWake();
      if (fds[0].revents != 0) return true;
    }
  }

  // Connects without blocking, so the connect itself honours the context's cancellation and
  // deadline.
  static util::Result<std::unique_ptr<Impl>> Connect(const util::Context& ctx,
                                                     const std::string& conninfo) {
    auto c = std::make_unique<Impl>();
    // The pipe is made first so that the cancel hook has somewhere to write during the connect.
    if (::pipe(c->wake) != 0) return util::Error::New(std::string("pipe: ") + std::strerror(errno));
    for (int fd : c->wake) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    auto hook = ctx.OnCancel([fd = c->wake[1]] { (void)!::write(fd, "x", 1); });
    c->pg = PQconnectStart(conninfo.c_str());
    if (c->pg == nullptr) return util::Error::New("out of memory");
    // Notices ("already exists, skipping") are the server thinking aloud;
    // libpq would print them on standard error.
    PQsetNoticeProcessor(
        c->pg, [](void*, const char*) {}, nullptr);
    // PQconnectStart can fail at once, for example on a malformed conninfo.
    if (PQstatus(c->pg) == CONNECTION_BAD) return util::Error::New(OneLine(PQerrorMessage(c->pg)));
    // libpq's own loop: the socket first has to be writable (the TCP
    // connect finished), then each poll says what to wait for next.
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      // When the wait ends early, the context's error wins; otherwise, on a poll failure or a lost
      // socket, libpq's message is returned.
      if (!c->Wait(st == PGRES_POLLING_READING ? POLLIN : POLLOUT, ctx, std::nullopt)) {
        util::Error err = ctx.Err();
        return err ? err : util::Error::New(OneLine(PQerrorMessage(c->pg)));
      }
      st = PQconnectPoll(c->pg);
      if (st == PGRES_POLLING_FAILED) return util::Error::New(OneLine(PQerrorMessage(c->pg)));
    }
    // Nonblocking mode makes PQflush report unsent output instead of blocking, which Run's flush
    // loop relies on.
    if (PQsetnonblocking(c->pg, 1) != 0) return util::Error::New(OneLine(PQerrorMessage(c->pg)));
    c->created = c->idle_since = Clock::now();
    return c;
  }

  // Reads every result of the statement sent last. Returns false when the
  // socket failed or the wait ended early (context done, `limit` passed).
  bool Collect(const util::Context& ctx, std::optional<Clock::time_point> limit,
               std::vector<std::shared_ptr<PGresult>>* out) {
    // PQisBusy means the next PQgetResult would block, so input is read until a whole result has
    // arrived; a script yields one result per statement, in order.
    while (true) {
      while (PQisBusy(pg)) {
        if (!Wait(POLLIN, ctx, limit)) return false;
        if (PQconsumeInput(pg) == 0) return false;
      }
      PGresult* r = PQgetResult(pg);
      // A null result marks the end of the statement's results, and the connection is ready for
      // the next one.
      if (r == nullptr) return true;
      out->emplace_back(r, PQclear);
    }
  }

  // Sends a statement (`send` returns libpq's send status) and returns its
  // results, or the first failure.
  template <typename Send>
  util::Result<std::vector<std::shared_ptr<PGresult>>> Run(const util::Context& ctx, Send send) {
    // A context that is already finished never sends anything.
    if (util::Error err = ctx.Err()) return err;
    // Clears wake bytes left over from an earlier statement before this statement's hook is set.
    DrainWake();
    auto hook = ctx.OnCancel([fd = wake[1]] { (void)!::write(fd, "x", 1); });
    if (send(pg) == 0) return util::Error::New(OneLine(PQerrorMessage(pg)));
    std::vector<std::shared_ptr<PGresult>> results;
    bool done = false;
    // PQflush returns 1 while output is still queued. Waiting for input as well and consuming it
    // keeps the exchange moving if the server writes back before the whole statement has been
    // sent.
    while (true) {
      int f = PQflush(pg);
      if (f < 0) return util::Error::New(OneLine(PQerrorMessage(pg)));
      if (f == 0) {
        done = Collect(ctx, std::nullopt, &results);
        break;
      }
      if (!Wait(POLLOUT | POLLIN, ctx, std::nullopt)) break;
      if (PQconsumeInput(pg) == 0) return util::Error::New(OneLine(PQerrorMessage(pg)));
    }
    // Not done while the context is live means the socket or poll failed; with a done context the
    // statement is stopped on the server.
    if (!done) {
      if (!ctx.Done()) return util::Error::New(OneLine(PQerrorMessage(pg)));
      // Stop the statement on the server, then read what is left so the
      // connection can serve again; give it up if that takes too long.
      if (PGcancel* cancel = PQgetCancel(pg)) {
        char buf[256];
        // The cancel request goes over a separate connection; its outcome is not inspected, and
        // the drain below decides what happens to this connection.
        PQcancel(cancel, buf, sizeof buf);
        PQfreeCancel(cancel);
      }
      std::vector<std::shared_ptr<PGresult>> rest;
      // The caller's context is already done, so the background context is used here, and each
      // wait is bounded by kCancelDrain.
      while (PQflush(pg) == 1) {
        if (!Wait(POLLOUT | POLLIN, util::Context::Background(), Clock::now() + kCancelDrain))
          break;
        PQconsumeInput(pg);
      }
      // If the remaining results cannot be read in time, broken makes Reusable fail and Release
      // closes the connection. Either way the caller gets the context's error, canceled or
      // deadline exceeded.
      if (!Collect(util::Context::Background(), Clock::now() + kCancelDrain, &rest)) broken = true;
      return ctx.Err();
    }
    // Every result is checked, not only the last, so a script reports its failing statement: for
    // "SELECT 1; SELECT 1/0" the division error is returned.
    for (const auto& r : results) {
      ExecStatusType st = PQresultStatus(r.get());
      if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
        return ResultError(r.get());
      }
    }
    return results;
  }
};

// Shared by Pool and every Conn through shared_ptr, so a Conn released after Close still finds the
// mutex and counters.
struct PoolState {
  std::string conninfo;
  PoolLimits limits;

  std::mutex mu;
  std::condition_variable freed;                 // a connection came back or a slot opened
  std::condition_variable cleaner;               // the idle list changed or the pool closed
  std::deque<std::unique_ptr<Conn::Impl>> idle;  // most recently used last
  // Counts connections in use, idle or being connected. It rises before Connect and falls on a
  // failed connect, a drop in Release, an expiry, and in Close for the idle ones.
  int open = 0;
  bool closed = false;
  std::thread cleaner_thread;

  // Either limit ends a connection: with the defaults, one created 29 min ago and idle for 6 min
  // has expired by idle time.
  bool Expired(const Conn::Impl& c, Clock::time_point now) const {
    return now - c.created >= limits.max_lifetime || now - c.idle_since >= limits.max_idle_time;
  }

  // Takes the expired idle connections out; the caller closes them unlocked.
  std::vector<std::unique_ptr<Conn::Impl>> TakeExpiredLocked(Clock::time_point now) {
    std::vector<std::unique_ptr<Conn::Impl>> out;
    for (auto it = idle.begin(); it != idle.end();) {
      if (Expired(**it, now)) {
        out.push_back(std::move(*it));
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
    // Each removal frees a slot under max_open, so the Acquire waiters are woken to connect anew.
    if (!out.empty()) freed.notify_all();
    return out;
  }

  // Dropped when the pool is closed, the connection is not reusable, it is past its lifetime, or
  // the idle list is full. With max_idle 1 and one connection already idle, the second returned is
  // closed. `drop` dies after the lock scope, so PQfinish runs unlocked.
  void Release(std::unique_ptr<Conn::Impl> c) {
    std::unique_ptr<Conn::Impl> drop;
    {
      std::lock_guard<std::mutex> lock(mu);
      Clock::time_point now = Clock::now();
      if (closed || !c->Reusable() || now - c->created >= limits.max_lifetime ||
          static_cast<int>(idle.size()) >= limits.max_idle) {
        drop = std::move(c);
        --open;
      } else {
        c->idle_since = now;
        idle.push_back(std::move(c));
        // The cleaner recomputes its next wake-up so that it includes this connection's expiry.
        cleaner.notify_all();
      }
      // Either way one waiter may proceed, taking the idle connection or the freed slot.
      freed.notify_one();
    }
  }

  // Sleeps until the earliest expiry among the idle connections, or indefinitely when none are
  // idle, then removes the expired ones; a spurious or early wake-up just removes nothing and
  // recomputes.
  void CleanLoop() {
    std::unique_lock<std::mutex> lock(mu);
    while (!closed) {
      Clock::time_point next = Clock::time_point::max();
      for (const auto& c : idle) {
        next = std::min(
            {next, c->created + limits.max_lifetime, c->idle_since + limits.max_idle_time});
      }
      if (next == Clock::time_point::max()) {
        cleaner.wait(lock);
      } else {
        cleaner.wait_until(lock, next);
      }
      // Close has already taken the idle list, so the loop leaves without touching it.
      if (closed) break;
      auto expired = TakeExpiredLocked(Clock::now());
      // Destroying the expired connections outside the lock keeps Acquire and Release from waiting
      // on PQfinish.
      lock.unlock();
      expired.clear();
      lock.lock();
    }
  }
};

// Rows

int Rows::size() const { return res_ ? PQntuples(res_.get()) : 0; }
// Like size, a Rows without a result reports zero columns, and ColumnName gives "".
int Rows::columns() const { return res_ ? PQnfields(res_.get()) : 0; }
std::string Rows::ColumnName(int col) const {
  const char* n = res_ ? PQfname(res_.get(), col) : nullptr;
  return n == nullptr ? std::string() : std::string(n);
}
// Unlike size and columns, IsNull and Text use res_ without checking it, so the caller needs a
// Rows with a result and a row and column in range.
bool Rows::IsNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }
// libpq gives "" for NULL, so Text alone cannot tell NULL from an empty string; IsNull can.
std::string_view Rows::Text(int row, int col) const {
  return std::string_view(PQgetvalue(res_.get(), row, col),
                          static_cast<size_t>(PQgetlength(res_.get(), row, col)));
}
// PQcmdTuples gives the count as text, such as "2" after an UPDATE of two rows, and "" for
// statements that report none.
int64_t Rows::Affected() const {
  const char* n = res_ ? PQcmdTuples(res_.get()) : nullptr;
  return n == nullptr || *n == '\0' ? 0 : std::strtoll(n, nullptr, 10);
}

// Conn

Conn::Conn(std::shared_ptr<PoolState> pool, std::unique_ptr<Impl> impl)
    : pool_(std::move(pool)), impl_(std::move(impl)) {}
Conn::Conn(Conn&&) noexcept = default;
// The connection this object held goes back to the pool before the other's is taken over.
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (impl_) pool_->Release(std::move(impl_));
    pool_ = std::move(o.pool_);
    impl_ = std::move(o.impl_);
  }
  return *this;
}
// A moved-from Conn has no impl_ and gives nothing back.
Conn::~Conn() {
  if (impl_) pool_->Release(std::move(impl_));
}

namespace {

// The parameters as libpq takes them: null for SQL NULL.
std::vector<const char*> paramValues(const Args& args) {
  // The pointers borrow from args, which must outlive the send call.
  std::vector<const char*> values;
  values.reserve(args.size());
  for (const auto& a : args) values.push_back(a ? a->c_str() : nullptr);
  return values;
}

}  // namespace

// The server infers the parameter types; values go as text and come back as text. A statement with
// no result yields an empty Rows, and otherwise the last result is kept.
util::Result<Rows> Conn::Query(const util::Context& ctx, const std::string& sql, const Args& args) {
  std::vector<const char*> values = paramValues(args);
  auto results = impl_->Run(ctx, [&](PGconn* pg) {
    return PQsendQueryParams(pg, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0);
  });
  if (!results.ok()) return results.error();
  if (results->empty()) return Rows();
  return Rows(results->back());
}

util::Result<Rows> Conn::QueryPrepared(const util::Context& ctx, const std::string& sql,
                                       const Args& args) {
  // The cache key is the exact text, so texts that differ only in whitespace are prepared
  // separately.
  auto it = impl_->prepared.find(sql);
  if (it == impl_->prepared.end()) {
    // Named from the cache size plus one: with two statements cached, the next is "q3". Entries
    // are only ever added, so names stay unique on the connection.
    std::string name = "q" + std::to_string(impl_->prepared.size() + 1);
    auto prepared = impl_->Run(ctx, [&](PGconn* pg) {
      return PQsendPrepare(pg, name.c_str(), sql.c_str(), static_cast<int>(args.size()), nullptr);
    });
    // A failed prepare caches nothing, and the next call prepares again.
    if (!prepared.ok()) return prepared.error();
    it = impl_->prepared.emplace(sql, std::move(name)).first;
  }
  std::vector<const char*> values = paramValues(args);
  const std::string& name = it->second;
  auto results = impl_->Run(ctx, [&](PGconn* pg) {
    return PQsendQueryPrepared(pg, name.c_str(), static_cast<int>(values.size()), values.data(),
                               nullptr, nullptr, 0);
  });
  if (!results.ok()) return results.error();
  if (results->empty()) return Rows();
  return Rows(results->back());
}

util::Error Conn::ExecPrepared(const util::Context& ctx, const std::string& sql,
                               const Args& args) {
  auto r = QueryPrepared(ctx, sql, args);
  return r.ok() ? util::Error() : r.error();
}

util::Error Conn::Exec(const util::Context& ctx, const std::string& sql, const Args& args) {
  auto r = Query(ctx, sql, args);
  return r.ok() ? util::Error() : r.error();
}

// PQsendQuery uses the simple protocol, which accepts several semicolon-separated statements but
// no parameters.
util::Error Conn::ExecScript(const util::Context& ctx, const std::string& sql) {
  auto results = impl_->Run(ctx, [&](PGconn* pg) { return PQsendQuery(pg, sql.c_str()); });
  return results.ok() ? util::Error() : results.error();
}

// Pool

Pool::Pool(std::string conninfo, PoolLimits limits) : state_(std::make_shared<PoolState>()) {
  state_->conninfo = std::move(conninfo);
  state_->limits = limits;
  // The cleaner thread starts at once with a raw pointer to the state; Close joins it.
  PoolState* s = state_.get();
  state_->cleaner_thread = std::thread([s] { s->CleanLoop(); });
}

Pool::~Pool() { Close(); }

// The hook notifies `freed` under the mutex, so a waiter blocked below wakes, sees ctx.Err() and
// returns. Holding the mutex keeps the notify from falling between the waiter's check and its
// wait.
util::Result<Conn> Pool::Acquire(const util::Context& ctx) {
  PoolState& s = *state_;
  auto hook = ctx.OnCancel([&s] {
    std::lock_guard<std::mutex> lock(s.mu);
    s.freed.notify_all();
  });
  // Expired connections gathered while locked are destroyed only after the lock is dropped.
  std::vector<std::unique_ptr<Conn::Impl>> expired;
  std::unique_lock<std::mutex> lock(s.mu);
  while (true) {
    if (s.closed) return util::Error::New("pg pool closed");
    if (util::Error err = ctx.Err()) return err;
    for (auto& c : s.TakeExpiredLocked(Clock::now())) expired.push_back(std::move(c));
    // The back of the deque is the most recently returned connection.
    if (!s.idle.empty()) {
      std::unique_ptr<Conn::Impl> c = std::move(s.idle.back());
      s.idle.pop_back();
      lock.unlock();
      expired.clear();
      return Conn(state_, std::move(c));
    }
    // The slot is reserved before unlocking, so concurrent callers cannot exceed max_open while
    // the slow connect runs. A failed connect gives the slot back and wakes one waiter to try.
    if (s.open < s.limits.max_open) {
      ++s.open;
      lock.unlock();
      expired.clear();
      auto c = Conn::Impl::Connect(ctx, s.conninfo);
      if (!c.ok()) {
        std::lock_guard<std::mutex> relock(s.mu);
        --s.open;
        s.freed.notify_one();
        return c.error();
      }
      return Conn(state_, std::move(*c));
    }
    // Waits for Release, an expiry, Close or a cancellation, then rechecks everything; a passed
    // deadline surfaces through ctx.Err() on the next round.
    Clock::time_point deadline;
    if (ctx.Deadline(&deadline)) {
      s.freed.wait_until(lock, deadline);
    } else {
      s.freed.wait(lock);
    }
  }
}

// The Conn goes back to the pool as c dies on return. The Rows shares the PGresult, so it stays
// valid after that.
util::Result<Rows> Pool::Query(const util::Context& ctx, const std::string& sql, const Args& args) {
  auto c = Acquire(ctx);
  if (!c.ok()) return c.error();
  return c->Query(ctx, sql, args);
}

util::Error Pool::Exec(const util::Context& ctx, const std::string& sql, const Args& args) {
  auto c = Acquire(ctx);
  if (!c.ok()) return c.error();
  return c->Exec(ctx, sql, args);
}

util::Error Pool::ExecScript(const util::Context& ctx, const std::string& sql) {
  auto c = Acquire(ctx);
  if (!c.ok()) return c.error();
  return c->ExecScript(ctx, sql);
}

// An empty string draws an empty-query result, which Run does not count as an error, so success
// means a connection answered.
util::Error Pool::Ping(const util::Context& ctx) { return ExecScript(ctx, ""); }

// The idle connections and the thread are swapped out under the lock, then joined and closed
// outside it. Connections in use stay counted in open until Release, seeing closed, drops them. A
// second call only notifies.
util::Error Pool::Close() {
  std::deque<std::unique_ptr<Conn::Impl>> idle;
  std::thread cleaner;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->closed) {
      state_->closed = true;
      idle.swap(state_->idle);
      state_->open -= static_cast<int>(idle.size());
      cleaner.swap(state_->cleaner_thread);
    }
    // Waking both lets blocked Acquire calls return "pg pool closed" and lets the cleaner leave
    // its loop.
    state_->freed.notify_all();
    state_->cleaner.notify_all();
  }
  if (cleaner.joinable()) cleaner.join();
  return util::Error();
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return Stats{state_->open, static_cast<int>(state_->idle.size())};
}

}  // namespace quorlant::postgres
