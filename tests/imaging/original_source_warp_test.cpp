#include "imaging/original_source_warp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "tests/support/float_images.h"

namespace quorbelix {
namespace {

constexpr std::size_t kCrop = 512 * 512;

using Image = testing::OwnedFloatImage;

// One crop pixel per frame pixel, the crop's origin at (tx, ty).
CropTransform ShiftCrop(double tx, double ty) { return testing::ScaledCrop(1.0, tx, ty); }

// A frame whose channel c at (x, y) is a smooth function; optionally a linear ramp in x.
Image Frame(int width, int height, int channels, bool ramp) {
  Image frame(width, height, channels);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        frame.at(x, y)[c] = ramp
                                ? 0.1f + 0.001f * x + 0.1f * c
                                : static_cast<float>(0.5 + 0.3 * std::sin(0.05 * x + c) * std::cos(0.03 * y));
  return frame;
}

std::vector<float> Field(int channels, std::initializer_list<float> pixel) {
  std::vector<float> field(kCrop * channels);
  for (std::size_t i = 0; i < kCrop; ++i) std::copy(pixel.begin(), pixel.end(), field.begin() + i * channels);
  return field;
}

TEST(OriginalSourceWarpTest, FullWeightAtZeroOffsetReproducesTheSource) {
  for (const HostEncoding encoding : {HostEncoding::kSrgb, HostEncoding::kAcesCctAp1}) {
    Image frame = Frame(700, 600, 4, false);
    const std::vector<float> field = Field(6, {0, 0, 1, 0, 0, 0});
    Image out(300, 200, 3, -1.0f);
    ASSERT_TRUE(WarpOriginalSourceRoi({.source = frame.cview(),
                                       .crop = ShiftCrop(100, 50),
                                       .region_x = 40,
                                       .region_y = 30,
                                       .pull_field = field,
                                       .encoding = encoding,
                                       .output = out.view()})
                    .ok());
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        float expected[3];
        ReadSrgb(frame.cview(), 40 + x, 30 + y, encoding, expected);
        for (int c = 0; c < 3; ++c) ASSERT_EQ(out.at(x, y)[c], expected[c]) << x << "," << y;
      }
    }
    if (encoding == HostEncoding::kSrgb) {
      EXPECT_EQ(out.at(150, 100)[1], frame.at(190, 130)[1]);
    }
  }
}

TEST(OriginalSourceWarpTest, TenChannelWeightsColourAndCorrections) {
  Image frame = Frame(700, 600, 3, true);  // linear in x: the cubic reads it exactly
  const CropTransform crop = ShiftCrop(100, 50);
  Image out(50, 50, 3), reference(50, 50, 3);
  const MutableFloatImageView reference_view = reference.view();
  // Half from 2 pixels right, a quarter from 3 pixels up, a quarter in place, plus 0.05 generated colour.
  const std::vector<float> field = Field(10, {2, 0, 0.5f, 0.05f, 0.05f, 0.05f, 0, -3, 0.25f, 0.25f});
  OriginalSourceWarpRequest request{.source = frame.cview(),
                                    .crop = crop,
                                    .region_x = 200,
                                    .region_y = 200,
                                    .pull_field = field,
                                    .output = out.view(),
                                    .reference = &reference_view};
  ASSERT_TRUE(WarpOriginalSourceRoi(request).ok());
  const float here = frame.at(210, 210)[0], right = frame.at(212, 210)[0];
  EXPECT_NEAR(out.at(10, 10)[0], 0.05 + 0.5 * right + 0.25 * here + 0.25 * here, 1e-6);
  EXPECT_NEAR(reference.at(10, 10)[0], (0.5 * right + 0.5 * here) / 1.0, 1e-6);

  // A pure generated pixel is its colour; with a reference it takes pulled sample A.
  const std::vector<float> generated = Field(10, {1, 0, 0, 0.2f, 0.3f, 0.4f, 0, 0, 0, 0});
  request.pull_field = generated;
  ASSERT_TRUE(WarpOriginalSourceRoi(request).ok());
  EXPECT_FLOAT_EQ(out.at(5, 5)[1], 0.3f);
  EXPECT_NEAR(reference.at(5, 5)[0], frame.at(206, 205)[0], 1e-6);

  // A temporal correction adds at the pulled position; subtracting the own correction cancels it.
  const std::vector<float> full = Field(6, {0, 0, 1, 0, 0, 0});
  const std::vector<float> temporal(std::size_t(1024) * 1024 * 3, 0.02f);
  const std::vector<float> detail(std::size_t(1024) * 1024 * 3, 0.01f);
  request.pull_field = full;
  request.native_temporal_correction = temporal;
  request.decoded_size = 1024;
  request.reference = nullptr;
  request.generated_detail_correction = detail;
  ASSERT_TRUE(WarpOriginalSourceRoi(request).ok());
  EXPECT_NEAR(out.at(7, 7)[2], frame.at(207, 207)[2] + 0.02 + 0.01, 1e-6);
  SourcePullGrain own;
  own.subtract_own_correction = true;  // the model is not valid: no grain
  request.generated_detail_correction = {};
  request.grain = &own;
  ASSERT_TRUE(WarpOriginalSourceRoi(request).ok());
  EXPECT_NEAR(out.at(7, 7)[2], frame.at(207, 207)[2], 1e-6);
}

TEST(OriginalSourceWarpTest, SharpSamplesStayInRangeAndOutsideTheCropIsTheSource) {
  Image frame = Frame(700, 600, 3, false);
  // A hard colour edge in the field: the bicubic overshoots, the clamp holds it to 0..1.
  std::vector<float> field = Field(6, {0, 0, 0, 0, 0, 0});
  for (std::size_t i = 0; i < kCrop; ++i) {
    const bool bright = (i % 512) >= 256;
    for (int c = 3; c < 6; ++c) field[i * 6 + c] = bright ? 1.0f : 0.0f;
  }
  // Place the crop at a sub-pixel offset so that the edge is sampled between grid points.
  Image out(60, 10, 3);
  ASSERT_TRUE(WarpOriginalSourceRoi({.source = frame.cview(),
                                     .crop = ShiftCrop(99.6, 50.3),
                                     .region_x = 325,
                                     .region_y = 100,
                                     .pull_field = field,
                                     .output = out.view()})
                  .ok());
  float lowest = 1, highest = 0;
  for (float v : out.pixels) {
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
  EXPECT_GE(lowest, 0.0f);
  EXPECT_LE(highest, 1.0f);
  EXPECT_GT(highest, 0.99f);

  // A crop position beyond 511 (here 511.5 and 512.5) reads the source unchanged.
  Image edge(4, 1, 3);
  const std::vector<float> colour = Field(6, {0, 0, 0, 0.3f, 0.3f, 0.3f});
  ASSERT_TRUE(WarpOriginalSourceRoi({.source = frame.cview(),
                                     .crop = ShiftCrop(99.5, 50),
                                     .region_x = 610,
                                     .region_y = 100,
                                     .pull_field = colour,
                                     .output = edge.view()})
                  .ok());
  EXPECT_FLOAT_EQ(edge.at(0, 0)[0], 0.3f);             // crop 510.5
  EXPECT_EQ(edge.at(2, 0)[0], frame.at(612, 100)[0]);  // crop 512.5
  EXPECT_EQ(edge.at(1, 0)[0], frame.at(611, 100)[0]);  // crop 511.5

  // Source values that are not finite read as 65504 and 0.
  frame.at(150, 150)[0] = std::numeric_limits<float>::infinity();
  frame.at(150, 150)[1] = std::numeric_limits<float>::quiet_NaN();
  Image one(1, 1, 3);
  ASSERT_TRUE(WarpOriginalSourceRoi({.source = frame.cview(),
                                     .crop = ShiftCrop(100, 50),
                                     .region_x = 150,
                                     .region_y = 150,
                                     .pull_field = Field(6, {0, 0, 1, 0, 0, 0}),
                                     .output = one.view()})
                  .ok());
  EXPECT_EQ(one.pixels[0], 65504.0f);
  EXPECT_EQ(one.pixels[1], 0.0f);
}

TEST(OriginalSourceWarpTest, CubicSampleReadsNonFiniteTapsSanitised) {
  // At (2.5, 2.25) the tap (2, 2) weighs 0.5625 x 0.8671875; every other tap reads 0.5.
  const double w = 0.5625 * 0.8671875;
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    double read_as;
  } cases[] = {{inf, 65504.0}, {-inf, -65504.0}, {std::numeric_limits<float>::quiet_NaN(), 0.0}};
  for (const auto& tap : cases) {
    for (const HostEncoding encoding : {HostEncoding::kSrgb, HostEncoding::kLinearRec709}) {
      Image frame(6, 6, 3, 0.5f);
      const bool linear = encoding == HostEncoding::kLinearRec709;
      float plain[3];
      ReadSrgb(frame.cview(), 0, 0, encoding, plain);  // what 0.5 reads as in this encoding
      std::fill(frame.at(2, 2), frame.at(2, 2) + 3, tap.value);
      float out[3];
      SampleOriginalSrgb(frame.cview(), 2.5, 2.25, encoding, out);
      float read_as[3];
      ReadSrgb(frame.cview(), 2, 2, encoding, read_as);
      if (!linear) {
        EXPECT_EQ(read_as[0], static_cast<float>(tap.read_as));
      }
      for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(out[c], (1.0 - w) * plain[c] + w * read_as[c]) << tap.value;
    }
  }
}

TEST(OriginalSourceWarpTest, PulledSamplesEqualOneSampleAtATime) {
  // The warp samples its pulled positions several at a time; each must equal SampleOriginalSrgb
  // at the same position, bit for bit: up to the frame's last column (where a sample position
  // clamps to a whole column), through non-finite taps, and for a region width that leaves a
  // partial group at the end of each row.
  const float inf = std::numeric_limits<float>::infinity();
  for (const int channels : {3, 4}) {
    Image frame(300, 200, channels);
    for (int y = 0; y < frame.height; ++y)
      for (int x = 0; x < frame.width; ++x)
        for (int c = 0; c < channels; ++c)
          frame.at(x, y)[c] =
              static_cast<float>(0.5 + 0.4 * std::sin(0.7 * x + 1.3 * y + c) * std::cos(0.11 * x));
    frame.at(260, 70)[1] = inf;
    frame.at(261, 72)[0] = -inf;
    frame.at(290, 80)[2] = std::numeric_limits<float>::quiet_NaN();
    const float dx = 0.37f, dy = -0.61f;
    const std::vector<float> field = Field(6, {dx, dy, 1, 0, 0, 0});
    const int rx = 161, ry = 60;  // to the last column; 139 pixels a row
    Image out(frame.width - rx, 40, 3);
    ASSERT_TRUE(WarpOriginalSourceRoi({.source = frame.cview(),
                                       .crop = ShiftCrop(100, 50),
                                       .region_x = rx,
                                       .region_y = ry,
                                       .pull_field = field,
                                       .output = out.view()})
                    .ok());
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        float expected[3];
        SampleOriginalSrgb(frame.cview(), rx + x + static_cast<double>(dx), ry + y + static_cast<double>(dy),
                           HostEncoding::kSrgb, expected);
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(out.at(x, y)[c], expected[c]) << channels << ": " << x << "," << y;
      }
    }
  }
}

TEST(OriginalSourceWarpTest, GrainOnlyWhereGeneratedPixelsReplaceTheSource) {
  Image frame = Frame(700, 600, 3, false);
  std::vector<float> field = Field(6, {0, 0, 1, 0, 0, 0});
  for (std::size_t i = 0; i < kCrop; ++i) {
    if (i % 512 >= 256) {
      field[i * 6 + 2] = 0.0f;  // right half generated (grey 0.5)
      for (int c = 3; c < 6; ++c) field[i * 6 + c] = 0.5f;
    }
  }
  SourcePullGrain grain;
  grain.model.valid = true;
  grain.model.grain_sigma = 1.0f;
  for (auto& channel : grain.model.sigma)
    for (float& v : channel) v = 0.05f;
  grain.seed = 42;
  grain.amount = 1.0f;
  Image out(300, 100, 3), again(300, 100, 3);
  OriginalSourceWarpRequest request{.source = frame.cview(),
                                    .crop = ShiftCrop(100, 50),
                                    .region_x = 200,
                                    .region_y = 200,
                                    .pull_field = field,
                                    .output = out.view(),
                                    .grain = &grain};
  ASSERT_TRUE(WarpOriginalSourceRoi(request).ok());
  request.output = again.view();
  ASSERT_TRUE(WarpOriginalSourceRoi(request).ok());
  EXPECT_EQ(out.pixels, again.pixels);
  double grain_energy = 0.0;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 300; ++x) {
      const int crop_x = 200 + x - 100;
      if (crop_x < 254) {
        ASSERT_EQ(out.at(x, y)[0], frame.at(200 + x, 200 + y)[0]) << x;  // fully source-covered: no grain
      } else if (crop_x > 257) {
        grain_energy += std::pow(out.at(x, y)[0] - 0.5, 2);
      }
    }
  }
  const double deviation = std::sqrt(grain_energy / (100.0 * (300 - 158)));
  EXPECT_NEAR(deviation, 0.05, 0.01);
}

TEST(OriginalSourceWarpTest, RefusesBadInputsBeforeWriting) {
  Image frame = Frame(700, 600, 3, false);
  const CropTransform crop = ShiftCrop(100, 50);
  const std::vector<float> good = Field(6, {0, 0, 1, 0, 0, 0});
  std::vector<float> over = Field(10, {0, 0, 0.5f, 0, 0, 0, 0, 0, 0.25f, 0.25001f});
  std::vector<float> nan_field = good;
  nan_field[1000] = std::nanf("");
  const std::vector<float> p400(std::size_t(400) * 400 * 3, 0.0f);
  std::vector<float> nan_detail(std::size_t(512) * 512 * 3, 0.0f);
  nan_detail[77] = std::nanf("");
  std::vector<float> nan_temporal(std::size_t(512) * 512 * 3, 0.0f);
  nan_temporal[5] = std::numeric_limits<float>::infinity();
  // At 600 the plane is not a whole number of the finite test's bands: the last value is in the rest.
  std::vector<float> last_nan_600(std::size_t(600) * 600 * 3, 0.0f);
  last_nan_600.back() = std::nanf("");
  std::vector<float> band_inf_600 = std::vector<float>(last_nan_600.size(), 0.0f);
  band_inf_600[600 * 600] = -std::numeric_limits<float>::infinity();
  CropTransform crop224 = crop;
  crop224.crop_size = 224;
  SourcePullGrain bad_share;
  bad_share.grain_share.assign(kCrop, 0.5f);
  bad_share.grain_share[9] = 1.5f;
  Image out(20, 20, 3, -1.0f), four(20, 20, 4), reference(20, 19, 3);
  const MutableFloatImageView reference_view = reference.view();

  // Each case changes one thing of a valid request.
  const OriginalSourceWarpRequest valid{
      .source = frame.cview(), .crop = crop, .pull_field = good, .output = out.view()};
  const auto warp = [&](const std::function<void(OriginalSourceWarpRequest&)>& change) {
    OriginalSourceWarpRequest request = valid;
    change(request);
    return WarpOriginalSourceRoi(request);
  };
  struct Case {
    const char* name;
    Status status;
    StatusCode code;
    const char* message;
  } cases[] = {
      {"four-channel output", warp([&](OriginalSourceWarpRequest& r) { r.output = four.view(); }),
       StatusCode::kInvalidLayout, "Invalid original-source warp ROI layout."},
      {"outside", warp([&](OriginalSourceWarpRequest& r) { r.region_x = 690; }), StatusCode::kInvalidLayout,
       "Invalid original-source warp ROI layout."},
      {"aliasing", warp([&](OriginalSourceWarpRequest& r) {
         r.output = MutableFloatImageView{frame.pixels.data(), 20, 20, 3, 2100};
       }),
       StatusCode::kInvalidLayout, "Invalid original-source warp ROI layout."},
      {"reference", warp([&](OriginalSourceWarpRequest& r) { r.reference = &reference_view; }),
       StatusCode::kInvalidLayout, "Invalid photographic reference ROI layout."},
      {"field size", warp([&](OriginalSourceWarpRequest& r) { r.pull_field = std::span(good).first(100); }),
       StatusCode::kInvalidArgument, "Invalid original-source warp field or transform."},
      {"crop size", warp([&](OriginalSourceWarpRequest& r) { r.crop = crop224; }),
       StatusCode::kInvalidArgument, "Invalid original-source warp field or transform."},
      {"temporal size", warp([&](OriginalSourceWarpRequest& r) {
         r.native_temporal_correction = p400;
         r.decoded_size = 400;
       }),
       StatusCode::kInvalidArgument, "Invalid original-source warp field or transform."},
      {"detail 400", warp([&](OriginalSourceWarpRequest& r) {
         r.decoded_size = 400;
         r.generated_detail_correction = p400;
       }),
       StatusCode::kInvalidArgument, "Invalid generated detail correction."},
      {"detail nan", warp([&](OriginalSourceWarpRequest& r) { r.generated_detail_correction = nan_detail; }),
       StatusCode::kInvalidArgument, "Invalid generated detail correction."},
      {"weights over 1", warp([&](OriginalSourceWarpRequest& r) { r.pull_field = over; }),
       StatusCode::kInvalidArgument, "Nonfinite or unbounded original-source warp field."},
      {"nan field", warp([&](OriginalSourceWarpRequest& r) { r.pull_field = nan_field; }),
       StatusCode::kInvalidArgument, "Nonfinite or unbounded original-source warp field."},
      {"temporal nan",
       warp([&](OriginalSourceWarpRequest& r) { r.native_temporal_correction = nan_temporal; }),
       StatusCode::kInvalidArgument, "Nonfinite native temporal correction."},
      {"temporal nan last", warp([&](OriginalSourceWarpRequest& r) {
         r.decoded_size = 600;
         r.native_temporal_correction = last_nan_600;
       }),
       StatusCode::kInvalidArgument, "Nonfinite native temporal correction."},
      {"detail inf in a band", warp([&](OriginalSourceWarpRequest& r) {
         r.decoded_size = 600;
         r.generated_detail_correction = band_inf_600;
       }),
       StatusCode::kInvalidArgument, "Invalid generated detail correction."},
      {"grain share", warp([&](OriginalSourceWarpRequest& r) { r.grain = &bad_share; }),
       StatusCode::kInvalidArgument, "Invalid plate grain share."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.code, c.code) << c.name;
    EXPECT_EQ(c.status.message, c.message) << c.name;
  }
  for (float v : out.pixels) ASSERT_EQ(v, -1.0f);
  // A 10-channel field whose weights sum to 1.000001 or less is accepted.
  const std::vector<float> edge = Field(10, {0, 0, 0.5f, 0, 0, 0, 0, 0, 0.25f, 0.25f});
  EXPECT_TRUE(warp([&](OriginalSourceWarpRequest& r) { r.pull_field = edge; }).ok());
}

// Where the field varies, the result is the sharp set: weights and colour bicubic (Keys, a =
// -0.75, taps clamped into the field) at the pixel's crop position. With a flat source S and both
// sets inside 0..1 it is sum of colour + (sum of weights) x S, clamped to 0..1, per channel; a
// channel read from the wrong place in any field layout moves it far past the tolerance.
TEST(OriginalSourceWarpTest, VaryingFieldTakesTheBicubicOfEachSharpChannel) {
  constexpr float kSource = 0.5f;
  Image frame(700, 600, 3, kSource);
  const CropTransform crop = testing::ScaledCrop(2.0, 100, 50);  // half-pixel crop positions
  const auto keys = [](double t) {
    t = std::abs(t);
    return t <= 1.0  ? (1.25 * t - 2.25) * t * t + 1.0
           : t < 2.0 ? ((-0.75 * t + 3.75) * t - 6.0) * t + 3.0
                     : 0.0;
  };
  for (const int channels : {6, 10}) {
    SCOPED_TRACE(::testing::Message() << channels << " channels");
    std::vector<float> field(kCrop * channels, 0.0f);
    const auto at = [&](int x, int y, int c) -> float& {
      return field[(static_cast<std::size_t>(y) * 512 + x) * channels + c];
    };
    for (int y = 0; y < 512; ++y) {
      for (int x = 0; x < 512; ++x) {
        at(x, y, 0) = 0.25f;  // pulls at a small offset
        at(x, y, 1) = -0.25f;
        at(x, y, 2) = static_cast<float>(0.2 + 0.1 * std::sin(0.3 * x + 0.2 * y));
        for (int c = 3; c < 6; ++c)
          at(x, y, c) = static_cast<float>(0.1 + 0.05 * std::cos(0.4 * x - 0.1 * c * y));
        if (channels == 10) {
          at(x, y, 8) = static_cast<float>(0.15 + 0.1 * std::cos(0.25 * y - 0.1 * x));
          at(x, y, 9) = static_cast<float>(0.1 + 0.05 * std::sin(0.35 * x));
        }
      }
    }
    const auto sharp = [&](double cx, double cy, int c) {
      const int fx = static_cast<int>(std::floor(cx)), fy = static_cast<int>(std::floor(cy));
      double sum = 0.0;
      for (int j = -1; j <= 2; ++j)
        for (int i = -1; i <= 2; ++i)
          sum += keys(cy - (fy + j)) * keys(cx - (fx + i)) *
                 at(std::clamp(fx + i, 0, 511), std::clamp(fy + j, 0, 511), c);
      return sum;
    };
    Image out(120, 90, 3);
    ASSERT_TRUE(WarpOriginalSourceRoi({.source = frame.cview(),
                                       .crop = crop,
                                       .region_x = 300,
                                       .region_y = 250,
                                       .pull_field = field,
                                       .output = out.view()})
                    .ok());
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        const double cx = (300 + x - 100) / 2.0, cy = (250 + y - 50) / 2.0;
        double weights = sharp(cx, cy, 2);
        if (channels == 10) weights += sharp(cx, cy, 8) + sharp(cx, cy, 9);
        for (int c = 0; c < 3; ++c) {
          const double expected = std::clamp(sharp(cx, cy, 3 + c) + weights * kSource, 0.0, 1.0);
          ASSERT_NEAR(out.at(x, y)[c], expected, 1e-5) << x << "," << y << " channel " << c;
        }
      }
    }
  }
}

// The native temporal correction is added bilinear at the pulled position (and, when asked, taken
// away at the pixel's own one), one position at a time or several side by side: either way each
// pixel has the bits of the scalar bilinear.
TEST(OriginalSourceWarpTest, TemporalCorrectionIsTheBilinearAtThePulledPosition) {
  constexpr float kSource = 0.5f;  // a flat source: every pulled sample is exactly this
  constexpr int kSide = 1024;      // two correction pixels per crop pixel
  Image frame(700, 600, 3, kSource);
  const double dx = 0.25, dy = -0.75;  // pulls between correction pixels
  const std::vector<float> field = Field(6, {static_cast<float>(dx), static_cast<float>(dy), 1, 0, 0, 0});
  std::vector<float> temporal(std::size_t{kSide} * kSide * 3);
  for (std::size_t i = 0; i < temporal.size(); ++i)
    temporal[i] = static_cast<float>(0.01 * std::sin(0.37 * static_cast<double>(i)));
  const auto bilinear = [&](double x, double y, int c) {
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const double fx = x - x0, fy = y - y0;
    const auto at = [&](int px, int py) {
      return temporal[(static_cast<std::size_t>(py) * kSide + px) * 3 + c];
    };
    const double top = at(x0, y0) * (1.0 - fx) + at(x0 + 1, y0) * fx;
    const double bottom = at(x0, y0 + 1) * (1.0 - fx) + at(x0 + 1, y0 + 1) * fx;
    return top * (1.0 - fy) + bottom * fy;
  };
  for (const bool subtract_own : {false, true}) {
    SCOPED_TRACE(subtract_own ? "own correction taken away" : "pulled correction only");
    SourcePullGrain own;  // its model is not valid: no grain
    own.subtract_own_correction = subtract_own;
    Image out(70, 50, 3);
    ASSERT_TRUE(WarpOriginalSourceRoi({.source = frame.cview(),
                                       .crop = ShiftCrop(100, 50),
                                       .region_x = 200,
                                       .region_y = 150,
                                       .pull_field = field,
                                       .native_temporal_correction = temporal,
                                       .decoded_size = kSide,
                                       .output = out.view(),
                                       .grain = &own})
                    .ok());
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        const double cx = 100 + x, cy = 100 + y;  // crop positions
        for (int c = 0; c < 3; ++c) {
          double expected = 0.0 + 1.0 * (kSource + bilinear(2.0 * (cx + dx), 2.0 * (cy + dy), c));
          if (subtract_own) expected -= bilinear(2.0 * cx, 2.0 * cy, c);
          ASSERT_EQ(out.at(x, y)[c], static_cast<float>(expected)) << x << "," << y << " channel " << c;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorbelix
