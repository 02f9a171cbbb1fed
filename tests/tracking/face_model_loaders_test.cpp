// Loading the detector and the refiner: argument checks, the detector's file-name rule, and
// verification before any session opens, from the bytes that were verified.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "tests/support/model_swap.h"
#include "tests/support/test_support.h"
#include "tracking/landmark_refiner.h"
#include "tracking/yunet_face_detector.h"

namespace quorbelix {
namespace {

using testing::BuildPath;

// Joins the name to the model directory and checks nothing, so a file that is not there shows up
// later, in Load or copy_file.
std::filesystem::path Model(const char* name) { return BuildPath("runtime/models/v1") / name; }

TEST(YuNetFaceDetectorLoadTest, RejectsPoliciesOutsideTheirRanges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Fields run score threshold, top-K, NMS threshold. Each row breaks a single field and keeps the
  // other two valid, so a check that was dropped shows up as its own failing row: NaN, -0.1 and
  // 1.5 for the thresholds, 0 and 8401 for top-K.
  const FaceSelectionPolicy bad[] = {{nan, 5000, 0.3}, {0.3, 0, 0.3},     {0.3, 8401, 0.3},
                                     {0.3, 5000, 1.5}, {-0.1, 5000, 0.3}, {0.3, 5000, nan}};
  for (const auto& policy : bad) {
    // A fresh detector for each policy keeps one refused load from influencing the next.
    YuNetFaceDetector detector;
    const Status status = detector.Load(Model("face_detection_yunet_2026may.onnx"), policy);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message,
              "YuNet policy requires finite score/NMS values in [0,1] and graph-bounded positive top-K");
  }
}

TEST(YuNetFaceDetectorLoadTest, RequiresTheExactFileNameBeforeVerifying) {
  testing::ScratchDirectory scratch;
  const auto renamed = scratch.path() / "yunet.onnx";
  // The copy has the shipped bytes and differs in name alone, so the refusal below can come from
  // nothing but the file-name rule.
  std::filesystem::copy_file(Model("face_detection_yunet_2026may.onnx"), renamed);
  YuNetFaceDetector detector;
  const Status status = detector.Load(renamed, FaceSelectionPolicy{0.3, 5000, 0.3});
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message, "YuNet filename must be exactly face_detection_yunet_2026may.onnx");
}

TEST(YuNetFaceDetectorLoadTest, LoadsTheShippedDetectorAndMovesOwnership) {
  YuNetFaceDetector detector;
  ASSERT_TRUE(
      detector.Load(Model("face_detection_yunet_2026may.onnx"), FaceSelectionPolicy{0.3, 5000, 0.3}).ok());
  YuNetFaceDetector other;
  other = std::move(detector);
  // The path names the shipped model, so the error has to come from the moved-from state and not
  // from the file.
  const Status moved = detector.Load(Model("face_detection_yunet_2026may.onnx"), FaceSelectionPolicy{});
  EXPECT_EQ(moved.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(moved.message, "YuNet detector has been moved from");
}

TEST(YuNetFaceDetectorLoadTest, PassesVerificationFailuresThrough) {
  testing::ScratchDirectory scratch;
  YuNetFaceDetector detector;
  // The scratch directory holds no such file: the name rule passes and verification is the step
  // that fails.
  const Status status = detector.Load(scratch.path() / "face_detection_yunet_2026may.onnx",
                                      FaceSelectionPolicy{0.3, 5000, 0.3});
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  // Verification chooses the wording, so the test asks only that the message names the file.
  EXPECT_NE(status.message.find("face_detection_yunet_2026may.onnx"), std::string::npos) << status.message;
}

TEST(LandmarkRefinerLoadTest, LoadsTheShippedRefinerAndRefusesOtherFiles) {
  LandmarkRefiner refiner;
  EXPECT_TRUE(refiner.Load(Model("landmark.onnx")).ok());
  // The refiner verifies under its own name, so the detector's file is not the approved landmark model.
  LandmarkRefiner wrong;
  // This file is a genuine model and loads in the detector; it fails here because approval is tied
  // to the model's role.
  const Status status = wrong.Load(Model("face_detection_yunet_2026may.onnx"));
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition) << status.message;
  // Move construction leaves the source refusing to load, even though it had loaded this same file
  // before.
  LandmarkRefiner moved_to(std::move(refiner));
  EXPECT_EQ(refiner.Load(Model("landmark.onnx")).message, "Landmark refiner has been moved from");
}

TEST(FaceModelLoadersTest, ModelsReplacedAfterVerificationNeverReachASession) {
  testing::ScratchDirectory scratch;
  const std::filesystem::path detector_model = scratch.path() / "face_detection_yunet_2026may.onnx";
  const std::filesystem::path refiner_model = scratch.path() / "landmark.onnx";
  std::filesystem::copy_file(Model("face_detection_yunet_2026may.onnx"), detector_model);
  std::filesystem::copy_file(Model("landmark.onnx"), refiner_model);
  // Must exist before the first Load and after the copies are made, since it acts between
  // verification and session creation. A loader that reopened the path at that point would read
  // the replacement.
  testing::ScopedModelSwapAfterVerification swap;

  YuNetFaceDetector detector;
  const Status detector_status = detector.Load(detector_model, FaceSelectionPolicy{0.3, 5000, 0.3});
  EXPECT_TRUE(detector_status.ok()) << detector_status.message;
  LandmarkRefiner refiner;
  const Status refiner_status = refiner.Load(refiner_model);
  EXPECT_TRUE(refiner_status.ok()) << refiner_status.message;
  // Proves that both files really were replaced. Without this check the successful loads above
  // would say nothing about which bytes were used.
  EXPECT_EQ(swap.swapped(), (std::set<std::string>{"face_detection_yunet_2026may.onnx", "landmark.onnx"}));
  // What lies there now is not the model: only the verified bytes were loaded.
  EXPECT_EQ(LandmarkRefiner().Load(refiner_model).code, StatusCode::kFailedPrecondition);
}

}  // namespace
}  // namespace quorbelix
