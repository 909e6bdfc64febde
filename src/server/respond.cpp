/*
 * Turns values and failures into HTTP answers. encodeJSON collects the pieces of encodeJSONTo,
 * which drives the nlohmann serializer into an EscapingOutput that escapes HTML-sensitive
 * characters and passes the text on in batches. writeJSON and writeError build on that.
 * writeStoreError maps store and context errors to statuses, and parseIntParam validates a query
 * integer. SSEStream frames events and writes each one under a deadline, latching failed_ after
 * the first failed write.
 */
#include "server/respond.h"

#include <charconv>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "store/json.h"
#include "store/store.h"
#include "util/context.h"
#include "util/log.h"
#include "util/strings.h"

namespace quorlant::server {

namespace {

// A client that stops reading makes a Send fail after at most this long instead of blocking the
// handler.
constexpr auto kSendLimit = std::chrono::seconds(3);

// Receives the JSON writer's text and hands it on in pieces of about 16 KiB
// with "<", ">", "&", U+2028 and U+2029 escaped as \uXXXX (they can only
// occur inside strings). The writer hands strings over in whole characters,
// so the three bytes of U+2028 or U+2029 always come in one write.
class EscapingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  // out_ only holds a reference, so the callable must outlive the object; encodeJSONTo keeps both
  // alive for the whole dump.
  explicit EscapingOutput(const std::function<void(std::string_view)>& out) : out_(out) {}

  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, size_t n) override {
    const std::string_view text(s, n);
    size_t from = 0;
    for (size_t i = 0; i < n; i++) {
      const char c = text[i];
      std::string_view escape;
      size_t len = 1;
      if (c == '<') {
        escape = "\\u003c";
      } else if (c == '>') {
        escape = "\\u003e";
      } else if (c == '&') {
        escape = "\\u0026";
      } else if (c == '\xE2' && text.compare(i, 3, "\xE2\x80\xA8") == 0) {
        escape = "\\u2028";
        len = 3;
      } else if (c == '\xE2' && text.compare(i, 3, "\xE2\x80\xA9") == 0) {
        escape = "\\u2029";
        len = 3;
      } else {
        continue;
      }
      Append(text.substr(from, i - from));
      Append(escape);
      // Together with the loop's i++ this skips the rest of a three-byte sequence.
      i += len - 1;
      from = i + 1;
    }
    Append(text.substr(from));
  }

  // Hands on what is left.
  void Finish() {
    // Must run after the dump, or the last partial piece is never handed on.
    if (!buf_.empty()) out_(buf_);
    buf_.clear();
  }

 private:
  static constexpr size_t kPiece = 16 * 1024;

  void Append(std::string_view s) {
    buf_.append(s);
    // A piece is handed on once it reaches kPiece and can be larger, because whole appends are
    // never split.
    if (buf_.size() >= kPiece) {
      out_(buf_);
      buf_.clear();
    }
  }

  const std::function<void(std::string_view)>& out_;
  std::string buf_;
};

}  // namespace

nlohmann::ordered_json ToJSON(const jsonError& e) {
  nlohmann::ordered_json j;
  j["error"] = e.Error;
  return j;
}

util::Error encodeJSONTo(const nlohmann::ordered_json& v,
                         const std::function<void(std::string_view)>& out) {
  // Checked before any output so that a failure hands nothing on, as the header promises.
  if (!store::AllFinite(v)) return util::Error::New("json: unsupported value: a number that is not finite");
  // The serializer takes its output adapter as a shared pointer.
  auto escaping = std::make_shared<EscapingOutput>(out);
  // What dump(-1, ' ', false, replace) does, with our output in place of its
  // string.
  nlohmann::detail::serializer<nlohmann::ordered_json> writer(
      escaping, ' ', nlohmann::ordered_json::error_handler_t::replace);
  // Compact and without ensure_ascii, so non-ASCII passes through as UTF-8; the replace handler
  // turns invalid UTF-8 into U+FFFD.
  writer.dump(v, false, false, 0);
  escaping->Finish();
  return util::Error();
}

util::Result<std::string> encodeJSON(const nlohmann::ordered_json& v) {
  std::string text;
  util::Error err = encodeJSONTo(v, [&](std::string_view piece) { text.append(piece); });
  if (err) return err;
  return text;
}

void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& v) {
  w.Header().Set("Content-Type", "application/json");
  // The header and status go out before encoding, so an encoding failure leaves that status with
  // an empty body.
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
  // Cancellation is tested first: the client has left, so nothing is written or logged.
  if (err.Is(util::ErrCanceled)) return;
  if (err.Is(util::ErrDeadlineExceeded)) return writeError(w, 504, "gateway timeout");
  if (err.Is(store::ErrReadOnly)) return writeError(w, 501, "not available in remote mode");
  if (err.Is(store::ErrInvalidCursor)) return writeError(w, 400, "invalid cursor");
  if (err.Is(store::ErrInvalidSearchQuery)) {
    // From the sentinel's text on: the store's context before it means
    // nothing to the user, the engine's complaint after it does.
    const std::string& text = err.message();
    // For "searching: invalid search query: fts5: ..." the reply starts at "invalid search query";
    // if the text lacks the sentinel's words, the bare sentinel text is used.
    const size_t at = text.find(store::ErrInvalidSearchQuery.message());
    return writeError(w, 400, at == std::string::npos ? store::ErrInvalidSearchQuery.message()
                                                      : text.substr(at));
  }
  // what is a string_view and may not end in a null, hence %.*s.
  util::Logf("%.*s: %s", static_cast<int>(what.size()), what.data(), err.message().c_str());
  writeError(w, 500, "internal error");
}

std::optional<int64_t> parseIntParam(ResponseWriter& w, const Request& r, std::string_view name) {
  const std::string text = r.QueryValue(name);
  if (text.empty()) return 0;
  std::string_view digits = text;
  // from_chars accepts '-' but not '+', so one '+' is removed here.
  if (digits.front() == '+') digits.remove_prefix(1);  // a sign is allowed, "+" included
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Overflow gives an error code, " 5" and "1.5" leave characters unread, and a lone "+" leaves
  // nothing. The final clause rejects "+-1". An empty digits makes from_chars fail first, so
  // front() is never reached on an empty view.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (text.front() == '+' && digits.front() == '-')) {
    writeError(w, 400, util::Sprintf("invalid %.*s parameter", static_cast<int>(name.size()),
                                     name.data()));
    return std::nullopt;
  }
  return v;
}

util::Result<SSEStream> NewSSEStream(ResponseWriter& w) {
  // Checked before any header is set, so a failed open writes nothing.
  if (!w.CanFlush()) return util::Error::New("streaming not supported");
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  // The flush sends status 200 and the headers at once, before the first event.
  w.Flush();
  return SSEStream(&w);
}

bool SSEStream::Send(std::string_view event, std::string_view data) {
  // After one failed write every later Send returns false without touching the writer.
  if (failed_) return false;
  std::string frame = "event: ";
  // CR or LF in the event name would end the field, so each becomes a space.
  for (char c : event) frame += (c == '\r' || c == '\n') ? ' ' : c;
  frame += '\n';
  // One "data:" line per line of data, so a line break cannot end the
  // event early or smuggle in another one.
  size_t start = 0;
  // "a\r\nb" gives "data: a" and "data: b" (CRLF counts as one break), while "\n\n" yields an
  // empty data line. At least one data line is always written, even for empty data.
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

  // The deadline covers only this write and flush; clearing it afterwards keeps it from applying
  // to later writes.
  w_->SetWriteDeadline(Clock::now() + kSendLimit);
  // Flush runs only if Write succeeded.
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
  // Encoding fails before anything is written, and failed_ stays unset, so the stream remains
  // usable.
  auto text = encodeJSON(v);
  if (!text.ok()) {
    util::Logf("SSE marshal error for %s: %s", util::Quote(event).c_str(),
               text.error().message().c_str());
    return false;
  }
  return Send(event, *text);
}

// The one call the header allows from another thread, to unblock a stuck Send.
void SSEStream::ForceWriteDeadlineNow() { w_->ForceWriteDeadlineNow(); }

}  // namespace quorlant::server
