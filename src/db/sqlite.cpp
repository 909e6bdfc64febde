#include "db/sqlite.h"

#include <sqlite3.h>

#include <chrono>

#include "db/search_rank.h"

namespace quorlant::db {

using util::Error;
using util::Result;

// ---------------------------------------------------------------- Stmt

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (!stmt_) return;
  if (cached_) {
    conn_->ReturnToCache(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Stmt::Stmt(Stmt&& o) noexcept
    : stmt_(o.stmt_), conn_(o.conn_), bind_rc_(o.bind_rc_), cached_(o.cached_) {
  o.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Release();
    stmt_ = o.stmt_;
    conn_ = o.conn_;
    bind_rc_ = o.bind_rc_;
    cached_ = o.cached_;
    o.stmt_ = nullptr;
  }
  return *this;
}

void Stmt::NoteBind(int rc) {
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Stmt& Stmt::BindNull(int i) {
  NoteBind(sqlite3_bind_null(stmt_, i));
  return *this;
}

Stmt& Stmt::BindInt(int i, int64_t v) {
  NoteBind(sqlite3_bind_int64(stmt_, i, v));
  return *this;
}

Stmt& Stmt::BindDouble(int i, double v) {
  NoteBind(sqlite3_bind_double(stmt_, i, v));
  return *this;
}

Stmt& Stmt::BindPointer(int i, void* p, const char* type) {
  NoteBind(sqlite3_bind_pointer(stmt_, i, p, type, nullptr));
  return *this;
}

Stmt& Stmt::BindText(int i, std::string_view v) {
  // SQLITE_TRANSIENT: SQLite copies the text, so temporaries are safe.
  NoteBind(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::BindOptText(int i, const std::optional<std::string>& v) {
  return v ? BindText(i, *v) : BindNull(i);
}

Stmt& Stmt::BindOptInt(int i, const std::optional<int64_t>& v) {
  return v ? BindInt(i, *v) : BindNull(i);
}

Stmt& Stmt::BindValue(int i, const SqlValue& v) {
  switch (v.index()) {
    case 0: return BindNull(i);
    case 1: return BindInt(i, std::get<int64_t>(v));
    case 2: return BindDouble(i, std::get<double>(v));
    default: return BindText(i, std::get<std::string>(v));
  }
}

Stmt& Stmt::BindAll(const std::vector<SqlValue>& vs, int first) {
  for (size_t k = 0; k < vs.size(); ++k) BindValue(first + static_cast<int>(k), vs[k]);
  return *this;
}

Result<bool> Stmt::Step() {
  if (bind_rc_ != SQLITE_OK) {
    return Error::New(sqlite3_errstr(bind_rc_) + std::string(" (binding parameters)"));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->LastError(rc);
}

Error Stmt::Exec() {
  for (;;) {
    Result<bool> r = Step();
    if (!r.ok()) {
      Reset();
      return r.error();
    }
    if (!*r) break;
  }
  Reset();
  return Error();
}

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = SQLITE_OK;
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return std::string();
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string_view Stmt::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<int64_t> Stmt::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

// ---------------------------------------------------------------- Conn

Conn::Conn(sqlite3* db) : db_(db) {
  // Checked every 1000 virtual-machine steps; cheap when nothing watches.
  sqlite3_progress_handler(db_, 1000, &Conn::OnProgress, this);
}

Conn::~Conn() {
  FinalizeCached();
  if (db_) sqlite3_close_v2(db_);
}

void Conn::FinalizeCached() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
}

int Conn::OnProgress(void* self) {
  auto* c = static_cast<Conn*>(self);
  return c->watch_ctx_ && c->ctx_.Done() ? 1 : 0;
}

Error Conn::LastError(int rc) const {
  if (rc == SQLITE_INTERRUPT && watch_ctx_) {
    if (Error cerr = ctx_.Err()) return cerr;
  }
  const char* msg = sqlite3_errmsg(db_);
  return Error::New(msg ? msg : sqlite3_errstr(rc));
}

Error Conn::Exec(std::string_view sql) {
  std::string text(sql);
  char* errmsg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &errmsg);
  if (rc == SQLITE_OK) return Error();
  std::string msg = errmsg ? errmsg : sqlite3_errstr(rc);
  sqlite3_free(errmsg);
  if (rc == SQLITE_INTERRUPT && watch_ctx_) {
    if (Error cerr = ctx_.Err()) return cerr;
  }
  return Error::New(std::move(msg));
}

Error Conn::Exec(std::string_view sql, const std::vector<SqlValue>& args) {
  Result<Stmt> st = Prepare(sql);
  if (!st.ok()) return st.error();
  st->BindAll(args);
  return st->Exec();
}

Result<sqlite3_stmt*> Conn::Compile(std::string_view sql, bool persistent) {
  if (watch_ctx_) {
    if (Error cerr = ctx_.Err()) return cerr;
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              persistent ? SQLITE_PREPARE_PERSISTENT : 0, &s, nullptr);
  if (rc != SQLITE_OK) {
    if (s) sqlite3_finalize(s);
    return LastError(rc);
  }
  if (!s) return Error::New("empty statement");
  return s;
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  Result<sqlite3_stmt*> s = Compile(sql, false);
  if (!s.ok()) return s.error();
  return Stmt(*s, this);
}

Result<Stmt> Conn::PrepareCached(std::string_view sql) {
  if (watch_ctx_) {
    if (Error cerr = ctx_.Err()) return cerr;
  }
  if (auto it = cache_.find(std::string(sql)); it != cache_.end()) {
    sqlite3_stmt* s = it->second;
    cache_.erase(it);
    return Stmt(s, this, /*cached=*/true);
  }
  Result<sqlite3_stmt*> s = Compile(sql, true);
  if (!s.ok()) return s.error();
  return Stmt(*s, this, /*cached=*/true);
}

void Conn::ReturnToCache(sqlite3_stmt* s) {
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (cache_.size() >= kMaxCached) {
    sqlite3_finalize(s);
    return;
  }
  // A second statement of the same text (compiled while the first was in
  // use) is dropped rather than kept twice.
  auto [it, added] = cache_.try_emplace(sqlite3_sql(s), s);
  if (!added) sqlite3_finalize(s);
}

int64_t Conn::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

// ---------------------------------------------------------------- Pool

Pool::Lease::Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)) {}

Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->Release(std::move(conn_));
}

std::shared_ptr<Pool> Pool::Open(std::string path, PoolOptions opts) {
  if (opts.max_open < 1) opts.max_open = 1;
  return std::shared_ptr<Pool>(new Pool(std::move(path), opts));
}

Pool::~Pool() { Close(); }

Result<std::unique_ptr<Conn>> Pool::OpenConn() const {
  // SQLite's memory statistics take one process-wide mutex on every
  // allocation, which serialises the sync workers' lookups; nothing reads
  // them. Must happen before SQLite initialises, so it is done before the
  // first connection opens (a later call is refused and changes nothing).
  static const bool kNoMemStatus = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)kNoMemStatus;
  sqlite3* db = nullptr;
  // Each connection is used by one thread at a time (the pool hands it
  // over under its mutex), so SQLite's own per-connection mutex is not needed.
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= opts_.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Error::New(std::move(msg));
  }
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<Conn> conn(new Conn(db));
  // WAL is a property of the file that the write connection sets; a
  // read-only connection can neither set nor need it.
  std::string pragmas =
      "PRAGMA foreign_keys = ON;"
      "PRAGMA mmap_size = 268435456;"
      "PRAGMA cache_size = -64000;";
  if (!opts_.read_only) pragmas = "PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;" + pragmas;
  if (Error err = conn->Exec(pragmas)) return err;
  // Search ranks with its own function; without FTS5 there is no search to
  // rank, so a failed registration is not an error here.
  RegisterRankFunction(db);
  return conn;
}

Result<Pool::Lease> Pool::Acquire(const util::Context& ctx) { return AcquireImpl(&ctx); }

Result<Pool::Lease> Pool::Acquire() { return AcquireImpl(nullptr); }

Result<Pool::Lease> Pool::AcquireImpl(const util::Context* ctx) {
  static const Error kClosed = Error::New("database is closed");
  std::unique_ptr<Conn> conn;
  // Wakes the waiters when ctx is cancelled; registered only once a wait is
  // needed, and destroyed after mu_ is released (the hook takes mu_).
  util::Context::CancelHook wake;
  bool hooked = false;
  {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (closed_) return kClosed;
      if (ctx) {
        if (Error cerr = ctx->Err()) {
          cv_.notify_one();  // a connection handed to us goes to the next waiter
          return cerr;
        }
      }
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
        break;
      }
      if (open_ < opts_.max_open) {
        ++open_;
        lk.unlock();
        Result<std::unique_ptr<Conn>> made = OpenConn();
        if (!made.ok()) {
          lk.lock();
          --open_;
          cv_.notify_one();
          return made.error();
        }
        conn = std::move(*made);
        break;
      }
      util::Context::Clock::time_point deadline;
      if (ctx == nullptr) {
        cv_.wait(lk);
      } else {
        if (!hooked) {
          lk.unlock();
          wake = ctx->OnCancel([this] {
            std::lock_guard<std::mutex> hold(mu_);
            cv_.notify_all();
          });
          hooked = true;
          lk.lock();
          continue;  // everything may have changed meanwhile
        }
        if (ctx->Deadline(&deadline)) {
          cv_.wait_until(lk, deadline);
        } else {
          cv_.wait(lk);
        }
      }
    }
  }
  conn->watch_ctx_ = ctx != nullptr;
  if (ctx) conn->ctx_ = *ctx;
  return Lease(shared_from_this(), std::move(conn));
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  conn->watch_ctx_ = false;
  conn->ctx_ = util::Context();
  std::unique_lock<std::mutex> lk(mu_);
  if (closed_) {
    --open_;
    lk.unlock();
    conn.reset();  // closed outside the lock
    return;
  }
  idle_.push_back(std::move(conn));
  lk.unlock();
  cv_.notify_one();
}

Error Pool::Ping() {
  Result<Lease> l = Acquire();
  return l.ok() ? Error() : l.error();
}

Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Error();
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  std::string errors;
  for (auto& c : idle) {
    // Every statement in use is finalised before its lease ends and the
    // idle cached ones go now, so a plain close succeeds; a failure is
    // reported and the handle left to SQLite.
    c->FinalizeCached();
    int rc = sqlite3_close(c->db_);
    if (rc != SQLITE_OK) {
      if (!errors.empty()) errors += "\n";
      errors += sqlite3_errmsg(c->db_);
      sqlite3_close_v2(c->db_);
    }
    c->db_ = nullptr;
  }
  return errors.empty() ? Error() : Error::New(errors);
}

bool Pool::Closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

// ---------------------------------------------------------------- helpers

std::string Placeholders(size_t n) {
  std::string s = "(";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ",";
    s += "?";
  }
  s += ")";
  return s;
}

std::vector<std::vector<SqlValue>> Batches(const std::vector<SqlValue>& values, size_t size) {
  std::vector<std::vector<SqlValue>> out;
  for (size_t i = 0; i < values.size(); i += size) {
    size_t end = std::min(values.size(), i + size);
    out.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(i),
                     values.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

}  // namespace quorlant::db
