/*
 * Checks, for six pixel formats and both row orders, that a padded, offset HostWorld and the
 * PF_EffectWorld record it exposes address the same pixels, and that its guard notices a write
 * outside them. Each parameter supplies the format with its expected word and pixel size, and the
 * one test body builds a fresh world for each row order.
 */
#include "host_sim/worlds.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quorbelix::host_sim {
namespace {

struct WorldCase {
  const char* name;
  WorldFormat format;
  // Not unique: AeArgb8 and PremiereArgb8 expect the same word, so the word alone does not tell
  // the format.
  A_long format_word;
  std::size_t bytes_per_pixel;
};

class HostWorldTest : public ::testing::TestWithParam<WorldCase> {};

// Parameters print as the case they name, never as raw bytes.
void PrintTo(const WorldCase& c, std::ostream* os) { *os << c.name; }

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
    // The offset columns count towards the stride: at 4 bytes a pixel it is 7 x 4 + 12 = 40 bytes,
    // at 16 it is 124.
    const A_long stride = static_cast<A_long>((2 + 5) * c.bytes_per_pixel + 12);
    EXPECT_EQ(w->rowbytes, order == RowOrder::kTopDown ? stride : -stride);
    // The record's data and row bytes reach the same pixels as the world's own addressing.
    for (A_long y = 0; y < 3; ++y) {
      // Bottom-up rows have negative row bytes, so the product must be signed for row 1 to lie
      // before row 0 in memory.
      const auto* row =
          static_cast<const unsigned char*>(w->data) + static_cast<std::ptrdiff_t>(y) * w->rowbytes;
      EXPECT_EQ(row + 4 * c.bytes_per_pixel, world.Pixel(4, y));
    }
    EXPECT_TRUE(world.GuardIntact());
    world.Pixel(4, 2)[c.bytes_per_pixel] = 0;  // one byte past the last pixel of a row
    EXPECT_FALSE(world.GuardIntact());
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryFormat, HostWorldTest,
    ::testing::Values(WorldCase{"AeArgb8", WorldFormat::kAeArgb8, 0x62677261, 4},
                      WorldCase{"AeArgb16", WorldFormat::kAeArgb16, 0x36316561, 8},
                      WorldCase{"AeArgb32f", WorldFormat::kAeArgb32f, 0x32336561, 16},
                      WorldCase{"PremiereBgra8", WorldFormat::kPremiereBgra8, 0x61726762, 4},
                      WorldCase{"PremiereBgra32f", WorldFormat::kPremiereBgra32f, 0x61724742, 16},
                      WorldCase{"PremiereArgb8", WorldFormat::kPremiereArgb8, 0x62677261, 4}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace quorbelix::host_sim
