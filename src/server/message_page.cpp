/*
 * Builds a transcript page's JSON in pending_ and hands it to the ResponseWriter. Add appends each
 * encoded message. Once pending_ reaches kStreamFrom bytes, Send starts the 200 answer and
 * flushes. Finish closes the array with the count. Fail answers a plain error while started_ is
 * false, and breaks the answer off after that.
 */
#include "server/message_page.h"

#include <nlohmann/json.hpp>

#include "server/respond.h"
#include "store/json.h"
#include "util/context.h"
#include "util/log.h"

namespace quorlant::server {

MessagePageWriter::MessagePageWriter(ResponseWriter& w) : w_(w), pending_("{\"messages\":[") {}

util::Error MessagePageWriter::Add(const store::Message& m) {
  // A comma goes before every message except the first.
  if (count_ > 0) pending_ += ',';
  bool reachable = true;
  util::Error err = encodeJSONTo(nlohmann::ordered_json(m), [&](std::string_view piece) {
    pending_.append(piece);
    // After one failed send, reachable stays false and no further sends are tried; the rest of the
    // message still goes into pending_.
    if (reachable && pending_.size() >= kStreamFrom) reachable = Send(true);
  });
  if (err) {
    // Marks that Fail must answer this as an encoding failure, not as a store failure.
    unencodable_ = true;
    return err;
  }
  if (!reachable) return util::ErrCanceled;
  count_++;
  return util::Error();
}

void MessagePageWriter::Finish() {
  pending_ += "],\"count\":" + std::to_string(count_) + "}\n";
  Send(false);
}

void MessagePageWriter::Fail(const util::Error& err, std::string_view what) {
  // Before the first send the whole answer is still free to choose, so an ordinary error response
  // can replace the page.
  if (!started_) {
    if (!unencodable_) return writeStoreError(w_, err, what);
    w_.Header().Set("Content-Type", "application/json");
    w_.WriteHeader(200);
    util::Logf("writeJSON: encoding response: %s", err.message().c_str());
    return;
  }
  if (!err.Is(util::ErrCanceled)) {
    util::Logf("%.*s: %s; answer broken off after %lld messages", static_cast<int>(what.size()),
               what.data(), err.message().c_str(), static_cast<long long>(count_));
  }
  w_.Break();
}

bool MessagePageWriter::Send(bool more) {
  bool ok = true;
  if (!started_) {
    started_ = true;
    w_.Header().Set("Content-Type", "application/json");
    w_.WriteHeader(200);
    ok = w_.Write(pending_);
    // A page that ends here is sent whole; a longer one streams from now on.
    if (ok && more && w_.CanFlush()) ok = w_.Flush();
  } else {
    ok = w_.Write(pending_);
  }
  pending_.clear();
  return ok;
}

}  // namespace quorlant::server
