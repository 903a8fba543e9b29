// The accumulated checks with 10 000 cases (label "slow").
#include <gtest/gtest.h>

#include "accumulated.h"

namespace ferroglyph::pq {
namespace {

// ML-KEM: the final algorithm's digest, equal to that of @noble/post-quantum (see
// accumulated_test.cpp for why it is not the draft's f7db260e...).
TEST(AccumulatedSlow, MLKEM768TenThousand) {
  EXPECT_EQ(tv::AccumulatedMLKEM(10000),
            "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

TEST(AccumulatedSlow, MLDSA65TenThousand) {
  EXPECT_EQ(tv::AccumulatedMLDSA(10000),
            "5ff5e196f0b830c3b10a9eb5358e7c98a3a20136cb677f3ae3b90175c3ace329");
}

}  // namespace
}  // namespace ferroglyph::pq
