/*
 * Checks how two face crops are registered by a small translation and how a series of such shifts
 * is smoothed. Synthetic textured crops are moved by a known amount, wrapped as views and handed
 * to the estimators, which must answer with the opposite shift. The correlation response becomes a
 * weight, and that weight is followed into the clamped estimate and the smoother's variances. Bad
 * layouts and arguments end in an error status with a fixed message, while input without usable
 * evidence gives success with valid false, so a caller has to look at both. The landmark support
 * map, the crop-space translation and the window cache are tested on their own.
 */
#include "imaging/face_alignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <random>

#include "imaging/hanning_window_cache.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Blurred noise in three channels: texture at every scale a face crop has.
cv::Mat TexturedCrop(int side, unsigned seed) {
  cv::Mat noise(side, side, CV_32FC3);
  // The seed fixes the noise, so a test sees the same crop on each run, and two seeds give
  // unrelated crops of the same character.
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::Mat fine, coarse, texture;
  cv::GaussianBlur(noise, fine, {0, 0}, 1.5);
  cv::GaussianBlur(noise, coarse, {0, 0}, 6.0);
  // Both blurs keep the noise mean of about 0.5, so the result also averages 0.25 + 1.0 - 0.75 =
  // 0.5. Nothing is clamped, so single values may leave 0 to 1.
  cv::addWeighted(fine, 0.5, coarse, 2.0, -0.75, texture);  // 0.5 fine + 2 (coarse - 0.5) + 0.25
  return texture;
}

// The image content moved by (sx, sy): out(x, y) = in(x - sx, y - sy), edges replicated.
cv::Mat Shifted(const cv::Mat& image, double sx, double sy) {
  cv::Mat out;
  const cv::Matx23d m(1, 0, sx, 0, 1, sy);
  // Without WARP_INVERSE_MAP, warpAffine inverts m itself, so m is the forward move and a positive
  // sx pushes the content to the right. BORDER_REFLECT_101 fills the uncovered strip by mirroring
  // the image about its edge pixel.
  cv::warpAffine(image, out, m, image.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
  return out;
}

// Passes the Mat's own pixel pointer, so the Mat has to outlive the use of the view. A temporary
// such as View(Shifted(...)) works inside a call because it lives until the full expression ends.
// step1() gives the row stride in floats rather than bytes, which also fits a Mat whose rows have
// padding.
FloatImageView View(const cv::Mat& image) {
  return {image.ptr<float>(0),
          image.cols,
          image.rows,
          image.channels(),
          static_cast<std::int64_t>(image.step1()),
          false};
}

TEST(FaceAlignmentTest, WeightFromResponse) {
  // The cases fit a straight ramp from 0 at a response of 0.90 to 1 at 0.96: 0.93 gives 0.03 /
  // 0.06 = 0.5. Outside the ramp the weight stays at 0 or 1, and a NaN response counts as no
  // evidence.
  const std::pair<double, double> cases[] = {{0.5, 0.0},  {0.9, 0.0}, {0.93, 0.5},
                                             {0.96, 1.0}, {1.0, 1.0}, {kNaN, 0.0}};
  for (const auto& [response, weight] : cases)
    EXPECT_NEAR(FaceAlignmentWeight(response), weight, 1e-12) << response;
  EXPECT_GT(FaceAlignmentWeight(0.95), FaceAlignmentWeight(0.92));
}

// Phase correlation recovers shifts up to 3 pixels on textured crops and refuses 4. (A shift of
// exactly 3 sits on the refusal boundary: its sub-pixel estimate lands a hair either side.)
TEST(FaceAlignmentTest, NeutralAlignmentRecoversSmallShifts) {
  const cv::Mat first = TexturedCrop(256, 7);
  // The limit applies to each axis by itself and not to the length of the shift: (2.9, 2.9) is
  // about 4.1 pixels long and must be accepted, while (4, 0) below is shorter and must be refused.
  const std::pair<double, double> shifts[] = {{0, 0}, {1, 0}, {0, -2}, {2.9, 2.9}, {-2.9, 1}, {-2, 2}};
  for (const auto& [sx, sy] : shifts) {
    const cv::Mat second = Shifted(first, sx, sy);
    NeutralAlignmentResult result;
    ASSERT_TRUE(EstimateNeutralAlignment(View(first), View(second), result).ok());
    EXPECT_TRUE(result.valid) << sx << "," << sy;
    EXPECT_GE(result.response, 0.5);
    // (dx, dy) moves the second image back onto the first.
    EXPECT_NEAR(result.dx, -sx, 0.1) << sx << "," << sy;
    EXPECT_NEAR(result.dy, -sy, 0.1) << sx << "," << sy;
  }
  // A refused estimate is still a successful call. It reports valid false and a dx of 0, so a
  // caller that applies dx anyway moves nothing.
  for (const auto& [sx, sy] : {std::pair{4.0, 0.0}, {0.0, -4.0}, {4.0, 4.0}}) {
    NeutralAlignmentResult result;
    ASSERT_TRUE(EstimateNeutralAlignment(View(first), View(Shifted(first, sx, sy)), result).ok());
    EXPECT_FALSE(result.valid) << sx << "," << sy;
    EXPECT_EQ(result.dx, 0.0);
  }
}

TEST(FaceAlignmentTest, NeutralAlignmentInputs) {
  // 64 pixels is the smallest side accepted, so this crop tests the lower limit as well as the
  // zero shift between identical images.
  const cv::Mat small = TexturedCrop(64, 3);
  NeutralAlignmentResult result;
  ASSERT_TRUE(EstimateNeutralAlignment(View(small), View(small), result).ok());
  EXPECT_TRUE(result.valid);
  EXPECT_NEAR(result.dx, 0.0, 1e-9);
  EXPECT_NEAR(result.dy, 0.0, 1e-9);

  // The fourth channel is ignored; the first three are read as RGB.
  cv::Mat rgba;
  cv::cvtColor(small, rgba, cv::COLOR_RGB2RGBA);
  ASSERT_TRUE(EstimateNeutralAlignment(View(rgba), View(small), result).ok());
  EXPECT_TRUE(result.valid);

  // One column short of the minimum. The clone gives the narrow crop its own storage instead of a
  // window into the rows of the wider one.
  const cv::Mat narrow = small.colRange(0, 63).clone();
  const char* message = "Neutral alignment requires equal RGB crops of at least 64x64.";
  // Set to true beforehand, so that the check for false below proves the failing call resets the
  // result rather than leaving it untouched.
  result.valid = true;
  Status status = EstimateNeutralAlignment(View(narrow), View(narrow), result);
  EXPECT_EQ(status.code, StatusCode::kInvalidLayout);
  EXPECT_EQ(status.message, message);
  EXPECT_FALSE(result.valid);
  const cv::Mat other = TexturedCrop(80, 3);
  EXPECT_EQ(EstimateNeutralAlignment(View(small), View(other), result).message, message);
  cv::Mat grey;
  cv::cvtColor(small, grey, cv::COLOR_RGB2GRAY);
  EXPECT_EQ(EstimateNeutralAlignment(View(grey), View(grey), result).message, message);

  cv::Mat with_nan = small.clone();
  // One NaN in one channel of one pixel is enough to spoil the estimate. The layout is still
  // correct, so this is reported through valid and not through the status.
  with_nan.at<cv::Vec3f>(10, 10)[2] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(EstimateNeutralAlignment(View(small), View(with_nan), result).ok());
  EXPECT_FALSE(result.valid);
}

// Holds one 512-square crop and landmarks for a face within it, built anew for each test. The
// generated-face estimator takes the landmarks along with both crops, and the tests vary one of
// these inputs at a time.
class GeneratedFaceAlignmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SyntheticFacePose pose;
    pose.origin = {256, 220};
    pose.face_width = 300;
    landmarks_ = testing::SyntheticFaceLandmarks(pose);
    crop_ = TexturedCrop(512, 11);
  }
  std::vector<Point2d> landmarks_;
  cv::Mat crop_;
};

TEST_F(GeneratedFaceAlignmentTest, RecoversAndClampsShifts) {
  for (const auto& [sx, sy] : {std::pair{0.0, 0.0}, {1.5, -2.0}, {-3.0, 0.5}}) {
    NeutralAlignmentResult result;
    ASSERT_TRUE(
        EstimateGeneratedFaceAlignment(View(crop_), View(Shifted(crop_, sx, sy)), landmarks_, result).ok());
    ASSERT_TRUE(result.valid) << sx << "," << sy;
    // From 0.96 upward the weight is 1, so the estimate is not scaled down and can be compared
    // with the true shift directly.
    EXPECT_GE(result.response, 0.96);  // a near-perfect match: full weight
    EXPECT_NEAR(result.dx, -sx, 0.05);
    EXPECT_NEAR(result.dy, -sy, 0.05);
  }
  // Five pixels: clamped to 3 and multiplied by the correlation's weight.
  NeutralAlignmentResult result;
  // Where the neutral estimator refuses a shift that is too large, this one limits it and stays
  // valid. The raw answer near -5 becomes -3, and a response of 0.93, for example, would halve
  // that to -1.5. The expected value is therefore computed from the response that was returned.
  ASSERT_TRUE(
      EstimateGeneratedFaceAlignment(View(crop_), View(Shifted(crop_, 5.0, 0.0)), landmarks_, result).ok());
  ASSERT_TRUE(result.valid);
  EXPECT_DOUBLE_EQ(result.dx, -3.0 * FaceAlignmentWeight(result.response));
}

TEST_F(GeneratedFaceAlignmentTest, RefusesToEstimateWithoutEvidence) {
  NeutralAlignmentResult result;
  // A constant image has no texture to correlate, so even two identical crops give no evidence of
  // a zero shift.
  const cv::Mat flat(512, 512, CV_32FC3, cv::Scalar::all(0.5));
  ASSERT_TRUE(EstimateGeneratedFaceAlignment(View(flat), View(flat), landmarks_, result).ok());
  EXPECT_FALSE(result.valid);

  // An unrelated image never correlates to 0.9.
  ASSERT_TRUE(
      EstimateGeneratedFaceAlignment(View(crop_), View(TexturedCrop(512, 99)), landmarks_, result).ok());
  EXPECT_FALSE(result.valid);

  const cv::Mat shifted = Shifted(crop_, 1.0, 0.0);
  // From here on the crops match well, so each refusal comes from the altered input: two points
  // enclose no area, a coordinate of 1024.5 is past the upper limit of 1024, and points along y =
  // x form a hull of zero area.
  const std::vector<Point2d> two(landmarks_.begin(), landmarks_.begin() + 2);
  ASSERT_TRUE(EstimateGeneratedFaceAlignment(View(crop_), View(shifted), two, result).ok());
  EXPECT_FALSE(result.valid);
  std::vector<Point2d> out_of_range = landmarks_;
  out_of_range[5].x = 1024.5;
  ASSERT_TRUE(EstimateGeneratedFaceAlignment(View(crop_), View(shifted), out_of_range, result).ok());
  EXPECT_FALSE(result.valid);
  const std::vector<Point2d> collinear = {{10, 10}, {100, 100}, {200, 200}, {300, 300}};
  ASSERT_TRUE(EstimateGeneratedFaceAlignment(View(crop_), View(shifted), collinear, result).ok());
  EXPECT_FALSE(result.valid);
  cv::Mat with_inf = shifted.clone();
  with_inf.at<cv::Vec3f>(300, 300)[0] = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(EstimateGeneratedFaceAlignment(View(crop_), View(with_inf), landmarks_, result).ok());
  EXPECT_FALSE(result.valid);

  const cv::Mat small = TexturedCrop(256, 1);
  cv::Mat rgba;
  cv::cvtColor(crop_, rgba, cv::COLOR_RGB2RGBA);
  // The cast gives both list entries the type const cv::Mat*, without which the initializer list
  // could not be deduced. The first crop has the wrong size and the second a fourth channel, which
  // the neutral estimator accepts but this one rejects.
  for (const cv::Mat* bad : {&small, static_cast<const cv::Mat*>(&rgba)}) {
    const Status status = EstimateGeneratedFaceAlignment(View(*bad), View(crop_), landmarks_, result);
    EXPECT_EQ(status.code, StatusCode::kInvalidLayout);
    EXPECT_EQ(status.message, "Face alignment requires 512-square RGB crops.");
  }
}

NeutralAlignmentResult Shift(double dx, double dy, double response) { return {dx, dy, response, true}; }

TEST(FaceAlignmentSmoothingTest, RefusesInvalidWindows) {
  const FaceAlignmentSample centre{0, Shift(1, 1, 1)};
  // Each row breaks one rule. The window may reach at most 4 slots to either side and has to
  // contain offset 0, so -5, 5, a start of 1 and an end of -1 all fail. The scale must be positive
  // and finite, and the process noise finite and not negative.
  const FaceAlignmentSmoothing invalid[] = {{-5, 4, 4.0, 0.0625},  {-4, 5, 4.0, 0.0625},  {1, 4, 4.0, 0.0625},
                                            {-4, -1, 4.0, 0.0625}, {-4, 4, 0.0, 0.0625},  {-4, 4, 4.0, -1.0},
                                            {-4, 4, kNaN, 0.0625}, {-4, 4, 4.0, INFINITY}};
  for (const FaceAlignmentSmoothing& s : invalid) {
    NeutralAlignmentResult out;
    const Status status = SmoothFaceAlignment({&centre, 1}, s, out);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Invalid face alignment smoothing window.");
  }
}

TEST(FaceAlignmentSmoothingTest, CentreAloneIsKept) {
  // Offset 9 lies outside the default window and a shift of 5 exceeds the limit of 3, which leaves
  // the centre alone. It then comes back exactly as it went in, not drawn toward zero by the
  // prior, although its response of 0.93 gives it a weight of only 0.5.
  const FaceAlignmentSample samples[] = {
      {0, Shift(1.25, -0.5, 0.93)}, {9, Shift(3, 3, 1)}, {2, Shift(5, 0, 1)}};
  NeutralAlignmentResult out;
  FaceAlignmentSmoothingDiagnostics diagnostics;
  ASSERT_TRUE(SmoothFaceAlignment(samples, {}, out, &diagnostics).ok());
  EXPECT_EQ(out.dx, 1.25);
  EXPECT_EQ(out.dy, -0.5);
  EXPECT_EQ(out.response, 0.93);
  EXPECT_EQ(diagnostics.samples_used, 1);
  EXPECT_NEAR(diagnostics.center_weight, 0.5, 1e-12);
  EXPECT_FALSE(diagnostics.neighbours_used);
  EXPECT_FALSE(diagnostics.center_missing);
}

// Hand-worked windows with scale 4 and process noise 0.0625.
TEST(FaceAlignmentSmoothingTest, KalmanAndBackwardPassValues) {
  // A half-weight neighbour before a missing centre: its variance is 4, the prediction adds
  // 0.0625, and the zero-shift prior (variance 4) keeps 4 / 8.0625 of it.
  {
    const FaceAlignmentSample samples[] = {{-1, Shift(2.0, -1.0, 0.93)}};
    NeutralAlignmentResult out;
    FaceAlignmentSmoothingDiagnostics diagnostics;
    ASSERT_TRUE(SmoothFaceAlignment(samples, {-1, 1, 4.0, 0.0625}, out, &diagnostics).ok());
    EXPECT_TRUE(out.valid);
    // The neighbour's 2.0 is fused with a zero shift in proportion to the variances: 2.0 * 4 /
    // (4.0625 + 4) is about 0.992. For dy the same factor turns -1.0 into about -0.496.
    EXPECT_NEAR(out.dx, 2.0 * 4.0 / 8.0625, 1e-12);
    EXPECT_NEAR(out.dy, -1.0 * 4.0 / 8.0625, 1e-12);
    EXPECT_EQ(out.response, 0.0);  // the missing centre's
    EXPECT_EQ(diagnostics.samples_used, 1);
    EXPECT_TRUE(diagnostics.neighbours_used);
    EXPECT_TRUE(diagnostics.center_missing);
  }
  // A perfect neighbour after the centre reaches back through the smoother: the centre's prior
  // (variance 4) moves 4 / 4.0625 of the way to it.
  {
    // The full weight gives this measurement a variance of 0, so its slot is fixed at 2.0. The
    // forward pass has nothing to tell the centre, and only the backward pass carries the value
    // over, giving about 1.969.
    const FaceAlignmentSample samples[] = {{1, Shift(2.0, 0.0, 1.0)}};
    NeutralAlignmentResult out;
    ASSERT_TRUE(SmoothFaceAlignment(samples, {0, 1, 4.0, 0.0625}, out).ok());
    EXPECT_NEAR(out.dx, 2.0 * 4.0 / 4.0625, 1e-12);
  }
  // Perfect measurements everywhere pin every slot: the result is the centre's shift exactly.
  {
    std::vector<FaceAlignmentSample> samples;
    for (int offset = -4; offset <= 4; ++offset)
      samples.push_back({offset, Shift(1.5 + 0.1 * offset, -2.0, 1.0)});
    NeutralAlignmentResult out;
    FaceAlignmentSmoothingDiagnostics diagnostics;
    ASSERT_TRUE(SmoothFaceAlignment(samples, {}, out, &diagnostics).ok());
    EXPECT_DOUBLE_EQ(out.dx, 1.5);
    EXPECT_DOUBLE_EQ(out.dy, -2.0);
    EXPECT_EQ(diagnostics.samples_used, 9);
    EXPECT_EQ(diagnostics.center_weight, 1.0);
  }
  // A noisy centre between consistent neighbours is pulled toward them, and the result stays
  // within ±3.
  {
    // On the weight ramp the centre's 0.92 gives about 0.33 and the neighbours' 0.95 about 0.83,
    // so six consistent values near 2.8 outweigh the single -1.0. The response is not smoothed: it
    // stays that of the centre sample.
    std::vector<FaceAlignmentSample> samples = {{0, Shift(-1.0, 0.0, 0.92)}};
    for (int offset : {-3, -2, -1, 1, 2, 3}) samples.push_back({offset, Shift(2.8, 0.0, 0.95)});
    NeutralAlignmentResult out;
    ASSERT_TRUE(SmoothFaceAlignment(samples, {}, out).ok());
    EXPECT_GT(out.dx, 0.5);
    EXPECT_LE(out.dx, 3.0);
    EXPECT_EQ(out.response, 0.92);
  }
}

TEST(FaceAlignmentSmoothingTest, DuplicatedAndUnusableSamplesCountAsMissing) {
  // Both copies of a duplicated offset are dropped even though they are equal, so the order of the
  // samples cannot decide which one counts. With nothing usable left, the stale out values are
  // cleared and center_missing stays false, unlike a window where a neighbour stands in for the
  // centre.
  const FaceAlignmentSample samples[] = {
      {0, Shift(1.0, 1.0, 1.0)},   {0, Shift(1.0, 1.0, 1.0)},  // the centre twice: missing
      {-1, Shift(2.0, 0.0, 0.9)},                              // weight 0
      {1, Shift(3.5, 0.0, 1.0)},                               // beyond ±3
      {2, {1.0, 1.0, 1.0, false}},                             // not valid
      {3, Shift(1.0, kNaN, 1.0)},                              // not finite
  };
  NeutralAlignmentResult out;
  out.valid = true;
  out.dx = 7.0;
  FaceAlignmentSmoothingDiagnostics diagnostics;
  ASSERT_TRUE(SmoothFaceAlignment(samples, {}, out, &diagnostics).ok());
  EXPECT_FALSE(out.valid);
  EXPECT_EQ(out.dx, 0.0);
  EXPECT_EQ(diagnostics.samples_used, 0);
  EXPECT_FALSE(diagnostics.neighbours_used);
  EXPECT_FALSE(diagnostics.center_missing);
}

TEST(FaceRegistrationSupportTest, SoftMapOfTheLandmarkHull) {
  const std::vector<Point2d> square = {{200, 150}, {320, 150}, {320, 300}, {200, 300}};
  std::vector<float> support;
  ASSERT_TRUE(GeneratedFaceRegistrationSupport(square, support).ok());
  ASSERT_EQ(support.size(), 262144u);
  // The map is stored row by row for a 512-square crop, 512 * 512 = 262144 values, so y selects
  // the row.
  auto at = [&](int x, int y) { return support[static_cast<std::size_t>(y) * 512 + x]; };
  EXPECT_NEAR(at(260, 225), 1.0f, 1e-5f);  // deep inside
  EXPECT_EQ(at(20, 20), 0.0f);             // far outside
  // The hull ends at x = 320 and the dilation carries it to about 328. So 326 is still inside the
  // grown shape, while 340 lies 12 pixels beyond it and receives only the tail of the blur.
  EXPECT_GT(at(326, 225), 0.5f);           // the 17 x 17 dilation reaches 8 pixels out
  EXPECT_LT(at(340, 225), 0.5f);
  EXPECT_GT(at(340, 225), 0.0f);  // then the blur fades it
  for (float v : support) {
    ASSERT_GE(v, 0.0f);
    ASSERT_LE(v, 1.0f + 1e-6f);
  }
}

TEST(FaceRegistrationSupportTest, LandmarkChecks) {
  // Starts with three values so that the empty check proves the output is cleared on failure.
  std::vector<float> support(3, 1.0f);
  const std::vector<Point2d> two = {{1, 1}, {5, 5}};
  Status status = GeneratedFaceRegistrationSupport(two, support);
  EXPECT_EQ(status.code, StatusCode::kInvalidLayout);
  EXPECT_EQ(status.message, "Face registration needs source landmarks.");
  EXPECT_TRUE(support.empty());
  EXPECT_EQ(GeneratedFaceRegistrationSupport({}, support).message,
            "Face registration needs source landmarks.");

  // The limits themselves are allowed: 1024 and -512 pass, while 1024.001 does not. Landmarks may
  // therefore lie up to 512 pixels outside the crop on either side.
  std::vector<Point2d> edge = {{1024, 10}, {10, 10}, {500, -512}};
  EXPECT_TRUE(GeneratedFaceRegistrationSupport(edge, support).ok());
  edge[0].x = 1024.001;
  status = GeneratedFaceRegistrationSupport(edge, support);
  EXPECT_EQ(status.code, StatusCode::kInvalidLayout);
  EXPECT_EQ(status.message, "Invalid face registration landmarks.");
  edge[0].x = kNaN;
  EXPECT_EQ(GeneratedFaceRegistrationSupport(edge, support).message, "Invalid face registration landmarks.");
  // Both rules are broken here, too few points and a NaN. The message shows that the values are
  // checked before the count.
  const std::vector<Point2d> two_bad = {{kNaN, 1}, {5, 5}};
  EXPECT_EQ(GeneratedFaceRegistrationSupport(two_bad, support).message,
            "Invalid face registration landmarks.");
}

TEST(FaceAlignmentTest, CropSpaceOutputTranslation) {
  CropTransform t;
  ASSERT_TRUE(ComputeLandmarkCropTransform(testing::SyntheticFaceLandmarks({{900, 500}, 260, 0.4}), t, 512,
                                           2.3, 0, -0.125)
                  .ok());
  // The offset is added to the crop point before the inverse transform, so crop point (100, 300)
  // lands where (102.5, 299) did before. The forward matrix is left as it was, which means that
  // forward and inverse of the moved transform no longer undo each other.
  const CropTransform moved = ApplyCropSpaceOutputTranslation(t, {2.5, -1.0});
  const Point2d p{100, 300};
  const Point2d expected = TransformPoint(t.inverse, {p.x + 2.5, p.y - 1.0});
  const Point2d actual = TransformPoint(moved.inverse, p);
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
  EXPECT_EQ(moved.forward, t.forward);
  EXPECT_EQ(moved.size, t.size);
  EXPECT_EQ(moved.crop_size, t.crop_size);
}

TEST(HanningWindowCacheTest, LeastRecentlyUsedWithinCountAndBytes) {
  internal::HanningWindowCache cache(8, 64u * 1024u * 1024u);
  std::shared_ptr<const cv::Mat> first = cache.Get(64, 64, CV_64F);
  ASSERT_EQ(first->size(), cv::Size(64, 64));
  ASSERT_EQ(first->type(), CV_64F);
  EXPECT_EQ(cache.Get(64, 64, CV_64F), first);  // a hit shares the window
  EXPECT_NE(cache.Get(64, 64, CV_32F), first);  // the type is part of the key
  // Six more sizes join the two 64-square windows and fill the cache to its limit of 8. At about
  // 32 KB each they stay far below the byte limit, so the count alone drives the eviction.
  for (int side = 65; side < 71; ++side) cache.Get(side, side, CV_64F);
  EXPECT_EQ(cache.GetStats().entries, 8u);
  cache.Get(64, 64, CV_64F);  // refresh: now the 32-bit window is the oldest
  cache.Get(80, 80, CV_64F);  // a ninth window evicts it
  internal::HanningWindowCache::Stats stats = cache.GetStats();
  EXPECT_EQ(stats.entries, 8u);
  // Nine misses are the two 64-square types, sides 65 to 70 and side 80. The two hits are the
  // repeated requests for the 64-bit window, the second of which saved it from eviction.
  EXPECT_EQ(stats.evictions, 1u);
  EXPECT_EQ(stats.hits, 2u);
  EXPECT_EQ(stats.misses, 9u);
  EXPECT_EQ(stats.windows_created, 9u);
  const std::uint64_t misses = stats.misses;
  cache.Get(64, 64, CV_32F);
  EXPECT_EQ(cache.GetStats().misses, misses + 1);                   // it had been evicted
  EXPECT_EQ(first->at<double>(32, 32), first->at<double>(32, 32));  // still valid

  internal::HanningWindowCache tiny(8, 1000);
  // 4096 doubles need 32768 bytes, more than the whole budget of 1000. The caller still gets the
  // window, but it is not stored, and a cache with room for zero entries behaves the same way.
  auto big = tiny.Get(64, 64, CV_64F);  // 32768 bytes
  EXPECT_EQ(big->total(), 4096u);
  stats = tiny.GetStats();
  EXPECT_EQ(stats.entries, 0u);
  EXPECT_EQ(stats.windows_not_kept, 1u);
  internal::HanningWindowCache none(0, 1 << 20);
  none.Get(8, 8, CV_32F);
  EXPECT_EQ(none.GetStats().windows_not_kept, 1u);
  EXPECT_EQ(none.GetStats().entries, 0u);

  EXPECT_EQ(internal::NeutralAlignmentHanningWindowCache().GetStats().max_entries, 8u);
  EXPECT_EQ(internal::NeutralAlignmentHanningWindowCache().GetStats().max_bytes, 67108864u);
}

}  // namespace
}  // namespace quorbelix
