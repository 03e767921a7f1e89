/*
 * Checks that an empty Error means success, and that Is() matches by identity along the chain of
 * Wrap causes, never by text. Also checks that copies share identity and that Result holds either
 * a value or an Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace brae::base {
namespace {

TEST(ErrorTest, EmptyMeansSuccess) {
  const Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_FALSE(none.Cause());
}

TEST(ErrorTest, IsComparesIdentityThroughTheChain) {
  const Error root("connection refused");
  const Error middle = Error::Wrap("dial: connection refused", root);
  const Error top = Error::Wrap("connect: dial: connection refused", middle);

  EXPECT_EQ(top.Text(), "connect: dial: connection refused");
  EXPECT_TRUE(top.Cause().SameAs(middle));
  EXPECT_TRUE(Is(top, root));
  EXPECT_TRUE(Is(top, middle));
  EXPECT_TRUE(Is(top, top));
  EXPECT_FALSE(Is(root, top));
  // A separately constructed Error with identical text is a different error, so Is() does not
  // match it.
  EXPECT_FALSE(Is(top, Error("connection refused")));  // same text, other error
}

TEST(ErrorTest, EmptyTargetNeverMatches) {
  EXPECT_FALSE(Is(Error("x"), Error{}));
  EXPECT_FALSE(Is(Error{}, Error{}));
  EXPECT_FALSE(Is(Error{}, Error("x")));
}

TEST(ErrorTest, CopiesShareIdentity) {
  const Error original("timeout");
  const Error copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_TRUE(copy.SameAs(original));
  // A copy shares the original's node, so wrapping the copy still matches the original.
  EXPECT_TRUE(Is(Error::Wrap("read", copy), original));
}

TEST(ResultTest, HoldsValueOrError) {
  const Result<std::string> good = std::string("v");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "v");
  EXPECT_TRUE(good.error().ok());

  const Error failure("bad");
  const Result<std::string> bad = failure;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().SameAs(failure));
  // value_or returns the fallback only because bad holds an error.
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
}

}  // namespace
}  // namespace brae::base
