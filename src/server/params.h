// Readers of the query parameters and path values that the API handlers
// share. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace quorlant::server {

// A query flag: true only for the exact lower-case text "true".
bool queryFlag(const Request& r, std::string_view name);

// A calendar date written YYYY-MM-DD that exists (no 30th of February).
bool isValidDate(std::string_view s);
// An RFC 3339 timestamp: date, "T", time with seconds, an optional fraction
// of up to nine digits, and "Z" or a numeric offset.
bool isValidTimestamp(std::string_view s);

// A session id as it may appear in a request path: non-empty, at most
// kMaxSessionIDLength bytes, and free of control characters, "/" and "\".
// Stored ids are the agent's prefix and the agent's own identifier
// ("codex:<uuid>", "kimi:<folder>:<folder>", or a bare Claude Code file
// name), so ":" and the other characters of file names are allowed.
inline constexpr size_t kMaxSessionIDLength = 1024;
bool isValidPathSessionID(std::string_view id);

// The {id} path value when it is a valid session id. Otherwise writes
// 400 {"error": "invalid session id"} and gives nullopt; the handler then
// returns.
std::optional<std::string> sessionIDParam(ResponseWriter& w, const Request& r);

// An instant (Unix seconds) in RFC 3339 with whole seconds and the local
// zone's offset, "Z" when that is 0: "2024-05-01T12:00:00+02:00".
std::string formatRFC3339Local(int64_t unix_seconds);

// The path value `name` as a signed 64-bit decimal integer (an optional
// "+" first). Otherwise writes 400 {"error": invalid} and gives nullopt; the
// handler then returns.
std::optional<int64_t> int64PathValue(ResponseWriter& w, const Request& r, std::string_view name,
                                      std::string_view invalid);

// An int64 narrowed to int, saturating at the int bounds.
int clampToInt(int64_t v);

}  // namespace quorlant::server
