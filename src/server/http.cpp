/*
 * Supplies basic HTTP pieces: a case-insensitive header list, request accessors, a size-limited
 * body read, plain-text errors, reason phrases, percent decoding and a timeout wrapper.
 * TimeoutHandler runs a handler under a deadline context and gives it a BufferedWriter. The buffer
 * holds the whole answer unless the handler flushes while the timeout can still be claimed; from
 * then on, output passes straight through. If the handler never flushed, the held answer goes out
 * only if the 503 timeout has not already been sent or, with a writer that has no timers, the
 * deadline has not passed.
 */
#include "server/http.h"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace quorlant::server {

// A sentinel, so callers can compare ReadBody's error against it.
const util::Error ErrBodyTooLarge = util::Error::Sentinel("request body too large");

namespace {
// Only A–Z are folded; every other byte, including those of 0x80 and above, must match exactly in
// EqualFold.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// Returns the first matching field in insertion order. An absent header and an empty value both
// give "", so use Has to tell them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

// Every field whose name matches in any case is removed first. The new field keeps the caller's
// spelling and goes to the end of the list.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// A missing key and an empty value both give "".
std::string Request::QueryValue(std::string_view key) const {
  auto it = query.find(std::string(key));
  return it == query.end() ? std::string() : it->second;
}

bool Request::HasQuery(std::string_view key) const { return query.count(std::string(key)) > 0; }

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return "";
}

// A null body gives an empty string. Reading stops at the first chunk that would pass `limit`:
// with a limit of 10 and chunks of 6 and 5, 6 + 5 = 11 > 10 gives ErrBodyTooLarge. That result
// takes precedence over any error Read returns.
util::Result<std::string> Request::ReadBody(size_t limit) const {
  std::string out;
  if (body == nullptr) return out;
  bool too_large = false;
  util::Error err = body->Read([&](std::string_view chunk) {
    if (out.size() + chunk.size() > limit) {
      too_large = true;
      return false;
    }
    out.append(chunk);
    return true;
  });
  if (too_large) return ErrBodyTooLarge;
  if (err) return err;
  return out;
}

void HttpError(ResponseWriter& w, std::string_view text, int status) {
  // The body is replaced, so any Content-Length the handler set no longer fits.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

// Statuses not listed give "".
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Each "%" must be followed by two hex digits, or the result is nullopt. "%41" decodes, but "%4"
// fails because 0 + 2 >= 2. "%zz" fails too. "+" is left unchanged.
std::optional<std::string> PathUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" yields a plain "/" byte, and the output does not tell it apart from a literal one.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

namespace {

// Holds a whole answer until its handler returns, unless the handler
// flushes it while `claim` still grants it the answer: then everything
// written so far goes to `out` and the rest passes straight through.
class BufferedWriter : public ResponseWriter {
 public:
  BufferedWriter(ResponseWriter& out, std::function<bool()> claim)
      : out_(out), claim_(std::move(claim)) {}

  Headers& Header() override { return passed_ ? out_.Header() : header_; }
  void WriteHeader(int status) override {
    if (passed_) return out_.WriteHeader(status);
    // While the answer is held, the first status wins and later ones are ignored.
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (passed_) return out_.Write(data);
    // After a flush was refused, writes report failure so the handler can stop.
    if (refused_) return false;
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return true;
  }
  bool CanFlush() const override { return out_.CanFlush(); }
  bool Flush() override {
    if (!passed_) {
      if (!out_.CanFlush()) return false;  // held to the end, as without Flush
      // claim_ is asked only here, on the first flush that can pass through. If it says no, the
      // timeout answer has already gone or the deadline has passed.
      if (refused_ || broken_ || !claim_()) {
        refused_ = true;
        return false;
      }
      CopyTo(out_);
      body_.clear();
      passed_ = true;
    }
    return out_.Flush();
  }
  void SetWriteDeadline(std::optional<Clock::time_point> d) override {
    if (passed_) out_.SetWriteDeadline(d);
  }
  void ForceWriteDeadlineNow() override {
    if (passed_) out_.ForceWriteDeadlineNow();
  }
  void Break() override {
    if (passed_) return out_.Break();
    broken_ = true;
  }

  // The handler flushed in time: its answer has gone (or goes) out directly.
  bool passed() const { return passed_; }

  void CopyTo(ResponseWriter& w) {
    if (broken_) return w.Break();
    // Every buffered name is deleted before any is added. That way buffered fields replace the
    // outer writer's fields of the same name, while a name with several buffered values keeps all
    // of them.
    for (const auto& [k, v] : header_.fields()) w.Header().Del(k);
    for (const auto& [k, v] : header_.fields()) w.Header().Add(k, v);
    // A status of 0 means the handler neither set one nor wrote anything, so the answer is a 200
    // with no body.
    w.WriteHeader(status_ == 0 ? 200 : status_);
    if (!body_.empty()) w.Write(body_);
  }

 private:
  ResponseWriter& out_;
  std::function<bool()> claim_;
  Headers header_;
  int status_ = 0;
  std::string body_;
  // Set on the handler's thread only; ForceWriteDeadlineNow may read it from
  // another.
  std::atomic<bool> passed_{false};
  bool refused_ = false;  // a Flush came too late: the answer is dropped
  bool broken_ = false;
};

}  // namespace

Handler TimeoutHandler(Handler h, Clock::duration limit, std::string timeout_body) {
  return [h = std::move(h), limit, body = std::move(timeout_body)](ResponseWriter& w,
                                                                   Request& r) {
    const util::Context parent = r.ctx;
    const Clock::time_point deadline = Clock::now() + limit;
    // The handler works under a derived context that ends at the deadline, so its own waits stop
    // at the limit.
    r.ctx = util::Context::WithDeadline(parent, deadline);
    auto respond = [body](ResponseWriter& out) {
      out.WriteHeader(503);
      out.Write(body);
    };
    const bool armed = w.ArmTimeout(deadline, respond);

    // A disarmed timer never fires; a writer without timers answers 503
    // itself once the limit has passed, below.
    BufferedWriter buf(w, [&w, armed, deadline] {
      // With a timer, winning DisarmTimeout means the 503 has not gone out. Without one, only the
      // clock decides.
      return armed ? w.DisarmTimeout() : Clock::now() < deadline;
    });
    h(buf, r);
    // The derived context is ended and the parent restored before anything else runs on this
    // request.
    r.ctx.Cancel();
    r.ctx = parent;
    if (buf.passed()) return;

    if (armed) {
      if (!w.DisarmTimeout()) return;  // the 503 went out; this answer is dropped
    } else if (Clock::now() >= deadline) {
      respond(w);  // a writer without timers: late answers still become 503
      return;
    }
    // The handler finished in time: its held answer goes out whole.
    buf.CopyTo(w);
  };
}

}  // namespace quorlant::server
