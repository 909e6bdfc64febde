/*
 * Signs a cursor and verifies it back, checks the exact payload bytes with and without "t", and
 * goes through each refusal, whose full message must name ErrInvalidCursor. It also checks that an
 * unsigned cursor is accepted with its total reset, tests base64url round trips and its alphabet,
 * and checks that wrapped errors keep their identity and their joined messages.
 */
#include "store/cursor.h"

#include <gtest/gtest.h>

#include "store/store.h"

namespace quorlant::store {
namespace {

TEST(CursorTest, SignedRoundTripAndRefusals) {
  const std::string key(32, 'k');
  // The aggregate order is EndedAt, ID, Total, as the checks below confirm.
  std::string c = SignCursor(SessionCursor{"2024-05-01T10:00:00Z", "sess-1", 7}, key);
  util::Result<SessionCursor> got = VerifyCursor(c, key);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->EndedAt, "2024-05-01T10:00:00Z");
  EXPECT_EQ(got->ID, "sess-1");
  EXPECT_EQ(got->Total, 7);
  // The payload is the JSON with keys in order e, i, t ("t" left out at 0).
  size_t dot = c.find('.');
  // The expected JSON must match byte for byte, because the signature is computed over these
  // bytes.
  EXPECT_EQ(*Base64URLDecode(c.substr(0, dot)), R"({"e":"2024-05-01T10:00:00Z","i":"sess-1","t":7})");
  std::string zero = SignCursor(SessionCursor{"e", "i", 0}, key);
  EXPECT_EQ(*Base64URLDecode(zero.substr(0, zero.find('.'))), R"({"e":"e","i":"i"})");

  std::string flipped = c;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  std::string unsigned_form = Base64URLEncode(R"({"e":"x","i":"y","t":7})");
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    std::string want;  // "" means accepted
  };
  const std::vector<Case> cases = {
      {"altered signature", flipped, key, "invalid cursor: signature mismatch"},
      {"other key", c, std::string(32, 'z'), "invalid cursor: signature mismatch"},
      {"three parts", c + ".x", key, "invalid cursor: invalid format"},
      {"bad payload encoding", "!!." + c.substr(dot + 1), key,
       "invalid cursor: invalid payload: illegal base64 data at input byte 0"},
      {"bad signature encoding", c.substr(0, dot) + ".*", key,
       "invalid cursor: invalid signature encoding: illegal base64 data: bad length"},
      {"unsigned form", unsigned_form, key, ""},
      {"unsigned garbage", Base64URLEncode("not json"), key, "invalid cursor: malformed JSON"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    util::Result<SessionCursor> r = VerifyCursor(k.text, k.key);
    if (k.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->ID, "y");
      // The unsigned payload carries "t":7, but the result has 0.
      EXPECT_EQ(r->Total, 0);  // an unsigned total is counted again
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrInvalidCursor));
    EXPECT_EQ(r.error().message(), k.want);
  }
}

TEST(CursorTest, Base64URL) {
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\xff\xfe\x00\x01", 4)}) {
    util::Result<std::string> back = Base64URLDecode(Base64URLEncode(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  // "Zm9v=" is five characters, so it is refused for its length; '=' alone would also fail as a
  // character outside the alphabet.
  EXPECT_FALSE(Base64URLDecode("Zm9v=").ok());  // padding is refused
}

TEST(CursorTest, ErrorsKeepTheirIdentityThroughWrapping) {
  // Each Wrap joins its text to the inner message with ": " and keeps the inner error's identity,
  // however deep it is nested.
  util::Error twice = util::Error::Wrap("outer", util::Error::Wrap("inner", ErrReadOnly));
  EXPECT_TRUE(twice.Is(ErrReadOnly));
  EXPECT_EQ(twice.message(), "outer: inner: not available in remote mode");
  EXPECT_FALSE(twice.Is(ErrInvalidCursor));
  EXPECT_EQ(ErrSessionExcluded.message(), "session excluded");
}

}  // namespace
}  // namespace quorlant::store
