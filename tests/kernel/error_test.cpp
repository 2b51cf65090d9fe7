/*
 * Checks that joined and wrapped errors behave as a tree: messages run together in order, while
 * searches by identity or by type reach into both branches.
 */
#include "kernel/error.hpp"

#include <gtest/gtest.h>

#include "kernel/database_error.hpp"

namespace {

using kernel::Error;

TEST(ErrorJoin, TextIsBothPartsOnTwoLinesAndIsFindsEitherPartWhenNested) {
  const Error outer_sentinel("invalid queue envelope");
  const Error inner_sentinel("invalid email job");
  const Error detail("recipient is required");
  const Error inner = Error::Join(inner_sentinel, detail);
  // The detail sits under the wrap, the outer join and the inner join, so finding it takes a
  // recursive search.
  const Error outer = Error::Wrap("deserialize", Error::Join(outer_sentinel, inner));

  EXPECT_EQ(inner.Message(), "invalid email job\nrecipient is required");
  EXPECT_EQ(outer.Message(), "deserialize: invalid queue envelope\ninvalid email job\nrecipient is required");
  EXPECT_TRUE(outer.Is(outer_sentinel));
  EXPECT_TRUE(outer.Is(inner_sentinel));
  EXPECT_TRUE(outer.Is(detail));
  EXPECT_FALSE(outer.Is(Error("invalid email job")));  // identity, not text
}

TEST(ErrorJoin, AsFindsATypedLinkInTheSecondPart) {
  const Error typed(std::make_shared<kernel::DatabaseError>(1062, "23000", "duplicate"));
  const Error joined = Error::Join(Error("sentinel"), Error::Wrap("insert", typed));
  const auto* found = joined.As<kernel::DatabaseError>();
  ASSERT_NE(found, nullptr);
  // The same address proves that joining and wrapping share the node instead of copying it.
  EXPECT_EQ(found, typed.Node().get());
  EXPECT_EQ(Error("plain").As<kernel::DatabaseError>(), nullptr);
}

}  // namespace
