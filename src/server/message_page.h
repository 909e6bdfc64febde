// The answer of a transcript page, {"messages":[...],"count":n} and a line
// break, written while its messages are read from the store.
//
// The text is held until it reaches kStreamFrom bytes: a short page is sent
// whole as any other JSON answer, and a failure before then is answered as
// any other store failure. From there on the page streams, so that a reader
// costs about one message and a few buffers of memory, whatever the page's
// size. The bytes are the same as those of writeJSON over the whole page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http.h"
#include "store/message.h"
#include "util/error.h"

namespace quorlant::server {

class MessagePageWriter {
 public:
  static constexpr size_t kStreamFrom = 64 * 1024;

  explicit MessagePageWriter(ResponseWriter& w);

  // Adds the next message. Fails with util::ErrCanceled when the client
  // cannot be reached, or with the encoding failure; end the page with Fail.
  util::Error Add(const store::Message& m);
  // After the last message: the count and the end of the answer.
  void Finish();
  // The page cannot be completed. Before anything was sent, `err` is
  // answered as writeStoreError(w, err, what) answers it (a message that
  // cannot be encoded as writeJSON answers a value it cannot encode). After
  // that the answer is broken off (ResponseWriter::Break), and the error is
  // logged as "<what>: <error>; answer broken off after <n> messages"
  // unless the client went away.
  void Fail(const util::Error& err, std::string_view what);

 private:
  // Hands the pending text to the writer, starting the answer (status,
  // headers) the first time, and streaming it when `more` follows. False
  // when the client cannot be reached.
  bool Send(bool more);

  ResponseWriter& w_;
  std::string pending_;
  int64_t count_ = 0;
  bool started_ = false;
  bool unencodable_ = false;
};

}  // namespace quorlant::server
