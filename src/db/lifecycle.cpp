// Closing and reopening the pools, write transactions, the full-text index
// switch and the push's key-value state.
#include "db/db.h"
#include "db/internal.h"
#include "db/wal_checkpointer.h"
#include "util/log.h"

namespace quorlant::db {

using util::Error;
using util::Result;

namespace {

constexpr PoolOptions kWriterOptions{.read_only = false, .max_open = 1};
constexpr PoolOptions kReaderOptions{.read_only = true, .max_open = 4};

// A default Error tests false and adds nothing; each real failure goes on its own line, so two
// failing pools give both messages joined by a newline.
void AppendError(std::string* joined, const Error& err) {
  if (!err) return;
  if (!joined->empty()) *joined += "\n";
  *joined += err.message();
}

}  // namespace

std::shared_ptr<Pool> DB::Reader() const { return getReader(); }

Error DB::Close() { return closePools(false); }

Error DB::CloseConnections() { return closePools(true); }

// Closes the current writer, the current reader and every retired pool, collecting all failures
// instead of stopping at the first. With hold_lock false (Close), the retired list is moved out
// and mu_ released before closing. With true (CloseConnections), the list is copied, mu_ is held
// throughout so Reopen cannot swap pools meanwhile, and retired_ is cleared at the end. writer_
// and reader_ keep the closed pools, so a repeated call closes them again, which the tests show
// succeeds.
Error DB::closePools(bool hold_lock) {
  std::unique_lock<std::mutex> lock(mu_);
  checkpointer_.reset();  // a bulk load left unfinished: its copying stops here
  std::shared_ptr<Pool> writer = getWriter();
  std::shared_ptr<Pool> reader = getReader();
  std::vector<std::shared_ptr<Pool>> retired;
  if (hold_lock) {
    retired = retired_;
  } else {
    retired.swap(retired_);
    lock.unlock();
  }
  std::string errors;
  AppendError(&errors, writer->Close());
  AppendError(&errors, reader->Close());
  for (const auto& p : retired) AppendError(&errors, p->Close());
  if (hold_lock) retired_.clear();
  return errors.empty() ? Error() : Error::New(errors);
}

// Both new pools are opened and pinged before anything changes; a failed reader also closes the
// new writer, leaving the current pools in service. Pools retired by the previous Reopen are
// closed only then, their failures just logged, so afterwards retired_ holds exactly the two pools
// just replaced.
Error DB::Reopen() {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Pool> writer = Pool::Open(path_, kWriterOptions);
  if (Error err = writer->Ping()) return Error::Wrap("reopening writer", err);
  std::shared_ptr<Pool> reader = Pool::Open(path_, kReaderOptions);
  if (Error err = reader->Ping()) {
    writer->Close();
    return Error::Wrap("reopening reader", err);
  }
  for (const auto& p : retired_) {
    if (Error err = p->Close()) util::Logf("warning: closing retired db pool: %s", ErrText(err));
  }
  retired_.clear();
  // Work that loaded the old pools before this swap finishes on them; they
  // stay open (retired) until the next Reopen or Close.
  std::shared_ptr<Pool> old_writer = writer_.exchange(std::move(writer));
  std::shared_ptr<Pool> old_reader = reader_.exchange(std::move(reader));
  retired_.push_back(std::move(old_writer));
  retired_.push_back(std::move(old_reader));
  return Error();
}

// Both wrappers share one label, giving "beginning transaction: database is closed" after
// CloseConnections; an error from work comes back unchanged and, per the tests, leaves none of its
// writes.
Error DB::Update(const std::function<Error(Conn& tx)>& work) {
  return withWriter("beginning transaction", [&](Conn& conn) {
    return InTransaction(conn, "beginning transaction", [&] { return work(conn); });
  });
}

// Any failure reads as no index: no lease, a prepare error on a missing table, or a step error. An
// empty table still counts, because Step succeeds without a row.
bool DB::HasFTS() {
  Result<Pool::Lease> lease = getReader()->Acquire();
  if (!lease.ok()) return false;
  Result<Stmt> st = (*lease)->Prepare("SELECT 1 FROM messages_fts LIMIT 1");
  if (!st.ok()) return false;
  return st->Step().ok();
}

// Triggers go before the table; IF EXISTS lets a repeated drop succeed, and the first failing
// statement is named in the error.
Error DropFTSObjects(Conn& conn) {
  static constexpr const char* kStatements[] = {
      "DROP TRIGGER IF EXISTS messages_ai",
      "DROP TRIGGER IF EXISTS messages_ad",
      "DROP TRIGGER IF EXISTS messages_au",
      "DROP TABLE IF EXISTS messages_fts",
  };
  for (const char* sql : kStatements) {
    if (Error err = conn.Exec(sql)) return Wrapf(err, "drop fts (%s)", sql);
  }
  return Error();
}

Error DB::DropFTS() {
  return withWriter("", [&](Conn& conn) { return DropFTSObjects(conn); });
}

// The script recreates the table and triggers, then the FTS5 'rebuild' command refills the index
// from the stored messages, including rows written while it was dropped.
Error DB::RebuildFTS() {
  return withWriter("", [&](Conn& conn) -> Error {
    if (Error err = conn.Exec(fts_script_)) return Error::Wrap("recreate fts", err);
    if (Error err = conn.Exec("INSERT INTO messages_fts(messages_fts) VALUES('rebuild')")) {
      return Error::Wrap("rebuild fts index", err);
    }
    return Error();
  });
}

Result<std::string> DB::GetSyncState(const std::string& key) {
  return withReader(util::Context::Background(), "", [&](Conn& conn) -> Result<std::string> {
    Result<Stmt> st = conn.Prepare("SELECT value FROM pg_sync_state WHERE key = ?");
    if (!st.ok()) return st.error();
    st->BindText(1, key);
    Result<bool> row = st->Step();
    if (!row.ok()) return row.error();
    return *row ? st->Text(0) : std::string();
  });
}

Error DB::SetSyncState(const std::string& key, const std::string& value) {
  return withWriter("", [&](Conn& conn) {
    return conn.Exec(
        "INSERT INTO pg_sync_state (key, value) VALUES (?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {SqlValue(key), SqlValue(value)});
  });
}

}  // namespace quorlant::db
