// Small helpers shared by the benchmarks (header-only; each benchmark is one
// executable).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace quorlant::bench {

// A fresh directory /tmp/<prefix>-XXXXXX; the program ends when none can be
// made.
inline std::string MakeTempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// A MakeTempDir directory removed with everything in it when this goes.
struct ScopedTempDir {
  explicit ScopedTempDir(const char* prefix) : path(MakeTempDir(prefix)) {}
  ~ScopedTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// The benchmarks' deterministic random numbers (xorshift64, fixed seed), so
// that every run measures the same data.
class XorShift {
 public:
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// The q-quantile (0..1) of the samples, taken as the sorted sample at
// index q * n; 0 for no samples.
inline double Quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t i = static_cast<size_t>(q * static_cast<double>(samples.size()));
  return samples[std::min(samples.size() - 1, i)];
}

// n words of 3 to 10 lowercase letters drawn from rng: a vocabulary for
// transcript-like text.
inline std::vector<std::string> RandomWords(XorShift& rng, int n) {
  std::vector<std::string> words;
  words.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string w;
    const int len = 3 + static_cast<int>(rng.Next() % 8);
    for (int k = 0; k < len; ++k) w += static_cast<char>('a' + rng.Next() % 26);
    words.push_back(std::move(w));
  }
  return words;
}

// A TCP connection to 127.0.0.1:port with Nagle's delay off; -1 when it
// cannot be made.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace quorlant::bench
