// Waiting on several descriptors at once: a thread sleeps until one of them
// is ready, another thread wakes it, or a timeout passes (Linux epoll, with
// an eventfd for the wake-up).
//
// Each watched descriptor carries a caller-chosen key, and Wait reports the
// keys of the descriptors that are ready.
//
// Thread safety: Add, Remove and Wake may be called from any thread, also
// while another thread is inside Wait. Wait is called by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::platform {

class Poller {
 public:
  enum class Readiness {
    // Data to read (on a listening socket: a connection to accept). Reported
    // by every Wait while it holds, until Remove.
    kReadable,
    // The peer closed its side of a connection, or the descriptor failed.
    // Reported once; the descriptor stays registered, silent, until Remove.
    // Data that arrives is not reported.
    kPeerClosed,
  };

  // The one key Add refuses: the poller's own wake-up.
  static constexpr uint64_t kReservedKey = UINT64_MAX;

  // Errors carry the system's text: "epoll_create1: Too many open files".
  static util::Result<std::unique_ptr<Poller>> Open();
  ~Poller();  // closes its own descriptors, not the watched ones
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches `fd` for `what`, reported as `key`. A descriptor is watched at
  // most once. Errors: "poller: reserved key", "epoll_ctl: <system text>".
  util::Error Add(int fd, uint64_t key, Readiness what);
  // Stops watching `fd`; call it before closing the descriptor.
  void Remove(int fd);

  // Makes the Wait in progress return, or the next one when none is.
  void Wake();

  struct Ready {
    std::vector<uint64_t> keys;  // ready descriptors, each key once
    bool woken = false;          // Wake was called since the last Wait
  };
  // Waits until a watched descriptor is ready, Wake is called, or `timeout`
  // passes (nullopt: no limit), and reports what happened; nothing at all
  // after a timeout or a signal. Errors carry the system's text alone
  // ("Bad file descriptor").
  util::Result<Ready> Wait(std::optional<std::chrono::milliseconds> timeout);

 private:
  Poller(int epoll_fd, int wake_fd) : epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace quorlant::platform
