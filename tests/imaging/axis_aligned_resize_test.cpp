/*
 * Checks a separable resampler of interleaved float images through two entry points:
 * ResizeSeparable, which is given only the two images, and ResampleAxisAligned, which also takes a
 * scale and an offset for each axis. Test images live in Plane, whose views lend its buffer to the
 * calls. Results are compared with values worked out by hand, or with a second call that must
 * agree exactly. The last test covers refused requests and a failure during the work itself.
 */
#include "imaging/axis_aligned_resize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quorbelix {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// An owned interleaved float image with plane views in either row direction.
struct Plane {
  // The views point into data without owning it, so a Plane must outlive them. Strides count
  // floats, not bytes: 9 pixels of 3 channels give 27.
  Plane(int w, int h, int c, float fill = 0.0f)
      : width(w), height(h), channels(c), data(std::size_t(w) * h * c, fill) {}
  // Points at the pixel's first channel and checks no bounds; x and y must lie inside the image.
  float* at(int x, int y) { return data.data() + (std::size_t(y) * width + x) * channels; }
  FloatPlaneView View() const { return {data.data(), width, height, std::int64_t{width} * channels}; }
  MutableFloatPlaneView Mutable() { return {data.data(), width, height, std::int64_t{width} * channels}; }
  int width, height, channels;
  std::vector<float> data;
};

// The channel count is taken from the source alone, so the destination must be built with the same
// number of channels.
Status Resize(const Plane& source, Plane& destination, bool alpha_weighted = false) {
  return ResizeSeparable(source.View(), source.channels, destination.Mutable(), alpha_weighted);
}

TEST(AxisAlignedResizeTest, ConstantImagesStayConstant) {
  for (int channels = 1; channels <= 8; ++channels) {
    Plane source(37, 23, channels, 0.3f);
    // From 37 x 23 the sizes reduce both axes, double both, reduce one while enlarging the other,
    // and keep both. The -1 fill makes a pixel left unwritten fail the check.
    for (const auto& [w, h] : {std::pair{18, 11}, {74, 46}, {9, 50}, {37, 23}}) {
      Plane destination(w, h, channels, -1.0f);
      ASSERT_TRUE(Resize(source, destination).ok());
      for (float v : destination.data) ASSERT_NEAR(v, 0.3f, 1e-6f) << channels << " " << w << "x" << h;
    }
  }
}

// Reducing by 4 spreads one bright source pixel over the destination pixels whose centres lie
// within 8 source pixels of it. The Mitchell filter's small negative lobes stay visible.
TEST(AxisAlignedResizeTest, ReductionSupportIsTwiceTheFactor) {
  Plane source(64, 1, 1);
  source.at(30, 0)[0] = 1.0f;
  Plane destination(16, 1, 1);
  ASSERT_TRUE(Resize(source, destination).ok());
  double total = 0.0;
  for (int i = 0; i < 16; ++i) {
    // Position of destination pixel i's centre in source pixels: i = 7 gives 4 x 7.5 - 0.5 = 29.5.
    // Pixels 6 to 9 have centres from 25.5 to 37.5, less than 8 from source pixel 30; pixel 5 at
    // 21.5 and pixel 10 at 41.5 are out of reach and must be exactly 0.
    const double centre = 4.0 * (i + 0.5) - 0.5;
    const float v = destination.at(i, 0)[0];
    EXPECT_GE(v, -0.01f) << i;
    if (std::fabs(centre - 30.0) >= 8.0) {
      EXPECT_EQ(v, 0.0f) << i;
    }
    total += v;
  }
  EXPECT_GT(destination.at(7, 0)[0], destination.at(6, 0)[0]);  // the pixel whose centre is 29.5
  EXPECT_NEAR(total, 0.25, 0.02);                               // the energy of one source pixel in four
}

TEST(AxisAlignedResizeTest, EnlargingRepeatsAOnePixelSource) {
  Plane column(1, 3, 2);
  for (int y = 0; y < 3; ++y) {
    column.at(0, y)[0] = 0.1f * (y + 1);
    column.at(0, y)[1] = 0.7f;
  }
  Plane wide(10, 3, 2);
  ASSERT_TRUE(Resize(column, wide).ok());
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 10; ++x) EXPECT_FLOAT_EQ(wide.at(x, y)[0], 0.1f * (y + 1)) << x;
  }
}

// Enlarging a step edge never leaves the step's range (anti-ringing clamp). Reduced axes are not
// clamped: the Mitchell lobes may overshoot by a couple of percent.
TEST(AxisAlignedResizeTest, StepEdgesDoNotRingWhenEnlarged) {
  Plane step(20, 20, 1);
  for (int y = 0; y < 20; ++y) {
    for (int x = 10; x < 20; ++x) step.at(x, y)[0] = 1.0f;
  }
  // 60 x 9 reduces the height as well, but each column of the step is constant, so that reduction
  // has nothing to overshoot and the slack stays 0.
  for (const auto& [w, h] : {std::pair{67, 53}, {7, 5}, {60, 9}}) {
    Plane out(w, h, 1);
    ASSERT_TRUE(Resize(step, out).ok());
    const float slack = w < 20 ? 0.03f : 0.0f;  // only the 20 -> 7 reduction crosses the step
    for (float v : out.data) {
      ASSERT_GE(v, -slack) << w;
      ASSERT_LE(v, 1.0f + slack) << w;
    }
  }
}

// A sample that is not finite is replaced by 0 before it is weighted; otherwise one NaN would
// spread to each output pixel whose filter reaches it.
TEST(AxisAlignedResizeTest, NonFiniteSamplesCountAsZero) {
  Plane nan_everywhere(8, 8, 3, kNaN);
  Plane out(5, 12, 3, -1.0f);
  ASSERT_TRUE(Resize(nan_everywhere, out).ok());
  for (float v : out.data) ASSERT_EQ(v, 0.0f);

  Plane one_nan(8, 8, 1, 1.0f);
  one_nan.at(3, 3)[0] = kNaN;
  // At equal size the replaced sample lands on its own pixel, so (3, 3) must be exactly 0.
  Plane same(8, 8, 1);
  ASSERT_TRUE(Resize(one_nan, same).ok());
  EXPECT_EQ(same.at(3, 3)[0], 0.0f);
  for (float v : same.data) ASSERT_TRUE(std::isfinite(v));
}

TEST(AxisAlignedResizeTest, AlphaWeighting) {
  // Alpha is 0 everywhere, so undoing the weighting would divide 0 by 0; the expected result is
  // zero in all four channels, with the hidden 0.9 not leaking through.
  Plane transparent(12, 12, 4, 0.0f);
  for (int i = 0; i < 144; ++i) transparent.data[i * 4] = 0.9f;  // colour under alpha 0
  Plane out(5, 7, 4, -1.0f);
  ASSERT_TRUE(Resize(transparent, out, true).ok());
  for (float v : out.data) ASSERT_EQ(v, 0.0f);

  // With uniform alpha, weighting and unweighting must cancel: 0.2 x 0.5 is filtered, then divided
  // by 0.5 to give 0.2 again.
  Plane half(12, 12, 4);
  for (int i = 0; i < 144; ++i) {
    half.data[i * 4 + 0] = 0.2f;
    half.data[i * 4 + 1] = 0.4f;
    half.data[i * 4 + 2] = 0.6f;
    half.data[i * 4 + 3] = 0.5f;
  }
  Plane half_out(30, 5, 4);
  ASSERT_TRUE(Resize(half, half_out, true).ok());
  for (int i = 0; i < 150; ++i) {
    EXPECT_NEAR(half_out.data[i * 4 + 0], 0.2f, 1e-6f);
    EXPECT_NEAR(half_out.data[i * 4 + 2], 0.6f, 1e-6f);
    EXPECT_NEAR(half_out.data[i * 4 + 3], 0.5f, 1e-6f);
  }

  // Opaque red beside transparent black: the weighted colour stays red wherever alpha is left;
  // unweighted filtering would darken it.
  Plane edge(16, 2, 4, 0.0f);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 8; ++x) {
      edge.at(x, y)[0] = 1.0f;
      edge.at(x, y)[3] = 1.0f;
    }
  }
  // Reducing 16 columns to 4 puts the centre of pixel 1 at 4 x 1.5 - 0.5 = 5.5, two pixels from
  // the edge at 7.5. Its filter therefore mixes both sides: alpha falls below 1 in both results,
  // but only the weighted colour is divided by it.
  Plane weighted(4, 2, 4), plain(4, 2, 4);
  ASSERT_TRUE(Resize(edge, weighted, true).ok());
  ASSERT_TRUE(Resize(edge, plain, false).ok());
  EXPECT_GT(weighted.at(1, 0)[3], 0.3f);
  EXPECT_LT(weighted.at(1, 0)[3], 1.0f);
  EXPECT_NEAR(weighted.at(1, 0)[0], 1.0f, 1e-6f);
  EXPECT_LT(plain.at(1, 0)[0], 0.95f);
}

TEST(AxisAlignedResizeTest, NegativeSourceStrideReadsRowsBackwards) {
  Plane source(9, 7, 3);
  // The values repeat every 11 floats while a row holds 27, so no two of the seven rows are alike
  // and a wrong row order shows.
  for (std::size_t i = 0; i < source.data.size(); ++i)
    source.data[i] = static_cast<float>((i * 37) % 11) / 10.0f;
  Plane flipped(9, 7, 3);
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 9; ++x) {
      for (int c = 0; c < 3; ++c) flipped.at(x, 6 - y)[c] = source.at(x, y)[c];
    }
  }
  // The view starts at the first pixel of the last row and steps back 9 x 3 = 27 floats a row, so
  // its row 0 is the source's row 6.
  const FloatPlaneView backwards{source.at(0, 6), 9, 7, -27};
  Plane from_backwards(13, 4, 3), from_flipped(13, 4, 3);
  ASSERT_TRUE(ResizeSeparable(backwards, 3, from_backwards.Mutable(), false).ok());
  ASSERT_TRUE(Resize(flipped, from_flipped).ok());
  EXPECT_EQ(from_backwards.data, from_flipped.data);
}

TEST(AxisAlignedResizeTest, OffsetsShiftTheSamplingGrid) {
  Plane ramp(32, 1, 1);
  for (int x = 0; x < 32; ++x) ramp.at(x, 0)[0] = static_cast<float>(x);
  Plane out(10, 1, 1);
  // Scale 1 with offset 7 makes output pixel i read source pixel i + 7. The offset is in source
  // pixels, and the furthest read, around 16, stays well clear of the ramp's ends, where edge
  // handling would change the values.
  ASSERT_TRUE(ResampleAxisAligned(ramp.View(), 1, out.Mutable(), 1.0, 7.0, 1.0, 0.0, false).ok());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out.at(i, 0)[0], i + 7.0f);
  // A quarter-pixel offset: the sharp cubic (a = -0.75) follows a ramp to within 5 % of a step.
  ASSERT_TRUE(ResampleAxisAligned(ramp.View(), 1, out.Mutable(), 1.0, 7.25, 1.0, 0.0, false).ok());
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(out.at(i, 0)[0], i + 7.25, 0.05);
}

// A tall destination is made in bands of rows; each of its rows must equal the same row asked for
// alone (a one-row destination whose offset puts its sampling position on that row).
TEST(AxisAlignedResizeTest, TallResultsMatchTheirRowsMadeAlone) {
  struct Case {
    double scale_y;
    int source_height;
  };
  // The three cases reduce, enlarge and keep the height. 150 rows at scale 2 span 300 of the 400
  // source rows; the other two span their source exactly.
  for (const Case c : {Case{2.0, 400}, Case{0.5, 75}, Case{1.0, 150}}) {
    Plane source(13, c.source_height, 4);
    for (std::size_t i = 0; i < source.data.size(); ++i) {
      // Values stay between 0.05 and 0.95, so the fourth channel, used as alpha, is never 0.
      source.data[i] = 0.5f + 0.45f * static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    }
    Plane tall(9, 150, 4);
    ASSERT_TRUE(ResampleAxisAligned(source.View(), 4, tall.Mutable(), 1.3, 0.0, c.scale_y, 0.0, true).ok());
    Plane row(9, 1, 4);
    for (int j = 0; j < tall.height; ++j) {
      // Destination row j sits scale_y x j source rows below row 0, so row 10 at scale 2 needs
      // offset 20. These scales give offsets a double holds exactly, which lets the comparison ask
      // for equal floats rather than close ones.
      ASSERT_TRUE(
          ResampleAxisAligned(source.View(), 4, row.Mutable(), 1.3, 0.0, c.scale_y, c.scale_y * j, true)
              .ok());
      for (int x = 0; x < 9; ++x) {
        for (int ch = 0; ch < 4; ++ch) {
          ASSERT_EQ(tall.at(x, j)[ch], row.at(x, 0)[ch]) << "scale " << c.scale_y << " row " << j;
        }
      }
    }
  }
}

TEST(AxisAlignedResizeTest, RefusesInvalidRequests) {
  Plane source(8, 8, 4, 0.5f);
  Plane destination(4, 4, 4);
  const char* invalid = "Invalid axis-aligned resample.";
  struct Case {
    const char* name;
    int channels;
    double scale_x, offset_x, scale_y, offset_y;
    bool alpha;
  };
  const Case cases[] = {
      {"scale 0", 4, 0.0, 0, 1, 0, false},
      {"negative scale", 4, -2.0, 0, 1, 0, false},
      {"infinite scale", 4, 1, 0, INFINITY, 0, false},
      {"infinite offset", 4, 1, 0, 1, INFINITY, false},
      {"nan offset", 4, 1, NAN, 1, 0, false},
      {"nine channels", 9, 1, 0, 1, 0, false},
      {"zero channels", 0, 1, 0, 1, 0, false},
      {"alpha with one channel", 1, 1, 0, 1, 0, true},
  };
  // In the last case the source's stride of 32 floats is ample for one channel, so the alpha flag
  // is the only reason to refuse: weighting needs an alpha channel beside the colour.
  for (const Case& c : cases) {
    const Status status = ResampleAxisAligned(source.View(), c.channels, destination.Mutable(), c.scale_x,
                                              c.offset_x, c.scale_y, c.offset_y, c.alpha);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(status.message, invalid) << c.name;
  }
  FloatPlaneView short_stride = source.View();
  // A row of 8 pixels with 4 channels needs 32 floats, so 31 is the longest stride that must be
  // refused.
  short_stride.row_stride = 31;
  EXPECT_EQ(ResampleAxisAligned(short_stride, 4, destination.Mutable(), 1, 0, 1, 0, false).message, invalid);
  FloatPlaneView no_data = source.View();
  no_data.data = nullptr;
  EXPECT_EQ(ResampleAxisAligned(no_data, 4, destination.Mutable(), 1, 0, 1, 0, false).message, invalid);

  MutableFloatPlaneView empty = destination.Mutable();
  empty.width = 0;
  // An empty destination is refused under ResizeSeparable's own message, not the resample one.
  const Status status = ResizeSeparable(source.View(), 4, empty, false);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Invalid separable resize.");

  // An absurd reduction factor is reported, not attempted.
  const Status huge = ResampleAxisAligned(source.View(), 4, destination.Mutable(), 1e300, 0, 1, 0, false);
  // 1e300 is finite and positive, so it passes the argument checks that refuse infinity, and the
  // failure comes back as an internal error. Only the message's start is compared; what follows it
  // is left open.
  EXPECT_EQ(huge.code, StatusCode::kInternal);
  EXPECT_EQ(huge.message.rfind("Resampling failed: ", 0), 0u);
}

}  // namespace
}  // namespace quorbelix
