/*
 * Hashes a stream of bytes with OpenSSL's SHA-256 and renders the digest as lower-case hex.
 * ComputeHash pulls 256 KiB chunks from a ByteSource until it returns zero bytes or an error.
 * ComputeFileHash opens a regular file, supplies a reader over its descriptor, closes it
 * afterwards, and prefixes errors with the path.
 */
#include "sync/hash.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "parser/fs.h"

namespace quorlant::sync {

using util::Error;

util::Result<std::string> ComputeHash(const parser::ByteSource& source) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Error::New("sha256 unavailable");
  }
  std::vector<char> buf(256 * 1024);
  for (;;) {
    size_t n = 0;
    Error err = source(buf.data(), buf.size(), &n);
    // Bytes that come back together with an error are still fed to the digest, before that error
    // is returned.
    if (n > 0) EVP_DigestUpdate(md.get(), buf.data(), n);
    if (err) return err;
    // Zero bytes with no error marks the end of the input.
    if (n == 0) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out(2 * len, '0');
  for (unsigned int i = 0; i < len; ++i) {
    // The high nibble comes first, so the byte 0xa3 becomes "a3".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return out;
}

util::Result<std::string> ComputeFileHash(const std::string& path) {
  int fd = parser::OpenRegularFile(path);
  if (fd < 0) return Error::Wrap("opening " + path, parser::OpenFailure(errno));
  util::Result<std::string> h = ComputeHash([fd](char* buf, size_t cap, size_t* n) -> Error {
    for (;;) {
      ssize_t r = ::read(fd, buf, cap);
      if (r >= 0) {
        *n = static_cast<size_t>(r);
        return Error();
      }
      // A read interrupted by a signal (EINTR) is retried; any other failure ends the hash with
      // strerror's text.
      if (errno != EINTR) {
        *n = 0;
        return Error::New(std::strerror(errno));
      }
    }
  });
  ::close(fd);
  if (!h.ok()) return Error::Wrap("hashing " + path, h.error());
  return h;
}

}  // namespace quorlant::sync
