// ConnWriter: the ResponseWriter of one request on a connection.
//
// An answer is held until the handler returns and then handed back (Finish)
// for the HTTP library to frame. A handler that streams (Flush) has the head
// and chunks written to the socket at once instead, and the library's own
// output for that request is dropped. A time limit (ArmTimeout) that passes
// first sends the time-limit answer from the watcher's thread, and the
// handler's later answer is dropped.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/http.h"
#include "server/http_conn.h"
#include "server/http_request_watcher.h"

namespace quorlant::server {

// What the HTTP library is to send after the handler returned. When the
// answer already went out (a stream, a time-limit answer) the connection
// discards the library's output and only the status is meaningful.
struct FinalAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

class ConnWriter : public ResponseWriter {
 public:
  // `head`: the request is HEAD, so no body bytes are sent.
  ConnWriter(RequestWatcher& watcher, Conn& c, ConnSocket& s, std::shared_ptr<RequestState> st,
             bool head)
      : watcher_(watcher), c_(c), s_(s), st_(std::move(st)), head_(head) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool CanFlush() const override { return true; }
  bool Flush() override;
  void SetWriteDeadline(std::optional<Clock::time_point> d) override { c_.SetWriteDeadline(d); }
  void ForceWriteDeadlineNow() override { c_.ForceWriteDeadlineNow(); }
  bool ArmTimeout(Clock::time_point deadline,
                  std::function<void(ResponseWriter&)> respond) override;
  bool DisarmTimeout() override;
  void Break() override;

  // The handler threw: a plain 500 unless a stream or a time-limit answer
  // already went out. The connection closes after this request.
  void Abort();

  // After the handler returned: the held answer for the library, or the end
  // of a stream. `draining` asks the client to close the connection.
  FinalAnswer Finish(bool draining);

 private:
  std::string HeadFields() const;
  std::string StreamHead() const;
  bool SendPending();
  bool Fail();
  void SendOutOfBand();

  RequestWatcher& watcher_;
  Conn& c_;
  ConnSocket& s_;
  std::shared_ptr<RequestState> st_;
  const bool head_;
  Headers header_;
  int status_ = 0;
  std::string body_;  // the held answer, or stream bytes not yet sent
  bool streaming_ = false;
  bool failed_ = false;
};

}  // namespace quorlant::server
