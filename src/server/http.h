// The server's own HTTP vocabulary: requests, response writers and handlers.
//
// Handlers see these types only; the HTTP library underneath stays inside
// http_server.cpp. A handler runs on the thread of its connection and
// answers through a ResponseWriter: headers first, then WriteHeader, then
// body bytes. Nothing reaches the client until the handler returns, except
// when it calls Flush (event streams, long answers), which sends the status,
// the headers and everything written so far at once; from then on the bytes
// go out as they come (each Flush sends what is pending).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::server {

using Clock = std::chrono::steady_clock;

// Header fields, names compared without regard to case. Keeps the order in
// which fields were added. Not synchronised.
class Headers {
 public:
  // The first value of the field, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// One part of a multipart/form-data body.
struct FormPartHeader {
  std::string name;
  std::string filename;
  std::string content_type;
};

// The body of a request is read on demand, so that a request refused by the
// access checks never has its body read. A reader is valid only while the
// handler runs.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Streams the raw body; `chunk` returns false to stop. Fails when the body
  // was read before, or the client sent a bad or slow body.
  virtual util::Error Read(const std::function<bool(std::string_view)>& chunk) = 0;
  // Streams a multipart/form-data body part by part.
  virtual util::Error ReadMultipart(const std::function<bool(const FormPartHeader&)>& part,
                                    const std::function<bool(std::string_view)>& chunk) = 0;
  // Lifts the server's time limit on the whole request for the rest of the
  // body: it may then take as long as it needs while every read brings
  // bytes within `stall`. For large uploads on a slow link.
  virtual void ReadWhileProgressing(Clock::duration stall) {}
};

// "request body too large"
extern const util::Error ErrBodyTooLarge;

struct Request {
  std::string method;
  // The path as a client sent it (still escaped) and decoded; the base-path
  // step of the pipeline strips its prefix from both.
  std::string raw_path;
  std::string path;
  std::string raw_query;
  std::multimap<std::string, std::string> query;  // decoded; repeated keys in order
  Headers header;
  std::string host;         // the Host header
  std::string remote_addr;  // peer as "ip:port", an IPv6 ip in brackets
  std::string proto;        // "HTTP/1.1"

  // Done when the client goes away, when the server is forced to close, when
  // a time limit passes (timed routes), and once the handler has returned.
  util::Context ctx;

  // Set by the access check when the request proved it holds the token.
  bool remote_auth = false;

  // Wildcard values of the matched route pattern.
  std::vector<std::pair<std::string, std::string>> path_values;

  BodyReader* body = nullptr;  // null: the request has no body

  // The first value of a query parameter, "" when absent.
  std::string QueryValue(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  std::string PathValue(std::string_view name) const;
  // Reads the whole body (at most `limit` bytes, else ErrBodyTooLarge); a
  // request without a body gives "". May be called once.
  util::Result<std::string> ReadBody(size_t limit = 32u << 20) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& Header() = 0;
  // The status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (status 200 first when none was written). False when
  // the client cannot be reached any more.
  virtual bool Write(std::string_view data) = 0;

  // Event streams. CanFlush is false for answers that must be held back
  // (timed routes). Flush sends what is pending now; false when the write
  // failed, after which every write fails and the request's context is
  // cancelled.
  virtual bool CanFlush() const { return false; }
  virtual bool Flush() { return false; }
  // A deadline for the writes of the next Flush; nullopt clears it. A write
  // that cannot finish by then fails.
  virtual void SetWriteDeadline(std::optional<Clock::time_point> deadline) {}
  // Makes a blocked or later write fail at once. Safe from any thread.
  virtual void ForceWriteDeadlineNow() {}
  // The answer cannot be completed after part of it was written: nothing
  // more is sent and the connection closes without the answer's proper end
  // (a streamed answer gets no final chunk, a held one is not sent at all),
  // so that the client sees a broken answer rather than a short one.
  virtual void Break() {}

  // Time limits (see TimeoutHandler). ArmTimeout arranges for `respond` to
  // run on another thread at `deadline`, writing through this writer, and
  // its answer to be sent at once; false when this writer cannot. Disarm
  // returns true when the timer had not fired, and then never will.
  virtual bool ArmTimeout(Clock::time_point deadline,
                          std::function<void(ResponseWriter&)> respond) {
    return false;
  }
  virtual bool DisarmTimeout() { return true; }
};

// Passes everything on to another writer; a wrapper derives from it and
// overrides only what it changes.
class ForwardingWriter : public ResponseWriter {
 public:
  explicit ForwardingWriter(ResponseWriter& w) : w_(w) {}

  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  bool Write(std::string_view data) override { return w_.Write(data); }
  bool CanFlush() const override { return w_.CanFlush(); }
  bool Flush() override { return w_.Flush(); }
  void SetWriteDeadline(std::optional<Clock::time_point> d) override { w_.SetWriteDeadline(d); }
  void ForceWriteDeadlineNow() override { w_.ForceWriteDeadlineNow(); }
  bool ArmTimeout(Clock::time_point deadline,
                  std::function<void(ResponseWriter&)> respond) override {
    return w_.ArmTimeout(deadline, std::move(respond));
  }
  bool DisarmTimeout() override { return w_.DisarmTimeout(); }
  void Break() override { w_.Break(); }

 protected:
  ResponseWriter& w_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Writes a plain-text error: the text and a line break, with
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void HttpError(ResponseWriter& w, std::string_view text, int status);

// Runs `h` with a context that ends at the limit and its answer held back.
// When `h` returns in time its answer is sent as it is; when the limit passes
// first the client gets 503 with `timeout_body` at once, and whatever `h`
// writes afterwards is dropped. `h` may stream a long answer: a Flush before
// the limit sends what it wrote and ends the hold (the limit then sends no
// 503, but the context still ends at the limit, so reads after it fail); a
// Flush after the limit fails.
Handler TimeoutHandler(Handler h, Clock::duration limit, std::string timeout_body);

// The reason phrase of a status code ("OK", "Not Found", ...); "" when unknown.
std::string_view StatusText(int status);

// Percent-decoding of a path segment ('+' stays '+'); nullopt on a bad escape.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace quorlant::server
