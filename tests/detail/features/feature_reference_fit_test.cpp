/*
 * Checks the displacement fit for single regions on synthetic faces. A region is read from the
 * face's geometry, a working rectangle is put round its source and moved outlines, and the fit
 * writes a 512x512 map of two-channel offsets that lead from a moved position back to the
 * photograph. The region read has to succeed first, because both the rectangle and the fit take
 * their outlines from it. Each test ends with input that must make the fit return false.
 */
#include "detail/features/feature_reference_fit.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "detail/features/uhd_feature_shapes.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix::uhd {
namespace {

using testing::FeatureFace;
using testing::FeatureFaceEdit;
using testing::MakeFeatureFace;

// Padding by 16 px moves the corner and adds 32 to each dimension: a joined box at x 100 with
// width 60 becomes x 84 with width 92, before clipping to the crop.
cv::Rect FitRect(const Region& r) {
  const cv::Rect box = cv::boundingRect(r.source.outer) | cv::boundingRect(r.moved.outer);
  return ClipToCrop(cv::Rect(box.x - 16, box.y - 16, box.width + 32, box.height + 32));
}

// Adds the edit's displacement to the photographed landmark, so the source keeps its own shape.
// Source 100, neutral 102 and edited 105 give 103.
cv::Point2d MovedPoint(const FeatureFace& f, int i) {
  return {f.source[i].x + f.edited[i].x - f.neutral[i].x, f.source[i].y + f.edited[i].y - f.neutral[i].y};
}

TEST(FeatureReferenceFit, EyeMapCarriesItsLandmarksAndFollowsTheBasePose) {
  FeatureFaceEdit edit;
  edit.eye_closure = 0.5;
  const FeatureFace face = MakeFeatureFace(edit);
  Region region;
  ASSERT_TRUE(SourceOnlyRegionGeometry(face.Geometry(), 0, region).ok());
  ASSERT_TRUE(region.reliable);
  const cv::Rect rect = FitRect(region);

  cv::Mat map;
  // The nines make sure that the zero norm checked below was written by the fit.
  cv::Matx23d pose(9, 9, 9, 9, 9, 9);
  ASSERT_TRUE(FitFeatureReference(face.Geometry(), 0, region, rect, cv::Mat::zeros(512, 512, CV_32FC2), map,
                                  {}, false, &pose));
  EXPECT_EQ(cv::norm(cv::Mat(pose)), 0.0);  // a zero base has no pose
  for (int i : {0, 3, 6, 9}) {
    // The map is indexed by moved position; source minus moved reduces to neutral minus edited,
    // the offset expected below.
    const cv::Point2d m = MovedPoint(face, i);
    const cv::Point2d v = SampleClamped(map, m.x, m.y);
    EXPECT_NEAR(v.x, face.neutral[i].x - face.edited[i].x, 0.8) << i;  // the spline is regularised
    EXPECT_NEAR(v.y, face.neutral[i].y - face.edited[i].y, 0.8) << i;
  }

  // A small affine base around the eye is recovered as the pose, and the far ring follows it.
  const cv::Matx23d affine(0.01, 0.002, -2.0, -0.003, 0.015, -1.0);
  // At x 250, y 250 this base is (2.5 + 0.5 - 2, -0.75 + 3.75 - 1) = (1, 2).
  const cv::Mat base = PoseField(affine);
  ASSERT_TRUE(FitFeatureReference(face.Geometry(), 0, region, rect, base, map, {}, false, &pose));
  EXPECT_LT(cv::norm(cv::Mat(pose), cv::Mat(affine), cv::NORM_INF), 1e-4);
  EXPECT_EQ(map.at<cv::Vec2f>(rect.y - 1, rect.x), base.at<cv::Vec2f>(rect.y - 1, rect.x));

  // A base that shifts far more than the landmarks allow refuses the fit.
  const cv::Mat far(512, 512, CV_32FC2, cv::Scalar(40, 0));
  EXPECT_FALSE(FitFeatureReference(face.Geometry(), 0, region, rect, far, map, {}, false, &pose));
}

TEST(FeatureReferenceFit, MouthUsesThePlainMapUntilTheEditOpensItBeyondThePhotograph) {
  const FeatureFace still = MakeFeatureFace();
  Region region;
  ASSERT_TRUE(SourceOnlyRegionGeometry(still.Geometry(), 2, region).ok());
  cv::Mat map;
  const cv::Mat zero = cv::Mat::zeros(512, 512, CV_32FC2);
  ASSERT_TRUE(
      FitFeatureReference(still.Geometry(), 2, region, FitRect(region), zero, map, {}, false, nullptr));
  EXPECT_LT(cv::norm(map, cv::NORM_INF), 1e-3);

  FeatureFaceEdit edit;
  edit.mouth_opening = 14.0;
  const FeatureFace open = MakeFeatureFace(edit);
  ASSERT_TRUE(SourceOnlyRegionGeometry(open.Geometry(), 2, region).ok());
  // Guards the set-up: the checks below mean something only if the region counts as opened.
  ASSERT_GT(MouthOpening(region), 0.0f);
  const cv::Rect rect = FitRect(region);
  ASSERT_TRUE(FitFeatureReference(open.Geometry(), 2, region, rect, zero, map, {}, false, nullptr));
  const cv::Point2d bottom = MovedPoint(open, 48 + 27);
  const cv::Point2d v = SampleClamped(map, bottom.x, bottom.y);
  EXPECT_NEAR(v.y, open.source[48 + 27].y - bottom.y, 1.0);
  const cv::Point2d top = MovedPoint(open, 48 + 9);
  // This edit leaves the top of the outer lip almost in place, so its offset stays near zero while
  // the lower lip carries the opening.
  EXPECT_NEAR(cv::norm(SampleClamped(map, top.x, top.y)), 0.0, 1.0);

  // The lip model needs the moved corners at least 4 px apart.
  std::vector<Point2d> edited = open.edited;
  const cv::Point2d corner = MovedPoint(open, 48);
  // Solves source + edited - neutral = corner + (3, 0) for the edited point, which puts the moved
  // point 66 exactly 3 px from the moved point 48.
  edited[66] = {open.neutral[66].x + corner.x + 3.0 - open.source[66].x,
                open.neutral[66].y + corner.y - open.source[66].y};
  UhdFeatureGeometry narrow = open.Geometry();
  narrow.edited = edited;
  // Region and rectangle still belong to the wide mouth, so only the changed landmark can cause
  // the refusal.
  EXPECT_FALSE(FitFeatureReference(narrow, 2, region, rect, zero, map, {}, false, nullptr));
  EXPECT_FALSE(FitFeatureReference(
      open.Geometry(), 2, region, rect, zero, map, [] { return true; }, false, nullptr));
}

}  // namespace
}  // namespace quorbelix::uhd
