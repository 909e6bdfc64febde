// Read queries of the web UI on a large archive: the session list (first
// page and a page 50 deep) and full-text search (a common word and a rare
// phrase). Each benchmark reports the p50 and p95 latency of one call as
// counters (p50_ms, p95_ms) beside the library's mean.
//
// The archive (20,000 sessions of 50 messages: 1,000,000 messages with the
// full-text index) is generated in-process on the first run and kept at
// QUORLANT_BENCH_DB (default /tmp/quorlant-db-query-bench/sessions.db) for
// later runs; QUORLANT_BENCH_DELETE=1 removes it when the run ends.
//
//   build/release/bench/db_query_bench --benchmark_repetitions=1
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "db/db.h"
#include "util/strings.h"

namespace {

namespace fs = std::filesystem;
using quorlant::db::Conn;
using quorlant::db::DB;
using quorlant::store::SearchFilter;
using quorlant::store::SessionFilter;
using quorlant::db::Stmt;
using quorlant::util::Error;
using quorlant::util::Result;

constexpr int kSessions = 20000;
// Generate writes sessions in blocks of 500 and its inner loop always runs to first + 500, so the
// count written is kSessions rounded up to a multiple of 500; 20000 gives 40 transactions of 500
// sessions and 25,000 messages each.
constexpr int kPerSession = 50;  // 1,000,000 messages
// Archive reuses a cached file only when its stored bench_shape equals this string exactly, so any
// change to what Generate writes must also change this string, or an old archive is silently
// measured.
constexpr const char* kShape = "db-query-bench v2: 20000 sessions x 50 messages";
// Generate inserts this word into a message when gen.Next() % 5 == 0, one draw in five, and the
// search benchmarks use it as their query, so a search that finds nothing fails the benchmark.
constexpr const char* kCommonWord = "function";             // in about 20% of messages
// The embedded double quotes are part of the query string handed to Search; the three words are
// appended in Generate to every message whose global index satisfies message_index % 50000 ==
// 12345.
constexpr const char* kRarePhrase = "\"quantum flux capacitor\"";  // in 20 messages

// Any error prints the label and the message, then ends the process with status 1.
void Check(const Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

// Deterministic transcript-like text: words drawn from a 5,000-word
// vocabulary with a Zipf distribution, code-like tokens, varied lengths.
class TextGen {
 public:
  // Word i gets weight 1/(i+1); the running sums are divided by the total so the last entry is
  // 1.0. With three words the sums 1, 1.5 and 1.833 become 0.545, 0.818 and 1.0.
  TextGen() : words_(quorlant::bench::RandomWords(rng_, 5000)) {
    double sum = 0;
    for (size_t i = 0; i < words_.size(); ++i) {
      sum += 1.0 / static_cast<double>(i + 1);
      cdf_.push_back(sum);
    }
    for (double& c : cdf_) c /= sum;
  }
  // spread must be nonzero because it is a modulus. Whole tokens are appended until the target is
  // reached, so the result can overshoot by one token and always ends in a space; Text(60, 500)
  // aims at 60 to 559 bytes.
  std::string Text(size_t min_len, size_t spread) {
    size_t target = min_len + Next() % spread;
    std::string s;
    while (s.size() < target) {
      uint64_t r = Next();
      // About one token in 23 is code-like; continue skips the word draw, so such a token uses
      // only one random number.
      if (r % 23 == 0) {
        s += "foo_bar(" + std::to_string(r % 1000) + ") ";
        continue;
      }
      // u runs from 0 to 0.999999 in steps of 1e-6; lower_bound picks the first word whose
      // cumulative share reaches u, so word 0, with a share of about 1/9.09 or 11% for 5,000
      // words, is the most frequent. std::min keeps k in range if rounding leaves the last entry
      // below u.
      double u = static_cast<double>(Next() % 1000000) / 1000000.0;
      size_t k = static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
      s += words_[std::min(k, words_.size() - 1)] + " ";
    }
    return s;
  }
  // Public so that Generate draws start times, durations and insertion choices from the same
  // stream as the text, keeping the whole archive reproducible.
  uint64_t Next() { return rng_.Next(); }

 private:
  quorlant::bench::XorShift rng_;
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

// Formats seconds since the epoch as UTC, to the second, with a Z suffix; gmtime_r fills a
// caller-owned struct.
std::string Iso(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The archive's files: the database, its WAL companions and its lock file.
void RemoveArchive(const fs::path& path, bool with_lock) {
  // Errors go to ec and are ignored, so missing -wal or -shm files do not stop the removal.
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
  if (with_lock) fs::remove(quorlant::db::ArchiveLockPath(path.string()), ec);
}

// Rows written with the archive's own SQL in large transactions; the
// full-text index is built once at the end, as an import does.
void Generate(DB& db) {
  // Rows are inserted with the full-text index dropped; RebuildFTS at the end builds it in one
  // pass.
  Check(db.DropFTS(), "drop fts");
  TextGen gen;
  const char* projects_agents[] = {"claude", "codex", "gemini", "copilot"};
  const char* machines[] = {"laptop", "desk", "server"};
  const int64_t base = 1704067200;  // 2024-01-01
  int64_t message_index = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int first = 0; first < kSessions; first += 500) {
    // An error returned from the callback reaches Check and ends the process.
    Check(db.Update([&](Conn& tx) -> Error {
      Result<Stmt> ses = tx.Prepare(
          "INSERT INTO sessions (id, project, machine, agent, first_message, display_name, "
          "started_at, ended_at, message_count, user_message_count, parent_session_id, "
          "relationship_type, file_path, file_size, file_mtime) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      Result<Stmt> msg = tx.Prepare(
          "INSERT INTO messages (session_id, ordinal, role, content, timestamp, content_length) "
          "VALUES (?, ?, ?, ?, ?, ?)");
      if (!ses.ok()) return ses.error();
      if (!msg.ok()) return msg.error();
      for (int i = first; i < first + 500; ++i) {
        std::string id = quorlant::util::Sprintf("bench-%05d", i);
        // Each session starts 1500 s after the previous one plus 0 to 599 s of jitter, so start
        // times strictly increase with i (the gap is at least 901 s); end adds another 60 to 7259
        // s.
        int64_t start = base + static_cast<int64_t>(i) * 1500 + static_cast<int64_t>(gen.Next() % 600);
        int64_t end = start + 60 + static_cast<int64_t>(gen.Next() % 7200);
        // Every twentieth session (i = 7, 27, …), 1000 in all, names the session just before it as
        // its parent; i - 1 lies in the same block of 500, so the parent row is written first.
        bool subagent = i % 20 == 7;
        ses->BindText(1, id)
            .BindText(2, quorlant::util::Sprintf("project-%02d", i % 50))
            .BindText(3, machines[i % 3])
            .BindText(4, projects_agents[i % 4])
            .BindText(5, gen.Text(40, 80));
        if (i % 20 == 3) ses->BindText(6, "Named session " + std::to_string(i));
        else ses->BindNull(6);
        ses->BindText(7, Iso(start));
        // i % 33 == 0 selects 607 sessions (0, 33, …, 19998) whose ended_at is an empty string
        // rather than NULL.
        if (i % 33 == 0) ses->BindText(8, "");  // dated by its start
        else ses->BindText(8, Iso(end));
        // The counts match the rows written below: 50 messages, of which the 25 with even ordinals
        // have the role user.
        ses->BindInt(9, kPerSession).BindInt(10, kPerSession / 2);
        if (subagent) ses->BindText(11, quorlant::util::Sprintf("bench-%05d", i - 1)).BindText(12, "subagent");
        else ses->BindNull(11).BindText(12, "");
        // The last column is end multiplied by 1e9, about 1.7e18, still below the int64_t limit of
        // about 9.2e18.
        ses->BindText(13, "/transcripts/" + id + ".jsonl").BindInt(14, 300000).BindInt(15, end * 1000000000);
        if (Error err = ses->Exec()) return err;
        for (int o = 0; o < kPerSession; ++o, ++message_index) {
          std::string text = gen.Text(60, 500);
          if (gen.Next() % 5 == 0) {
            // Inserting just after a space keeps the word separate from its neighbours; if no
            // space follows the midpoint, the word goes at the start.
            size_t at = text.find(' ', text.size() / 2);  // between two words
            text.insert(at == std::string::npos ? 0 : at + 1, std::string(kCommonWord) + " ");
          }
          // message_index counts across all sessions, so with 1,000,000 messages the indices
          // 12345, 62345, …, 962345 give the 20 phrase hits.
          if (message_index % 50000 == 12345) text += " the quantum flux capacitor hums";
          msg->BindText(1, id)
              .BindInt(2, o)
              .BindText(3, o % 2 ? "assistant" : "user")
              .BindText(4, text)
              .BindText(5, Iso(start + o * 30))
              .BindInt(6, static_cast<int64_t>(text.size()));
          // content_length is set from the text after any insertions, in bytes.
          if (Error err = msg->Exec()) return err;
        }
      }
      return Error();
    }), "generating");
  }
  auto t1 = std::chrono::steady_clock::now();
  Check(db.RebuildFTS(), "rebuild fts");
  auto t2 = std::chrono::steady_clock::now();
  // The marker is written only after the index is built, so an interrupted run leaves no marker
  // and the next run regenerates the archive.
  Check(db.SetSyncState("bench_shape", kShape), "marking archive");
  std::fprintf(stderr, "generated %d sessions, %lld messages in %.1f s; full-text index %.1f s\n",
               kSessions, static_cast<long long>(message_index),
               std::chrono::duration<double>(t1 - t0).count(),
               std::chrono::duration<double>(t2 - t1).count());
}

// Opens the cached archive if it passes the checks; otherwise deletes it, generates a new one and
// reopens it, keeping that handle for every benchmark.
struct Archive {
  fs::path path;
  std::unique_ptr<DB> db;

  Archive() {
    const char* env = std::getenv("QUORLANT_BENCH_DB");
    path = env ? env : "/tmp/quorlant-db-query-bench/sessions.db";
    if (fs::exists(path)) {
      auto opened = DB::Open(path.string());
      if (opened.ok()) {
        // Reuse needs three things: the file opens, its bench_shape marker equals kShape, and the
        // full-text index exists.
        Result<std::string> shape = (*opened)->GetSyncState("bench_shape");
        if (shape.ok() && *shape == kShape && (*opened)->HasFTS()) db = std::move(*opened);
      }
      if (!db) {
        std::fprintf(stderr, "cached archive at %s is not usable; generating again\n", path.c_str());
        // The rejected handle is closed before its files are deleted; the result of Close is
        // ignored here.
        if (opened.ok()) (*opened)->Close();
        RemoveArchive(path, /*with_lock=*/false);
      }
    }
    if (!db) {
      auto opened = DB::Open(path.string());
      if (!opened.ok()) Check(opened.error(), "open");
      Generate(**opened);
      // Reopen so that the measured reads start from the file as a server finds it.
      Check((*opened)->Close(), "close");
      // The size printed below is that of the main file only, not of its -wal or -shm files.
      opened = DB::Open(path.string());
      if (!opened.ok()) Check(opened.error(), "reopen");
      db = std::move(*opened);
    }
    std::fprintf(stderr, "archive %s: %.0f MiB\n", path.c_str(),
                 static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0));
  }
  ~Archive() {
    // The database is closed before its files are removed.
    db.reset();
    const char* del = std::getenv("QUORLANT_BENCH_DELETE");
    if (del && std::string(del) == "1") {
      RemoveArchive(path, /*with_lock=*/true);
      std::error_code ec;
      fs::remove(path.parent_path(), ec);  // only when empty
    }
  }
};

Archive& GetArchive() {
  static Archive archive;
  return archive;
}

// Times one call per iteration and reports the median and 95th percentile.
template <typename Call>
void Timed(benchmark::State& state, Call call) {
  // One sample per iteration; on an error the benchmark is skipped and no percentile counters are
  // set.
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (Error err = call()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Takes index floor(q·n), clamped to n − 1: with 200 samples p50 is ms[100] and p95 is ms[190];
  // with 20 samples they are ms[10] and ms[19], the slowest.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
}

// The list as the server asks for it by default: 200 sessions, one-shot
// sessions hidden.
SessionFilter DefaultList() {
  SessionFilter f;
  f.ExcludeOneShot = true;
  f.Limit = 200;
  return f;
}

void BM_ListSessionsFirstPage(benchmark::State& state) {
  DB& db = *GetArchive().db;
  Timed(state, [&]() -> Error {
    Result<quorlant::store::SessionPage> p = db.ListSessions(quorlant::util::Context(), DefaultList());
    if (!p.ok()) return p.error();
    benchmark::DoNotOptimize(p->Sessions.data());
    // The first page must be full; fewer than 200 rows counts as a failure.
    return p->Sessions.size() == 200 ? Error() : Error::New("short first page");
  });
}

void BM_ListSessionsPage50(benchmark::State& state) {
  DB& db = *GetArchive().db;
  SessionFilter f = DefaultList();
  // Forty-nine untimed calls, each fed the previous NextCursor, leave f holding the cursor that
  // page 50 starts from.
  for (int page = 1; page < 50; ++page) {  // the cursor of the 50th page
    Result<quorlant::store::SessionPage> p = db.ListSessions(quorlant::util::Context(), f);
    if (!p.ok() || p->NextCursor.empty()) {
      state.SkipWithError("archive has fewer than 50 pages");
      return;
    }
    f.Cursor = p->NextCursor;
  }
  Timed(state, [&]() -> Error {
    Result<quorlant::store::SessionPage> p = db.ListSessions(quorlant::util::Context(), f);
    if (!p.ok()) return p.error();
    benchmark::DoNotOptimize(p->Sessions.data());
    // Unlike the first page, page 50 only has to be non-empty.
    return p->Sessions.empty() ? Error::New("empty page 50") : Error();
  });
}

void SearchBench(benchmark::State& state, const char* query, const char* sort) {
  DB& db = *GetArchive().db;
  size_t hits = 0;
  // The filter is built inside the call, so its construction is part of each timed sample; hits
  // keeps the count from the last call.
  Timed(state, [&]() -> Error {
    SearchFilter f;
    f.Query = query;
    f.Sort = sort;
    f.Limit = 50;
    Result<quorlant::store::SearchPage> p = db.Search(quorlant::util::Context(), f);
    if (!p.ok()) return p.error();
    hits = p->Results.size();
    return hits == 0 ? Error::New("no hits") : Error();
  });
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_SearchCommonWord(benchmark::State& state) { SearchBench(state, kCommonWord, "relevance"); }
// Same word as BM_SearchCommonWord, sorted by recency instead of relevance.
void BM_SearchCommonWordRecency(benchmark::State& state) { SearchBench(state, kCommonWord, "recency"); }
void BM_SearchRarePhrase(benchmark::State& state) { SearchBench(state, kRarePhrase, "relevance"); }

BENCHMARK(BM_ListSessionsFirstPage)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSessionsPage50)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
// Common-word searches run 20 iterations and the others 200, so their p95 is the slowest sample
// (see Timed).
BENCHMARK(BM_SearchCommonWord)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCommonWordRecency)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRarePhrase)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
