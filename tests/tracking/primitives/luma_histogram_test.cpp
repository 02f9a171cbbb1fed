/*
 * Checks a 32-bin brightness histogram of float images and the overlap of two such histograms.
 * Uniform images show which bin a colour falls into, a padded four-channel image shows which
 * samples are read, and malformed views must give an all-zero histogram.
 */
#include "tracking/primitives/luma_histogram.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quorbelix {
namespace {

// A packed image whose every pixel is (r, g, b) followed by `extra` zero channels.
std::vector<float> Uniform(int pixels, float r, float g, float b, int extra = 0) {
  std::vector<float> data;
  for (int k = 0; k < pixels; ++k) {
    data.insert(data.end(), {r, g, b});
    data.insert(data.end(), extra, 0.0f);
  }
  return data;
}

TEST(LumaHistogramTest, BinsOfUniformImages) {
  struct Case {
    const char* name;
    float r, g, b;
    int bin;
  };
  // A luma of 0.5 gives 0.5 * 32 = 16. White would give 32, one past the end, so it is held in bin
  // 31. Green in bin 22 puts its weight between 22/32 and 23/32.
  const Case cases[] = {
      {"mid grey", 0.5f, 0.5f, 0.5f, 16},
      {"white", 1.0f, 1.0f, 1.0f, 31},
      {"brighter than white", 4.0f, 4.0f, 4.0f, 31},
      {"black", 0.0f, 0.0f, 0.0f, 0},
      {"negative", -1.0f, -1.0f, -1.0f, 0},
      {"pure green", 0.0f, 1.0f, 0.0f, 22},
  };
  for (const Case& c : cases) {
    const std::vector<float> data = Uniform(12, c.r, c.g, c.b);
    const LumaHistogram h = LumaHistogram32({data.data(), 4, 3, 3, 12});
    for (int k = 0; k < 32; ++k) EXPECT_EQ(h[k], k == c.bin ? 1.0 : 0.0) << c.name << " bin " << k;
  }
}

TEST(LumaHistogramTest, ReadsTheFirstThreeOfMoreChannelsAndSkipsNonFiniteLuma) {
  std::vector<float> data = Uniform(4, 0.5f, 0.5f, 0.5f, 1);
  data[4] = std::numeric_limits<float>::quiet_NaN();  // pixel 1 red
  data[8] = 0.0f;                                     // pixel 2 darker
  data[9] = 0.0f;
  data[10] = 0.0f;
  // Two rows of two pixels with one spare pixel of padding per row.
  std::vector<float> padded(data.begin(), data.begin() + 8);
  // If the padding were read as a pixel, its 9.0 values would land in bin 31.
  padded.insert(padded.end(), 4, 9.0f);
  padded.insert(padded.end(), data.begin() + 8, data.end());
  const LumaHistogram h = LumaHistogram32({padded.data(), 2, 2, 4, 12});
  // The NaN pixel leaves the divisor too: three pixels count, two grey and one black.
  EXPECT_DOUBLE_EQ(h[16], 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(h[0], 1.0 / 3.0);
}

TEST(LumaHistogramTest, UnusableViewsGiveAllZero) {
  const std::vector<float> data = Uniform(16, 0.5f, 0.5f, 0.5f);
  // Each view has a single fault. Four pixels of three channels need a stride of 12 floats, so 11
  // is one short.
  const FloatImageView views[] = {
      {nullptr, 4, 4, 3, 12},    {data.data(), 0, 4, 3, 12}, {data.data(), 4, 0, 3, 12},
      {data.data(), 4, 4, 2, 8}, {data.data(), 4, 4, 3, 11}, {data.data(), 4, 4, 3, -12},
  };
  for (const FloatImageView& view : views) {
    const LumaHistogram h = LumaHistogram32(view);
    for (double bin : h) EXPECT_EQ(bin, 0.0);
  }
}

TEST(HistogramIntersectionTest, SumsTheSmallerBin) {
  LumaHistogram a{}, b{};
  a[3] = 0.25;
  a[4] = 0.75;
  b[4] = 0.5;
  b[5] = 0.5;
  EXPECT_DOUBLE_EQ(HistogramIntersection(a, b), 0.5);
  EXPECT_DOUBLE_EQ(HistogramIntersection(a, a), 1.0);
  // The sum here would be 32 before clamping.
  LumaHistogram big{};
  big.fill(1.0);
  EXPECT_DOUBLE_EQ(HistogramIntersection(big, big), 1.0);  // clamped
  EXPECT_DOUBLE_EQ(HistogramIntersection(a, LumaHistogram{}), 0.0);
}

}  // namespace
}  // namespace quorbelix
