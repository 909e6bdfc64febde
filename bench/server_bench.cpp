// Throughput and tail latency of the HTTP server: GET /api/v1/version over
// 50 kept-alive connections, alone and while 200 event streams are open.
//
// The server is the real Server pipeline (access checks, CORS, request log,
// router, time limit) on the real connection layer; the streams are served
// beside it on the same HttpServer by a handler that sends a heartbeat event
// every second. Clients are plain sockets, one thread per connection, on
// loopback. Counters: requests per second (rps) and latency percentiles in
// microseconds (p50_us, p99_us).
//
//   build/release/bench/server_bench --benchmark_min_time=1x
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "server/http_server.h"
#include "server/respond.h"
#include "server/server.h"
#include "util/log.h"

namespace {

using namespace quorlant;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 50;
constexpr int kStreams = 200;
constexpr auto kRunFor = 5s;

// Reads one answer with a Content-Length body; false on a broken connection.
bool ReadAnswer(int fd, std::string& buf) {
  buf.clear();
  size_t head_end = std::string::npos, want = 0;
  char tmp[4096];
  while (true) {
    if (head_end == std::string::npos) {
      head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const size_t cl = buf.find("Content-Length: ");
        if (cl == std::string::npos || cl > head_end) return false;
        want = head_end + 4 + std::stoul(buf.substr(cl + 16));
      }
    }
    if (head_end != std::string::npos && buf.size() >= want) return buf.compare(9, 3, "200") == 0;
    ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

struct Rig {
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<server::HttpServer> http;
  std::thread serve;
  int port = 0;

  Rig() {
    config::Config cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = 0;
    auto fd = server::OpenListener("127.0.0.1", 0);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
    cfg.Port = ntohs(a.sin_port);
    ::close(*fd);
    srv = server::Server::New(cfg, nullptr, nullptr,
                              {server::WithVersion({"1.0.0", "bench", "2024-01-01", false})});
    server::Handler api = srv->Handler();
    http = std::make_unique<server::HttpServer>(
        [api](server::ResponseWriter& w, server::Request& r) {
          if (r.path != "/bench/stream") return api(w, r);
          auto s = server::NewSSEStream(w);
          if (!s.ok()) return;
          while (!r.ctx.Done()) {
            if (!s->Send("heartbeat", "1")) return;
            for (int i = 0; i < 4 && !r.ctx.Done(); i++) std::this_thread::sleep_for(250ms);
          }
        },
        server::HttpServerOptions{});
    if (http->Listen("127.0.0.1", cfg.Port)) std::abort();
    port = http->Port();
    serve = std::thread([this] { http->Serve(); });
  }
  ~Rig() {
    http->Close();
    serve.join();
  }
};

void RunLoad(benchmark::State& state, int streams) {
  // The request log goes to a file in the real server; here it is dropped.
  util::SetLogSink([](std::string_view) {});
  Rig rig;

  std::vector<int> stream_fds;
  std::atomic<bool> stop{false};
  for (int i = 0; i < streams; i++) {
    int fd = bench::ConnectLoopback(rig.port);
    const std::string req = "GET /bench/stream HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(rig.port) + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    stream_fds.push_back(fd);
  }
  std::thread drain([&] {  // reads every stream's events as a browser would
    std::vector<pollfd> fds;
    for (int fd : stream_fds) fds.push_back({fd, POLLIN, 0});
    char tmp[4096];
    while (!stop) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (auto& p : fds) {
        if (p.revents & POLLIN) (void)::recv(p.fd, tmp, sizeof(tmp), 0);
      }
    }
  });

  for (auto _ : state) {
    std::vector<std::vector<double>> lat(kConnections);
    std::atomic<long> failures{0};
    std::vector<std::thread> clients;
    const auto end = Clock::now() + kRunFor;
    for (int c = 0; c < kConnections; c++) {
      clients.emplace_back([&, c] {
        int fd = bench::ConnectLoopback(rig.port);
        const std::string req = "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(rig.port) + "\r\n\r\n";
        std::string buf;
        while (Clock::now() < end) {
          const auto t0 = Clock::now();
          if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0 || !ReadAnswer(fd, buf)) {
            failures++;
            ::close(fd);
            fd = bench::ConnectLoopback(rig.port);
            continue;
          }
          lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        ::close(fd);
      });
    }
    std::this_thread::sleep_for(kRunFor / 2);
    const size_t open_mid_run = rig.http->OpenConnections();
    for (auto& t : clients) t.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0 : all[static_cast<size_t>(p * (all.size() - 1))]; };
    state.counters["rps"] = static_cast<double>(all.size()) / std::chrono::duration<double>(kRunFor).count();
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["open_conns"] = static_cast<double>(open_mid_run);
  }

  stop = true;
  drain.join();
  for (int fd : stream_fds) ::close(fd);
  util::SetLogSink(nullptr);
}

void BM_Version50(benchmark::State& state) { RunLoad(state, 0); }
void BM_Version50With200Streams(benchmark::State& state) { RunLoad(state, kStreams); }

BENCHMARK(BM_Version50)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Version50With200Streams)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
