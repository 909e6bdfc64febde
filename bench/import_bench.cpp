// Chat-export import of a large generated ChatGPT export: the reader alone
// (ParseChatGPTExport) and the whole import into a fresh archive
// (ImportChatGPT), in conversations per second, with the peak of live C++
// heap bytes during the run. The export is read one conversation at a time,
// so the peak must stay flat as the export grows: each benchmark runs on a
// small and on the full-size export to show it.
//
// The exports (QUORLANT_BENCH_EXPORT_MB megabytes, default 500, and a tenth
// of that) are generated into a temporary directory at start and removed at
// exit.
//
//   build/release/bench/import_bench --benchmark_repetitions=1
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_util.h"
#include "db/db.h"
#include "heap_count.h"
#include "importer/import.h"
#include "parser/chatgpt_export.h"

namespace {

using nlohmann::json;
using quorlant::bench::ScopedTempDir;

struct Export {
  std::string dir;
  int conversations = 0;
  int64_t bytes = 0;
};

// Writes conversations of 10 turns (a user message, an answer, and every
// third turn a code run) until the file holds `mb` megabytes.
Export Generate(const std::string& dir, int64_t mb) {
  quorlant::bench::XorShift rng;
  auto words = quorlant::bench::RandomWords(rng, 5000);
  auto text = [&](size_t target) {
    std::string s;
    while (s.size() < target) s += words[rng.Next() % words.size()] + " ";
    return s;
  };
  Export e{dir};
  std::ofstream out(dir + "/conversations.json", std::ios::binary);
  out << "[";
  const int64_t limit = mb << 20;
  while (e.bytes < limit) {
    json mapping = json::object();
    std::string parent;
    int node = 0;
    auto add = [&](const std::string& role, json content, const std::string& model = "") {
      const std::string key = "node-" + std::to_string(node++);
      json msg = {{"author", {{"role", role}}},
                  {"content", std::move(content)},
                  {"create_time", 1700000000.0 + node}};
      if (!model.empty()) msg["metadata"] = {{"model_slug", model}};
      mapping[key] = {{"id", key},
                      {"parent", parent.empty() ? json(nullptr) : json(parent)},
                      {"children", json::array()},
                      {"message", msg}};
      parent = key;
    };
    for (int turn = 0; turn < 10; turn++) {
      add("user", {{"content_type", "text"}, {"parts", {text(200 + rng.Next() % 400)}}});
      add("assistant", {{"content_type", "text"}, {"parts", {text(400 + rng.Next() % 1200)}}},
          "gpt-4o");
      if (turn % 3 == 0) {
        add("tool", {{"content_type", "code"}, {"language", "python"}, {"text", text(120)}});
        add("tool", {{"content_type", "execution_output"}, {"text", text(80)}});
      }
    }
    json conv = {{"conversation_id", "conv-" + std::to_string(e.conversations)},
                 {"title", text(30)},
                 {"create_time", 1700000000.5},
                 {"update_time", 1700000900.5},
                 {"current_node", parent},
                 {"mapping", std::move(mapping)}};
    const std::string s = conv.dump();
    if (e.conversations > 0) out << ",";
    out << s;
    e.bytes += static_cast<int64_t>(s.size()) + 1;
    e.conversations++;
  }
  out << "]";
  return e;
}

// Exports by size in MB, generated on first use and kept for the run.
const Export& ExportOf(int64_t mb) {
  static ScopedTempDir root("quorlant-import-bench");
  static std::map<int64_t, Export> made;
  auto it = made.find(mb);
  if (it != made.end()) return it->second;
  const std::string dir = root.path + "/export-" + std::to_string(mb);
  std::filesystem::create_directories(dir);
  std::fprintf(stderr, "generating a %lld MB ChatGPT export...\n", static_cast<long long>(mb));
  return made.emplace(mb, Generate(dir, mb)).first->second;
}

int64_t FullSizeMB() {
  const char* v = getenv("QUORLANT_BENCH_EXPORT_MB");
  return v != nullptr && atoll(v) > 0 ? atoll(v) : 500;
}

void Report(benchmark::State& state, const Export& e, int64_t conversations) {
  state.counters["conversations_per_s"] =
      benchmark::Counter(static_cast<double>(conversations), benchmark::Counter::kIsRate);
  state.counters["export_MB"] = static_cast<double>(e.bytes) / (1 << 20);
  state.counters["peak_heap_MB"] = static_cast<double>(g_peak.load()) / (1 << 20);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["max_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}

void BM_ParseChatGPTExport(benchmark::State& state) {
  const Export& e = ExportOf(state.range(0) == 0 ? FullSizeMB() / 10 : FullSizeMB());
  int64_t conversations = 0;
  g_peak.store(g_live.load());
  for (auto _ : state) {
    quorlant::util::Error err =
        quorlant::parser::ParseChatGPTExport(e.dir, nullptr, [&](quorlant::parser::ParseResult r) {
          benchmark::DoNotOptimize(r.Messages.data());
          conversations++;
          return quorlant::util::Error();
        });
    if (err) state.SkipWithError(err.message().c_str());
  }
  Report(state, e, conversations);
}
BENCHMARK(BM_ParseChatGPTExport)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ImportChatGPT(benchmark::State& state) {
  const Export& e = ExportOf(state.range(0) == 0 ? FullSizeMB() / 10 : FullSizeMB());
  int64_t conversations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScopedTempDir data("quorlant-import-bench-db");
    auto opened = quorlant::db::DB::Open(data.path + "/sessions.db");
    if (!opened.ok()) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    g_peak.store(g_live.load());
    state.ResumeTiming();
    quorlant::importer::ImportStats stats;
    quorlant::util::Error err =
        quorlant::importer::ImportChatGPT(quorlant::util::Context::Background(), **opened, e.dir,
                                          data.path + "/assets", nullptr, &stats);
    if (err) state.SkipWithError(err.message().c_str());
    conversations += stats.Imported;
    state.PauseTiming();
    (void)(*opened)->Close();
    state.ResumeTiming();
  }
  Report(state, e, conversations);
}
BENCHMARK(BM_ImportChatGPT)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
