#include "server/http_conn_writer.h"

#include <sys/socket.h>

#include "util/strings.h"

namespace quorlant::server {

namespace {

constexpr size_t kStreamChunk = 64 * 1024;

std::string HeadLine(int status) {
  return util::Sprintf("HTTP/1.1 %d %s\r\n", status, std::string(StatusText(status)).c_str());
}

bool HasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

void ConnWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

bool ConnWriter::Write(std::string_view data) {
  if (failed_) return false;
  if (status_ == 0) status_ = 200;
  if (streaming_ && head_) return true;
  body_.append(data);
  if (streaming_ && body_.size() >= kStreamChunk) return SendPending();
  return true;
}

bool ConnWriter::Flush() {
  if (failed_) return false;
  if (!streaming_) {
    if (status_ == 0) status_ = 200;
    {
      std::lock_guard lk(st_->mu);
      if (st_->fired) return false;
    }
    streaming_ = true;
    if (!s_.WriteAll(StreamHead())) return Fail();
  }
  if (body_.empty() || head_) return true;
  return SendPending();
}

bool ConnWriter::ArmTimeout(Clock::time_point deadline,
                            std::function<void(ResponseWriter&)> respond) {
  // `this` is touched only while the request has not ended, and the writer
  // lives until then.
  watcher_.Arm(st_, deadline, [st = st_, this, respond = std::move(respond)] {
    std::lock_guard lk(st->mu);
    if (st->disarmed || st->ended) return;
    st->fired = true;
    respond(*this);
    SendOutOfBand();
  });
  return true;
}

bool ConnWriter::DisarmTimeout() {
  std::lock_guard lk(st_->mu);
  if (st_->fired) return false;
  st_->disarmed = true;
  return true;
}

// A stream ends without its final chunk; a held answer is dropped, so the
// connection closes with nothing sent for this request.
void ConnWriter::Break() {
  if (!streaming_) c_.discard = true;
  Fail();
}

void ConnWriter::Abort() {
  c_.close_after = true;
  {
    std::lock_guard lk(st_->mu);
    if (st_->fired) return;
    st_->disarmed = true;
  }
  if (streaming_) {
    Fail();
    return;
  }
  header_ = Headers();
  status_ = 0;
  body_.clear();
  HttpError(*this, "Internal Server Error", 500);
}

FinalAnswer ConnWriter::Finish(bool draining) {
  FinalAnswer out;
  {
    std::lock_guard lk(st_->mu);
    st_->ended = true;
    if (st_->fired) {
      out.status = 503;  // already sent; the library's copy is dropped
      return out;
    }
  }
  if (streaming_) {
    if (!failed_ && !head_) {
      if (!body_.empty()) SendPending();
      if (!failed_ && !s_.WriteAll("0\r\n\r\n")) Fail();
    }
    c_.discard = true;
    out.status = 200;
    return out;
  }
  out.status = status_ == 0 ? 200 : status_;
  for (const auto& [k, v] : header_.fields()) {
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
        EqualFold(k, "Connection")) {
      continue;
    }
    out.fields.emplace_back(k, v);
  }
  if (draining || c_.close_after) out.fields.emplace_back("Connection", "close");
  if (out.status == 204 || out.status == 304 || out.status < 200) body_.clear();
  out.body = std::move(body_);
  return out;
}

std::string ConnWriter::HeadFields() const {
  std::string out;
  for (const auto& [k, v] : header_.fields()) {
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") || HasCRLF(k) ||
        HasCRLF(v)) {
      continue;
    }
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  return out;
}

std::string ConnWriter::StreamHead() const {
  std::string head = HeadLine(status_) + HeadFields();
  if (!head_) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  return head;
}

bool ConnWriter::SendPending() {
  std::string chunk = util::Sprintf("%zx\r\n", body_.size());
  chunk += body_;
  chunk += "\r\n";
  body_.clear();
  if (!s_.WriteAll(chunk)) return Fail();
  return true;
}

// The first failed write ends the stream: every later write fails, the
// connection closes after this request, and the request's context is
// cancelled so that whatever feeds the stream stops.
bool ConnWriter::Fail() {
  failed_ = true;
  c_.close_after = true;
  st_->ctx.Cancel();
  return false;
}

// Sends the held answer at once from the watcher's thread (st_->mu held).
// The handler has not written to the socket (timed handlers cannot stream),
// so this is the only writer; it never blocks.
void ConnWriter::SendOutOfBand() {
  c_.discard = true;
  c_.close_after = true;
  std::string out = HeadLine(status_ == 0 ? 200 : status_) + HeadFields();
  out += util::Sprintf("Content-Length: %zu\r\nConnection: close\r\n\r\n", body_.size());
  out += body_;
  ssize_t n = ::send(c_.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(out.size())) c_.ShutdownSocket();
}

}  // namespace quorlant::server
