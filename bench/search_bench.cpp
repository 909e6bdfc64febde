// Archive search on 1M messages in 20k sessions: each case of the table
// runs through the archive's search ("ours") and through the plain
// one-statement search it replaced ("reference"), in the same run on the
// same file, and reports p50 and p95 of one call (p50_ms, p95_ms) with the
// rows the rank threshold passed over.
//
// The archive is generated on the first run (src/db/search_corpus_testing.h:
// word rates "zebra" 0.02%, "alpha" 2%, "beta" 20%, "gamma" 50% of messages)
// and kept at QUORLANT_BENCH_DB (default
// /tmp/quorlant-search-bench/sessions.db).
//
//   build/rel/bench/search_bench --benchmark_filter=beta
// QUORLANT_BENCH_SAMPLES sets the calls per case (default 30 for ours, 5 for
// the reference, which takes seconds on common words).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/search_corpus_testing.h"
#include "db/search_reference_testing.h"

namespace {

namespace fs = std::filesystem;
using quorlant::db::DB;
using quorlant::store::SearchFilter;
using quorlant::store::SearchPage;
using quorlant::util::Result;

constexpr int kSessions = 20000;

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

DB& Archive() {
  static std::unique_ptr<DB> db = [] {
    const char* env = std::getenv("QUORLANT_BENCH_DB");
    const fs::path path = env ? env : "/tmp/quorlant-search-bench/sessions.db";
    fs::create_directories(path.parent_path());
    const bool fresh = !fs::exists(path);
    Result<std::unique_ptr<DB>> opened = DB::Open(path.string());
    if (!opened.ok()) Die("open: " + opened.error().message());
    if (fresh) {
      auto t0 = std::chrono::steady_clock::now();
      auto made = quorlant::db::testing::BuildSearchCorpus(**opened, kSessions);
      if (!made.ok()) Die("generating: " + made.error().message());
      std::fprintf(stderr, "generated %lld sessions, %lld messages in %.0f s\n",
                   static_cast<long long>(made->sessions), static_cast<long long>(made->messages),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // The generation leaves a WAL of hundreds of MB behind; a live archive's
    // is checkpointed as it goes, so the reads are measured without it.
    sqlite3* raw = nullptr;
    if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK ||
        sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
      Die(std::string("checkpoint: ") + sqlite3_errmsg(raw));
    }
    sqlite3_close(raw);
    return std::move(*opened);
  }();
  return *db;
}

int Samples(int fallback) {
  const char* env = std::getenv("QUORLANT_BENCH_SAMPLES");
  return env ? std::max(1, std::atoi(env)) : fallback;
}

template <typename Call>
void Timed(benchmark::State& state, Call call) {
  std::vector<double> ms;
  size_t hits = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Result<SearchPage> page = call();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!page.ok()) {
      state.SkipWithError(page.error().message().c_str());
      return;
    }
    hits = page->Results.size();
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  state.counters["hits"] = static_cast<double>(hits);
}

struct Case {
  const char* name;
  SearchFilter filter;
};

const Case kCases[] = {
    {"rare", {.Query = "zebra", .Sort = "relevance"}},
    {"2pct", {.Query = "alpha", .Sort = "relevance"}},
    {"20pct", {.Query = "beta", .Sort = "relevance"}},
    {"50pct", {.Query = "gamma", .Sort = "relevance"}},
    {"phrase", {.Query = "red green", .Sort = "relevance"}},
    {"prefix", {.Query = "conf*", .Sort = "relevance"}},
    {"20pct_page2", {.Query = "beta", .Sort = "relevance", .Cursor = 50}},
    {"rare_recency", {.Query = "zebra", .Sort = "recency"}},
    {"2pct_recency", {.Query = "alpha", .Sort = "recency"}},
    {"20pct_recency", {.Query = "beta", .Sort = "recency"}},
    {"50pct_recency", {.Query = "gamma", .Sort = "recency"}},
    {"phrase_recency", {.Query = "red green", .Sort = "recency"}},
    {"prefix_recency", {.Query = "conf*", .Sort = "recency"}},
    {"20pct_recency_page2", {.Query = "beta", .Sort = "recency", .Cursor = 50}},
};

void Ours(benchmark::State& state, SearchFilter f) {
  f.Limit = 50;
  Timed(state, [&] { return Archive().Search(quorlant::util::Context(), f); });
}

void Reference(benchmark::State& state, SearchFilter f) {
  f.Limit = 50;
  Timed(state, [&]() -> Result<SearchPage> {
    Result<quorlant::db::Pool::Lease> lease = Archive().Reader()->Acquire();
    if (!lease.ok()) return lease.error();
    return quorlant::db::testing::ReferenceSearch(**lease, f);
  });
}

const bool kRegistered = [] {
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark((std::string("search/") + c.name + "/ours").c_str(), Ours,
                                 c.filter)
        ->Iterations(Samples(30))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("search/") + c.name + "/reference").c_str(),
                                 Reference, c.filter)
        ->Iterations(Samples(5))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
