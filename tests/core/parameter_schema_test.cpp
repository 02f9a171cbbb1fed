/*
 * Holds the face and operational parameter schemas, and the JSON written from them, to tables and
 * strings spelled out by hand. Two tests cut a text table into cells with ParseTable and compare
 * row i with schema entry i, so the order of parameters counts as much as their values. Two more
 * split the serialized JSON with Lines and compare the frame and a few sampled rows character by
 * character. The tests share only the constant tables and can run in any order. Changing a
 * parameter means changing its table row too, and its JSON string if that row is sampled.
 */
#include "core/parameter_schema.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quorbelix {
namespace {

// The published control tables, as plain text rows, checked cell by cell against the code.
constexpr const char* kFaceTable = R"(
| 0 | aaa | AAA | Mouth | -30 | 120 | 0 | 1 | -1200 | 1200 |
| 1 | eee | EEE | Mouth | -20 | 15 | 0 | 0.2 | -200 | 200 |
| 2 | woo | WOO | Mouth | -20 | 15 | 0 | 0.2 | -200 | 200 |
| 3 | smile | Smile | Mouth | -0.3 | 1.3 | 0 | 0.01 | -13 | 13 |
| 4 | retargeting_mouth | Retargeting Mouth | Mouth | -1 | 1 | 0 | 0.01 | -10 | 10 |
| 5 | pupil_x | Pupil X | Eyes | -15 | 15 | 0 | 0.5 | -150 | 150 |
| 6 | pupil_y | Pupil Y | Eyes | -15 | 15 | 0 | 0.5 | -150 | 150 |
| 7 | rotate_pitch | Rotate Pitch | Pose | -20 | 20 | 0 | 0.5 | -200 | 200 |
| 8 | rotate_yaw | Rotate Yaw | Pose | -20 | 20 | 0 | 0.5 | -200 | 200 |
| 9 | rotate_roll | Rotate Roll | Pose | -20 | 20 | 0 | 0.5 | -200 | 200 |
| 10 | blink | Blink | Eyes | -20 | 5 | 0 | 0.5 | -200 | 200 |
| 11 | eyebrow | Eyebrow | Eyes | -10 | 15 | 0 | 0.5 | -150 | 150 |
| 12 | wink | Wink Screen Left | Eyes | 0 | 25 | 0 | 0.5 | -250 | 250 |
| 13 | wink_right | Wink Screen Right | Eyes | 0 | 25 | 0 | 0.5 | -250 | 250 |
| 14 | retargeting_eyes | Retargeting Eyes | Eyes | -1 | 1 | 0 | 0.01 | -10 | 10 |
| 15 | source_expression_neutralize | Neutralize | Expression | 0 | 1 | 0 | 0.01 | 0 | 1 |
| 16 | gaze_left_x | Gaze Screen Left X | Fine-Tuning | -15 | 15 | 0 | 0.5 | -150 | 150 |
| 17 | gaze_left_y | Gaze Screen Left Y | Fine-Tuning | -15 | 15 | 0 | 0.5 | -150 | 150 |
| 18 | gaze_right_x | Gaze Screen Right X | Fine-Tuning | -15 | 15 | 0 | 0.5 | -150 | 150 |
| 19 | gaze_right_y | Gaze Screen Right Y | Fine-Tuning | -15 | 15 | 0 | 0.5 | -150 | 150 |
| 20 | eyebrow_left | Eyebrow Screen Left | Fine-Tuning | -10 | 15 | 0 | 0.5 | -150 | 150 |
| 21 | eyebrow_right | Eyebrow Screen Right | Fine-Tuning | -10 | 15 | 0 | 0.5 | -150 | 150 |
| 22 | pose_mix | Pose Mix | Fine-Tuning | 0 | 1 | 1 | 0.01 | 0 | 1 |
| 23 | eyes_mix | Eyes Mix | Fine-Tuning | 0 | 1 | 1 | 0.01 | 0 | 1 |
| 24 | mouth_mix | Mouth Mix | Fine-Tuning | 0 | 1 | 1 | 0.01 | 0 | 1 |)";

// Cells are index, id, label, kind, min, max, default and animates, in the order the test reads
// them. The last column can't be derived from the kind: the rows marked yes are doubles, but
// plate_grain_mix and automatic_placement_softness are doubles marked no. Choices and booleans
// carry numeric ranges and defaults like the other kinds, so one set of checks covers them.
constexpr const char* kOperationalTable = R"(
| 0 | input_encoding | Input Encoding | choice | 0 | 4 | 1 | no |
| 1 | inference_backend | Inference Backend | choice | 0 | 3 | 0 | no |
| 2 | gpu_device | GPU Device | integer | 0 | 31 | 0 | no |
| 3 | cuda_failure_policy | CUDA Failure Policy | choice | 0 | 1 | 1 | no |
| 4 | mix | Mix | double | 0 | 1 | 1 | yes |
| 5 | no_face_behavior | No Face | choice | 0 | 1 | 0 | no |
| 6 | temporal_consistency | Temporal Consistency | choice | 0 | 2 | 0 | no |
| 7 | uhd_detail_reprojection | UHD Detail Reprojection | choice | 0 | 2 | 1 | no |
| 8 | uhd_detail_temporal_denoise | UHD Detail Temporal Denoise | choice | 0 | 3 | 1 | no |
| 9 | uhd_detail_reprojection_blend | UHD Detail Reprojection Blend | double | 0 | 1 | 1 | yes |
| 10 | decoded_pixel_cache_mb | Decoded Pixel Cache (MB) | integer | 0 | 2048 | 128 | no |
| 11 | face_selection | Face to Adjust | choice | 0 | 3 | 0 | no |
| 12 | face_detection_crop_left | Detection Crop Left | double | 0 | 1 | 0 | yes |
| 13 | face_detection_crop_right | Detection Crop Right | double | 0 | 1 | 0 | yes |
| 14 | face_detection_crop_top | Detection Crop Top | double | 0 | 1 | 0 | yes |
| 15 | face_detection_crop_bottom | Detection Crop Bottom | double | 0 | 1 | 0 | yes |
| 16 | show_face_detectable_region | Show Face Detectable Region | boolean | 0 | 1 | 0 | no |
| 17 | preview_policy | Preview Policy | choice | 0 | 3 | 0 | no |
| 18 | manual_preview_tier | Manual Preview Tier | choice | 0 | 2 | 0 | no |
| 19 | detail_consistency | Detail Consistency | choice | 0 | 2 | 0 | no |
| 20 | mask_mode | Mask | choice | 0 | 2 | 0 | no |
| 21 | mask_expand | Expand / Contract (%) | double | -50 | 50 | 0 | yes |
| 22 | mask_feather | Feather (%) | double | 0 | 25 | 3 | yes |
| 23 | mask_eye_left | Eye - Screen Left | choice | 0 | 2 | 0 | no |
| 24 | mask_eye_right | Eye - Screen Right | choice | 0 | 2 | 0 | no |
| 25 | mask_brows | Eyebrows | choice | 0 | 2 | 0 | no |
| 26 | mask_nose | Nose | choice | 0 | 2 | 0 | no |
| 27 | mask_mouth | Mouth | choice | 0 | 2 | 1 | no |
| 28 | mask_cheeks | Cheeks | choice | 0 | 2 | 0 | no |
| 29 | mask_jaw | Jaw / Chin | choice | 0 | 2 | 0 | no |
| 30 | mask_forehead | Forehead | choice | 0 | 2 | 0 | no |
| 31 | mask_overlay | Show Mask Overlay | boolean | 0 | 1 | 0 | no |
| 32 | generated_feature_detail | Generated Feature Detail | choice | 0 | 1 | 0 | no |
| 33 | uhd_mouth_pixels | Mouth Pixels | choice | 0 | 1 | 0 | no |
| 34 | uhd_eye_pixels | Eye Pixels | choice | 0 | 1 | 0 | no |
| 35 | mouth_motion_smoothing | Mouth Motion Smoothing | double | 0 | 100 | 0 | yes |
| 36 | eye_motion_smoothing | Eye Motion Smoothing | double | 0 | 100 | 0 | yes |
| 37 | mask_output | Mask Output | choice | 0 | 1 | 0 | no |
| 38 | motion_blur | Motion Blur | choice | 0 | 2 | 0 | no |
| 39 | motion_blur_shutter_angle | Shutter Angle | double | 0 | 360 | 180 | yes |
| 40 | keyframe_stabilizer | Keyframe Stabilizer | double | 0 | 100 | 100 | yes |
| 41 | keyframe_interval | Keyframe Interval | integer | 2 | 12 | 4 | no |
| 42 | keyframe_offset | Keyframe Offset | integer | 0 | 11 | 0 | no |
| 43 | keyframe_placement | Keyframe Placement | choice | 0 | 1 | 0 | no |
| 44 | keyframe_manual | Manual Keyframes | double | 0 | 1 | 0 | yes |
| 45 | keyframe_region | Stabilize Region | choice | 0 | 3 | 0 | no |
| 46 | keyframe_region_expand | Region Expand (%) | double | 0 | 50 | 10 | yes |
| 47 | keyframe_region_softness | Region Softness (%) | double | 0 | 25 | 5 | yes |
| 48 | automatic_mouth_source | Automatic Mouth Source | choice | 0 | 2 | 0 | no |
| 49 | keyframe_small_faces | Stabilize Small Faces | boolean | 0 | 1 | 0 | no |
| 50 | frame_edge_fill | Frame-Edge Fill | choice | 0 | 1 | 0 | no |
| 51 | plate_grain_mix | Grain Mix | double | 0 | 1 | 0 | no |
| 52 | automatic_placement_softness | Detail Placement Softness | double | 0 | 8 | 1.5 | no |
| 53 | temporal_stabilize | Temporal Stabilize | boolean | 0 | 1 | 0 | no |)";

// Splits the text into lines and each line at its bars, giving one vector of trimmed cells per
// row. "| 0 | aaa | AAA |" becomes {"0", "aaa", "AAA"}: the text after the last bar is empty, so
// the final getline fails and adds no extra cell. The number of cells isn't checked here, and the
// tests index them directly, so a face row needs ten and an operational row eight.
std::vector<std::vector<std::string>> ParseTable(const char* text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The raw strings begin with a line break right after the opening parenthesis, so the first
    // line read is empty. Without this skip it would count as a row and shift the others by one.
    if (line.empty()) continue;
    std::vector<std::string> cells;
    std::istringstream parts(line);
    std::string cell;
    std::getline(parts, cell, '|');  // before the first bar
    while (std::getline(parts, cell, '|')) {
      const auto first = cell.find_first_not_of(' ');
      const auto last = cell.find_last_not_of(' ');
      // A cell of spaces alone has no first character to keep and becomes an empty string. Only
      // outer spaces go, so "Wink Screen Left" keeps its inner ones.
      cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    rows.push_back(cells);
  }
  return rows;
}

TEST(ParameterSchemaTest, FaceTableMatchesPublishedRows) {
  const auto rows = ParseTable(kFaceTable);
  // Both sizes are asserted before the loop because it indexes the schema by table row. A mismatch
  // ends the test here instead of reading past the end.
  ASSERT_EQ(rows.size(), kFaceParameterCount);
  ASSERT_EQ(FaceParameterSchema().size(), kFaceParameterCount);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const FaceParameterSpec& spec = FaceParameterSchema()[i];
    // Adds the parameter id to any failure message in this pass, since the loop index alone would
    // be hard to place.
    SCOPED_TRACE(r[1]);
    EXPECT_EQ(std::stoul(r[0]), i);
    EXPECT_STREQ(spec.id, r[1].c_str());
    EXPECT_STREQ(spec.label, r[2].c_str());
    EXPECT_STREQ(spec.group, r[3].c_str());
    // The numbers are compared exactly, without tolerance. That works while the schema holds the
    // double nearest to the decimal in the table; a value such as 0.2 kept as a float, or reached
    // by arithmetic, could differ in its last bits and fail.
    EXPECT_EQ(spec.min, std::stod(r[4]));
    EXPECT_EQ(spec.max, std::stod(r[5]));
    EXPECT_EQ(spec.default_value, std::stod(r[6]));
    EXPECT_EQ(spec.increment, std::stod(r[7]));
    EXPECT_EQ(spec.hard_min, std::stod(r[8]));
    EXPECT_EQ(spec.hard_max, std::stod(r[9]));
    // The hard range must contain the normal one. In most rows it is ten times the larger
    // magnitude, on both sides: smile runs from -0.3 to 1.3, so its hard range is -13 to 13.
    // Neutralize and the three mix rows keep 0 to 1 for both, which is why equality is allowed.
    EXPECT_LE(spec.hard_min, spec.min);
    EXPECT_GE(spec.hard_max, spec.max);
  }
}

TEST(ParameterSchemaTest, OperationalTableMatchesPublishedRows) {
  const auto rows = ParseTable(kOperationalTable);
  ASSERT_EQ(rows.size(), kOperationalParameterCount);
  ASSERT_EQ(OperationalParameterSchema().size(), kOperationalParameterCount);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const OperationalParameterSpec& spec = OperationalParameterSchema()[i];
    SCOPED_TRACE(r[1]);
    EXPECT_EQ(std::stoul(r[0]), i);
    EXPECT_STREQ(spec.id, r[1].c_str());
    EXPECT_STREQ(spec.label, r[2].c_str());
    // The kind is compared through its word, so this also pins the spelling
    // OperationalParameterKindWord gives for the four kinds in the table.
    EXPECT_STREQ(OperationalParameterKindWord(spec.kind), r[3].c_str());
    EXPECT_EQ(spec.min, std::stod(r[4]));
    EXPECT_EQ(spec.max, std::stod(r[5]));
    EXPECT_EQ(spec.default_value, std::stod(r[6]));
    // Any cell other than exactly "yes" counts as false, so a misspelt yes shows up as a mismatch
    // only when the schema says true.
    EXPECT_EQ(spec.animates, r[7] == "yes");
  }
}

// Splits at line breaks and keeps blank lines, unlike ParseTable. A final line break adds no empty
// last entry, so "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(ParameterSchemaTest, FaceJsonFrameAndRowsAreExact) {
  const std::string json = SerializeParameterSchemaJson();
  ASSERT_FALSE(json.empty());
  // Lines gives the same result with or without the final line break, so it has to be checked on
  // the raw text. The assertion before it is needed because back() on an empty string is
  // undefined.
  EXPECT_EQ(json.back(), '\n');
  const auto lines = Lines(json);
  // Twenty-five rows plus four frame lines: the opening brace, the "parameters" line, the closing
  // bracket and the closing brace. Row n therefore sits at lines[2 + n], and the bracket at 27.
  ASSERT_EQ(lines.size(), 25u + 4u);
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], "  \"parameters\": [");
  EXPECT_EQ(lines[2],
            "    {\"id\": \"aaa\", \"label\": \"AAA\", \"group\": \"Mouth\", \"min\": -30, \"max\": 120, "
            "\"hard_min\": -1200, \"hard_max\": 1200, \"default\": 0, \"increment\": 1},");
  // A row with fractions: -0.3 and 0.01 must print in their short form, not with the digits of
  // their binary value. The JSON puts the hard limits before default and increment, while the
  // table has them last.
  EXPECT_EQ(
      lines[2 + 3],
      "    {\"id\": \"smile\", \"label\": \"Smile\", \"group\": \"Mouth\", \"min\": -0.3, \"max\": 1.3, "
      "\"hard_min\": -13, \"hard_max\": 13, \"default\": 0, \"increment\": 0.01},");
  EXPECT_EQ(lines[2 + 24],
            "    {\"id\": \"mouth_mix\", \"label\": \"Mouth Mix\", \"group\": \"Fine-Tuning\", \"min\": 0, "
            "\"max\": 1, \"hard_min\": 0, \"hard_max\": 1, \"default\": 1, \"increment\": 0.01}");
  EXPECT_EQ(lines[27], "  ]");
  EXPECT_EQ(lines[28], "}");
  for (std::size_t i = 2; i < 26; ++i) EXPECT_EQ(lines[i].back(), ',') << i;
}

TEST(ParameterSchemaTest, OperationalJsonFrameAndRowsAreExact) {
  const std::string json = SerializeOperationalParameterSchemaJson();
  const auto lines = Lines(json);
  ASSERT_EQ(lines.size(), 54u + 4u);
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], "  \"parameters\": [");
  EXPECT_EQ(
      lines[2],
      "    {\"id\": \"input_encoding\", \"label\": \"Input Encoding\", \"kind\": \"choice\", \"min\": 0, "
      "\"max\": 4, \"default\": 1, \"animates\": false},");
  EXPECT_EQ(lines[3],
            "    {\"id\": \"inference_backend\", \"label\": \"Inference Backend\", \"kind\": \"choice\", "
            "\"min\": 0, \"max\": 3, \"default\": 0, \"animates\": false},");
  EXPECT_EQ(lines[2 + 4],
            "    {\"id\": \"mix\", \"label\": \"Mix\", \"kind\": \"double\", \"min\": 0, \"max\": 1, "
            "\"default\": 1, \"animates\": true},");
  EXPECT_EQ(lines[2 + 10],
            "    {\"id\": \"decoded_pixel_cache_mb\", \"label\": \"Decoded Pixel Cache (MB)\", \"kind\": "
            "\"integer\", \"min\": 0, \"max\": 2048, \"default\": 128, \"animates\": false},");
  // The last row, 53, must end without a comma.
  EXPECT_EQ(lines[2 + 53],
            "    {\"id\": \"temporal_stabilize\", \"label\": \"Temporal Stabilize\", \"kind\": \"boolean\", "
            "\"min\": 0, \"max\": 1, \"default\": 0, \"animates\": false}");
  EXPECT_EQ(lines[56], "  ]");
  EXPECT_EQ(lines[57], "}");
  // The closing six characters, checked on the raw text, include the final line break that Lines
  // hides. The 58 lines asserted above guarantee far more than six characters, so the subtraction
  // can't wrap.
  EXPECT_EQ(json.substr(json.size() - 6), "  ]\n}\n");
}

}  // namespace
}  // namespace quorbelix
