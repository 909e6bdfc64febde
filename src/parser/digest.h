// Content digests of what the parsers read.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quorlant::parser {

// The SHA-256 of `bytes` as 64 lower-case hex digits ("" should the digest
// be unavailable).
std::string Sha256Hex(std::string_view bytes);

}  // namespace quorlant::parser
