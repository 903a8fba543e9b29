/*
 * Pins down how errors match kinds through layers of wrapping, how their messages are put
 * together, and how a Result carries either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace ferroglyph {
namespace {

const Error ErrA = Error::Kind("pkg: a");
const Error ErrB = Error::Kind("pkg: b");

TEST(Error, IsFindsKindAlongChain) {
  // The wrapped error is format argument 0 and the caller's arguments follow it, so 40 fills the
  // second placeholder here and {1} in the next line is 3.
  Error inner = Wrapf(ErrA, "{}: {} frame bytes", 40);
  Error outer = Wrapf(inner, "fec: encoding block {1}: {0}", 3);
  EXPECT_EQ(inner.Message(), "pkg: a: 40 frame bytes");
  EXPECT_EQ(outer.Message(), "fec: encoding block 3: pkg: a: 40 frame bytes");
  EXPECT_TRUE(outer.Is(ErrA));
  EXPECT_FALSE(outer.Is(ErrB));
  EXPECT_TRUE(ErrA.Is(ErrA));
}

TEST(Error, KindsWithTheSameTextAreDistinct) {
  Error twin = Error::Kind("pkg: a");
  EXPECT_FALSE(twin.Is(ErrA));
  // Matching goes by a kind's identity and not by its text; a copy keeps that identity.
  EXPECT_FALSE(Errorf("pkg: a").Is(ErrA));
  Error copy = ErrA;
  EXPECT_TRUE(copy.Is(ErrA));
}

TEST(Error, NarrowerKindIsAlsoItsParent) {
  const Error narrow = Error::Narrower(ErrA);
  Error e = Wrapf(narrow, "{}: chunk {}", 0);
  EXPECT_EQ(e.Message(), "pkg: a: chunk 0");
  EXPECT_TRUE(e.Is(narrow));
  EXPECT_TRUE(e.Is(ErrA));
  EXPECT_FALSE(Wrapf(ErrA, "{}: chunk {}", 1).Is(narrow));
}

TEST(Error, PlainErrorsMatchNoKind) {
  Error plain = Errorf("-in is required");
  // A plain error carries no kind, so it does not match even itself.
  EXPECT_FALSE(plain.Is(plain));
  EXPECT_EQ(plain.Cause(), nullptr);
}

Result<int> half(int x) {
  if (x % 2) return Fail(Errorf("{} is odd", x));
  return x / 2;
}

TEST(Error, ResultCarriesValueOrError) {
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Message(), "3 is odd");
  EXPECT_EQ(fmt::format("x: {}", half(3).error()), "x: 3 is odd");
}

}  // namespace
}  // namespace ferroglyph
