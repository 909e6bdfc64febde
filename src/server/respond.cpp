#include "server/respond.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "store/json.h"
#include "store/store.h"
#include "util/context.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::server {

namespace {

constexpr auto kSendLimit = std::chrono::seconds(3);

// "<", ">" and "&" can only occur inside strings, as can U+2028/U+2029.
std::string EscapeForHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    const char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json ToJSON(const jsonError& e) {
  nlohmann::ordered_json j;
  j["error"] = e.Error;
  return j;
}

util::Result<std::string> encodeJSON(const nlohmann::ordered_json& v) {
  if (!store::AllFinite(v)) return util::Error::New("json: unsupported value: a number that is not finite");
  return EscapeForHTML(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  auto text = encodeJSON(v);
  if (!text.ok()) {
    util::Logf("writeJSON: encoding response: %s", text.error().message().c_str());
    return;
  }
  std::string body = std::move(*text);
  body += '\n';
  w.Write(body);
}

void writeError(ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, ToJSON(jsonError{std::string(message)}));
}

void writeStoreError(ResponseWriter& w, const util::Error& err, std::string_view what) {
  if (err.Is(util::ErrCanceled)) return;
  if (err.Is(util::ErrDeadlineExceeded)) return writeError(w, 504, "gateway timeout");
  if (err.Is(store::ErrReadOnly)) return writeError(w, 501, "not available in remote mode");
  if (err.Is(store::ErrInvalidCursor)) return writeError(w, 400, "invalid cursor");
  if (err.Is(store::ErrInvalidSearchQuery)) {
    // From the sentinel's text on: the store's context before it means
    // nothing to the user, the engine's complaint after it does.
    const std::string& text = err.message();
    const size_t at = text.find(store::ErrInvalidSearchQuery.message());
    return writeError(w, 400, at == std::string::npos ? store::ErrInvalidSearchQuery.message()
                                                      : text.substr(at));
  }
  util::Logf("%.*s: %s", static_cast<int>(what.size()), what.data(), err.message().c_str());
  writeError(w, 500, "internal error");
}

std::optional<int64_t> parseIntParam(ResponseWriter& w, const Request& r, std::string_view name) {
  const std::string text = r.QueryValue(name);
  if (text.empty()) return 0;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);  // a sign is allowed, "+" included
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (text.front() == '+' && digits.front() == '-')) {
    writeError(w, 400, util::Sprintf("invalid %.*s parameter", static_cast<int>(name.size()),
                                     name.data()));
    return std::nullopt;
  }
  return v;
}

util::Result<SSEStream> NewSSEStream(ResponseWriter& w) {
  if (!w.CanFlush()) return util::Error::New("streaming not supported");
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Flush();
  return SSEStream(&w);
}

bool SSEStream::Send(std::string_view event, std::string_view data) {
  if (failed_) return false;
  std::string frame = "event: ";
  for (char c : event) frame += (c == '\r' || c == '\n') ? ' ' : c;
  frame += '\n';
  // One "data:" line per line of data, so a line break cannot end the
  // event early or smuggle in another one.
  size_t start = 0;
  while (true) {
    const size_t nl = data.find_first_of("\r\n", start);
    frame += "data: ";
    frame.append(data.substr(start, nl == std::string_view::npos ? std::string_view::npos
                                                                 : nl - start));
    frame += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    if (data[nl] == '\r' && start < data.size() && data[start] == '\n') start++;
  }
  frame += '\n';

  w_->SetWriteDeadline(Clock::now() + kSendLimit);
  const bool ok = w_->Write(frame) && w_->Flush();
  w_->SetWriteDeadline(std::nullopt);
  if (!ok) {
    failed_ = true;
    util::Logf("SSE write error for %s: write failed or timed out",
               util::Quote(event).c_str());
    return false;
  }
  return true;
}

bool SSEStream::SendJSON(std::string_view event, const nlohmann::ordered_json& v) {
  auto text = encodeJSON(v);
  if (!text.ok()) {
    util::Logf("SSE marshal error for %s: %s", util::Quote(event).c_str(),
               text.error().message().c_str());
    return false;
  }
  return Send(event, *text);
}

void SSEStream::ForceWriteDeadlineNow() { w_->ForceWriteDeadlineNow(); }

}  // namespace quorlant::server
