// Checking a minisign signature (Ed25519) of a download against the public
// key this build trusts. The key always comes from the caller's own
// configuration, never from the data being checked.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/result.h"

namespace quorlant::desktop {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// Reads a public key given as the key file's text ("untrusted comment: ..."
// and the key line), as base64 of that text, or as the bare key line.
util::Result<MinisignPublicKey> ParseMinisignPublicKey(std::string_view text);

// Verifies `signature` over `message`. `signature` is the signature file's
// text or base64 of it: an untrusted comment line, the signature line
// ("Ed", or "ED" over the BLAKE2b-512 hash of the message, then the key id
// and 64 signature bytes), the trusted comment line and the signature over
// signature and trusted comment. Both signatures must verify and the key id
// must be the key's.
util::Error VerifyMinisign(const MinisignPublicKey& key, std::string_view message,
                           std::string_view signature);

// Standard base64 (with padding) of `bytes`, and its reverse; nothing on bad input.
std::string Base64Encode(std::string_view bytes);
util::Result<std::string> Base64Decode(std::string_view text);

}  // namespace quorlant::desktop
