/*
 * Checks the table of network schemas and the function that compares an opened ONNX graph with one
 * of its entries. The shipped networks have to pass against their own entries. The parameterised
 * cases then pair a graph with an entry, often a wrong one, and expect an exact message, where an
 * empty message means that the graph passes. A case flows from its folder and file to a CPU
 * session, and from its entry name through the lookup to the schema check.
 */
#include "inference/liveportrait/liveportrait_model_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

#include "tests/support/onnx_test_session.h"
#include "tests/support/test_support.h"

namespace quorbelix::inference {
namespace {

using quorbelix::testing::BuildPath;
using quorbelix::testing::OpenCpuTestSession;

TEST(LivePortraitModelTableTest, HoldsTheSevenNetworksInTableOrder) {
  const auto table = LivePortraitModelTable();
  ASSERT_EQ(table.size(), 7u);
  // Compared index by index, so moving an entry in the table fails the test even if the lookup by
  // name still works.
  const char* files[] = {"appearance_feature_extractor.onnx",
                         "motion_extractor.onnx",
                         "stitching.onnx",
                         "retarget_eye.onnx",
                         "retarget_lip.onnx",
                         "warping_module.onnx",
                         "spade_generator.onnx"};
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].file_name, files[i]);
    // Addresses are compared: the lookup has to return the table's own entry, not a copy.
    EXPECT_EQ(FindLivePortraitModelSchema(files[i]), &table[i]);
  }
  // landmark.onnx lies in the same model folder but has no entry. An unknown name gives null, so a
  // caller must test the pointer before using it.
  EXPECT_EQ(FindLivePortraitModelSchema("landmark.onnx"), nullptr);
  EXPECT_EQ(FindLivePortraitModelSchema("motion_extractor.onnx")->outputs[5].name, "scale");
}

TEST(LivePortraitModelTableTest, ShippedNetworksPassTheirChecks) {
  for (const LivePortraitModelSchema& spec : LivePortraitModelTable()) {
    SCOPED_TRACE(spec.file_name);
    Ort::Session session = OpenCpuTestSession(BuildPath("runtime/models/v1") / spec.file_name);
    const Status status = CheckLivePortraitGraphSchema(session, spec);
    EXPECT_TRUE(status.ok()) << status.message;
  }
}

struct SchemaCase {
  const char* variant;  // folder below build/test-models, or "runtime/models/v1" for shipped files
  const char* file;
  const char* checked_as;  // table entry the graph is checked against
  const char* message;     // empty: passes
};

class LivePortraitSchemaTest : public ::testing::TestWithParam<SchemaCase> {};

// Parameters print as the case they name, never as raw bytes.
void PrintTo(const SchemaCase& c, std::ostream* os) {
  *os << c.variant << "/" << c.file << " as " << c.checked_as;
}

TEST_P(LivePortraitSchemaTest, ReportsTheMismatch) {
  const SchemaCase& c = GetParam();
  // A variant starting with "runtime" is already a path below the build folder; others get
  // test-models in front. A new test-model folder must therefore not start with that word.
  const std::filesystem::path folder = std::string(c.variant).starts_with("runtime")
                                           ? BuildPath(c.variant)
                                           : BuildPath("test-models") / c.variant;
  Ort::Session session = OpenCpuTestSession(folder / c.file);
  // The pointer is dereferenced untested, so checked_as must name an entry of the table.
  const Status status = CheckLivePortraitGraphSchema(session, *FindLivePortraitModelSchema(c.checked_as));
  if (std::string(c.message).empty()) {
    EXPECT_TRUE(status.ok()) << status.message;
  } else {
    // Count, input and output mismatches share this code; the message alone tells them apart.
    EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
    EXPECT_EQ(status.message, c.message);
  }
}

// fixed_batch has an empty message and must pass; the other seven must fail.
INSTANTIATE_TEST_SUITE_P(
    Variants, LivePortraitSchemaTest,
    ::testing::Values(SchemaCase{"scale_width_2", "motion_extractor.onnx", "motion_extractor.onnx",
                                 "Graph output schema mismatch: motion_extractor.onnx"},
                      SchemaCase{"fixed_batch", "motion_extractor.onnx", "motion_extractor.onnx", ""},
                      SchemaCase{"renamed_inputs", "warping_module.onnx", "warping_module.onnx",
                                 "Graph input schema mismatch: warping_module.onnx"},
                      SchemaCase{"extra_output", "warping_module.onnx", "warping_module.onnx",
                                 "Graph I/O count mismatch: warping_module.onnx"},
                      SchemaCase{"double_output", "stitching.onnx", "stitching.onnx",
                                 "Graph output schema mismatch: stitching.onnx"},
                      // A network checked against another entry: same counts, wrong input width.
                      SchemaCase{"runtime/models/v1", "stitching.onnx", "retarget_eye.onnx",
                                 "Graph input schema mismatch: retarget_eye.onnx"},
                      SchemaCase{"runtime/models/v1", "retarget_lip.onnx", "retarget_eye.onnx",
                                 "Graph input schema mismatch: retarget_eye.onnx"},
                      SchemaCase{"runtime/models/v1", "landmark.onnx", "spade_generator.onnx",
                                 "Graph I/O count mismatch: spade_generator.onnx"}),
    [](const auto& test_info) {
      // A test-model variant by its folder; a shipped network by the file and the entry it is
      // checked against.
      const SchemaCase& c = test_info.param;
      // Both names are needed for shipped files, since two cases are checked as retarget_eye.onnx
      // and test names must be unique. The stitching case becomes
      // stitching_onnx_as_retarget_eye_onnx.
      std::string name = std::string_view(c.variant) == "runtime/models/v1"
                             ? std::string(c.file) + "_as_" + c.checked_as
                             : std::string(c.variant) + "_" + c.checked_as;
      for (char& ch : name) {
        // GoogleTest accepts letters, digits and underscores in these names. The cast matters
        // because isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace quorbelix::inference
