/*
 * Pins which 3x3 matrices pass as projective and how a point maps through one.
 */
#include "imaging/matrix3.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorbelix {
namespace {

TEST(Matrix3Test, ProjectiveChecksAndPointMapping) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(ValidProjectiveMatrix(kIdentityMatrix3));
  // The second row is twice the first, so the determinant is 0.
  EXPECT_FALSE(ValidProjectiveMatrix({1, 2, 0, 2, 4, 0, 0, 0, 1}));
  EXPECT_FALSE(ValidProjectiveMatrix({1, 0, kNaN, 0, 1, 0, 0, 0, 1}));
  Point2d p{-1, -1};
  // The bottom row gives w = 0, so there is no quotient and p.x must keep its -1.
  EXPECT_FALSE(MapPoint({1, 0, 0, 0, 1, 0, 0, 0, 0}, 1, 1, p));
  EXPECT_EQ(p.x, -1);
  // Row-major with w = 2: x = (2 + 1) / 2 = 1.5, y = 2 / 2 = 1.
  EXPECT_TRUE(MapPoint({2, 0, 1, 0, 2, 0, 0, 0, 2}, 1, 1, p));
  EXPECT_DOUBLE_EQ(p.x, 1.5);
  EXPECT_DOUBLE_EQ(p.y, 1.0);
}

}  // namespace
}  // namespace quorbelix
