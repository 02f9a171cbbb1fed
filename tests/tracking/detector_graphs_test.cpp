/*
 * Opens ONNX model files in CPU sessions and runs the detector or landmark schema check on each.
 * Graphs that fit must pass, while altered or swapped ones must be refused with a
 * failed-precondition status and an exact message. The refusals are table-driven: each table entry
 * supplies a model path, the check to run and the text expected back. The model files must already
 * exist in the build and fixture folders, since the tests only read them.
 */
#include "tracking/detector_graphs.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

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
  // The fixture copy of the detector goes through the same check as the one in the build folder,
  // so the schema rules have to fit both files.
  Ort::Session real_detector = OpenCpuTestSession(FixturePath("models/face_detection_yunet_2026may.onnx"));
  EXPECT_TRUE(CheckYuNetGraphSchema(real_detector).ok());
  Ort::Session landmark = OpenCpuTestSession(BuildPath("runtime/models/v1") / kLandmarkModelFileName);
  const Status status = CheckLandmarkGraphSchema(landmark);
  EXPECT_TRUE(status.ok()) << status.message;
}

struct GraphCase {
  // Also becomes the test's name suffix, so it must be unique in the table and use only characters
  // that GoogleTest accepts in names.
  const char* name;
  const char* path;  // below the build folder
  bool landmark;     // checked as the landmark graph, else as the detector
  // Compared as a whole string, so rewording a message in the checks means changing it here too.
  const char* message;
};

class DetectorGraphMismatchTest : public ::testing::TestWithParam<GraphCase> {};

// Parameters print as the case they name, never as raw bytes.
void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }

TEST_P(DetectorGraphMismatchTest, ReportsTheMismatch) {
  const GraphCase& c = GetParam();
  // The session has to open first, so a mismatched model must still be loadable; only its inputs
  // or outputs may differ from the schema.
  Ort::Session session = OpenCpuTestSession(BuildPath(c.path));
  const Status status = c.landmark ? CheckLandmarkGraphSchema(session) : CheckYuNetGraphSchema(session);
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message, c.message);
}

// Two entries swap the shipped models between the checks, and both are refused by the I/O count.
// For the landmark graph, renamed inputs, wrong shapes and a dynamic batch share one input
// message, so the text alone does not tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Variants, DetectorGraphMismatchTest,
    ::testing::Values(GraphCase{"DetectorIoCount", "test-models/io_count/face_detection_yunet_2026may.onnx",
                                false, "YuNet graph I/O count mismatch"},
                      GraphCase{"DetectorRenamedInputs",
                                "test-models/renamed_inputs/face_detection_yunet_2026may.onnx", false,
                                "YuNet input name mismatch"},
                      GraphCase{"LandmarkCheckedAsDetector", "runtime/models/v1/landmark.onnx", false,
                                "YuNet graph I/O count mismatch"},
                      GraphCase{"DetectorCheckedAsLandmark",
                                "runtime/models/v1/face_detection_yunet_2026may.onnx", true,
                                "Landmark graph I/O count mismatch"},
                      GraphCase{"LandmarkRenamedInputs", "test-models/renamed_inputs/landmark.onnx", true,
                                "Landmark graph input schema mismatch"},
                      GraphCase{"LandmarkWrongShapes", "test-models/wrong_shapes/landmark.onnx", true,
                                "Landmark graph input schema mismatch"},
                      // The landmark shapes are exact: a dynamic batch is not [1, ...].
                      GraphCase{"LandmarkDynamicBatch", "test-models/dynamic_batch/landmark.onnx", true,
                                "Landmark graph input schema mismatch"},
                      GraphCase{"LandmarkRenamedOutputs", "test-models/renamed_outputs/landmark.onnx", true,
                                "Landmark graph output schema mismatch"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace quorbelix::tracking
