// The whole API server (pipeline, router, time limits, handlers) over a
// store, on 127.0.0.1 and a free port, serving on a thread of its own until
// it is destroyed: for the benchmarks that measure the API from outside.
// Header-only, like bench_util.h; a benchmark that includes it links
// quorlant_server.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "server/server.h"
#include "store/store.h"
#include "util/context.h"

namespace quorlant::bench {

class LoopbackAPI {
 public:
  // The program ends when the server cannot listen.
  explicit LoopbackAPI(store::Store* store) {
    config::Config cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = 0;
    srv_ = server::Server::New(cfg, store, nullptr);
    if (util::Error err = srv_->Listen()) {
      std::fprintf(stderr, "listen: %s\n", err.message().c_str());
      std::exit(1);
    }
    serve_ = std::thread([this] { srv_->Serve(); });
  }
  ~LoopbackAPI() {
    srv_->Shutdown(util::Context::WithTimeout(util::Context(), std::chrono::seconds(5)));
    serve_.join();
  }
  LoopbackAPI(const LoopbackAPI&) = delete;
  LoopbackAPI& operator=(const LoopbackAPI&) = delete;

  int Port() const { return srv_->Port(); }

 private:
  std::unique_ptr<server::Server> srv_;
  std::thread serve_;
};

}  // namespace quorlant::bench
