/*
 * Checks that wrapped errors read as expected and are matched by identity, not by text, through
 * one or more layers. The two sentinels are shared by the tests and are built apart from each
 * other.
 */
#include "internal/platform/error.h"

#include <gtest/gtest.h>

namespace qim {
namespace {

// Both carry the same text on purpose: a comparison by message would confuse them and fail the
// first test.
const Error ErrSample = Error::sentinel("sample failure");
const Error ErrOther = Error::sentinel("sample failure");

TEST(Error, WrapReadsSentinelColonDetailAndKeepsIdentity) {
  Error e = ErrSample.wrap("key fingerprint mismatch");
  EXPECT_EQ(e.message(), "sample failure: key fingerprint mismatch");
  EXPECT_TRUE(is(e, ErrSample));
  // Equal text is not identity.
  EXPECT_FALSE(is(e, ErrOther));
}

TEST(Error, ContextIsTestedThroughAnyDepth) {
  Error inner = ErrSample.wrap("x");
  Error outer = wrap("bootstrap node identity", wrap("enroll node", inner));
  EXPECT_EQ(outer.message(), "bootstrap node identity: enroll node: sample failure: x");
  EXPECT_TRUE(is(outer, ErrSample));
  EXPECT_TRUE(is(outer, inner));
  // The search runs from the wrapper to what it wraps, not back.
  EXPECT_FALSE(is(inner, outer));
}

TEST(Error, WrapOfTwoErrorsMatchesBoth) {
  Error e = ErrSample.wrap(ErrOther);
  EXPECT_EQ(e.message(), "sample failure: sample failure");
  EXPECT_TRUE(is(e, ErrSample));
  EXPECT_TRUE(is(e, ErrOther));
}

TEST(Error, ResultCarriesErrorsAndFormats) {
  auto f = [](bool good) -> Result<int> {
    if (!good) return fail(errorf("backend returned status {}", 404));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  ASSERT_FALSE(f(false));
  EXPECT_EQ(fmt::format("{}", f(false).error()), "backend returned status 404");
}

}  // namespace
}  // namespace qim
