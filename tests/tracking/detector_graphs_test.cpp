#include "tracking/detector_graphs.h"

#include <gtest/gtest.h>

#include "tests/support/onnx_test_session.h"
#include "tests/support/test_support.h"

namespace quorbelix::tracking {
namespace {

using quorbelix::testing::BuildPath;
using quorbelix::testing::FixturePath;
using quorbelix::testing::OpenCpuTestSession;

TEST(DetectorGraphsTest, ShippedDetectorAndLandmarkNetworksPass) {
  Ort::Session detector = OpenCpuTestSession(BuildPath("runtime/models/v1") / kYuNetModelFileName);
  EXPECT_TRUE(CheckYuNetGraphSchema(detector).ok());
  Ort::Session real_detector = OpenCpuTestSession(FixturePath("models/face_detection_yunet_2026may.onnx"));
  EXPECT_TRUE(CheckYuNetGraphSchema(real_detector).ok());
  Ort::Session landmark = OpenCpuTestSession(BuildPath("runtime/models/v1") / kLandmarkModelFileName);
  const Status status = CheckLandmarkGraphSchema(landmark);
  EXPECT_TRUE(status.ok()) << status.message;
}

struct GraphCase {
  const char* path;  // below the build folder
  bool landmark;     // checked as the landmark graph, else as the detector
  const char* message;
};

class DetectorGraphMismatchTest : public ::testing::TestWithParam<GraphCase> {};

TEST_P(DetectorGraphMismatchTest, ReportsTheMismatch) {
  const GraphCase& c = GetParam();
  Ort::Session session = OpenCpuTestSession(BuildPath(c.path));
  const Status status = c.landmark ? CheckLandmarkGraphSchema(session) : CheckYuNetGraphSchema(session);
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, DetectorGraphMismatchTest,
    ::testing::Values(
        GraphCase{"test-models/io_count/face_detection_yunet_2026may.onnx", false,
                  "YuNet graph I/O count mismatch"},
        GraphCase{"test-models/renamed_inputs/face_detection_yunet_2026may.onnx", false,
                  "YuNet input name mismatch"},
        GraphCase{"runtime/models/v1/landmark.onnx", false, "YuNet graph I/O count mismatch"},
        GraphCase{"runtime/models/v1/face_detection_yunet_2026may.onnx", true,
                  "Landmark graph I/O count mismatch"},
        GraphCase{"test-models/renamed_inputs/landmark.onnx", true, "Landmark graph input schema mismatch"},
        GraphCase{"test-models/wrong_shapes/landmark.onnx", true, "Landmark graph input schema mismatch"},
        // The landmark shapes are exact: a dynamic batch is not [1, ...].
        GraphCase{"test-models/dynamic_batch/landmark.onnx", true, "Landmark graph input schema mismatch"},
        GraphCase{"test-models/renamed_outputs/landmark.onnx", true,
                  "Landmark graph output schema mismatch"}));

}  // namespace
}  // namespace quorbelix::tracking
