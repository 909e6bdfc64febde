// A large transcript page over loopback: time to the last byte and the
// server's memory per reader, plain and with gzip, for one reader and for
// several at once.
//
// Two sessions are generated into a temporary archive: "page", 1,000
// messages whose page is about 7 MB of JSON (every fourth message carries a
// tool result of about 25 KB with one result event), and "huge", two
// messages, one with a tool result of 60 MB. Each request goes through the
// whole server (pipeline, router, time limit, handler, store) on a fresh
// connection ("Connection: close") from a plain socket that reads and drops
// the answer, so the client keeps nothing in this process.
//
// Counters: p50_ms and p95_ms of the time from sending the request to the
// last byte; cpu_ms, the process's CPU time per request (server and client:
// steadier than the times on a busy machine); wire_kb, the answer's size on
// the wire; and mb_per_reader, the peak growth of the process's anonymous
// resident memory (RssAnon, sampled every millisecond; the archive's
// memory-mapped pages are not counted) over the rounds of the run, divided
// by the readers of a round. A round of the same readers runs first,
// unmeasured, so that every read connection has its caches filled, and
// freed memory goes back to the system before the measured rounds. The
// allocator keeps what one configuration freed for the next, so the memory
// figures are sound only for one configuration per process:
//
//   build/release/bench/page_bench --benchmark_filter='BM_Page1000/readers:8/gzip:1/'
//   QUORLANT_BENCH_SAMPLES=40 build/release/bench/page_bench
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "db/db.h"
#include "loopback_api.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
using namespace quorlant;
using Clock = std::chrono::steady_clock;

// Rounds per benchmark (QUORLANT_BENCH_SAMPLES).
const int kRounds =
    std::getenv("QUORLANT_BENCH_SAMPLES") ? std::atoi(std::getenv("QUORLANT_BENCH_SAMPLES")) : 20;

void Check(const util::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

// Transcript-like text of about n bytes: words, code, markup and a little
// non-ASCII, one line of about 80 bytes at a time.
std::string Text(bench::XorShift& rng, const std::vector<std::string>& words, size_t n) {
  std::string s;
  while (s.size() < n) {
    const uint64_t r = rng.Next();
    if (r % 11 == 0) {
      s += "if (a < b && c > d) { return \"x\"; }\n";
    } else if (r % 13 == 0) {
      s += "caf\u00e9 \u2014 na\u00efve r\u00e9sum\u00e9\n";
    } else {
      for (int k = 0; k < 12; k++) s += words[rng.Next() % words.size()] + ' ';
      s += '\n';
    }
  }
  return s;
}

store::Session MakeSession(const std::string& id, int messages) {
  store::Session s;
  s.ID = id;
  s.Project = "bench";
  s.Machine = "box";
  s.Agent = "claude";
  s.FirstMessage = "first message of " + id;
  s.StartedAt = "2025-06-01T10:00:00Z";
  s.EndedAt = "2025-06-01T11:00:00Z";
  s.MessageCount = messages;
  s.UserMessageCount = messages / 2;
  return s;
}

store::Message MakeMessage(const std::string& id, int ordinal, std::string content) {
  store::Message m;
  m.SessionID = id;
  m.Ordinal = ordinal;
  m.Role = ordinal % 2 == 0 ? "user" : "assistant";
  m.Content = std::move(content);
  m.ContentLength = static_cast<int>(m.Content.size());
  m.Timestamp = "2025-06-01T10:00:00Z";
  m.Model = ordinal % 2 ? "model-x" : "";
  return m;
}

store::ToolCall BashCall(int n, std::string result, std::string event) {
  store::ToolCall tc;
  tc.ToolName = "Bash";
  tc.Category = "Bash";
  tc.ToolUseID = "toolu_" + std::to_string(n);
  tc.InputJSON = R"({"command":"grep -rn \"needle\" src/ | head -500"})";
  tc.ResultContentLength = static_cast<int>(result.size());
  tc.ResultContent = std::move(result);
  if (!event.empty()) {
    store::ToolResultEvent ev;
    ev.ToolUseID = tc.ToolUseID;
    ev.Source = "bash";
    ev.Status = "completed";
    ev.ContentLength = static_cast<int>(event.size());
    ev.Content = std::move(event);
    tc.ResultEvents.push_back(std::move(ev));
  }
  return tc;
}

void Generate(db::DB& d) {
  bench::XorShift rng;
  const std::vector<std::string> words = bench::RandomWords(rng, 3000);
  std::vector<store::Message> page;
  for (int o = 0; o < 1000; o++) {
    store::Message m = MakeMessage("page", o, Text(rng, words, 200 + rng.Next() % 400));
    if (o % 4 == 1) {
      m.HasToolUse = true;
      m.ToolCalls.push_back(BashCall(o, Text(rng, words, 22000 + rng.Next() % 6000),
                                     Text(rng, words, 1000)));
    }
    page.push_back(std::move(m));
  }
  Check(d.UpsertSession(MakeSession("page", 1000)), "upsert");
  Check(d.InsertMessages(page), "insert page");

  std::vector<store::Message> huge = {MakeMessage("huge", 0, "run the big job"),
                                      MakeMessage("huge", 1, "here is its output")};
  huge[1].HasToolUse = true;
  huge[1].ToolCalls.push_back(BashCall(1, Text(rng, words, 60u << 20), ""));
  Check(d.UpsertSession(MakeSession("huge", 2)), "upsert");
  Check(d.InsertMessages(huge), "insert huge");
}

struct Rig {
  fs::path dir;
  std::unique_ptr<db::DB> store;
  std::unique_ptr<bench::LoopbackAPI> api;

  Rig() {
    util::SetLogSink([](std::string_view) {});
    dir = bench::MakeTempDir("quorlant-page-bench");
    auto opened = db::DB::Open((dir / "sessions.db").string());
    if (!opened.ok()) Check(opened.error(), "open");
    store = std::move(*opened);
    const auto t0 = Clock::now();
    Generate(*store);
    std::fprintf(stderr, "archive ready in %.1f s\n",
                 std::chrono::duration<double>(Clock::now() - t0).count());
    api = std::make_unique<bench::LoopbackAPI>(store.get());
    CheckAnswers();
  }
  ~Rig() {
    api.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    util::SetLogSink(nullptr);
  }

  // The gzip answer (where the server gives one) decodes to the plain one.
  void CheckAnswers() {
    httplib::Client cli("127.0.0.1", api->Port());
    cli.set_read_timeout(120, 0);
    for (const char* path : {"/api/v1/sessions/page/messages?limit=1000",
                             "/api/v1/sessions/huge/messages"}) {
      auto plain = cli.Get(path, {{"Accept-Encoding", "identity"}});
      auto gzip = cli.Get(path, {{"Accept-Encoding", "gzip"}});
      if (!plain || !gzip || plain->status != 200 || plain->body != gzip->body) {
        std::fprintf(stderr, "%s: the gzip answer differs from the plain one\n", path);
        std::exit(1);
      }
      std::fprintf(stderr, "%s: %.1f MB of JSON, gzip %s\n", path,
                   static_cast<double>(plain->body.size()) / 1e6,
                   gzip->has_header("Content-Encoding") ? "used" : "not offered");
    }
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

long StatusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

// CPU time of the whole process (server and clients), user and system.
double ProcessCPUms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The highest RssAnon seen while it runs, from the moment it starts.
class PeakSampler {
 public:
  PeakSampler() : peak_kb_(StatusKB("RssAnon:")) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_kb_ = std::max(peak_kb_.load(), StatusKB("RssAnon:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~PeakSampler() { Stop(); }
  long Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_kb_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_kb_;
  std::thread thread_;
};

// One request on a fresh connection; the answer is read to its end and
// dropped. The milliseconds to the last byte, or -1 on failure.
double Fetch(int port, const std::string& path, bool gzip, size_t* wire_bytes) {
  const int fd = bench::ConnectLoopback(port);
  if (fd < 0) return -1;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAccept-Encoding: " + (gzip ? "gzip" : "identity") +
                          "\r\nConnection: close\r\n\r\n";
  const auto t0 = Clock::now();
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  static thread_local char buf[1 << 16];
  size_t total = 0;
  bool ok = false;
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    if (total == 0) ok = n >= 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
    total += static_cast<size_t>(n);
  }
  const auto t1 = Clock::now();
  ::close(fd);
  *wire_bytes = total;
  return ok ? std::chrono::duration<double, std::milli>(t1 - t0).count() : -1;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// `readers` requests at once; the milliseconds of each, or an empty list
// when one failed.
std::vector<double> Round(int port, const std::string& path, bool gzip, int readers,
                          size_t* wire) {
  std::vector<double> ms(static_cast<size_t>(readers));
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; i++) {
    threads.emplace_back([&, i] {
      size_t bytes = 0;
      ms[static_cast<size_t>(i)] = Fetch(port, path, gzip, &bytes);
      if (i == 0) *wire = bytes;
    });
  }
  for (auto& t : threads) t.join();
  if (std::any_of(ms.begin(), ms.end(), [](double v) { return v < 0; })) return {};
  return ms;
}

// range(0): readers at once; range(1): 1 for gzip.
void Measure(benchmark::State& state, const std::string& path, int rounds) {
  const int port = TheRig().api->Port();
  const int readers = static_cast<int>(state.range(0));
  const bool gzip = state.range(1) != 0;
  size_t wire = 0;
  Round(port, path, gzip, readers, &wire);  // fills the caches
  std::vector<double> ms;
  double peak_mb = 0, cpu_ms = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const long start_kb = StatusKB("RssAnon:");
    const double start_cpu = ProcessCPUms();
    PeakSampler peak;
    for (int round = 0; round < rounds; round++) {
      std::vector<double> got = Round(port, path, gzip, readers, &wire);
      if (got.empty()) {
        state.SkipWithError(("request failed: " + path).c_str());
        return;
      }
      ms.insert(ms.end(), got.begin(), got.end());
    }
    peak_mb = static_cast<double>(peak.Stop() - start_kb) / 1024.0;
    cpu_ms = ProcessCPUms() - start_cpu;
  }
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p95_ms"] = Percentile(ms, 0.95);
  state.counters["wire_kb"] = static_cast<double>(wire) / 1024.0;
  state.counters["mb_per_reader"] = peak_mb / readers;
  state.counters["cpu_ms"] = cpu_ms / static_cast<double>(ms.size());
}

void BM_Page1000(benchmark::State& state) {
  Measure(state, "/api/v1/sessions/page/messages?limit=1000", kRounds);
}
void BM_HugeMessage(benchmark::State& state) {
  Measure(state, "/api/v1/sessions/huge/messages", std::max(1, kRounds / 4));
}

BENCHMARK(BM_Page1000)
    ->ArgNames({"readers", "gzip"})
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HugeMessage)
    ->ArgNames({"readers", "gzip"})
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
