/*
 * Tests key parsing in all three accepted forms, acceptance of prehashed and legacy signatures as
 * text and as base64, and refusal of wrong messages, wrong keys and altered files. An Error tests
 * false when there is none, so EXPECT_FALSE marks an accepted signature and EXPECT_TRUE a refusal.
 */
#include "minisign.h"

#include <gtest/gtest.h>

#include "minisign_testing.h"

namespace quorlant::desktop {
namespace {

using testing::TestSigningKey;

TEST(MinisignTest, PublicKeyReadsInEveryForm) {
  TestSigningKey signer;
  std::string file = signer.PublicKeyFile();
  // The bare key line is the key file's second line without its final line break.
  std::string key_line = file.substr(file.find('\n') + 1);
  key_line.pop_back();
  util::Result<MinisignPublicKey> from_file = ParseMinisignPublicKey(file);
  ASSERT_TRUE(from_file.ok()) << from_file.error().message();
  for (const std::string& form : {signer.PublicKeyConfig(), key_line}) {
    util::Result<MinisignPublicKey> key = ParseMinisignPublicKey(form);
    ASSERT_TRUE(key.ok()) << form;
    EXPECT_EQ(key->key, from_file->key);
    EXPECT_EQ(key->key_id, from_file->key_id);
  }
  // Each must fail: nothing at all, a key file with no key line, well-formed base64 far shorter
  // than 42 bytes, and text with characters outside base64.
  for (const char* bad : {"", "untrusted comment: only a comment", "RWQ=", "not base64 at all!"}) {
    EXPECT_FALSE(ParseMinisignPublicKey(bad).ok()) << bad;
  }
}

TEST(MinisignTest, AcceptsOnlyTheSignedBytesUnderTheConfiguredKey) {
  TestSigningKey signer;
  TestSigningKey other(0x42);  // same key id, different key
  TestSigningKey other_id(0x17);
  const std::string release = "release bytes\x00\x01 of some size";
  MinisignPublicKey key = *ParseMinisignPublicKey(signer.PublicKeyFile());

  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    std::string sig = signer.Sign(release, prehashed);
    EXPECT_FALSE(VerifyMinisign(key, release, sig)) << VerifyMinisign(key, release, sig).message();
    // The manifest carries the signature file as base64.
    EXPECT_FALSE(VerifyMinisign(key, release, Base64Encode(sig)));
    EXPECT_TRUE(VerifyMinisign(key, release + "x", sig));
    // other passes the key id check and fails the Ed25519 check; other_id already fails at the key
    // id comparison.
    EXPECT_TRUE(VerifyMinisign(key, release, other.Sign(release, prehashed)));
    EXPECT_TRUE(VerifyMinisign(key, release, other_id.Sign(release, prehashed)));
  }
}

TEST(MinisignTest, RefusesTamperedOrMalformedSignatureFiles) {
  TestSigningKey signer;
  MinisignPublicKey key = *ParseMinisignPublicKey(signer.PublicKeyFile());
  const std::string release = "payload";
  std::string good = signer.Sign(release);
  ASSERT_FALSE(VerifyMinisign(key, release, good));

  // Rebuilds the four newline-terminated lines of good, putting text in place of the line at
  // index.
  auto replace_line = [&](int index, const std::string& text) {
    std::string out;
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
      size_t end = good.find('\n', start);
      out += (i == index ? text : good.substr(start, end - start)) + "\n";
      start = end + 1;
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string signature;
  };
  // Dropping the last line leaves three lines, below the four required; the empty input never
  // reaches four lines either.
  const Case cases[] = {
      {"trusted comment changed", replace_line(2, "trusted comment: timestamp:1\tfile:other")},
      {"global signature missing", good.substr(0, good.rfind('\n', good.size() - 2) + 1)},
      {"signature line not base64", replace_line(1, "###")},
      {"no trusted comment prefix", replace_line(2, "comment: x")},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(VerifyMinisign(key, release, c.signature)) << c.name;
  }
}

}  // namespace
}  // namespace quorlant::desktop
