/*
 * Verifies minisign Ed25519 signatures with libsodium and parses minisign public keys. Keys and
 * signatures may arrive as file text or as base64 of that text; FileText tells them apart by the
 * leading untrusted comment, and Lines splits the result. VerifyMinisign checks, in order, the
 * file layout, the algorithm tag and key id, the signature over the message or its hash, and then
 * the global signature over the signature bytes and trusted comment.
 */
#include "minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace quorlant::desktop {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool SodiumReady() {
  // Initialisation runs once per process and its outcome is cached; only VerifyMinisign acts on a
  // failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Splits on '\n' and strips one trailing '\r' per line; a final line break adds no empty line, so
// "a\nb\n" gives two lines and an empty text gives none.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The text itself when it starts with a comment line, else its base64 decoding.
util::Result<std::string> FileText(std::string_view text) {
  text = Trim(text);
  if (text.substr(0, kUntrusted.size()) == kUntrusted) return std::string(text);
  util::Result<std::string> decoded = Base64Decode(text);
  if (!decoded.ok()) return decoded.error();
  return *decoded;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  SodiumReady();
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating NUL that sodium writes; resizing to strlen drops it.
  out.resize(std::strlen(out.c_str()));
  return out;
}

util::Result<std::string> Base64Decode(std::string_view text) {
  SodiumReady();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Decoding must consume the whole text; stopping before the end means trailing characters that
  // are not base64, and the input is refused.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return util::Error::New("invalid base64");
  }
  out.resize(len);
  return out;
}

util::Result<MinisignPublicKey> ParseMinisignPublicKey(std::string_view text) {
  std::string_view trimmed = Trim(text);
  std::string key_line(trimmed);
  // A bare key line decodes to the raw key, which starts with "Ed" rather than the comment prefix,
  // so key_line stays the trimmed input; it does so as well when FileText fails.
  util::Result<std::string> file = FileText(trimmed);
  if (file.ok() && file->substr(0, kUntrusted.size()) == kUntrusted) {
    std::vector<std::string_view> lines = Lines(*file);
    if (lines.size() < 2) return util::Error::New("public key: missing key line");
    key_line = std::string(Trim(lines[1]));
  }
  util::Result<std::string> raw = Base64Decode(key_line);
  // The raw key is 42 bytes: the two-byte "Ed" tag, the 8-byte key id at offset 2 and the 32-byte
  // Ed25519 key at offset 10.
  if (!raw.ok() || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return util::Error::New("public key: not a minisign Ed25519 key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

util::Error VerifyMinisign(const MinisignPublicKey& key, std::string_view message,
                           std::string_view signature) {
  if (!SodiumReady()) return util::Error::New("signature: crypto library unavailable");
  util::Result<std::string> file = FileText(signature);
  if (!file.ok()) return util::Error::New("signature: neither a signature file nor base64 of one");
  std::vector<std::string_view> lines = Lines(*file);
  // At least four lines: untrusted comment, signature line, trusted comment, global signature.
  // Lines after the fourth are ignored.
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return util::Error::New("signature: malformed signature file");
  }
  util::Result<std::string> sig = Base64Decode(Trim(lines[1]));
  // 74 bytes are the 2-byte algorithm tag, the 8-byte key id and the 64-byte signature at offset
  // 10.
  if (!sig.ok() || sig->size() != 74)
    return util::Error::New("signature: malformed signature line");
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) {
    return util::Error::New("signature: unsupported algorithm");
  }
  // The key id is compared before any cryptographic check, so a file made with another key id
  // fails here.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return util::Error::New("signature: made with another key");
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::string signed_bytes;
  if (prehashed) {
    // crypto_generichash is BLAKE2b; with no key and the maximum output length it gives the
    // 64-byte digest that "ED" signatures cover.
    signed_bytes.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
  } else {
    signed_bytes.assign(message);
  }
  if (crypto_sign_verify_detached(sig_bytes,
                                  reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                  signed_bytes.size(), key.key.data()) != 0) {
    return util::Error::New("signature: verification failed");
  }

  // The trusted comment is covered by the global signature, so it cannot be
  // swapped between releases.
  util::Result<std::string> global = Base64Decode(Trim(lines[3]));
  if (!global.ok() || global->size() != crypto_sign_BYTES) {
    return util::Error::New("signature: malformed global signature");
  }
  // The global signature covers the 64 raw signature bytes followed by the trusted comment text
  // after its prefix, untrimmed.
  std::string covered(sig->data() + 10, 64);
  covered.append(lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()),
                                  covered.size(), key.key.data()) != 0) {
    return util::Error::New("signature: trusted comment verification failed");
  }
  return {};
}

}  // namespace quorlant::desktop
