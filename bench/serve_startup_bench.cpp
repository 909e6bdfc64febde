// Start-up and idle shutdown of `quorlant serve` with an archive that is
// already current: N small Claude Code transcripts (4 messages each, over 50
// projects) are written under /tmp and synced once with `quorlant sync`;
// then every iteration starts the real program, times it from the start to
// the readiness line (the first sync finds nothing changed), and times an
// idle shutdown from SIGTERM to the process exit.
//
// Counters: ready_ms (manual time) and shutdown_ms, per iteration.
//
//   build/release/bench/serve_startup_bench --benchmark_min_time=1x
#include <benchmark/benchmark.h>

#include <cstdio>

#include "quorlant/test_support.h"

namespace {

using namespace quorlant::cmd::testing;

// One archive per corpus size, made once and removed at exit.
struct Corpus {
  World world;
  bool ok = false;
};

Corpus& corpusFor(int n) {
  static std::map<int, std::unique_ptr<Corpus>> made;
  auto& c = made[n];
  if (c) return *c;
  c = std::make_unique<Corpus>();
  for (int i = 0; i < n; ++i) {
    const std::string id = "bench-" + std::to_string(i);
    World::writeFile(
        c->world.claudeProject("-work-project-" + std::to_string(i % 50)) + "/" + id + ".jsonl",
        claudeTranscript(id, "explain the change number " + std::to_string(i)));
  }
  auto sync = c->world.Run({"sync"});
  auto st = sync->Wait(std::chrono::minutes(30));
  c->ok = st && *st == 0;
  if (!c->ok) std::fprintf(stderr, "sync failed: %s\n", sync->Stderr().c_str());
  return *c;
}

void BM_ServeStartup(benchmark::State& state) {
  Corpus& corpus = corpusFor(static_cast<int>(state.range(0)));
  if (!corpus.ok) {
    state.SkipWithError("could not build the archive");
    return;
  }
  double shutdownMs = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    auto child = corpus.world.Run({"serve", "-port", std::to_string(freePort())});
    if (!child->WaitStdoutContains("listening at http://", std::chrono::minutes(5))) {
      state.SkipWithError("no readiness line");
      return;
    }
    const Clock::time_point ready = Clock::now();
    child->Signal(SIGTERM);
    auto st = child->Wait(std::chrono::seconds(30));
    const Clock::time_point ended = Clock::now();
    if (!st || *st != 0) {
      state.SkipWithError("serve did not stop cleanly");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(ready - start).count());
    shutdownMs += std::chrono::duration<double, std::milli>(ended - ready).count();
  }
  state.counters["shutdown_ms"] =
      benchmark::Counter(shutdownMs, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_ServeStartup)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
