// A small HTTP client over libcurl for the outside services: one request at
// a time per call, bounded by the caller's Context (its cancellation and
// deadline), with an optional https-only policy that also applies to every
// redirect hop.
//
// Thread-safe: each call uses its own handle.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace quorlant::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Redirects are followed (up to 10) only when set.
  bool followRedirects = false;
  // Only https URLs (or plain http to a loopback host), checked for the
  // request and for every redirect target.
  bool requireHTTPS = false;
  // Whole-request limit; zero means none beyond the context's deadline.
  std::chrono::milliseconds timeout{0};
  // Abandon the transfer when no byte arrived for this long; zero: never.
  std::chrono::seconds stallTimeout{0};
  // When set, the body is handed over chunk by chunk (at most 32 KiB each)
  // instead of being collected; `status` is the final answer's code. An
  // error from the sink ends the transfer and is returned as is.
  std::function<util::Error(int status, std::string_view chunk)> sink{};
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // "404 Not Found" (reason phrase as sent)
  std::string body;        // empty when a sink took it
};

// Sends the request. Transport failures, a refused URL and the context's
// end are errors; any HTTP status is a response.
util::Result<HttpResponse> HttpDo(const util::Context& ctx, const HttpRequest& req);

// True for https URLs, and for http URLs whose host is 127.0.0.1, ::1 or
// localhost.
bool IsSecureOrLoopbackURL(std::string_view url);

// "application/x-www-form-urlencoded" text of the fields, in the given order.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace quorlant::platform
