// The signed text form of a session-list cursor, shared by every Store:
// the payload JSON {"e":..,"i":..,"t":..} in unpadded URL-safe base64, ".",
// and the HMAC-SHA256 of those JSON bytes under the store's key, also in
// unpadded URL-safe base64. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "db/session.h"
#include "util/result.h"

namespace quorlant::db {

// The cursor text of c signed with key ("t" is left out when c.Total is 0).
std::string SignCursor(const SessionCursor& c, std::string_view key);

// Verifies and reads a cursor. Every failure wraps ErrInvalidCursor. A
// cursor without "." is the unsigned form: accepted, with Total taken as 0
// so the caller counts again.
util::Result<SessionCursor> VerifyCursor(std::string_view text, std::string_view key);

// Unpadded URL-safe base64.
std::string Base64URLEncode(std::string_view bytes);
util::Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace quorlant::db
