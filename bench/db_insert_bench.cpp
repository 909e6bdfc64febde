// Message inserts into a large archive with the full-text index in place,
// through the store (DB::InsertMessages) and through raw SQLite calls doing
// the same inserts; and RebuildFTS over the whole archive.
//
// The archive (QUORLANT_BENCH_MESSAGES messages, default 1,000,000, in
// sessions of 100) is generated in-process into a temporary directory,
// indexed once, and copied so that the store and the baseline each insert
// into an identical file. Everything is removed at exit.
//
//   build/release/bench/db_insert_bench --benchmark_min_time=2
//     --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true  (one command line)
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "db/db.h"

namespace {

namespace fs = std::filesystem;
using quorlant::db::DB;
using quorlant::store::Message;
using quorlant::store::Session;

constexpr int kSessionSize = 100;     // messages per generated session
constexpr int kTargetSessions = 1000;  // sessions the timed inserts append to

// Deterministic text that looks enough like transcripts for the tokenizer:
// words from a fixed vocabulary, some code-like tokens, varied lengths.
class TextGen {
 public:
  TextGen() : words_(quorlant::bench::RandomWords(rng_, 5000)) {}
  std::string Text() {
    size_t target = 40 + Next() % 1160;  // mean about 620 bytes
    std::string s;
    while (s.size() < target) {
      uint64_t r = Next();
      if (r % 17 == 0) s += "foo_bar(" + std::to_string(r % 1000) + ") ";
      else s += words_[r % words_.size()] + " ";
    }
    return s;
  }

 private:
  uint64_t Next() { return rng_.Next(); }
  quorlant::bench::XorShift rng_;
  std::vector<std::string> words_;
};

Message MakeMessage(const std::string& session, int ordinal, std::string content) {
  Message m;
  m.SessionID = session;
  m.Ordinal = ordinal;
  m.Role = ordinal % 2 == 0 ? "user" : "assistant";
  m.ContentLength = static_cast<int>(content.size());
  m.Content = std::move(content);
  m.Timestamp = "2024-05-01T09:00:00.000Z";
  m.Model = ordinal % 2 ? "model-x" : "";
  return m;
}

Session MakeSession(const std::string& id) {
  Session s;
  s.ID = id;
  s.Project = "bench";
  s.Machine = "local";
  s.Agent = "claude";
  s.FirstMessage = "first";
  s.StartedAt = "2024-05-01T09:00:00Z";
  s.MessageCount = kSessionSize;
  s.UserMessageCount = kSessionSize / 2;
  return s;
}

void Check(const quorlant::util::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

// The generated archive and its copies, made once for all benchmarks.
struct Archive {
  fs::path dir;
  fs::path base, store_copy, raw_copy;
  long long messages = 0;
  std::vector<std::string> texts;  // contents cycled through by the timed inserts

  Archive() {
    const char* env = std::getenv("QUORLANT_BENCH_MESSAGES");
    messages = env ? std::atoll(env) : 1000000;
    std::string tmpl = (fs::temp_directory_path() / "quorlant-db-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::exit(1);
    dir = tmpl;
    base = dir / "base.db";
    store_copy = dir / "store.db";
    raw_copy = dir / "raw.db";

    TextGen gen;
    for (int i = 0; i < 4096; ++i) texts.push_back(gen.Text());

    auto t0 = std::chrono::steady_clock::now();
    {
      auto opened = DB::Open(base.string());
      if (!opened.ok()) Check(opened.error(), "open");
      DB& db = **opened;
      // Bulk load without the index, then index once (as an import does).
      Check(db.DropFTS(), "drop fts");
      long long sessions = (messages + kSessionSize - 1) / kSessionSize;
      for (long long s = 0; s < sessions; ++s) {
        std::string id = "gen-" + std::to_string(s);
        Check(db.UpsertSession(MakeSession(id)), "upsert");
        std::vector<Message> batch;
        for (int o = 0; o < kSessionSize && s * kSessionSize + o < messages; ++o) {
          batch.push_back(MakeMessage(id, o, gen.Text()));
        }
        Check(db.InsertMessages(batch), "insert");
      }
      for (int t = 0; t < kTargetSessions; ++t) {
        Check(db.UpsertSession(MakeSession("bench-" + std::to_string(t))), "upsert");
      }
      auto t1 = std::chrono::steady_clock::now();
      Check(db.RebuildFTS(), "rebuild fts");
      auto t2 = std::chrono::steady_clock::now();
      std::fprintf(stderr, "generated %lld messages in %.1f s; first RebuildFTS %.1f s\n", messages,
                   std::chrono::duration<double>(t1 - t0).count(),
                   std::chrono::duration<double>(t2 - t1).count());
      Check(db.Close(), "close");  // checkpoints the WAL into the file
    }
    fs::copy_file(base, store_copy);
    fs::copy_file(base, raw_copy);
    std::fprintf(stderr, "archive file: %.0f MiB\n",
                 static_cast<double>(fs::file_size(base)) / (1024.0 * 1024.0));
  }
  ~Archive() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Where the next inserted block of each target session starts, per copy,
  // so every insert is new whatever the batch size and however often the
  // benchmark library reruns a function.
  std::vector<int> next_store = std::vector<int>(kTargetSessions, 0);
  std::vector<int> next_raw = std::vector<int>(kTargetSessions, 0);

  // Messages for timed iteration i: `n` new ordinals in one target session.
  std::vector<Message> Batch(std::vector<int>& next, int64_t i, int n) const {
    size_t s = static_cast<size_t>(i % kTargetSessions);
    std::string id = "bench-" + std::to_string(s);
    int first = next[s];
    next[s] += n;
    std::vector<Message> out;
    out.reserve(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
      out.push_back(MakeMessage(id, first + k, texts[static_cast<size_t>(i * n + k) % texts.size()]));
    }
    return out;
  }
};

Archive& GetArchive() {
  static Archive archive;
  return archive;
}

// The same 15-column insert the store runs, in one transaction per batch,
// with one prepared statement, on a connection with the archive's settings.
void BM_RawSQLInsert(benchmark::State& state) {
  Archive& a = GetArchive();
  sqlite3* db = nullptr;
  sqlite3_open_v2(a.raw_copy.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"
               "PRAGMA mmap_size = 268435456; PRAGMA cache_size = -64000;",
               nullptr, nullptr, nullptr);
  const int n = static_cast<int>(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    std::vector<Message> batch = a.Batch(a.next_raw, i++, n);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages (session_id, ordinal, role, content, timestamp, "
                       "has_thinking, has_tool_use, content_length, is_system, model, token_usage, "
                       "context_tokens, output_tokens, has_context_tokens, has_output_tokens) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &st, nullptr);
    for (const Message& m : batch) {
      sqlite3_bind_text(st, 1, m.SessionID.data(), static_cast<int>(m.SessionID.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, m.Ordinal);
      sqlite3_bind_text(st, 3, m.Role.data(), static_cast<int>(m.Role.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, m.Content.data(), static_cast<int>(m.Content.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, m.Timestamp.data(), static_cast<int>(m.Timestamp.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 6, m.HasThinking);
      sqlite3_bind_int64(st, 7, m.HasToolUse);
      sqlite3_bind_int64(st, 8, m.ContentLength);
      sqlite3_bind_int64(st, 9, m.IsSystem);
      sqlite3_bind_text(st, 10, m.Model.data(), static_cast<int>(m.Model.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 11, m.TokenUsage.data(), static_cast<int>(m.TokenUsage.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 12, m.ContextTokens);
      sqlite3_bind_int64(st, 13, m.OutputTokens);
      sqlite3_bind_int64(st, 14, m.HasContextTokens);
      sqlite3_bind_int64(st, 15, m.HasOutputTokens);
      if (sqlite3_step(st) != SQLITE_DONE) {
        state.SkipWithError(sqlite3_errmsg(db));
        break;
      }
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * n);
  sqlite3_close(db);
}

void BM_StoreInsertMessages(benchmark::State& state) {
  Archive& a = GetArchive();
  auto opened = DB::Open(a.store_copy.string());
  if (!opened.ok()) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  DB& db = **opened;
  if (!db.HasFTS()) state.SkipWithError("full-text index missing");
  const int n = static_cast<int>(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    std::vector<Message> batch = a.Batch(a.next_store, i++, n);
    if (quorlant::util::Error err = db.InsertMessages(batch)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Recreating and refilling the full-text index of the whole archive.
void BM_RebuildFTS(benchmark::State& state) {
  Archive& a = GetArchive();
  auto opened = DB::Open(a.base.string());
  if (!opened.ok()) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    if (quorlant::util::Error err = (*opened)->RebuildFTS()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.counters["messages"] = static_cast<double>(a.messages);
}

BENCHMARK(BM_RawSQLInsert)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_StoreInsertMessages)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_RebuildFTS)->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
