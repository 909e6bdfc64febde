// VS Code Copilot operation logs: the replay of a 50,000-operation log that
// builds a chat document of about 20 MB, beside the floor of parsing that
// document once, and the whole parse of the log into a session.
//
//   BM_ReconstructJSONL/<ops>    the replay alone (12,500 and 50,000 operations): seconds, MB/s of
//   log,
//                                operations/s, the document's size and the
//                                peak of live C++ heap bytes during one replay
//   BM_ParseFinalDocument        the finished document parsed once as JSON
//                                (the floor a replay cannot beat)
//   BM_ParseVSCodeCopilotSession the log replayed, decoded and turned into
//                                messages
//
// The log is written under /tmp and removed at exit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_util.h"
#include "heap_count.h"
#include "parser/vscode_copilot_parser.h"
#include "parser/vscode_oplog.h"

namespace {

namespace qb = quorlant::bench;
namespace qp = quorlant::parser;
using nlohmann::json;

constexpr int kOperations = 50000;

struct Log {
  qb::ScopedTempDir dir{"quorlant-vscode-oplog-bench"};
  std::string path = dir.path + "/chat.jsonl";
  int64_t bytes = 0;
  std::string document;  // what the replay must give
};

// Requests pushed one by one, each then given a response item and, every
// fourth, a result set in place: the shape of a long chat's log.
const Log& TheLog(int operations = kOperations) {
  static std::map<int, Log> logs;  // removed with their folders at exit
  auto [it, fresh] = logs.try_emplace(operations);
  Log* l = &it->second;
  if (fresh) {
    qb::XorShift rng;
    const std::vector<std::string> vocab = qb::RandomWords(rng, 2000);
    auto words = [&](int n) {
      std::string out;
      for (int i = 0; i < n; ++i) out += (i ? " " : "") + vocab[rng.Next() % vocab.size()];
      return out;
    };
    std::ofstream out(l->path, std::ios::binary | std::ios::trunc);
    auto write = [&](const json& op) {
      std::string line = op.dump() + "\n";
      l->bytes += static_cast<int64_t>(line.size());
      out << line;
    };
    write({{"kind", 0},
           {"v",
            {{"version", 3},
             {"sessionId", "bench"},
             {"creationDate", 1758362400000},
             {"requests", json::array()}}}});
    int ops = 1;
    for (int r = 0; ops < operations; ++r) {
      const std::string n = std::to_string(r);
      write({{"kind", 2},
             {"k", {"requests"}},
             {"v", json::array({{{"requestId", "req-" + n},
                                 {"message", {{"text", words(45)}}},
                                 {"timestamp", 1758362400000 + 1000 * r},
                                 {"response", json::array()}}})}});
      ++ops;
      if (ops >= operations) break;
      write({{"kind", 2},
             {"k", {"requests", r, "response"}},
             {"v", json::array({{{"kind", "toolInvocationSerialized"},
                                 {"toolId", "run_in_terminal"},
                                 {"toolCallId", "call-" + n},
                                 {"toolSpecificData", {{"command", "make test"}}}},
                                {{"value", words(45)}}})}});
      ++ops;
      if (ops < operations && r % 4 == 0) {
        write({{"kind", 1},
               {"k", {"requests", r, "result"}},
               {"v", {{"timings", {{"firstProgress", 900}, {"totalElapsed", 4000}}}}}});
        ++ops;
      }
    }
    out.close();
    auto doc = qp::reconstructJSONL(l->path);
    if (!doc.ok() || !*doc) std::abort();
    l->document = std::move(**doc);
  }
  return *l;
}

void BM_ReconstructJSONL(benchmark::State& state) {
  const int operations = static_cast<int>(state.range(0));
  const Log& log = TheLog(operations);
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t before = g_live.load();
    g_peak.store(before);
    auto doc = qp::reconstructJSONL(log.path);
    if (!doc.ok() || !*doc || (*doc)->size() != log.document.size()) {
      state.SkipWithError("replay gave another document");
      return;
    }
    peak = std::max(peak, g_peak.load() - before);
  }
  state.SetBytesProcessed(state.iterations() * log.bytes);
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * operations,
                                               benchmark::Counter::kIsRate);
  state.counters["log_MB"] = static_cast<double>(log.bytes) / 1e6;
  state.counters["document_MB"] = static_cast<double>(log.document.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
}
// A quarter of the log beside the whole: operations/s stay level when the
// replay is linear.
BENCHMARK(BM_ReconstructJSONL)
    ->Arg(kOperations / 4)
    ->Arg(kOperations)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

void BM_ParseFinalDocument(benchmark::State& state) {
  const Log& log = TheLog();
  for (auto _ : state) {
    json doc = json::parse(log.document);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(log.document.size()));
}
BENCHMARK(BM_ParseFinalDocument)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ParseVSCodeCopilotSession(benchmark::State& state) {
  const Log& log = TheLog();
  for (auto _ : state) {
    auto r = qp::ParseVSCodeCopilotSession(log.path, "bench", "local");
    if (!r.ok() || !*r) {
      state.SkipWithError("no session");
      return;
    }
    state.counters["messages"] = static_cast<double>((*r)->Messages.size());
  }
  state.SetBytesProcessed(state.iterations() * log.bytes);
}
BENCHMARK(BM_ParseVSCodeCopilotSession)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
