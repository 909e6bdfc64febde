// Latency of the browsing endpoints over loopback on a large archive: the
// session list (200 per page, first page and a page 20 deep), a transcript
// page of 1,000 messages, and the full-text search (words of different
// frequency and a two-word phrase); and the store calls alone, to show the
// query's share.
//
// The archive (10,000 sessions, 1,000,000 messages; every hundredth session
// holds 1,090 messages, the others 90) is generated in-process into a
// temporary directory and indexed once; it is removed at exit. Set
// QUORLANT_BENCH_ARCHIVE to a path to keep the archive there and reuse it on
// the next run. Requests go through the whole server (pipeline, router,
// time limit, handler, store) on one kept-alive connection. Counters:
// p50_ms and p99_ms of the request latency seen by the client, and the
// answer size in bytes.
//
//   build/api-release/bench/api_bench --benchmark_min_time=1x
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_util.h"
#include "db/db.h"
#include "loopback_api.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
using namespace quorlant;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 10000;
constexpr int kLongEvery = 100;      // every hundredth session is long
constexpr int kLongSize = 1090;      // messages of a long session
constexpr int kShortSize = 90;       // messages of the others
// Requests per benchmark (QUORLANT_BENCH_SAMPLES; the searches take up
// to a second each on this archive).
const int kSamples = std::getenv("QUORLANT_BENCH_SAMPLES") ? std::atoi(std::getenv("QUORLANT_BENCH_SAMPLES")) : 100;

void Check(const util::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

// Deterministic transcript-like text: words of a fixed vocabulary (the
// first ones frequent), code-like tokens, varied lengths (mean ~620 bytes).
class TextGen {
 public:
  TextGen() : words_(bench::RandomWords(rng_, 5000)) {}
  const std::string& Word(size_t i) const { return words_[i]; }
  std::string Text() {
    const size_t target = 40 + Next() % 1160;
    std::string s;
    if (++count_ % 5000 == 0) s += "zyzzyva ";  // a rare word: 200 messages
    while (s.size() < target) {
      const uint64_t r = Next();
      if (r % 17 == 0) {
        s += "foo_bar(" + std::to_string(r % 1000) + ") ";
      } else if (r % 5 == 0) {
        s += words_[r % 50] + " ";  // frequent words: indexes 0, 5, ..., 45
      } else {
        s += words_[r % words_.size()] + " ";
      }
    }
    return s;
  }

 private:
  uint64_t Next() { return rng_.Next(); }
  bench::XorShift rng_;
  std::vector<std::string> words_;
  long long count_ = 0;
};

std::string Stamp(int i) {
  // One session per 10 minutes, going back from 2025-06-30.
  const long long minutes = 10LL * (kSessions - i);
  const long long day = minutes / 1440, rem = minutes % 1440;
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-%02lld-%02lldT%02lld:%02lld:00Z", 6 - day / 30,
                30 - day % 30, rem / 60, rem % 60);
  return buf;
}

void Generate(db::DB& d, TextGen& gen) {
  Check(d.DropFTS(), "drop fts");
  long long total = 0;
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "sess-" + std::to_string(i);
    const int n = i % kLongEvery == 0 ? kLongSize : kShortSize;
    store::Session s;
    s.ID = id;
    s.Project = "project-" + std::to_string(i % 40);
    s.Machine = i % 3 ? "laptop" : "desktop";
    s.Agent = i % 5 ? "claude" : "codex";
    s.FirstMessage = "first message of " + id;
    s.StartedAt = Stamp(i);
    s.EndedAt = Stamp(i);
    s.MessageCount = n;
    s.UserMessageCount = n / 2;
    Check(d.UpsertSession(s), "upsert");
    std::vector<store::Message> msgs;
    msgs.reserve(static_cast<size_t>(n));
    for (int o = 0; o < n; ++o) {
      store::Message m;
      m.SessionID = id;
      m.Ordinal = o;
      m.Role = o % 2 == 0 ? "user" : "assistant";
      m.Content = gen.Text();
      m.ContentLength = static_cast<int>(m.Content.size());
      m.Timestamp = Stamp(i);
      m.Model = o % 2 ? "model-x" : "";
      msgs.push_back(std::move(m));
    }
    Check(d.InsertMessages(msgs), "insert");
    total += n;
  }
  Check(d.RebuildFTS(), "rebuild fts");
  std::fprintf(stderr, "generated %d sessions, %lld messages\n", kSessions, total);
}

struct Rig {
  fs::path dir;
  bool keep = false;
  std::unique_ptr<db::DB> store;
  std::unique_ptr<bench::LoopbackAPI> api;
  TextGen gen;
  std::string cursor20;  // cursor of the 21st page of the list

  Rig() {
    util::SetLogSink([](std::string_view) {});
    std::string path;
    if (const char* keepAt = std::getenv("QUORLANT_BENCH_ARCHIVE")) {
      path = keepAt;
      keep = true;
    } else {
      std::string tmpl = (fs::temp_directory_path() / "quorlant-api-bench-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) std::exit(1);
      dir = tmpl;
      path = (dir / "sessions.db").string();
    }
    const bool fresh = !fs::exists(path);
    auto t0 = Clock::now();
    auto opened = db::DB::Open(path);
    if (!opened.ok()) Check(opened.error(), "open");
    store = std::move(*opened);
    if (fresh) Generate(*store, gen);
    std::fprintf(stderr, "archive ready in %.1f s\n",
                 std::chrono::duration<double>(Clock::now() - t0).count());

    api = std::make_unique<bench::LoopbackAPI>(store.get());

    // Walk the list to page 21 for the deep-page benchmark.
    httplib::Client cli("127.0.0.1", api->Port());
    std::string q = "/api/v1/sessions?limit=200";
    for (int page = 0; page < 20; page++) {
      auto res = cli.Get(q);
      if (!res || res->status != 200) std::exit(1);
      cursor20 = nlohmann::json::parse(res->body)["next_cursor"];
      q = "/api/v1/sessions?limit=200&cursor=" + cursor20;
    }
  }
  ~Rig() {
    api.reset();
    store.reset();
    if (!keep) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    util::SetLogSink(nullptr);
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// GETs `path` kSamples times (after a few warm-up requests) on one
// kept-alive connection and reports the latency percentiles.
void Measure(benchmark::State& state, const std::string& path) {
  Rig& rig = TheRig();
  httplib::Client cli("127.0.0.1", rig.api->Port());
  cli.set_keep_alive(true);
  cli.set_read_timeout(60, 0);
  size_t bytes = 0;
  for (int i = 0; i < 5; i++) cli.Get(path);
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < kSamples; i++) {
      const auto t0 = Clock::now();
      auto res = cli.Get(path);
      const auto t1 = Clock::now();
      if (!res || res->status != 200) {
        state.SkipWithError(("request failed: " + path).c_str());
        return;
      }
      bytes = res->body.size();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ListFirstPage(benchmark::State& state) { Measure(state, "/api/v1/sessions?limit=200"); }
void BM_ListPage21(benchmark::State& state) {
  Measure(state, "/api/v1/sessions?limit=200&cursor=" + TheRig().cursor20);
}
void BM_Messages1000(benchmark::State& state) {
  Measure(state, "/api/v1/sessions/sess-" + std::to_string(kLongEvery * 7) +
                     "/messages?limit=1000");
}
void BM_Messages1000Desc(benchmark::State& state) {
  Measure(state, "/api/v1/sessions/sess-" + std::to_string(kLongEvery * 7) +
                     "/messages?limit=1000&direction=desc");
}
// A frequent word (in about a third of all messages), an ordinary one (about
// 1.6%), a rare one (200 messages), and a two-word phrase (about 0.2%).
void BM_SearchFrequentWord(benchmark::State& state) {
  Measure(state, "/api/v1/search?q=" + TheRig().gen.Word(5));
}
void BM_SearchOrdinaryWord(benchmark::State& state) {
  Measure(state, "/api/v1/search?q=" + TheRig().gen.Word(4321));
}
void BM_SearchRareWord(benchmark::State& state) { Measure(state, "/api/v1/search?q=zyzzyva"); }
void BM_SearchPhrase(benchmark::State& state) {
  Measure(state, "/api/v1/search?q=" + TheRig().gen.Word(5) + "%20" + TheRig().gen.Word(10));
}

// The store calls alone, for the share of the query in the figures above.
template <typename F>
void MeasureStore(benchmark::State& state, F call) {
  for (int i = 0; i < 3; i++) call();
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < kSamples; i++) {
      const auto t0 = Clock::now();
      call();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
}
void BM_StoreListFirstPage(benchmark::State& state) {
  store::SessionFilter f;
  f.Limit = 200;
  f.ExcludeOneShot = true;
  MeasureStore(state, [&] {
    if (!TheRig().store->ListSessions(util::Context(), f).ok()) std::exit(1);
  });
}
void BM_StoreMessages1000(benchmark::State& state) {
  MeasureStore(state, [&] {
    if (!TheRig().store->GetMessages(util::Context(), "sess-700", 0, 1000, true).ok()) std::exit(1);
  });
}
void BM_StoreSearchOrdinaryWord(benchmark::State& state) {
  store::SearchFilter f;
  f.Query = TheRig().gen.Word(4321);
  f.Sort = "relevance";
  f.Limit = 50;
  MeasureStore(state, [&] {
    if (!TheRig().store->Search(util::Context(), f).ok()) std::exit(1);
  });
}

BENCHMARK(BM_ListFirstPage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListPage21)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Messages1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Messages1000Desc)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchFrequentWord)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchOrdinaryWord)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRareWord)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchPhrase)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreListFirstPage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreMessages1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreSearchOrdinaryWord)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
