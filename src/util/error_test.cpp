/*
 * Checks error text and sentinel identity through wrapping, and a Result that holds either a value
 * or an error.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include "util/result.h"

namespace quorlant::util {
namespace {

const Error kSentinel = Error::Sentinel("session excluded");

TEST(ErrorTest, WrapKeepsTextAndIdentity) {
  Error e = Error::Wrap("upserting session", Error::Wrap("tx", kSentinel));
  EXPECT_EQ(e.message(), "upserting session: tx: session excluded");
  EXPECT_TRUE(e.Is(kSentinel));
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(Error::New("session excluded").Is(kSentinel));
  EXPECT_TRUE(Error::Wrap("ctx", Error()).ok());
  EXPECT_TRUE(Error().Is(Error()));
  // A failed error is never Is an ok target, since an ok target matches only ok.
  EXPECT_FALSE(e.Is(Error()));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  // A printf-formatted error converts straight into a failed Result.
  Result<int> bad = Error::Format("stat %s: %d", "x", 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "stat x: 2");
}

}  // namespace
}  // namespace quorlant::util
