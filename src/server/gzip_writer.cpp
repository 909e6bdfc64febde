/*
 * Decides per request whether a JSON answer goes out gzip-compressed, and compresses it with zlib
 * as it is written. AcceptsGzip reads the request's Accept-Encoding. GzipWriter sits between a
 * handler and the real writer: it holds the first bytes of an eligible answer until kMinGzipSize
 * is reached or a Flush or Finish comes, then switches once to plain or gzip mode. In gzip mode
 * each Write, Flush and the final Finish feed one zlib stream owned by the Deflater. A time-limit
 * answer sets bypass_ and skips all of this.
 */
#include "server/gzip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <optional>

#include "server/pipeline.h"
#include "util/strings.h"

namespace quorlant::server {

namespace {

// The fastest level: a transcript page still shrinks to about a fifth, in a
// fraction of the time the default level takes, so time to the last byte
// stays close to the plain answer's even over loopback.
constexpr int kLevel = Z_BEST_SPEED;
// 15 bits of window, plus 16 for the gzip wrapper instead of zlib's.
constexpr int kGzipWindowBits = 15 + 16;
// Output buffer for each deflate call; longer output loops until zlib stops filling it.
constexpr size_t kOutChunk = 16 * 1024;

// A q-value ("0", "0.5", "1.000"; at most three decimals, at most 1).
// nullopt when malformed; else whether it is above 0.
std::optional<bool> QValueAboveZero(std::string_view v) {
  // Five characters is "1.000", the longest allowed form.
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  bool above = v[0] == '1';
  if (v.size() > 1) {
    if (v[1] != '.') return std::nullopt;
    for (char c : v.substr(2)) {
      // After a leading 1 only zero decimals are allowed, so "1.5" is malformed; after a 0 any
      // non-zero digit makes the value above zero: "0.001" gives true and "0.000" false.
      if (c < '0' || c > '9' || (v[0] == '1' && c != '0')) return std::nullopt;
      above = above || c != '0';
    }
  }
  return above;
}

}  // namespace

bool AcceptsGzip(const Headers& request_header) {
  std::optional<bool> gzip, any;  // set when listed: whether accepted
  for (const std::string& line : request_header.Values("Accept-Encoding")) {
    for (std::string_view element : util::Split(line, ',')) {
      std::vector<std::string_view> parts = util::Split(element, ';');
      const std::string_view coding = util::TrimSpace(parts[0]);
      bool accepted = true;
      for (size_t i = 1; i < parts.size(); i++) {
        const std::string_view param = util::TrimSpace(parts[i]);
        // Parameters other than q are skipped; if q appears twice, the last one wins.
        if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
        // A malformed q counts as a refusal: "gzip;q=2" is not accepted.
        accepted = QValueAboveZero(util::TrimSpace(param.substr(2))).value_or(false);
      }
      if (EqualFold(coding, "gzip") || EqualFold(coding, "x-gzip")) {
        // A coding listed more than once is accepted if any of its listings accepts it.
        gzip = gzip.value_or(false) || accepted;
      } else if (coding == "*") {
        any = any.value_or(false) || accepted;
      }
    }
  }
  // An explicit gzip entry overrides the wildcard: "gzip;q=0, *" refuses gzip.
  return gzip ? *gzip : any.value_or(false);
}

struct GzipWriter::Deflater {
  // When init fails, ok stays false and Decide sends the held bytes plain instead.
  Deflater() { ok = deflateInit2(&z, kLevel, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
  z_stream z{};
  bool ok = false;
};

GzipWriter::GzipWriter(ResponseWriter& w, bool accepted)
    : ForwardingWriter(w), accepted_(accepted) {}

GzipWriter::~GzipWriter() = default;

void GzipWriter::WriteHeader(int status) {
  // Keeps only the first status, and none once the time-limit answer has taken over, so Eligible
  // judges the status the handler sent.
  if (status_ == 0 && !bypass_) status_ = status;
  w_.WriteHeader(status);
}

bool GzipWriter::Write(std::string_view data) {
  if (bypass_) return w_.Write(data);
  // Writing a body with no status implies 200, which Eligible then sees.
  if (status_ == 0) WriteHeader(200);
  switch (mode_) {
    case Mode::kUndecided:
      if (!Eligible()) {
        mode_ = Mode::kPlain;
        return w_.Write(data);
      }
      mode_ = Mode::kHolding;
      // The first chunk joins the held buffer like any later one.
      [[fallthrough]];
    case Mode::kHolding:
      held_.append(data);
      // Keeps holding below the threshold; the write that reaches it decides the answer is large
      // and sends everything held.
      return held_.size() < kMinGzipSize || Decide(true);
    case Mode::kPlain:
      return w_.Write(data);
    case Mode::kGzip:
      return Compress(data, false, false);
  }
  return false;
}

bool GzipWriter::Flush() {
  if (bypass_) return w_.Flush();
  if (mode_ == Mode::kUndecided) mode_ = Eligible() ? Mode::kHolding : Mode::kPlain;
  // A flushed answer streams: its length is unknown, so it counts as large.
  if (mode_ == Mode::kHolding && !Decide(true)) return false;
  if (mode_ == Mode::kGzip && !Compress({}, false, true)) return false;
  return w_.Flush();
}

bool GzipWriter::ArmTimeout(Clock::time_point deadline,
                            std::function<void(ResponseWriter&)> respond) {
  return w_.ArmTimeout(deadline, [this, respond = std::move(respond)](ResponseWriter& out) {
    // Set before respond runs, so the handler's later writes pass straight through and Finish does
    // nothing, instead of mixing a gzip stream into the time-limit answer.
    bypass_ = true;
    respond(out);
  });
}

void GzipWriter::Break() {
  broken_ = true;
  w_.Break();
}

void GzipWriter::Finish() {
  // A broken connection gets no gzip trailer, and a bypassed one never started a stream.
  if (bypass_ || broken_) return;
  if (mode_ == Mode::kHolding) {
    // Still holding at the end means the answer stayed under the threshold, so it goes out plain
    // and without Vary.
    Decide(false);
  } else if (mode_ == Mode::kGzip) {
    Compress({}, true, false);
  }
}

bool GzipWriter::Eligible() const {
  const int status = status_ == 0 ? 200 : status_;
  if (status < 200 || status == 204 || status == 304) return false;
  // An answer that already names an encoding is never encoded twice.
  if (w_.Header().Has("Content-Encoding")) return false;
  const std::string type = w_.Header().Get("Content-Type");
  // Only the media type is compared: "application/json; charset=utf-8" is eligible.
  const std::string_view media = util::TrimSpace(std::string_view(type).substr(0, type.find(';')));
  return EqualFold(media, "application/json");
}

bool GzipWriter::Decide(bool large) {
  // The buffer is moved out first, so held_ is empty whichever path follows; the mode stays plain
  // unless the deflater starts.
  const std::string held = std::move(held_);
  held_.clear();
  mode_ = Mode::kPlain;
  // Vary is added to every large answer, even when this client refused gzip, because the answer
  // could differ by Accept-Encoding.
  if (large) ensureVaryHeader(w_.Header(), "Accept-Encoding");
  if (large && accepted_) {
    auto deflater = std::make_unique<Deflater>();
    if (deflater->ok) {
      deflater_ = std::move(deflater);
      w_.Header().Set("Content-Encoding", "gzip");
      // The length of the plain body no longer matches the compressed one.
      w_.Header().Del("Content-Length");
      mode_ = Mode::kGzip;
      return Compress(held, false, false);
    }
  }
  return held.empty() || w_.Write(held);
}

bool GzipWriter::Compress(std::string_view data, bool finish, bool flush) {
  z_stream& z = deflater_->z;
  char out[kOutChunk];
  // zlib counts input in 32 bits; a larger write goes in parts.
  do {
    // Hands zlib at most 2^30 bytes at a time, keeping avail_in within its 32-bit count; only the
    // last part carries Z_FINISH or Z_SYNC_FLUSH.
    const size_t part = std::min<size_t>(data.size(), 1u << 30);
    const bool last = part == data.size();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(part);
    // With empty data the loop still runs once, which is how Finish and Flush emit the stream's
    // end or a sync point.
    const int mode = !last ? Z_NO_FLUSH : finish ? Z_FINISH : flush ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof(out);
      if (deflate(&z, mode) == Z_STREAM_ERROR) return false;
      const size_t n = sizeof(out) - z.avail_out;
      if (n > 0 && !w_.Write(std::string_view(out, n))) return false;
    } while (z.avail_out == 0);
    data.remove_prefix(part);
  } while (!data.empty());
  return true;
}

}  // namespace quorlant::server
