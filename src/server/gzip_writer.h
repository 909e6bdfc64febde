// gzip for JSON answers: whether a request accepts it, and the writer that
// compresses an answer on its way out.
//
// Only JSON answers of at least kMinGzipSize bytes (or that stream) are
// compressed; event streams, images, pages and everything else pass through
// untouched, as do answers that already name a Content-Encoding.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "server/http.h"

namespace quorlant::server {

// Below about 1 KiB an answer fits in one TCP segment either way, so
// compressing it saves no round trip and only costs time on both ends.
inline constexpr size_t kMinGzipSize = 1024;

// Whether the request's Accept-Encoding lets us answer with gzip: "gzip" (or
// "x-gzip") listed with a q-value above 0, or, when gzip is not listed, "*"
// with a q-value above 0. No header, "identity", other codings only, or a
// malformed q-value: no.
bool AcceptsGzip(const Headers& request_header);

// Wraps the writer of one request. Decides at the first body byte or Flush:
// a JSON answer (Content-Type application/json) with a status that carries
// a body is held until it reaches kMinGzipSize, a Flush or its end. A large
// or flushed one gets "Vary: Accept-Encoding" and, when `accepted`, goes out
// as a gzip stream with "Content-Encoding: gzip"; a small one goes out
// unchanged. Call Finish after the handler returned.
//
// A time-limit answer (ArmTimeout) goes straight to the wrapped writer.
class GzipWriter : public ForwardingWriter {
 public:
  GzipWriter(ResponseWriter& w, bool accepted);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  // Sends what is written so far; a gzip stream is flushed so that the
  // client can decode every byte sent.
  bool Flush() override;
  bool ArmTimeout(Clock::time_point deadline,
                  std::function<void(ResponseWriter&)> respond) override;
  // Passed on; a gzip stream is left without its end.
  void Break() override;

  // Sends what is still held, or ends the gzip stream.
  void Finish();

 private:
  enum class Mode { kUndecided, kHolding, kPlain, kGzip };
  struct Deflater;

  bool Eligible() const;
  // Leaves kUndecided/kHolding: compresses when `large` and accepted.
  bool Decide(bool large);
  bool Compress(std::string_view data, bool finish, bool flush);

  const bool accepted_;
  int status_ = 0;
  Mode mode_ = Mode::kUndecided;
  std::string held_;
  std::unique_ptr<Deflater> deflater_;
  bool broken_ = false;
  // Set on the time limit's thread when it answers; read on the handler's
  // thread after the limit's lock ordered the two.
  std::atomic<bool> bypass_{false};
};

}  // namespace quorlant::server
