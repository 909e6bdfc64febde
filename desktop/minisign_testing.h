// A minisign key pair made for a test, and signatures made with it, so that
// tests can sign releases the way the release tooling does (header only; for
// *_test.cpp files).
#pragma once

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "minisign.h"

namespace quorlant::desktop::testing {

class TestSigningKey {
 public:
  explicit TestSigningKey(uint8_t id_byte = 0x42) {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_.data(), sk_.data());
    key_id_.fill(id_byte);
  }

  // The public key file's text ("untrusted comment" line and key line).
  std::string PublicKeyFile() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
    char id[17];
    for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02X", key_id_[7 - i]);
    return "untrusted comment: minisign public key " + std::string(id) + "\n" + Base64Encode(raw) +
           "\n";
  }
  // What the build configuration holds: base64 of the key file.
  std::string PublicKeyConfig() const { return Base64Encode(PublicKeyFile()); }

  // A signature file's text over `message`; `prehashed` signs its BLAKE2b-512
  // hash ("ED"), as current minisign does by default.
  std::string Sign(
      std::string_view message, bool prehashed = true,
      std::string trusted_comment = "timestamp:1765000000\tfile:release.tar.gz") const {
    std::string signed_bytes(message);
    if (prehashed) {
      signed_bytes.resize(crypto_generichash_BYTES_MAX);
      crypto_generichash(reinterpret_cast<unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         nullptr, 0);
    }
    std::string sig = Detached(signed_bytes);
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    line += sig;
    std::string global = Detached(sig + trusted_comment);
    return "untrusted comment: signature from minisign secret key\n" + Base64Encode(line) +
           "\ntrusted comment: " + trusted_comment + "\n" + Base64Encode(global) + "\n";
  }

 private:
  std::string Detached(std::string_view bytes) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         sk_.data());
    return sig;
  }

  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk_{};
  std::array<uint8_t, 8> key_id_{};
};

}  // namespace quorlant::desktop::testing
