#include "imaging/float_view_layout.h"

#include <gtest/gtest.h>

#include "tests/support/float_images.h"

namespace quorbelix {
namespace {

using Image = testing::OwnedFloatImage;

TEST(FloatViewLayoutTest, DisjointStorage) {
  Image a(4, 4, 3), b(4, 4, 3);
  EXPECT_TRUE(DisjointStorage(a.cview(), b.view()));
  EXPECT_FALSE(DisjointStorage(a.cview(), a.view()));
  // A bottom-up view of the same storage overlaps too.
  const FloatImageView flipped{a.at(0, 3), 4, 4, 3, -12, false};
  MutableFloatImageView last_row{a.at(0, 3), 4, 1, 3, 12};
  EXPECT_FALSE(DisjointStorage(flipped, last_row));
  MutableFloatImageView before{a.pixels.data() - 12, 4, 1, 3, 12};  // only addresses compared
  EXPECT_TRUE(DisjointStorage(flipped, before));
}

}  // namespace
}  // namespace quorbelix
