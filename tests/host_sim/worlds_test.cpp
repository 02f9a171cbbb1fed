#include "host_sim/worlds.h"

#include <gtest/gtest.h>

namespace quorbelix::host_sim {
namespace {

struct WorldCase {
  WorldFormat format;
  A_long format_word;
  std::size_t bytes_per_pixel;
};

class HostWorldTest : public ::testing::TestWithParam<WorldCase> {};

TEST_P(HostWorldTest, AddressesRowsInEitherOrderWithPaddingAndOffset) {
  const WorldCase& c = GetParam();
  EXPECT_EQ(PixelFormatWord(c.format), c.format_word);
  EXPECT_EQ(BytesPerPixel(c.format), c.bytes_per_pixel);
  for (RowOrder order : {RowOrder::kTopDown, RowOrder::kBottomUp}) {
    HostWorld world({5, 3, c.format, order, /*row_padding=*/12, /*offset_x=*/2, /*offset_y=*/1});
    world.FillPattern(42);
    const PF_EffectWorld* w = world.world();
    ASSERT_EQ(w->width, 5);
    ASSERT_EQ(w->height, 3);
    const A_long stride = static_cast<A_long>((2 + 5) * c.bytes_per_pixel + 12);
    EXPECT_EQ(w->rowbytes, order == RowOrder::kTopDown ? stride : -stride);
    // The record's data and row bytes reach the same pixels as the world's own addressing.
    for (A_long y = 0; y < 3; ++y) {
      const auto* row =
          static_cast<const unsigned char*>(w->data) + static_cast<std::ptrdiff_t>(y) * w->rowbytes;
      EXPECT_EQ(row + 4 * c.bytes_per_pixel, world.Pixel(4, y));
    }
    EXPECT_TRUE(world.GuardIntact());
    world.Pixel(4, 2)[c.bytes_per_pixel] = 0;  // one byte past the last pixel of a row
    EXPECT_FALSE(world.GuardIntact());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, HostWorldTest,
                         ::testing::Values(WorldCase{WorldFormat::kAeArgb8, 0x62677261, 4},
                                           WorldCase{WorldFormat::kAeArgb16, 0x36316561, 8},
                                           WorldCase{WorldFormat::kAeArgb32f, 0x32336561, 16},
                                           WorldCase{WorldFormat::kPremiereBgra8, 0x61726762, 4},
                                           WorldCase{WorldFormat::kPremiereBgra32f, 0x61724742, 16},
                                           WorldCase{WorldFormat::kPremiereArgb8, 0x62677261, 4}));

}  // namespace
}  // namespace quorbelix::host_sim
