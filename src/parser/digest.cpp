/*
 * Hashes the bytes with OpenSSL's one-shot EVP_Digest and writes the digest as lower-case hex,
 * high nibble first.
 */
#include "parser/digest.h"

#include <openssl/evp.h>

namespace quorlant::parser {

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A digest failure gives "" rather than an error.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned char b : std::string_view(reinterpret_cast<const char*>(digest), len)) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace quorlant::parser
