// The per-session values the push compares between runs, and the cleaning
// and NULL rules applied to what goes into PostgreSQL.
//
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "postgres/pool.h"
#include "store/session.h"

namespace quorlant::postgres {

// Removes NUL bytes and every byte that is not part of a valid UTF-8
// sequence: PostgreSQL text columns accept neither.
std::string sanitizePG(const std::string& text);

// The session's identity and content as stored locally (raw texts, each
// field "<byte length>:<text>"); equal fingerprints mean nothing to push.
std::string sessionPushFingerprint(const store::Session& s);

// The latest of the session's timestamps in the millisecond form; the raw
// CreatedAt (with one log line) when none of them parses.
std::string localSessionSyncMarker(const store::Session& s);

// Statement values: text form, nullopt for SQL NULL.
std::optional<std::string> nilStrTS(const std::optional<std::string>& ts);  // parsed, or NULL
std::optional<std::string> nilStr(const std::optional<std::string>& s);  // cleaned; NULL when empty
std::optional<std::string> nullIfEmpty(const std::string& s);            // cleaned; NULL when empty
std::optional<std::string> nilIfEmpty(const std::string& s);             // NULL when empty
std::optional<std::string> nilIfZero(int64_t v);                         // NULL when 0
std::string stringValue(const std::optional<std::string>& s);            // "" when absent
std::string int64Value(const std::optional<int64_t>& v);                 // "" when absent

}  // namespace quorlant::postgres
