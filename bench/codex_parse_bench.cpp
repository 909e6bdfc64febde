// ParseCodexSession throughput on a 50 MB rollout with many function calls,
// beside the floor of merely splitting and validating the same lines.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corpus_codex.h"
#include "parser/codex_parser.h"
#include "parser/jsonl.h"

namespace {

constexpr size_t kRolloutBytes = 50u << 20;

// The rollout, written once per process into a temporary file.
struct Rollout {
  std::string path;
  int64_t size = 0;

  Rollout() {
    char tmpl[] = "/tmp/quorlant-codex-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    close(fd);
    path = tmpl;
    std::string data = quorlant::bench::GenerateCodexRollout(kRolloutBytes);
    size = static_cast<int64_t>(data.size());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
      std::abort();
    }
  }
  ~Rollout() { std::remove(path.c_str()); }
};

const Rollout& rollout() {
  static Rollout r;
  return r;
}

void BM_ParseCodexSession(benchmark::State& state) {
  const Rollout& r = rollout();
  size_t messages = 0, calls = 0;
  for (auto _ : state) {
    auto parsed = quorlant::parser::ParseCodexSession(r.path, "bench", false);
    if (!parsed.ok() || !parsed->has_value()) {
      state.SkipWithError("parse failed");
      return;
    }
    messages = (*parsed)->Messages.size();
    calls = 0;
    for (const auto& m : (*parsed)->Messages) calls += m.ToolCalls.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(state.iterations() * r.size);
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["tool_calls"] = static_cast<double>(calls);
}
BENCHMARK(BM_ParseCodexSession)->Unit(benchmark::kMillisecond);

// Baseline: the shared line reader and JSON validation alone, the part of a
// parse that no parser can avoid.
void BM_ReadAndValidateLines(benchmark::State& state) {
  const Rollout& r = rollout();
  for (auto _ : state) {
    size_t lines = 0;  // readJSONLFrom hands over only valid JSON lines
    auto res = quorlant::parser::readJSONLFrom(r.path, 0, [&](std::string&&) { ++lines; });
    if (!res.err.ok()) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * r.size);
}
BENCHMARK(BM_ReadAndValidateLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
