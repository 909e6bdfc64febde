/*
 * Performs HTTP requests through libcurl with one easy handle per hop, following redirects itself.
 * HttpDo builds a Transfer for each hop and hands it to three callbacks. onHeader records the
 * status line and whether a Location header came. onBody drops redirect bodies and passes the rest
 * to the request's sink or into a buffer. onProgress aborts once the context is done. One
 * deadline, the earlier of the context's and the request timeout, is shared by all hops as
 * remaining time.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "util/strings.h"

namespace quorlant::platform {

using util::Error;

namespace {

// HttpDo fails when hop + 1 reaches this, so at most 9 redirects are followed and the 10th
// redirect answer becomes an error.
constexpr int kMaxRedirects = 10;

// curl_global_init must precede any handle; call_once keeps concurrent first calls from running it
// twice.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The unsigned char cast keeps std::tolower defined for bytes above 127; only ASCII letters
// change.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reason phrases for answers that carry none (HTTP/2 and later).
const char* standardReason(int code) {
  // Unknown codes give "", which onHeader takes as no phrase and keeps the bare number.
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// The state of one transfer (one hop of a request).
struct Transfer {
  const util::Context* ctx = nullptr;
  const HttpRequest* req = nullptr;
  CURL* handle = nullptr;
  int status = 0;
  std::string statusText;
  bool hasLocation = false;
  std::string body;
  // Keeps the sink's own error, so HttpDo returns it instead of curl's generic write failure.
  Error sinkError;

  // All three conditions are needed: a 300 with Location, or a 302 when followRedirects is off, is
  // a final answer whose body is delivered.
  bool isRedirect() const {
    return req->followRedirects && hasLocation &&
           (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
  }
};

// Called once per header line, status lines included. Returning anything but size * n would abort
// the transfer. Example: "HTTP/2 200" has no phrase, so statusText becomes "200 OK"; "HTTP/1.1 404
// Gone" keeps "404 Gone".
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (util::StartsWith(line, "HTTP/")) {
    // A new answer begins (also after 100 Continue): reset what we know.
    t->hasLocation = false;
    size_t sp = line.find(' ');
    std::string rest = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    t->status = std::atoi(rest.c_str());
    if (rest.find(' ') == std::string::npos) {
      const char* reason = standardReason(t->status);
      rest = *reason ? std::to_string(t->status) + " " + reason : std::to_string(t->status);
    }
    t->statusText = rest;
  } else if (lower(line.substr(0, 9)) == "location:") {
    t->hasLocation = true;
  }
  return size * n;
}

// A return value short of len makes curl fail the transfer, which is how a sink error stops it.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->isRedirect()) return len;  // the body of a redirect is not wanted
  if (t->req->sink) {
    if (len == 0) return 0;
    Error e = t->req->sink(t->status, std::string_view(data, len));
    if (e) {
      t->sinkError = e;
      return 0;  // ends the transfer with a write error
    }
    return len;
  }
  t->body.append(data, len);
  return len;
}

// Runs only because CURLOPT_NOPROGRESS is 0; a nonzero return aborts curl_easy_perform.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

std::string hostOf(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return "";
  std::string_view rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (util::StartsWith(rest, "[")) {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? "" : lower(rest.substr(1, close - 1));
  }
  return lower(rest.substr(0, rest.find(':')));
}

}  // namespace

bool IsSecureOrLoopbackURL(std::string_view url) {
  std::string l = lower(url.substr(0, 8));
  if (util::StartsWith(l, "https://")) return !hostOf(url).empty();
  if (!util::StartsWith(l, "http://")) return false;
  std::string host = hostOf(url);
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// Keeps fields in order and joins them with '&'. Example: {"a b", "x&y"} gives "a+b=x%26y".
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto escape = [](std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += char(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

util::Result<HttpResponse> HttpDo(const util::Context& ctx, const HttpRequest& req) {
  globalInit();
  using Clock = util::Context::Clock;
  Clock::time_point deadline = Clock::time_point::max();
  ctx.Deadline(&deadline);
  const Clock::time_point ctxDeadline = deadline;
  // Example: context deadline 10 s away and timeout 3 s give a 3 s deadline. It then differs from
  // ctxDeadline, so a curl timeout is reported as "timeout" rather than ErrDeadlineExceeded.
  if (req.timeout.count() > 0) deadline = std::min(deadline, Clock::now() + req.timeout);

  std::string url = req.url;
  std::string method = req.method;
  // Each hop starts from a fresh handle and Transfer, so requireHTTPS is checked again for every
  // redirect target.
  for (int hop = 0;; ++hop) {
    if (Error e = ctx.Err()) return e;
    if (req.requireHTTPS && !IsSecureOrLoopbackURL(url)) {
      return Error::Format("refusing %s: only https addresses are accepted", url.c_str());
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) return Error::New("curl: cannot create a handle");
    Transfer t;
    t.ctx = &ctx;
    t.req = &req;
    t.handle = h;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers)
      headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // curl adds "Expect: 100-continue" to larger bodies; the services do not need it.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which multithreaded callers need.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 32768L);
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      // The explicit size sends bodies containing NUL bytes whole. curl does not copy POSTFIELDS,
      // so req.body must stay alive until curl_easy_perform returns.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    }
    if (deadline != Clock::time_point::max()) {
      // Recomputed on each hop, so redirects spend one shared budget; no time left ends the
      // request before sending.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
        return ctx.Done() ? ctx.Err()
                          : Error::Format("%s \"%s\": timeout", method.c_str(), url.c_str());
      }
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(left.count()));
    }
    if (req.stallTimeout.count() > 0) {
      // Aborts when under 1 byte per second flows for LOW_SPEED_TIME seconds, taken from the count
      // of stallTimeout.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(req.stallTimeout.count()));
    }

    CURLcode rc = curl_easy_perform(h);
    std::string next;
    if (rc == CURLE_OK && t.isRedirect()) {
      // Read before curl_easy_cleanup, because loc points into the handle's memory.
      char* loc = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) next = loc;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);

    if (rc != CURLE_OK) {
      // Order decides which error is reported: the sink's first, then the context's, then curl's
      // own text.
      if (t.sinkError) return t.sinkError;
      if (ctx.Done()) return ctx.Err();
      // curl's own timer may fire a moment before the context sees its
      // deadline pass: the caller still gets the context's error.
      if (rc == CURLE_OPERATION_TIMEDOUT && deadline == ctxDeadline) {
        return util::ErrDeadlineExceeded;
      }
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return Error::Format("%s \"%s\": %s", method.c_str(), url.c_str(), detail.c_str());
    }
    if (!next.empty()) {
      if (hop + 1 >= kMaxRedirects) {
        return Error::Format("%s \"%s\": stopped after %d redirects", method.c_str(),
                             req.url.c_str(), kMaxRedirects);
      }
      // 301, 302 and 303 continue as a GET without a body; 307 and 308 repeat the method and body.
      if (t.status == 301 || t.status == 302 || t.status == 303) method = "GET";
      url = next;
      continue;
    }
    HttpResponse resp;
    // Status and text come from the last status line seen, so an earlier 100 Continue does not
    // show.
    resp.status = t.status;
    resp.statusText = t.statusText;
    resp.body = std::move(t.body);
    return resp;
  }
}

}  // namespace quorlant::platform
