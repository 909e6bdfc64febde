// The signed text form of a session-list cursor, shared by every Store:
// the payload JSON {"e":..,"i":..,"t":..} in unpadded URL-safe base64, ".",
// and the HMAC-SHA256 of those JSON bytes under the store's key, also in
// unpadded URL-safe base64. Pure functions and a key holder; all safe from
// any thread.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>

#include "store/session.h"
#include "util/result.h"

namespace quorlant::store {

// The cursor text of c signed with key ("t" is left out when c.Total is 0).
std::string SignCursor(const SessionCursor& c, std::string_view key);

// Verifies and reads a cursor. Every failure wraps ErrInvalidCursor. A
// cursor without "." is the unsigned form: accepted, with Total taken as 0
// so the caller counts again.
util::Result<SessionCursor> VerifyCursor(std::string_view text, std::string_view key);

// A store's signing key: signs and verifies cursors under the key current at
// the call, which Set replaces (cursors signed before then stop verifying).
// Starts empty.
class CursorKey {
 public:
  // Installs a copy of secret; the caller may reuse its buffer.
  void Set(std::string_view secret);
  std::string Sign(const SessionCursor& c) const;
  util::Result<SessionCursor> Verify(std::string_view text) const;

 private:
  std::string get() const;

  mutable std::shared_mutex mu_;
  std::string key_;  // guarded by mu_
};

// The position a cursor records for a listed session: its activity time
// (end, else start, else creation time; empty texts are skipped).
std::string CursorTime(const Session& s);

// Unpadded URL-safe base64.
std::string Base64URLEncode(std::string_view bytes);
util::Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace quorlant::store
