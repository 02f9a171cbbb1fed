// The landmark refiner on the shipped network (a fixed mean face placed where the five-point
// refinement crop puts a face): crop checks, the 203 points in crop, generated-crop and frame
// pixels, and the failures.

#include "tracking/landmark_refiner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "imaging/crop_transform.h"
#include "tests/support/synthetic_landmarks.h"
#include "tests/support/test_support.h"
#include "tests/tracking/tracking_test_helpers.h"
#include "tracking/yunet_face_detector.h"

namespace quorbelix {
namespace {

using testing::BuildPath;

std::filesystem::path Model(const char* name) { return BuildPath("runtime/models/v1") / name; }

// The network's mean-face irises (points 197 and 198) in 224-crop pixels: face units of a third
// of the crop around a centre a tenth of the crop below the middle.
constexpr Point2d kLeftIris{112.0 - 0.45 * 224.0 / 3.0, 134.4 - 0.5 * 224.0 / 3.0};
constexpr Point2d kRightIris{112.0 + 0.45 * 224.0 / 3.0, 134.4 - 0.5 * 224.0 / 3.0};

class LandmarkRefinerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    refiner_ = new LandmarkRefiner();
    const Status status = refiner_->Load(Model("landmark.onnx"));
    ASSERT_TRUE(status.ok()) << status.message;
  }
  static void TearDownTestSuite() {
    delete refiner_;
    refiner_ = nullptr;
  }
  static LandmarkRefiner* refiner_;
};
LandmarkRefiner* LandmarkRefinerTest::refiner_ = nullptr;

TEST_F(LandmarkRefinerTest, AnswersTwoHundredThreePointsInCropPixels) {
  // Values outside 0..1 are clamped on the way in, not refused.
  std::vector<float> crop(3 * 224 * 224, 1.5f);
  crop[7] = -3.0f;
  std::vector<Point2d> points(5);
  const Status status = refiner_->Refine(crop.data(), points);
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(points.size(), 203u);
  EXPECT_NEAR(points[197].x, kLeftIris.x, 1e-3);
  EXPECT_NEAR(points[197].y, kLeftIris.y, 1e-3);
  EXPECT_NEAR(points[198].x, kRightIris.x, 1e-3);
}

TEST_F(LandmarkRefinerTest, RefusesCropsWithNonFiniteValuesBeforeInference) {
  std::vector<float> crop(3 * 224 * 224, 0.5f);
  crop[3 * 224 * 224 - 1] = std::numeric_limits<float>::quiet_NaN();
  std::vector<Point2d> points(3, Point2d{1, 2});
  for (const float* data : {static_cast<const float*>(crop.data()), static_cast<const float*>(nullptr)}) {
    const Status status = refiner_->Refine(data, points);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Invalid landmark RGB crop");
    EXPECT_EQ(points.size(), 3u);
  }
}

TEST_F(LandmarkRefinerTest, MeasuresGeneratedCropsInTheirOwnPixels) {
  const std::vector<float> crop(3 * 512 * 512, 0.4f);
  const std::vector<Point2d> prior = testing::SyntheticFaceLandmarks();
  std::vector<Point2d> points;
  const Status status = refiner_->RefineGeneratedCrop(crop.data(), prior, points);
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(points.size(), 203u);
  // The sub-crop is 1.5 times the face's extent: the mean face comes back around the prior's
  // eyes at the sub-crop's scale, through the inverse of the crop it was measured in.
  CropTransform sub;
  ASSERT_TRUE(ComputeLandmarkCropTransform(prior, sub, 224, 1.5, 0.0, -0.1).ok());
  const Point2d left = TransformPoint(sub.inverse, kLeftIris);
  const Point2d right = TransformPoint(sub.inverse, kRightIris);
  EXPECT_NEAR(points[197].x, left.x, 1e-3);
  EXPECT_NEAR(points[197].y, left.y, 1e-3);
  EXPECT_NEAR(points[198].x, right.x, 1e-3);
  EXPECT_LT(points[197].x + 20.0, points[198].x);  // image-left stays image-left
}

TEST_F(LandmarkRefinerTest, RefusesGeneratedCropsWithoutTwoHundredThreePriorsOrFiniteValues) {
  std::vector<float> crop(3 * 512 * 512, 0.4f);
  std::vector<Point2d> prior = testing::SyntheticFaceLandmarks();
  std::vector<Point2d> points(2);
  for (const std::size_t count : {std::size_t{202}, std::size_t{204}}) {
    prior.resize(count, prior.front());
    const Status status = refiner_->RefineGeneratedCrop(crop.data(), prior, points);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Invalid generated landmark crop.");
    EXPECT_EQ(points.size(), 2u);
  }
  prior.resize(203);
  crop[12345] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(refiner_->RefineGeneratedCrop(crop.data(), prior, points).message,
            "Invalid generated landmark crop.");
  // A degenerate prior fails in the crop transform.
  std::fill(crop.begin(), crop.end(), 0.4f);
  const std::vector<Point2d> collapsed(203, Point2d{256, 256});
  EXPECT_EQ(refiner_->RefineGeneratedCrop(crop.data(), collapsed, points).code, StatusCode::kInvalidLayout);
  EXPECT_EQ(points.size(), 2u);
}

TEST_F(LandmarkRefinerTest, RefinesADetectedFaceInFramePixels) {
  const cv::Mat rgb = testing::AstronautRgb();
  ASSERT_FALSE(rgb.empty());
  const FloatRgbFrame frame = testing::FrameView(rgb);
  YuNetFaceDetector detector;
  ASSERT_TRUE(
      detector.Load(Model("face_detection_yunet_2026may.onnx"), FaceSelectionPolicy{0.3, 5000, 0.3}).ok());
  std::vector<FaceDetection> faces;
  ASSERT_TRUE(detector.Detect(frame, faces).ok());
  ASSERT_FALSE(faces.empty());

  std::vector<Point2d> points(1);
  const Status status = RefineTrackCandidate(frame, faces[0], *refiner_, points);
  ASSERT_TRUE(status.ok()) << status.message;
  ASSERT_EQ(points.size(), 203u);
  // The mean face lands on the detected face: its irises near the detected eyes, its mouth
  // corners near the detected ones (within a fifth of the eye distance).
  const auto& eyes = faces[0].landmarks;
  const double tolerance = 0.2 * std::hypot(eyes[1].x - eyes[0].x, eyes[1].y - eyes[0].y);
  const std::pair<int, int> pairs[] = {{197, 0}, {198, 1}, {48, 3}, {66, 4}};
  for (const auto& [point, landmark] : pairs) {
    EXPECT_NEAR(points[point].x, eyes[landmark].x, tolerance) << point;
    EXPECT_NEAR(points[point].y, eyes[landmark].y, tolerance) << point;
  }
}

TEST(LandmarkRefinerStateTest, AnswersUnloadedAndMovedFromRefiners) {
  const std::vector<float> crop(3 * 224 * 224, 0.5f);
  std::vector<Point2d> points;
  LandmarkRefiner refiner;
  const Status unloaded = refiner.Refine(crop.data(), points);
  EXPECT_EQ(unloaded.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(unloaded.message, "Landmark refiner is not loaded");
  LandmarkRefiner other(std::move(refiner));
  EXPECT_EQ(refiner.Refine(crop.data(), points).message, "Landmark refiner has been moved from");
}

}  // namespace
}  // namespace quorbelix
