/*
 * Builds and checks the text form of session-list cursors. SignCursor writes the e, i and t fields
 * as JSON with fixed key order, encodes it as unpadded URL-safe base64, and appends "." and the
 * HMAC-SHA256 of those exact JSON bytes. VerifyCursor splits on ".", decodes both halves, compares
 * the MAC in constant time, and only then parses the JSON; a text without "." is read unsigned,
 * with its total reset to 0. CursorKey keeps the key behind a shared_mutex and copies it out for
 * each call, so signing and verifying never run with the lock held.
 */
#include "store/cursor.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "store/store.h"
#include "util/strings.h"

namespace quorlant::store {

using util::Error;
using util::Result;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns the raw digest bytes, not hex; n is set by HMAC to the digest length, 32 for SHA-256,
// and the string is built with that length.
std::string HmacSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// Compares every byte whatever the first difference, so the time taken
// tells nothing about where a forged signature goes wrong.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Any differing bit in any position leaves diff non-zero, and the loop always runs to the end.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// "invalid cursor: <detail>", recognisable with Is(ErrInvalidCursor).
Error Invalid(const std::string& detail) {
  return Error::WrapText(ErrInvalidCursor.message() + ": " + detail, ErrInvalidCursor);
}

Result<SessionCursor> ParsePayload(const std::string& json) {
  // With exceptions off, a parse failure yields a discarded value rather than a throw; the next
  // line checks for it.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("malformed JSON");
  if (!j.is_object()) return Error::New("payload is not an object");
  SessionCursor c;
  // Keys other than e, i and t are ignored; a missing key leaves its field empty.
  if (auto it = j.find("e"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error::New("e is not a string");
    c.EndedAt = it->get<std::string>();
  }
  if (auto it = j.find("i"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error::New("i is not a string");
    c.ID = it->get<std::string>();
  }
  if (auto it = j.find("t"); it != j.end() && !it->is_null()) {
    // Accepts signed and unsigned JSON integers, so 7 is taken but 7.0 and "7" are refused.
    if (!it->is_number_integer()) return Error::New("t is not an integer");
    int64_t t = it->get<int64_t>();
    // The range is checked before narrowing, so 3000000000 is refused instead of wrapping to a
    // negative int.
    if (t < INT32_MIN || t > INT32_MAX) return Error::New("t is out of range");
    c.Total = static_cast<int>(t);
  }
  return c;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  // (n*4+2)/3 rounds 4n/3 up, which is exactly the unpadded length: 2 bytes give 10/3 = 3
  // characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A leftover byte gives 2 characters and two leftover bytes give 3, with no '=' padding. For
  // example, 0xfb 0xff gives v = 0xfbff00, whose 6-bit groups are 62, 63 and 60, so the output is
  // "-_8".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  // A single character holds only 6 bits, so a length of 4k+1 can never come from whole bytes. "*"
  // and "Zm9v=" are refused here before any character is read.
  if (text.size() % 4 == 1) return Error::New("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return Error::New("illegal base64 data at input byte " + std::to_string(i));
    // acc is unsigned, so it may wrap after many characters without harm: only its lowest bits,
    // fewer than 14, are ever read. The 2 or 4 bits left over at the end are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string SignCursor(const SessionCursor& c, std::string_view key) {
  // ordered_json keeps insertion order, so the payload bytes are always e, i, t. The MAC covers
  // these exact bytes, and VerifyCursor recomputes it over the decoded bytes rather than over a
  // rewritten JSON.
  nlohmann::ordered_json j;
  j["e"] = c.EndedAt;
  j["i"] = c.ID;
  if (c.Total != 0) j["t"] = c.Total;
  std::string payload = j.dump();
  return Base64URLEncode(payload) + "." + Base64URLEncode(HmacSHA256(key, payload));
}

Result<SessionCursor> VerifyCursor(std::string_view text, std::string_view key) {
  // The base64url alphabet has no '.', so any dot must be a separator, and a text without one
  // comes back as a single part.
  const std::vector<std::string_view> parts = util::Split(text, '.');
  if (parts.size() == 1) {
    Result<std::string> payload = Base64URLDecode(parts[0]);
    // The unsigned path wraps errors without the "invalid payload:" or "invalid json:" prefixes
    // the signed path adds.
    if (!payload.ok()) return Invalid(payload.error().message());
    Result<SessionCursor> c = ParsePayload(*payload);
    if (!c.ok()) return Invalid(c.error().message());
    c->Total = 0;  // an unsigned total is never trusted: count again
    return c;
  }
  // Three or more parts are refused before anything is decoded.
  if (parts.size() != 2) return Invalid("invalid format");
  Result<std::string> payload = Base64URLDecode(parts[0]);
  if (!payload.ok()) return Invalid("invalid payload: " + payload.error().message());
  Result<std::string> sig = Base64URLDecode(parts[1]);
  if (!sig.ok()) return Invalid("invalid signature encoding: " + sig.error().message());
  // The MAC is checked before parsing, so in the signed path no JSON reaches the parser until it
  // has been authenticated under this key.
  if (!ConstantTimeEqual(HmacSHA256(key, *payload), *sig)) return Invalid("signature mismatch");
  Result<SessionCursor> c = ParsePayload(*payload);
  if (!c.ok()) return Invalid("invalid json: " + c.error().message());
  return c;
}

void CursorKey::Set(std::string_view secret) {
  // The exclusive lock keeps Sign and Verify from reading key_ while it is half replaced.
  std::unique_lock<std::shared_mutex> lock(mu_);
  key_.assign(secret.data(), secret.size());
}

std::string CursorKey::get() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  // Returns a copy, so the caller uses the key after the lock is released. A Set racing with a
  // Sign affects only the calls that read the key later.
  return key_;
}

std::string CursorKey::Sign(const SessionCursor& c) const { return SignCursor(c, get()); }

Result<SessionCursor> CursorKey::Verify(std::string_view text) const {
  return VerifyCursor(text, get());
}

std::string CursorTime(const Session& s) {
  // For example, with EndedAt "" and StartedAt "T1", the result is "T1"; only when both are absent
  // or empty does CreatedAt come back.
  if (s.EndedAt && !s.EndedAt->empty()) return *s.EndedAt;
  if (s.StartedAt && !s.StartedAt->empty()) return *s.StartedAt;
  return s.CreatedAt;
}

}  // namespace quorlant::store
