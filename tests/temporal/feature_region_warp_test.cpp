// Region warps away from every landmark, so that only the fold check limits them: a field that
// folds at full strength is applied at the largest fraction that does not, and one that folds at
// every fraction falls back without touching the working result.

#include "temporal/feature_region_warp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/synthetic_landmarks.h"

namespace quorbelix::feature_geometry {
namespace {

// A 20 px square around (100, 100), far from the landmarks, with two targets on its middle row.
RegionWarp Squeeze(double left_x, double left_dx, double right_x, double right_dx) {
  RegionWarp warp;
  warp.feature = 2;
  warp.hull = {{90.0f, 90.0f}, {110.0f, 90.0f}, {110.0f, 110.0f}, {90.0f, 110.0f}};
  warp.targets = {{left_x, 100.0}, {right_x, 100.0}};
  warp.back_displacements = {{left_dx, 0.0}, {right_dx, 0.0}};
  warp.margin = 8.0;
  warp.roi = cv::Rect(82, 82, 37, 37);
  return warp;
}

// A face whose landmarks all lie right of and below the square.
std::vector<Point2d> Landmarks() { return testing::SyntheticFaceLandmarks({{330.0, 250.0}, 160.0, 0.0}); }

double SmallestDeterminant(const cv::Mat& d) {
  double smallest = 1.0;
  for (int i = 0; i < 511; ++i) {
    for (int j = 0; j < 511; ++j) {
      const cv::Vec2f a = d.at<cv::Vec2f>(i, j), b = d.at<cv::Vec2f>(i, j + 1);
      const cv::Vec2f c = d.at<cv::Vec2f>(i + 1, j), e = d.at<cv::Vec2f>(i + 1, j + 1);
      smallest =
          std::min(smallest, (1.0 + b[0] - a[0]) * (1.0 + c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]));
      smallest =
          std::min(smallest, (1.0 + e[0] - c[0]) * (1.0 + e[1] - b[1]) - (e[1] - c[1]) * (e[0] - b[0]));
    }
  }
  return smallest;
}

struct Inputs {
  cv::Mat image = cv::Mat(512, 512, CV_32FC3);
  cv::Mat map = cv::Mat(64, 64, CV_32FC1);
  std::vector<Point2d> edited = Landmarks();
  TemporalFeatureGeometryResult working;

  Inputs() {
    cv::randu(image, 0.0f, 1.0f);
    cv::randu(map, 0.0f, 1.0f);
    working.image = image.clone();
    working.map = map.clone();
    working.landmarks = edited;
  }
};

TEST(FeatureRegionWarp, FoldingFieldAppliesAtTheLargestSafeFraction) {
  Inputs in;
  ASSERT_TRUE(Read(in.edited, 2).valid);
  CancelState cancel({});
  const std::vector<RegionWarp> warps = {Squeeze(94.0, 1.2, 106.0, -1.2)};
  ASSERT_EQ(ApplyRegionWarps(in.image, in.map, in.edited, warps, in.working, cancel), WarpOutcome::kApplied);
  const double t = in.working.applied_fraction;
  EXPECT_GE(t, 0.5);
  EXPECT_LT(t, 1.0);
  EXPECT_EQ(std::fmod(t * 256.0, 1.0), 0.0);
  ASSERT_FALSE(in.working.displacement.empty());
  EXPECT_GE(SmallestDeterminant(in.working.displacement), 0.3 - 1e-6);
  EXPECT_LT(SmallestDeterminant(in.working.displacement * (1.0 / t)), 0.3);
  // The field at a target is its back displacement, scaled by the fraction.
  EXPECT_NEAR(in.working.displacement.at<cv::Vec2f>(100, 94)[0], 1.2 * t, 1e-6);
  EXPECT_NEAR(in.working.max_generator_px, 1.2 * t, 1e-6);
  EXPECT_GT(in.working.moved_pixels, 0u);
  // Only pixels near the square change; the landmarks, all outside it, stay put.
  int inside = 0;
  int outside = 0;
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      if (in.working.image.at<cv::Vec3f>(y, x) == in.image.at<cv::Vec3f>(y, x)) continue;
      ++(cv::Rect(82, 82, 37, 37).contains(cv::Point(x, y)) ? inside : outside);
    }
  }
  EXPECT_EQ(outside, 0);
  EXPECT_GT(inside, 0);
  // The map moves with the crop at the cell whose centre lies between the targets, and only near it.
  EXPECT_NE(in.working.map.at<float>(12, 12), in.map.at<float>(12, 12));
  EXPECT_EQ(in.working.map.at<float>(40, 40), in.map.at<float>(40, 40));
  for (std::size_t k = 0; k < in.edited.size(); ++k) EXPECT_EQ(in.working.landmarks[k].x, in.edited[k].x);
}

TEST(FeatureRegionWarp, CropEdgeLimitsTheStoredField) {
  // A square on the left edge pulls every pixel from 3 px further left. Pixels 0..2 would sample
  // outside the crop and keep no displacement, so the step between columns 2 and 3 limits the
  // fraction: 1 - 3t >= 0.3 gives 59 / 256. A landmark outside the crop keeps its working position.
  Inputs in;
  in.edited[150] = {-5.0, 100.0};
  in.working.landmarks[150] = {-4.0, 100.0};
  RegionWarp warp;
  warp.feature = 2;
  warp.hull = {{0.0f, 90.0f}, {10.0f, 90.0f}, {10.0f, 110.0f}, {0.0f, 110.0f}};
  warp.targets = {{4.0, 100.0}};
  warp.back_displacements = {{-3.0, 0.0}};
  warp.margin = 8.0;
  warp.roi = cv::Rect(0, 82, 19, 37);
  CancelState cancel({});
  ASSERT_EQ(ApplyRegionWarps(in.image, in.map, in.edited, {warp}, in.working, cancel), WarpOutcome::kApplied);
  EXPECT_EQ(in.working.applied_fraction, 59.0 / 256.0);
  for (int x = 0; x <= 2; ++x) EXPECT_EQ(in.working.displacement.at<cv::Vec2f>(100, x)[0], 0.0f) << x;
  EXPECT_FLOAT_EQ(in.working.displacement.at<cv::Vec2f>(100, 3)[0], static_cast<float>(-3.0 * 59.0 / 256.0));
  EXPECT_EQ(in.working.image.at<cv::Vec3f>(100, 1), in.image.at<cv::Vec3f>(100, 1));
  EXPECT_NE(in.working.image.at<cv::Vec3f>(100, 5), in.image.at<cv::Vec3f>(100, 5));
  EXPECT_EQ(in.working.landmarks[150].x, -4.0);
}

TEST(FeatureRegionWarp, EqualFallKeepsTheEarlierWarp) {
  Inputs in;
  const std::vector<RegionWarp> warps = {Squeeze(100.0, 0.5, 100.0, 0.5), Squeeze(100.0, -0.5, 100.0, -0.5)};
  CancelState cancel({});
  ASSERT_EQ(ApplyRegionWarps(in.image, in.map, in.edited, warps, in.working, cancel), WarpOutcome::kApplied);
  EXPECT_EQ(in.working.displacement.at<cv::Vec2f>(100, 100)[0], 0.5f);
  EXPECT_EQ(in.working.displacement.at<cv::Vec2f>(88, 95)[0], 0.5f * static_cast<float>(1.0 - 0.15625));
}

TEST(FeatureRegionWarp, FieldFoldingAtEveryFractionFallsBack) {
  Inputs in;
  CancelState cancel({});
  const std::vector<RegionWarp> warps = {Squeeze(99.5, 400.0, 100.5, -99.0)};
  EXPECT_EQ(ApplyRegionWarps(in.image, in.map, in.edited, warps, in.working, cancel), WarpOutcome::kFallback);
  EXPECT_EQ(in.working.applied_fraction, 0.0);
  EXPECT_TRUE(in.working.displacement.empty());
  EXPECT_EQ(cv::norm(in.working.image, in.image, cv::NORM_INF), 0.0);
}

TEST(FeatureRegionWarp, LargestFractionBisectsToTheLastPassingStep) {
  EXPECT_EQ(LargestFraction([](double) { return true; }), 1.0);
  EXPECT_EQ(LargestFraction([](double) { return false; }), 0.0);
  EXPECT_EQ(LargestFraction([](double t) { return t <= 0.3; }), 76.0 / 256.0);
}

}  // namespace
}  // namespace quorbelix::feature_geometry
