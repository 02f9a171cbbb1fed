#include "imaging/cubic_resample.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace quorbelix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Matrix3 kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The sharp cubic taken through the general path: one ulp away from the fast path's shape.
const CubicShape kGeneralKeys{0.0, std::nextafter(0.75, 1.0)};

cv::Mat SmoothImage(int width, int height, int channels) {
  cv::Mat image(height, width, CV_32FC(channels));
  for (int y = 0; y < height; ++y) {
    float* row = image.ptr<float>(y);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        row[x * channels + c] =
            static_cast<float>(0.5 + 0.4 * std::sin(x * 0.11 + c) * std::cos(y * 0.07 - c));
      }
    }
  }
  return image;
}

double MaxAbsDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

Matrix3 RotationScale(double angle, double scale, double tx, double ty) {
  const double c = std::cos(angle) * scale, s = std::sin(angle) * scale;
  return {c, -s, tx, s, c, ty, 0, 0, 1};
}

TEST(CubicResampleTest, ShapesByMagnification) {
  struct Case {
    double m;
    CubicShape continuous, photograph;
  };
  const Case cases[] = {
      {0.5, {1.0 / 3, 1.0 / 3}, {0.0, 0.5}},
      {1.0, {1.0 / 3, 1.0 / 3}, {0.0, 0.5}},
      {1.125, {1.0 / 6, 1.0 / 3 + 0.5 * 5.0 / 12}, {1.0 / 6, 0.5 - 0.5 * 0.16666666666666669}},
      {1.25, {0.0, 0.75}, {1.0 / 3, 1.0 / 3}},
      {9.0, {0.0, 0.75}, {1.0 / 3, 1.0 / 3}},
      {kNaN, {1.0 / 3, 1.0 / 3}, {0.0, 0.5}},
  };
  for (const Case& c : cases) {
    const CubicShape continuous = ContinuousCubicShape(c.m);
    const CubicShape photograph = PhotographCropShape(c.m);
    EXPECT_DOUBLE_EQ(continuous.b, c.continuous.b) << c.m;
    EXPECT_DOUBLE_EQ(continuous.c, c.continuous.c) << c.m;
    EXPECT_DOUBLE_EQ(photograph.b, c.photograph.b) << c.m;
    EXPECT_DOUBLE_EQ(photograph.c, c.photograph.c) << c.m;
  }
  EXPECT_NEAR(ContinuousCubicShape(1.125).c, 0.5416666666666666, 1e-15);
}

TEST(CubicResampleTest, KernelAndTapWeights) {
  double w[4];
  CubicTapWeights({1.0 / 3, 1.0 / 3}, 0.0, w);
  EXPECT_NEAR(w[0], 1.0 / 18, 1e-15);
  EXPECT_NEAR(w[1], 16.0 / 18, 1e-15);
  EXPECT_NEAR(w[2], 1.0 / 18, 1e-15);
  EXPECT_NEAR(w[3], 0.0, 1e-15);
  CubicTapWeights(kDecodedCubicShape, 0.0, w);
  EXPECT_EQ(w[0], 0.0);
  EXPECT_EQ(w[1], 1.0);
  EXPECT_EQ(w[2], 0.0);
  EXPECT_EQ(w[3], 0.0);
  for (const CubicShape shape : {CubicShape{0.0, 0.75}, CubicShape{1.0 / 3, 1.0 / 3}, CubicShape{0.0, 0.5}}) {
    for (double t = 0.0; t <= 1.0; t += 0.125) {
      CubicTapWeights(shape, t, w);
      EXPECT_DOUBLE_EQ(w[0] + w[1] + w[2] + w[3], 1.0);
      // The closed forms of the sharp cubic are the kernel itself.
      EXPECT_NEAR(w[0], CubicKernel(shape, t + 1), 1e-15);
      EXPECT_NEAR(w[1], CubicKernel(shape, t), 1e-15);
      EXPECT_NEAR(w[3], CubicKernel(shape, 2 - t), 1e-15);
    }
  }
  EXPECT_EQ(CubicKernel({0, 0.5}, 2.0), 0.0);
  EXPECT_EQ(CubicKernel({0, 0.5}, -2.5), 0.0);
  EXPECT_DOUBLE_EQ(CubicKernel({0, 0.5}, 0.0), 1.0);
}

TEST(CubicResampleTest, PrefilterSigmaAndLocalMagnification) {
  EXPECT_EQ(ReductionPrefilterSigma(1.0), 0.0);
  EXPECT_EQ(ReductionPrefilterSigma(0.5), 0.0);
  EXPECT_EQ(ReductionPrefilterSigma(kInf), 0.0);
  EXPECT_EQ(ReductionPrefilterSigma(kNaN), 0.0);
  EXPECT_DOUBLE_EQ(ReductionPrefilterSigma(2.0), 0.5 * std::sqrt(3.0));

  EXPECT_DOUBLE_EQ(LocalMagnification(kIdentity, 13.0, -4.0), 1.0);
  EXPECT_DOUBLE_EQ(LocalMagnification(RotationScale(0.7, 2.0, 5, 9), 100.0, 3.0), 2.0);
  const Matrix3 projective = {1, 0, 0, 0, 1, 0, 0.01, 0, 1};
  EXPECT_EQ(LocalMagnification(projective, -100.0, 7.0), 0.0);  // denominator 0
  EXPECT_NEAR(LocalMagnification(projective, 100.0, 0.0), 1.0 / std::pow(2.0, 1.5), 1e-12);
}

TEST(CubicResampleTest, BorderModesAtTheImageEdge) {
  const cv::Mat ones(8, 8, CV_32FC3, cv::Scalar::all(1.0));
  float out[3];
  SampleCubic3(ones, -3.5, 4.0, kDecodedCubicShape, ResampleClamp::kNone, ResampleBorder::kZero, out);
  EXPECT_EQ(out[0], 0.0f);
  SampleCubic3(ones, -0.5, 4.0, {1.0 / 3, 1.0 / 3}, ResampleClamp::kNone, ResampleBorder::kZero, out);
  EXPECT_LT(out[0], 0.99f);  // the outside taps count as 0 and nothing is renormalised
  EXPECT_GT(out[0], 0.3f);
  for (double x : {-20.0, -3.5, -0.5, 0.0, 3.25, 7.5, 12.0, 1e30}) {
    SampleCubic3(ones, x, 3.7, {1.0 / 3, 1.0 / 3}, ResampleClamp::kNone, ResampleBorder::kReplicate, out);
    EXPECT_NEAR(out[1], 1.0f, 1e-6) << x;
  }
  SampleCubic3(ones, kNaN, 1.0, kDecodedCubicShape, ResampleClamp::kNone, ResampleBorder::kReplicate, out);
  EXPECT_EQ(out[2], 0.0f);
  const cv::Mat one_channel(8, 8, CV_32FC1, cv::Scalar(1.0));
  out[0] = 5.0f;
  SampleCubic3(one_channel, 2.0, 2.0, kDecodedCubicShape, ResampleClamp::kNone, ResampleBorder::kReplicate,
               out);
  EXPECT_EQ(out[0], 0.0f);  // not a 3-channel image
}

// A step edge rings under the sharp cubic; clamp 2 keeps every sample inside the step's range,
// clamp 1 inside [0, 1].
TEST(CubicResampleTest, ClampModesOnAStepEdge) {
  cv::Mat step(6, 12, CV_32FC3, cv::Scalar::all(0.0));
  step(cv::Rect(6, 0, 6, 6)).setTo(cv::Scalar::all(1.0));
  cv::Mat bright_step = step * 3.0;
  float lowest = 0, highest = 0, lowest_clamped = 0, highest_clamped = 0;
  for (double x = 3.0; x <= 9.0; x += 0.05) {
    float out[3];
    SampleCubic3(step, x, 2.5, kDecodedCubicShape, ResampleClamp::kNone, ResampleBorder::kReplicate, out);
    lowest = std::min(lowest, out[0]);
    highest = std::max(highest, out[0]);
    SampleCubic3(step, x, 2.5, kDecodedCubicShape, ResampleClamp::kContributing, ResampleBorder::kReplicate,
                 out);
    lowest_clamped = std::min(lowest_clamped, out[0]);
    highest_clamped = std::max(highest_clamped, out[0]);
    SampleCubic3(bright_step, x, 2.5, kDecodedCubicShape, ResampleClamp::kUnit, ResampleBorder::kReplicate,
                 out);
    EXPECT_GE(out[1], 0.0f);
    EXPECT_LE(out[1], 1.0f);
  }
  EXPECT_LT(lowest, -0.05f);  // the unclamped sharp cubic overshoots
  EXPECT_GT(highest, 1.05f);
  EXPECT_GE(lowest_clamped, 0.0f);
  EXPECT_LE(highest_clamped, 1.0f);

  // Zero border: outside taps widen the range to include 0, so a bright image may dip toward 0.
  const cv::Mat bright(4, 4, CV_32FC3, cv::Scalar::all(2.0));
  float edge[3];
  SampleCubic3(bright, -0.5, 1.5, kDecodedCubicShape, ResampleClamp::kContributing, ResampleBorder::kZero,
               edge);
  EXPECT_GE(edge[0], 0.0f);
  EXPECT_LT(edge[0], 2.0f);
}

TEST(CubicResampleTest, ConstantImagesStayConstant) {
  for (int channels = 1; channels <= 4; ++channels) {
    const cv::Mat constant(40, 50, CV_32FC(channels), cv::Scalar::all(0.625));
    struct Case {
      Matrix3 matrix;
      CubicShape shape;
      double sigma;
    };
    const Case cases[] = {
        {RotationScale(0.3, 1.7, -10, 4), kDecodedCubicShape, 0.0},
        {RotationScale(0.3, 1.7, -10, 4), kGeneralKeys, 0.0},
        {RotationScale(-1.1, 0.25, 30, 20), {1.0 / 3, 1.0 / 3}, ReductionPrefilterSigma(4.0)},
        {{1.1, 0.1, 0, -0.05, 0.9, 0, 0.001, 0.0005, 1}, {0.0, 0.5}, 1.0},
    };
    for (const Case& c : cases) {
      ResampleOptions options;
      options.shape = c.shape;
      options.border = ResampleBorder::kReplicate;
      options.prefilter_sigma = c.sigma;
      cv::Mat out;
      ASSERT_TRUE(ResamplePerspective(constant, c.matrix, {64, 48}, options, out).ok());
      ASSERT_EQ(out.type(), constant.type());
      ASSERT_EQ(out.size(), cv::Size(64, 48));
      double lo = 0, hi = 0;
      cv::minMaxLoc(out.reshape(1), &lo, &hi);
      EXPECT_NEAR(lo, 0.625, 1e-5) << channels;
      EXPECT_NEAR(hi, 0.625, 1e-5) << channels;
    }
  }
}

TEST(CubicResampleTest, IdentityWarpReproducesTheSource) {
  const cv::Mat source = SmoothImage(70, 65, 3);
  for (const CubicShape shape : {kDecodedCubicShape, kGeneralKeys}) {
    for (bool inverse_map : {false, true}) {
      ResampleOptions options;
      options.shape = shape;
      options.border = ResampleBorder::kZero;
      options.destination_to_source = inverse_map;
      cv::Mat out;
      ASSERT_TRUE(ResamplePerspective(source, kIdentity, source.size(), options, out).ok());
      EXPECT_LT(MaxAbsDifference(out, source), 1e-6);
    }
  }
  cv::Mat map(65, 70, CV_32FC2);
  for (int y = 0; y < 65; ++y) {
    for (int x = 0; x < 70; ++x) map.at<cv::Vec2f>(y, x) = cv::Vec2f(float(x), float(y));
  }
  ResampleOptions options;
  options.shape = kDecodedCubicShape;
  cv::Mat out;
  ASSERT_TRUE(ResampleRemap(source, map, options, out).ok());
  EXPECT_EQ(MaxAbsDifference(out, source), 0.0);
}

// OpenCV's warp quantises positions to 1/32 pixel. On an image whose gradient stays below 0.05
// per pixel the two paths agree within 0.002; next to a zero border the step down to 0 magnifies
// that rounding, and they agree within 0.02.
TEST(CubicResampleTest, FastAndGeneralPathsAgree) {
  const cv::Mat source = SmoothImage(256, 256, 4);
  const Matrix3 matrices[] = {RotationScale(0.4, 1.9, 20, -30),
                              RotationScale(-0.2, 0.6, 80, 60),
                              {1.3, 0.2, -5, -0.1, 1.2, 3, 0.0004, 0.0002, 1}};
  for (const Matrix3& matrix : matrices) {
    for (ResampleBorder border : {ResampleBorder::kZero, ResampleBorder::kReplicate}) {
      for (ResampleClamp clamp : {ResampleClamp::kNone, ResampleClamp::kUnit}) {
        ResampleOptions fast;
        fast.shape = kDecodedCubicShape;
        fast.border = border;
        fast.clamp = clamp;
        ResampleOptions general = fast;
        general.shape = kGeneralKeys;
        cv::Mat a, b;
        ASSERT_TRUE(ResamplePerspective(source, matrix, {300, 280}, fast, a).ok());
        ASSERT_TRUE(ResamplePerspective(source, matrix, {300, 280}, general, b).ok());
        EXPECT_LT(MaxAbsDifference(a, b), border == ResampleBorder::kZero ? 0.02 : 0.002);
      }
    }
  }
}

// One interior point sample as a sum of the sixteen taps in doubles, row by row, then clamped to
// the unit range or to the range of the taps of weight other than 0 (when any): what each
// destination pixel of a general warp holds, whether its taps are summed one channel or four
// at a time.
float InteriorTapSum(const cv::Mat& image, double x, double y, const CubicShape& shape, ResampleClamp clamp,
                     int channel) {
  const int fx = static_cast<int>(std::floor(x)), fy = static_cast<int>(std::floor(y));
  double wx[4], wy[4];
  CubicTapWeights(shape, x - fx, wx);
  CubicTapWeights(shape, y - fy, wy);
  const int channels = image.channels();
  const auto tap = [&](int i, int j, int c) {
    return static_cast<double>(image.ptr<float>(fy - 1 + j)[(fx - 1 + i) * channels + c]);
  };
  double sum = 0.0, low = kInf, high = -kInf, low0 = kInf, high0 = -kInf;
  for (int j = 0; j < 4; ++j) {
    double row = 0.0;
    for (int i = 0; i < 4; ++i) {
      row += wx[i] * tap(i, j, channel);
      if (wx[i] == 0.0 || wy[j] == 0.0) continue;
      low = std::min(low, tap(i, j, channel));
      high = std::max(high, tap(i, j, channel));
      low0 = std::min(low0, tap(i, j, 0));
      high0 = std::max(high0, tap(i, j, 0));
    }
    sum += wy[j] * row;
  }
  if (clamp == ResampleClamp::kUnit) sum = std::clamp(sum, 0.0, 1.0);
  if (clamp == ResampleClamp::kContributing && low0 <= high0) sum = std::clamp(sum, low, high);
  return static_cast<float>(sum);
}

bool SameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every interior pixel of a general warp, 3 or 4 channels, each clamp and three shapes, holds
// exactly the bits of the tap sum, on a noisy image with a NaN and an infinity among its taps
// and positions with whole coordinates (taps of weight 0) and next to the last column.
TEST(CubicResampleTest, InteriorSamplesAreTheTapSumsBitForBit) {
  struct Case {
    int channels;
    CubicShape shape;
    ResampleClamp clamp;
  };
  const Case cases[] = {{3, {1.0 / 3, 1.0 / 3}, ResampleClamp::kUnit},
                        {3, {0.0, 0.5}, ResampleClamp::kContributing},
                        {3, kDecodedCubicShape, ResampleClamp::kContributing},
                        {3, {0.2, 0.4}, ResampleClamp::kNone},
                        {4, {1.0 / 3, 1.0 / 3}, ResampleClamp::kNone},
                        {4, {0.0, 0.5}, ResampleClamp::kContributing},
                        {4, kGeneralKeys, ResampleClamp::kUnit}};
  const int width = 40, height = 36;
  for (const Case& c : cases) {
    cv::Mat source(height, width, CV_32FC(c.channels));
    cv::RNG rng(11);
    rng.fill(source, cv::RNG::UNIFORM, -0.2, 1.2);
    source.ptr<float>(10)[12 * c.channels] = std::numeric_limits<float>::quiet_NaN();
    source.ptr<float>(20)[25 * c.channels + 1] = std::numeric_limits<float>::infinity();
    // Zeros of both signs beside a bright pixel: the undershoot is clamped to the first of the
    // smallest taps, whose sign then shows.
    for (int y = 2; y < 9; ++y) {
      for (int x = 2 * c.channels; x < 16 * c.channels; ++x)
        source.ptr<float>(y)[x] = (x * 5 + y * 3) % 7 < 3 ? -0.0f : 0.0f;
    }
    source.ptr<float>(5)[9 * c.channels] = 1.0f;
    // A block whose first channel is not a number: a pixel with every tap in it clamps none of
    // its channels, while its neighbours on the row clamp theirs.
    for (int y = 26; y < 32; ++y) {
      for (int x = 27; x < 34; ++x)
        source.ptr<float>(y)[x * c.channels] = std::numeric_limits<float>::quiet_NaN();
    }
    // Destination to source: whole steps along x on even rows, a slight perspective elsewhere, so
    // both whole and fractional coordinates occur and the last columns are reached.
    for (const Matrix3& matrix : {Matrix3{1, 0, 0.0, 0, 1, 0.25, 0, 0, 1},
                                  Matrix3{0.97, 0.05, 0.3, -0.04, 1.02, 0.6, 0.0003, -0.0002, 1}}) {
      ResampleOptions options;
      options.shape = c.shape;
      options.clamp = c.clamp;
      options.border = ResampleBorder::kReplicate;
      options.destination_to_source = true;
      cv::Mat out;
      ASSERT_TRUE(ResamplePerspective(source, matrix, source.size(), options, out).ok());
      int compared = 0;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const double w = matrix[6] * x + matrix[7] * y + matrix[8];
          const double sx = (matrix[0] * x + matrix[1] * y + matrix[2]) / w;
          const double sy = (matrix[3] * x + matrix[4] * y + matrix[5]) / w;
          const int fx = static_cast<int>(std::floor(sx)), fy = static_cast<int>(std::floor(sy));
          if (fx < 1 || fy < 1 || fx + 2 >= width || fy + 2 >= height) continue;
          ++compared;
          for (int k = 0; k < c.channels; ++k) {
            const float expected = InteriorTapSum(source, sx, sy, c.shape, c.clamp, k);
            ASSERT_TRUE(SameFloat(out.ptr<float>(y)[x * c.channels + k], expected))
                << "channels " << c.channels << " at " << x << "," << y << " channel " << k << ": "
                << out.ptr<float>(y)[x * c.channels + k] << " against " << expected;
          }
        }
      }
      EXPECT_GT(compared, (width - 4) * (height - 5));
    }
  }
}

// Every pixel of a remap, whatever its position (inside, at the edges, outside, not finite) and
// however many pixels its row has, holds the bits of the single sample at its position.
TEST(CubicResampleTest, RemapRowsHoldTheSingleSamples) {
  cv::Mat source(23, 29, CV_32FC3);
  cv::RNG rng(5);
  rng.fill(source, cv::RNG::UNIFORM, -0.3, 1.3);
  source.ptr<float>(7)[3 * 11] = -0.0f;
  source.ptr<float>(12)[3 * 4 + 2] = std::numeric_limits<float>::quiet_NaN();
  for (int columns : {1, 4, 37}) {
    cv::Mat map(5, columns, CV_32FC2);
    rng.fill(map, cv::RNG::UNIFORM, -6.0, 34.0);
    const cv::Vec2f special[] = {{3.0f, 4.0f},   {27.0f, 2.5f},   {26.0f, 20.0f},      {0.5f, 1.0f},
                                 {-2.5f, 9.0f},  {1e30f, -1e30f}, {NAN, 3.0f},         {5.0f, INFINITY},
                                 {10.0f, 20.0f}, {25.5f, 19.25f}, {-0.0f, 0.99999994f}};
    for (std::size_t i = 0; i < std::size(special); ++i)
      map.at<cv::Vec2f>(static_cast<int>(i) % 5, static_cast<int>(i * 3) % columns) = special[i];
    for (ResampleBorder border : {ResampleBorder::kZero, ResampleBorder::kReplicate}) {
      for (ResampleClamp clamp : {ResampleClamp::kNone, ResampleClamp::kContributing}) {
        ResampleOptions options;
        options.shape = {0.0, 0.5};
        options.border = border;
        options.clamp = clamp;
        cv::Mat out;
        ASSERT_TRUE(ResampleRemap(source, map, options, out).ok());
        for (int y = 0; y < map.rows; ++y) {
          for (int x = 0; x < columns; ++x) {
            const cv::Vec2f p = map.at<cv::Vec2f>(y, x);
            float expected[3];
            SampleCubic3(source, p[0], p[1], options.shape, clamp, border, expected);
            for (int k = 0; k < 3; ++k) {
              ASSERT_TRUE(SameFloat(out.ptr<float>(y)[3 * x + k], expected[k]))
                  << columns << " columns, at " << x << "," << y << " (" << p[0] << ", " << p[1] << ")";
            }
          }
        }
      }
    }
  }
}

// A turned, enlarged warp on a replicated border whose taps reach past every edge (and positions
// far beyond, which are bounded first) gives each pixel the bits of the single sample, with three
// channels and with four (whose first three are those of the three-channel source), for every
// clamp; sources of one and two columns keep the float read after a tap inside the row.
TEST(CubicResampleTest, SamplesReachingPastAReplicatedEdgeHoldTheSingleSamples) {
  struct Case {
    int width, height;
    Matrix3 matrix;  // destination -> source
    cv::Size size;
  };
  const Case cases[] = {{31, 26, RotationScale(0.3, 0.8, -9.5, -12.25), {60, 58}},
                        {31, 26, RotationScale(-0.2, 3.0, -40.0, -60.0), {41, 39}},
                        {2, 9, RotationScale(0.1, 0.3, -3.0, -2.0), {30, 37}},
                        {1, 7, Matrix3{0.2, 0, -1.3, 0, 0.4, -2.6, 0, 0, 1}, {13, 31}}};
  for (const Case& c : cases) {
    cv::Mat four(c.height, c.width, CV_32FC4);
    cv::RNG rng(9);
    rng.fill(four, cv::RNG::UNIFORM, -0.3, 1.3);
    four.ptr<float>(0)[0] = -0.0f;
    four.ptr<float>(c.height - 1)[4 * (c.width - 1) + 1] = std::numeric_limits<float>::quiet_NaN();
    cv::Mat three;
    cv::cvtColor(four, three, cv::COLOR_BGRA2BGR);
    for (ResampleClamp clamp : {ResampleClamp::kNone, ResampleClamp::kContributing, ResampleClamp::kUnit}) {
      ResampleOptions options;
      options.shape = {0.0, 0.5};
      options.border = ResampleBorder::kReplicate;
      options.clamp = clamp;
      options.destination_to_source = true;
      for (const cv::Mat* source : {&three, &four}) {
        cv::Mat out;
        ASSERT_TRUE(ResamplePerspective(*source, c.matrix, c.size, options, out).ok());
        const int channels = source->channels();
        for (int y = 0; y < c.size.height; ++y) {
          for (int x = 0; x < c.size.width; ++x) {
            const double sx = c.matrix[0] * x + c.matrix[1] * y + c.matrix[2];
            const double sy = c.matrix[3] * x + c.matrix[4] * y + c.matrix[5];
            float expected[3];
            SampleCubic3(three, sx, sy, options.shape, clamp, options.border, expected);
            for (int k = 0; k < 3; ++k) {
              ASSERT_TRUE(SameFloat(out.ptr<float>(y)[channels * x + k], expected[k]))
                  << c.width << "x" << c.height << ", " << channels << " channels, clamp "
                  << static_cast<int>(clamp) << ", at " << x << "," << y << " (" << sx << ", " << sy << ")";
            }
          }
        }
      }
    }
  }
}

// Every path of the resampler gives each destination row to rows_written once, already holding
// its final values: the general warp, the fast one, a prefiltered warp blurring pieces of rows or
// the whole rectangle, and a remap.
TEST(CubicResampleTest, RowsWrittenAreGivenOnceAsWritten) {
  cv::Mat source(400, 520, CV_32FC3);
  cv::randu(source, 0.0, 1.0);
  cv::Mat map(150, 170, CV_32FC2);
  cv::randu(map, -5.0, 420.0);
  struct Case {
    const char* name;
    CubicShape shape;
    ResampleClamp clamp;
    double sigma;
    Matrix3 to_source;
    cv::Size size;
    bool remap;
  };
  const Case cases[] = {
      {"general",
       {0.0, 0.5},
       ResampleClamp::kContributing,
       0.0,
       RotationScale(0.2, 0.9, 30, -20),
       {300, 260}},
      {"fast", {0.0, 0.75}, ResampleClamp::kNone, 0.0, RotationScale(0.2, 0.9, 30, -20), {300, 260}},
      {"prefiltered pieces",
       {1.0 / 3, 1.0 / 3},
       ResampleClamp::kNone,
       1.2,
       RotationScale(0.1, 2.5, 40, 10),
       {150, 120}},
      {"prefiltered whole",
       {1.0 / 3, 1.0 / 3},
       ResampleClamp::kNone,
       1.2,
       RotationScale(1.5707963267948966, 2.0, 500, 20),
       {180, 240}},
      {"remap", {0.0, 0.5}, ResampleClamp::kContributing, 0.0, kIdentity, map.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::atomic<int>> given(static_cast<std::size_t>(c.size.height));
    cv::Mat seen(c.size, CV_32FC3, cv::Scalar::all(-7.0));
    ResampleOptions options;
    options.shape = c.shape;
    options.clamp = c.clamp;
    options.border = ResampleBorder::kReplicate;
    options.prefilter_sigma = c.sigma;
    options.destination_to_source = true;
    options.rows_written = [&](const cv::Range& rows, const cv::Mat& written) {
      for (int y = rows.start; y < rows.end; ++y) given[static_cast<std::size_t>(y)].fetch_add(1);
      written.rowRange(rows).copyTo(seen.rowRange(rows));
    };
    cv::Mat out;
    const Status status = c.remap ? ResampleRemap(source, map, options, out)
                                  : ResamplePerspective(source, c.to_source, c.size, options, out);
    ASSERT_TRUE(status.ok()) << status.message;
    for (int y = 0; y < c.size.height; ++y) ASSERT_EQ(given[static_cast<std::size_t>(y)].load(), 1) << y;
    EXPECT_EQ(cv::norm(seen, out, cv::NORM_INF), 0.0);
  }
}

// The prefilter blurs only the reachable rectangle; inside it the result equals blurring the
// whole source first.
TEST(CubicResampleTest, PrefilterOnTheReachableRectangleMatchesAWholeImageBlur) {
  const cv::Mat source = SmoothImage(600, 500, 3);
  const double sigma = ReductionPrefilterSigma(3.0);
  const Matrix3 to_source = RotationScale(0.25, 3.0, 180, 140);  // destination -> source, well inside
  ResampleOptions options;
  options.shape = {1.0 / 3, 1.0 / 3};
  options.prefilter_sigma = sigma;
  options.destination_to_source = true;
  cv::Mat out;
  ASSERT_TRUE(ResamplePerspective(source, to_source, {80, 70}, options, out).ok());

  const int kernel = static_cast<int>(std::lround(8 * sigma + 1)) | 1;
  cv::Mat blurred;
  cv::GaussianBlur(source, blurred, {kernel, kernel}, sigma, sigma, cv::BORDER_REPLICATE);
  ResampleOptions plain = options;
  plain.prefilter_sigma = 0.0;
  cv::Mat reference;
  ASSERT_TRUE(ResamplePerspective(blurred, to_source, {80, 70}, plain, reference).ok());
  EXPECT_LT(MaxAbsDifference(out, reference), 1e-5);
}

// A prefiltered warp blurs, piece by piece, only the source rows each piece of destination rows
// reads, or the whole reachable rectangle once when the pieces' rows overlap much (a quarter turn);
// either way every sample equals sampling one blur of the whole source, also where the warp
// leaves the source with a zero border.
TEST(CubicResampleTest, PrefilteredWarpsSampleOneBlurOfTheSource) {
  cv::Mat source(400, 520, CV_32FC3);
  cv::randu(source, 0.0, 1.0);
  struct Case {
    const char* name;
    Matrix3 to_source;
    cv::Size size;
    ResampleBorder border;
  };
  const Case cases[] = {
      {"reduction by 4", RotationScale(0.0, 4.0, 1.5, 1.5), {130, 100}, ResampleBorder::kReplicate},
      {"slight turn", RotationScale(0.1, 2.5, 40, 10), {150, 120}, ResampleBorder::kReplicate},
      {"quarter turn",
       RotationScale(1.5707963267948966, 2.0, 500, 20),
       {180, 240},
       ResampleBorder::kReplicate},
      {"partly outside", RotationScale(0.0, 3.0, -60, 200), {150, 90}, ResampleBorder::kZero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResampleOptions options;
    options.shape = {1.0 / 3, 1.0 / 3};
    options.border = c.border;
    options.prefilter_sigma = 1.2;
    options.destination_to_source = true;
    cv::Mat out;
    ASSERT_TRUE(ResamplePerspective(source, c.to_source, c.size, options, out).ok());

    const int kernel = static_cast<int>(std::lround(8 * options.prefilter_sigma + 1)) | 1;
    cv::Mat blurred;
    cv::GaussianBlur(source, blurred, {kernel, kernel}, options.prefilter_sigma, options.prefilter_sigma,
                     cv::BORDER_REPLICATE);
    cv::Mat reference(c.size, CV_32FC3);
    for (int y = 0; y < c.size.height; ++y) {
      for (int x = 0; x < c.size.width; ++x) {
        const Matrix3& m = c.to_source;
        const double sx = m[0] * x + m[1] * y + m[2], sy = m[3] * x + m[4] * y + m[5];
        float* pixel = reference.ptr<float>(y) + 3 * x;
        const bool reachable = sx > -2.0 && sx < source.cols + 1.0 && sy > -2.0 && sy < source.rows + 1.0;
        if (c.border == ResampleBorder::kZero && !reachable) {
          std::fill(pixel, pixel + 3, 0.0f);
        } else {
          SampleCubic3(blurred, sx, sy, options.shape, ResampleClamp::kNone, c.border, pixel);
        }
      }
    }
    EXPECT_LT(MaxAbsDifference(out, reference), 1e-5);
  }
}

// A warp that blurs the whole source (a view into a larger frame) gives the bytes of the warp
// without prefilter of OpenCV's isolated blur of that view: on bands it blurs as it samples, and
// with a strong turn on one whole blur; for both borders, a perspective that leaves the source,
// the contributing clamp, an explicit kernel and one channel.
TEST(CubicResampleTest, AWholeSourcePrefilterSamplesTheIsolatedBlurOfTheSourceBitForBit) {
  cv::Mat frame(700, 640, CV_32FC3);
  cv::randu(frame, 0.0, 1.0);
  cv::Mat grey_frame(300, 400, CV_32FC1);
  cv::randu(grey_frame, 0.0, 1.0);
  Matrix3 tilted = RotationScale(0.05, 3.6, 15, -20);
  tilted[6] = 2e-4;
  tilted[7] = -1e-4;
  struct Case {
    const char* name;
    cv::Mat source;
    Matrix3 to_source;
    cv::Size size;
    ResampleBorder border;
    ResampleClamp clamp;
    int kernel;
  };
  const Case cases[] = {
      {"reduction by 3.6",
       frame(cv::Rect(21, 13, 590, 610)),
       RotationScale(0.0, 3.6, 1.2, 0.7),
       {160, 168},
       ResampleBorder::kReplicate,
       ResampleClamp::kContributing,
       0},
      {"perspective past the edge",
       frame(cv::Rect(5, 40, 600, 600)),
       tilted,
       {170, 170},
       ResampleBorder::kZero,
       ResampleClamp::kContributing,
       15},
      {"reduction past the top, left and bottom edges",
       frame(cv::Rect(21, 13, 590, 610)),
       RotationScale(0.0, 3.0, -20.0, -30.0),
       {200, 220},
       ResampleBorder::kReplicate,
       ResampleClamp::kContributing,
       0},
      {"quarter turn",
       frame(cv::Rect(0, 0, 640, 700)),
       RotationScale(1.5707963267948966, 2.5, 600, 10),
       {250, 230},
       ResampleBorder::kReplicate,
       ResampleClamp::kNone,
       0},
      {"one channel",
       grey_frame(cv::Rect(30, 20, 300, 250)),
       RotationScale(0.2, 2.0, 10, -5),
       {140, 120},
       ResampleBorder::kZero,
       ResampleClamp::kNone,
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResampleOptions options;
    options.shape = PhotographCropShape(1.0 / 3.0);
    options.border = c.border;
    options.clamp = c.clamp;
    options.destination_to_source = true;
    const double sigma = 1.6;
    const int kernel = c.kernel > 0 ? c.kernel : static_cast<int>(std::lround(8 * sigma + 1)) | 1;
    cv::Mat blurred;
    cv::GaussianBlur(c.source, blurred, {kernel, kernel}, sigma, sigma,
                     cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
    cv::Mat reference;
    ASSERT_TRUE(ResamplePerspective(blurred, c.to_source, c.size, options, reference).ok());

    options.prefilter_sigma = sigma;
    options.prefilter_kernel = c.kernel;
    options.prefilter_whole_source = true;
    cv::Mat out;
    ASSERT_TRUE(ResamplePerspective(c.source, c.to_source, c.size, options, out).ok());
    ASSERT_EQ(out.size(), reference.size());
    ASSERT_EQ(out.type(), reference.type());
    bool same = true;
    for (int y = 0; y < out.rows; ++y)
      same = same && std::memcmp(out.ptr(y), reference.ptr(y), out.cols * out.elemSize()) == 0;
    EXPECT_TRUE(same);
  }
}

// With a cancellation callback a prefiltered warp polls before it starts and before each block of
// 64 destination rows, and a cancelled warp leaves no destination.
TEST(CubicResampleTest, PrefilteredWarpPollsBeforeEachRowBlock) {
  const cv::Mat source = SmoothImage(200, 900, 3);
  ResampleOptions options;
  options.shape = {1.0 / 3, 1.0 / 3};
  options.prefilter_sigma = ReductionPrefilterSigma(3.0);
  options.destination_to_source = true;
  int polls = 0;
  options.cancel = [&polls] {
    ++polls;
    return false;
  };
  cv::Mat out;
  ASSERT_TRUE(ResamplePerspective(source, RotationScale(0.0, 3.0, 1.0, 1.0), {60, 300}, options, out).ok());
  EXPECT_EQ(polls, 6);
  polls = 0;
  options.cancel = [&polls] { return ++polls == 3; };
  EXPECT_EQ(ResamplePerspective(source, RotationScale(0.0, 3.0, 1.0, 1.0), {60, 300}, options, out).code,
            StatusCode::kCancelled);
  EXPECT_EQ(polls, 3);
  EXPECT_TRUE(out.empty());
}

// Reducing fine stripes (period 4.4 pixels) by 4 folds them into a coarse moiré without the
// prefilter; with it they average out to grey.
TEST(CubicResampleTest, PrefilterSuppressesAliasing) {
  cv::Mat checker(256, 256, CV_32FC1);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      checker.at<float>(y, x) = static_cast<float>(0.5 + 0.5 * std::cos(2 * CV_PI * x / 4.4));
    }
  }
  const Matrix3 reduce = {4, 0, 1.5, 0, 4, 1.5, 0, 0, 1};
  ResampleOptions options;
  options.shape = ContinuousCubicShape(0.25);
  options.destination_to_source = true;
  options.border = ResampleBorder::kReplicate;
  cv::Mat aliased, filtered;
  ASSERT_TRUE(ResamplePerspective(checker, reduce, {64, 64}, options, aliased).ok());
  options.prefilter_sigma = ReductionPrefilterSigma(4.0);
  ASSERT_TRUE(ResamplePerspective(checker, reduce, {64, 64}, options, filtered).ok());
  cv::Scalar mean, aliased_deviation, filtered_deviation;
  cv::meanStdDev(aliased, mean, aliased_deviation);
  cv::meanStdDev(filtered, mean, filtered_deviation);
  EXPECT_GT(aliased_deviation[0], 0.2);
  EXPECT_LT(filtered_deviation[0], 0.05);
  EXPECT_NEAR(mean[0], 0.5, 0.05);
}

TEST(CubicResampleTest, DestinationOutsideTheSource) {
  const cv::Mat source = SmoothImage(40, 40, 3);
  const Matrix3 far_right = {1, 0, 500, 0, 1, 0, 0, 0, 1};  // destination -> source
  for (double sigma : {0.0, 1.5}) {
    for (const CubicShape shape : {kDecodedCubicShape, kGeneralKeys}) {
      ResampleOptions options;
      options.shape = shape;
      options.prefilter_sigma = sigma;
      options.destination_to_source = true;
      cv::Mat out;
      ASSERT_TRUE(ResamplePerspective(source, far_right, {20, 20}, options, out).ok());
      EXPECT_EQ(cv::countNonZero(out.reshape(1) != 0), 0) << sigma;

      options.border = ResampleBorder::kReplicate;
      ASSERT_TRUE(ResamplePerspective(source, far_right, {20, 20}, options, out).ok());
      // Every destination row repeats the source's (blurred) right edge pixel of that row.
      cv::Mat edge = source;
      if (sigma > 0) {
        const int k = static_cast<int>(std::lround(8 * sigma + 1)) | 1;
        cv::GaussianBlur(source, edge, {k, k}, sigma, sigma, cv::BORDER_REPLICATE);
      }
      for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 20; x += 7) {
          EXPECT_NEAR(out.at<cv::Vec3f>(y, x)[1], edge.at<cv::Vec3f>(y, 39)[1], 1e-5) << sigma << " " << y;
        }
      }
    }
  }
}

TEST(CubicResampleTest, CancellationBetweenRowBlocks) {
  const cv::Mat source = SmoothImage(64, 64, 3);
  cv::Mat map(300, 64, CV_32FC2, cv::Scalar(3.0f, 4.0f));
  for (const CubicShape shape : {kDecodedCubicShape, kGeneralKeys}) {
    ResampleOptions options;
    options.shape = shape;
    options.cancel = [] { return true; };
    cv::Mat out(5, 5, CV_32FC3);
    Status status = ResamplePerspective(source, kIdentity, {64, 300}, options, out);
    EXPECT_EQ(status.code, StatusCode::kCancelled);
    EXPECT_EQ(status.message, "Resampling cancelled.");
    EXPECT_TRUE(out.empty());
    out.create(5, 5, CV_32FC3);
    status = ResampleRemap(source, map, options, out);
    EXPECT_EQ(status.code, StatusCode::kCancelled);
    EXPECT_TRUE(out.empty());

    options.cancel = []() -> bool { throw std::runtime_error("host went away"); };
    EXPECT_EQ(ResamplePerspective(source, kIdentity, {64, 300}, options, out).code, StatusCode::kCancelled);
  }
  // Cancelled in the middle of a general warp: polled before the call and before each block.
  std::atomic<int> polls{0};
  ResampleOptions options;
  options.shape = kGeneralKeys;
  options.cancel = [&polls] { return ++polls == 3; };
  cv::Mat out;
  const Status status = ResamplePerspective(source, kIdentity, {64, 300}, options, out);
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(polls.load(), 3);
  EXPECT_TRUE(out.empty());
  // A remap of 300 rows polls once per 64-row block.
  polls = 0;
  options.cancel = [&polls] {
    ++polls;
    return false;
  };
  ASSERT_TRUE(ResampleRemap(source, map, options, out).ok());
  EXPECT_EQ(polls.load(), 5);
  // The fast path finishes its warp before the second poll and keeps it when cancelled then.
  polls = 0;
  options.shape = kDecodedCubicShape;
  options.cancel = [&polls] { return ++polls == 2; };
  EXPECT_EQ(ResamplePerspective(source, kIdentity, {64, 300}, options, out).code, StatusCode::kCancelled);
  EXPECT_EQ(out.size(), cv::Size(64, 300));
}

TEST(CubicResampleTest, RefusesInvalidInputs) {
  const cv::Mat good = SmoothImage(16, 16, 3);
  struct Case {
    const char* name;
    cv::Mat source;
    Matrix3 matrix;
    cv::Size size;
    CubicShape shape;
    double sigma;
    const char* message;
    int kernel = 0;
  };
  const char* invalid = "Invalid perspective resample.";
  const Case cases[] = {
      {"empty", cv::Mat(), kIdentity, {8, 8}, kDecodedCubicShape, 0, invalid},
      {"bytes", cv::Mat(8, 8, CV_8UC3), kIdentity, {8, 8}, kDecodedCubicShape, 0, invalid},
      {"five channels", cv::Mat(8, 8, CV_32FC(5)), kIdentity, {8, 8}, kDecodedCubicShape, 0, invalid},
      {"zero width", good, kIdentity, {0, 8}, kDecodedCubicShape, 0, invalid},
      {"nan shape", good, kIdentity, {8, 8}, {kNaN, 0.5}, 0, invalid},
      {"sigma above 64", good, kIdentity, {8, 8}, kDecodedCubicShape, 64.5, invalid},
      {"negative sigma", good, kIdentity, {8, 8}, kDecodedCubicShape, -1, invalid},
      {"even kernel", good, kIdentity, {8, 8}, kGeneralKeys, 1.0, invalid, 8},
      {"negative kernel", good, kIdentity, {8, 8}, kGeneralKeys, 1.0, invalid, -3},
      {"nan matrix", good, {1, 0, kNaN, 0, 1, 0, 0, 0, 1}, {8, 8}, kDecodedCubicShape, 0, invalid},
      {"singular", good, {1, 2, 0, 2, 4, 0, 0, 0, 1}, {8, 8}, kGeneralKeys, 0, "Singular resample map."},
      {"unbounded", good, {1, 0, 0, 0, 1, 0, 1, 0, 0}, {8, 8}, kGeneralKeys, 1.0, "Unbounded resample map."},
  };
  for (const Case& c : cases) {
    ResampleOptions options;
    options.shape = c.shape;
    options.prefilter_sigma = c.sigma;
    options.prefilter_kernel = c.kernel;
    options.destination_to_source = std::string(c.name) == "unbounded";
    cv::Mat out(3, 3, CV_32FC1);
    const Status status = ResamplePerspective(c.source, c.matrix, c.size, options, out);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(status.message, c.message) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
  const cv::Mat maps[] = {cv::Mat(), cv::Mat(4, 4, CV_32FC1), cv::Mat(4, 4, CV_64FC2)};
  for (const cv::Mat& map : maps) {
    cv::Mat out;
    const Status status = ResampleRemap(good, map, {}, out);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Invalid remap resample.");
  }
  ResampleOptions bad_sigma;
  bad_sigma.prefilter_sigma = kNaN;
  cv::Mat out;
  EXPECT_EQ(ResampleRemap(good, cv::Mat(4, 4, CV_32FC2), bad_sigma, out).message, "Invalid remap resample.");
}

// The destination may be the source itself.
TEST(CubicResampleTest, DestinationMayAliasTheSource) {
  cv::Mat image = SmoothImage(32, 32, 3);
  const cv::Mat original = image.clone();
  ResampleOptions options;
  options.shape = kGeneralKeys;
  ASSERT_TRUE(ResamplePerspective(image, kIdentity, {32, 32}, options, image).ok());
  EXPECT_LT(MaxAbsDifference(image, original), 1e-6);
}

}  // namespace
}  // namespace quorbelix

namespace quorbelix {
namespace {

// Warps started from inside OpenCV's parallel loop (as a caller's own row workers might) run
// their blocks inline and give the same pixels as warps started alone.
TEST(CubicResampleTest, NestedParallelWarpsFinishAndAgree) {
  const cv::Mat source = SmoothImage(300, 300, 3);
  const Matrix3 matrix = RotationScale(0.3, 1.4, 10, -20);
  ResampleOptions options;
  options.shape = kGeneralKeys;
  options.clamp = ResampleClamp::kContributing;
  cv::Mat alone;
  ASSERT_TRUE(ResamplePerspective(source, matrix, {320, 320}, options, alone).ok());
  std::vector<cv::Mat> nested(8);
  std::vector<int> ok(8, 0);
  cv::parallel_for_(cv::Range(0, 8), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      ok[i] = ResamplePerspective(source, matrix, {320, 320}, options, nested[i]).ok();
    }
  });
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(ok[i]);
    EXPECT_EQ(MaxAbsDifference(nested[i], alone), 0.0);
  }
}

}  // namespace
}  // namespace quorbelix
