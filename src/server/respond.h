// The wire form of every API answer: JSON bodies, the error object, the
// mapping of store and context errors to status codes, integer query
// parameters, and server-sent event streams.
//
// JSON is written the way the web UI expects it: compact, one value and a
// line break, "<", ">", "&", U+2028 and U+2029 escaped as \uXXXX, invalid
// UTF-8 replaced by U+FFFD. Object members keep the order the value holds
// them in: build records (fixed field order) as nlohmann::ordered_json and
// maps (sorted keys) as nlohmann::json, which converts implicitly.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::server {

// {"error": text}: the one error object of the API.
struct jsonError {
  std::string Error;
};
nlohmann::ordered_json ToJSON(const jsonError& e);

// Compact JSON text without a line break. Fails for a number that is not
// finite.
util::Result<std::string> encodeJSON(const nlohmann::ordered_json& v);
// encodeJSON's text handed to `out` in pieces as it is written, so a large
// value is never held as text whole. On failure nothing was handed on.
util::Error encodeJSONTo(const nlohmann::ordered_json& v,
                         const std::function<void(std::string_view)>& out);

// Content-Type application/json, the status, the JSON and a line break. An
// encoding failure is logged ("writeJSON: encoding response: ...") after the
// status went out, with an empty body.
void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& v);
// writeJSON of {"error": message}.
void writeError(ResponseWriter& w, int status, std::string_view message);

// The answer to a failed store or engine call, the same for every handler
// (an error wrapped any number of times counts as what it wraps):
//   the request's context cancelled (the client left): nothing written;
//   its deadline passed: 504 "gateway timeout";
//   the read-only store refused a write: 501 "not available in remote mode";
//   a cursor that fails verification: 400 "invalid cursor";
//   a query the full-text engine refused: 400 with the error's text from
//     "invalid search query" on;
//   anything else: the log line "<what>: <error text>" and 500 "internal
//     error", so that internal detail never reaches the client.
// Outcomes that a handler answers itself (no such record, no row changed)
// are not errors and do not come here.
void writeStoreError(ResponseWriter& w, const util::Error& err, std::string_view what);
// The first value of query parameter `name` as a base-10 int64: absent or
// empty gives 0. Anything else writes 400 "invalid <name> parameter" and
// gives nullopt; the handler then returns.
std::optional<int64_t> parseIntParam(ResponseWriter& w, const Request& r, std::string_view name);

// An open event stream. Used by the handler that opened it, on its thread;
// only ForceWriteDeadlineNow may be called from another thread.
class SSEStream {
 public:
  // Writes "event: <event>\ndata: <data>\n\n" and flushes it, within 3 s.
  // False when the client cannot be reached: the stream is then over, the
  // request's context is cancelled, and every later Send fails at once.
  // (A line break in data is sent as further "data: " lines.)
  bool Send(std::string_view event, std::string_view data);
  // Send of the value's compact JSON; false without writing when it cannot
  // be encoded ("SSE marshal error for ...").
  bool SendJSON(std::string_view event, const nlohmann::ordered_json& v);
  // Makes a write that is blocked on a client that stopped reading fail now.
  void ForceWriteDeadlineNow();

 private:
  friend util::Result<SSEStream> NewSSEStream(ResponseWriter& w);
  explicit SSEStream(ResponseWriter* w) : w_(w) {}
  ResponseWriter* w_;
  bool failed_ = false;
};

// "streaming not supported" when the answer cannot stream (nothing is
// written then). Otherwise sets the event-stream headers and sends the
// status 200 and the headers at once.
util::Result<SSEStream> NewSSEStream(ResponseWriter& w);

}  // namespace quorlant::server
