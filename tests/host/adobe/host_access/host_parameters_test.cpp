/*
 * Checks the plug-in's parameter rows against one readable table of controls and groups, from the
 * generated declarations to what a simulated host receives. DocumentedControls parses the table,
 * the table test compares it with kParameters and kPresentation, and the setup tests send
 * PF_Cmd_PARAMS_SETUP and compare the rows the host collected. The remaining tests pin the
 * conversion between host and canonical values and the choice of hidden controls. Three numberings
 * meet here: canonical indexes start at 0, kPresentation holds host row n at n - 1, and the host's
 * list holds it at n because the input layer takes slot 0.
 */
#include "host/adobe/host_access/host_parameters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "host/adobe/entry_points.h"
#include "host_sim/simulated_host.h"
#include "platform/system_facts.h"
#include "renderer/exchange/native_records.h"
#include "tests/host/adobe/plugin_host_fixture.h"
#include "tests/support/captured_log.h"

namespace quorbelix::adobe {
namespace {

using generated::kParameters;
using generated::kPresentation;
using generated::ParameterKind;
using generated::PresentationKind;
using host_sim::CommandResult;
using host_sim::HostKind;
using ::testing::Contains;
using ::testing::IsEmpty;

// The canonical controls as the product documents them, one row per control:
// index | name | label | group | kind | disk id | host row | slider range | valid range | default | step |
// scale | animated
constexpr const char* kDocumentedControls = R"table(
| 0 | aaa | "AAA" | "Mouth" | float | 1001 | 6 | -30 .. 120 | -1200 .. 1200 | 0 | 1 | 1 | yes |
| 1 | eee | "EEE" | "Mouth" | float | 1002 | 7 | -20 .. 15 | -200 .. 200 | 0 | 0.2 | 1 | yes |
| 2 | woo | "WOO" | "Mouth" | float | 1003 | 8 | -20 .. 15 | -200 .. 200 | 0 | 0.2 | 1 | yes |
| 3 | smile | "Smile" | "Mouth" | float | 1004 | 9 | -0.3 .. 1.3 | -13 .. 13 | 0 | 0.01 | 100 | yes |
| 4 | retargeting_mouth | "Retargeting Mouth" | "Mouth" | float | 1005 | 10 | -1 .. 1 | -10 .. 10 | 0 | 0.01 | 100 | yes |
| 5 | pupil_x | "Pupil X" | "Eyes" | float | 1006 | 13 | -15 .. 15 | -150 .. 150 | 0 | 0.5 | 1 | yes |
| 6 | pupil_y | "Pupil Y" | "Eyes" | float | 1007 | 14 | -15 .. 15 | -150 .. 150 | 0 | 0.5 | 1 | yes |
| 7 | rotate_pitch | "Rotate Pitch" | "Pose" | float | 1008 | 22 | -20 .. 20 | -200 .. 200 | 0 | 0.5 | 1 | yes |
| 8 | rotate_yaw | "Rotate Yaw" | "Pose" | float | 1009 | 23 | -20 .. 20 | -200 .. 200 | 0 | 0.5 | 1 | yes |
| 9 | rotate_roll | "Rotate Roll" | "Pose" | float | 1010 | 24 | -20 .. 20 | -200 .. 200 | 0 | 0.5 | 1 | yes |
| 10 | blink | "Blink" | "Eyes" | float | 1011 | 15 | -20 .. 5 | -200 .. 200 | 0 | 0.5 | 1 | yes |
| 11 | eyebrow | "Eyebrow" | "Eyes" | float | 1012 | 16 | -10 .. 15 | -150 .. 150 | 0 | 0.5 | 1 | yes |
| 12 | wink | "Wink Screen Left" | "Eyes" | float | 1013 | 17 | 0 .. 25 | -250 .. 250 | 0 | 0.5 | 1 | yes |
| 13 | wink_right | "Wink Screen Right" | "Eyes" | float | 1014 | 18 | 0 .. 25 | -250 .. 250 | 0 | 0.5 | 1 | yes |
| 14 | retargeting_eyes | "Retargeting Eyes" | "Eyes" | float | 1015 | 19 | -1 .. 1 | -10 .. 10 | 0 | 0.01 | 100 | yes |
| 15 | source_expression_neutralize | "Neutralize" | "Expression" | float | 1016 | 27 | 0 .. 1 | 0 .. 1 | 0 | 0.01 | 100 | yes |
| 16 | gaze_left_x | "Gaze Screen Left X" | "Fine-Tuning" | float | 1017 | 30 | -15 .. 15 | -150 .. 150 | 0 | 0.5 | 1 | yes |
| 17 | gaze_left_y | "Gaze Screen Left Y" | "Fine-Tuning" | float | 1018 | 31 | -15 .. 15 | -150 .. 150 | 0 | 0.5 | 1 | yes |
| 18 | gaze_right_x | "Gaze Screen Right X" | "Fine-Tuning" | float | 1019 | 32 | -15 .. 15 | -150 .. 150 | 0 | 0.5 | 1 | yes |
| 19 | gaze_right_y | "Gaze Screen Right Y" | "Fine-Tuning" | float | 1020 | 33 | -15 .. 15 | -150 .. 150 | 0 | 0.5 | 1 | yes |
| 20 | eyebrow_left | "Eyebrow Screen Left" | "Fine-Tuning" | float | 1021 | 34 | -10 .. 15 | -150 .. 150 | 0 | 0.5 | 1 | yes |
| 21 | eyebrow_right | "Eyebrow Screen Right" | "Fine-Tuning" | float | 1022 | 35 | -10 .. 15 | -150 .. 150 | 0 | 0.5 | 1 | yes |
| 22 | pose_mix | "Pose Mix" | "Fine-Tuning" | float | 1023 | 36 | 0 .. 1 | 0 .. 1 | 1 | 0.01 | 100 | yes |
| 23 | eyes_mix | "Eyes Mix" | "Fine-Tuning" | float | 1024 | 37 | 0 .. 1 | 0 .. 1 | 1 | 0.01 | 100 | yes |
| 24 | mouth_mix | "Mouth Mix" | "Fine-Tuning" | float | 1025 | 38 | 0 .. 1 | 0 .. 1 | 1 | 0.01 | 100 | yes |
| 25 | input_encoding | "Input Encoding" | "Output" | popup | 1026 | 99 | 0 .. 4 | 0 .. 4 | 1 | 1 | 1 | no |
| 26 | inference_backend | "Inference Backend" | "Output" | popup | 1027 | 100 | 0 .. 3 | 0 .. 3 | 0 | 1 | 1 | no |
| 27 | gpu_device | "GPU Device" | "Output" | integer | 1028 | 101 | 0 .. 31 | 0 .. 31 | 0 | 1 | 1 | no |
| 28 | cuda_failure_policy | "CUDA Failure Policy" | "Output" | popup | 1029 | 102 | 0 .. 1 | 0 .. 1 | 1 | 1 | 1 | no |
| 29 | uhd_detail_reprojection | "UHD Detail Reprojection" | "Output" | popup | 1033 | 66 | 0 .. 2 | 0 .. 2 | 1 | 1 | 1 | no |
| 30 | uhd_detail_reprojection_blend | "UHD Detail Reprojection Blend" | "Output" | float | 1035 | 67 | 0 .. 1 | 0 .. 1 | 1 | 0.01 | 100 | yes |
| 31 | uhd_detail_temporal_denoise | "UHD Detail Temporal Denoise" | "Output" | popup | 1034 | 68 | 0 .. 3 | 0 .. 3 | 1 | 1 | 1 | no |
| 32 | mix | "Mix" | "Output" | float | 1030 | 103 | 0 .. 1 | 0 .. 1 | 1 | 0.01 | 100 | yes |
| 33 | no_face_behavior | "No Face" | "Output" | popup | 1031 | 104 | 0 .. 1 | 0 .. 1 | 0 | 1 | 1 | no |
| 34 | temporal_consistency | "Temporal Consistency" | "Temporal" | popup | 1032 | 50 | 0 .. 2 | 0 .. 2 | 0 | 1 | 1 | no |
| 35 | decoded_pixel_cache_mb | "Decoded Pixel Cache (MB)" | "Performance" | integer | 1036 | 76 | 0 .. 512 | 0 .. 2048 | 128 | 1 | 1 | no |
| 36 | preview_policy | "Preview Policy" | "Performance" | popup | 1043 | 1 | 0 .. 3 | 0 .. 3 | 0 | 1 | 1 | no |
| 37 | manual_preview_tier | "Manual Preview Tier" | "Performance" | popup | 1044 | 77 | 0 .. 2 | 0 .. 2 | 0 | 1 | 1 | no |
| 38 | face_selection | "Face to Adjust" | "Face Detection" | popup | 1037 | 41 | 0 .. 3 | 0 .. 3 | 0 | 1 | 1 | no |
| 39 | face_detection_crop_left | "Detection Crop Left" | "Face Detection" | float | 1038 | 42 | 0 .. 1 | 0 .. 1 | 0 | 0.01 | 100 | yes |
| 40 | face_detection_crop_right | "Detection Crop Right" | "Face Detection" | float | 1039 | 43 | 0 .. 1 | 0 .. 1 | 0 | 0.01 | 100 | yes |
| 41 | face_detection_crop_top | "Detection Crop Top" | "Face Detection" | float | 1040 | 44 | 0 .. 1 | 0 .. 1 | 0 | 0.01 | 100 | yes |
| 42 | face_detection_crop_bottom | "Detection Crop Bottom" | "Face Detection" | float | 1041 | 45 | 0 .. 1 | 0 .. 1 | 0 | 0.01 | 100 | yes |
| 43 | show_face_detectable_region | "Show Face Detectable Region" | "Face Detection" | checkbox | 1042 | 46 | 0 .. 1 | 0 .. 1 | 0 | 1 | 1 | no |
| 44 | detail_consistency | "Detail Consistency" | "Temporal" | popup | 1045 | 49 | 0 .. 2 | 0 .. 2 | 0 | 1 | 1 | no |
| 45 | mask_mode | "Mask" | "Masks" | popup | 1046 | 83 | 0 .. 2 | 0 .. 2 | 0 | 1 | 1 | no |
| 46 | mask_expand | "Expand / Contract (%)" | "Masks" | float | 1047 | 85 | -50 .. 50 | -50 .. 50 | 0 | 0.01 | 1 | yes |
| 47 | mask_feather | "Feather (%)" | "Masks" | float | 1048 | 86 | 0 .. 25 | 0 .. 25 | 3 | 0.01 | 1 | yes |
| 48 | mask_eye_left | "Eye - Screen Left" | "Masks" | popup | 1049 | 87 | 0 .. 2 | 0 .. 2 | 0 | 1 | 1 | no |
| 49 | mask_eye_right | "Eye - Screen Right" | "Masks" | popup | 1050 | 88 | 0 .. 2 | 0 .. 2 | 0 | 1 | 1 | no |
| 50 | mask_brows | "Eyebrows" | "Masks" | popup | 1051 | 89 | 0 .. 2 | 0 .. 2 | 0 | 1 | 1 | no |
| 51 | mask_nose | "Nose" | "Masks" | popup | 1052 | 90 | 0 .. 2 | 0 .. 2 | 0 | 1 | 1 | no |
| 52 | mask_mouth | "Mouth" | "Masks" | popup | 1053 | 91 | 0 .. 2 | 0 .. 2 | 1 | 1 | 1 | no |
| 53 | mask_cheeks | "Cheeks" | "Masks" | popup | 1054 | 92 | 0 .. 2 | 0 .. 2 | 0 | 1 | 1 | no |
| 54 | mask_jaw | "Jaw / Chin" | "Masks" | popup | 1055 | 93 | 0 .. 2 | 0 .. 2 | 0 | 1 | 1 | no |
| 55 | mask_forehead | "Forehead" | "Masks" | popup | 1056 | 94 | 0 .. 2 | 0 .. 2 | 0 | 1 | 1 | no |
| 56 | mask_overlay | "Show Mask Overlay" | "Masks" | checkbox | 1057 | 95 | 0 .. 1 | 0 .. 1 | 0 | 1 | 1 | no |
| 57 | generated_feature_detail | "Generated Feature Detail" | "Output" | popup | 1058 | 69 | 0 .. 1 | 0 .. 1 | 0 | 1 | 1 | no |
| 58 | uhd_mouth_pixels | "Mouth Pixels" | "Output" | popup | 1059 | 70 | 0 .. 1 | 0 .. 1 | 0 | 1 | 1 | no |
| 59 | uhd_eye_pixels | "Eye Pixels" | "Output" | popup | 1060 | 71 | 0 .. 1 | 0 .. 1 | 0 | 1 | 1 | no |
| 60 | mouth_motion_smoothing | "Mouth Motion Smoothing" | "Temporal" | float | 1061 | 51 | 0 .. 100 | 0 .. 100 | 0 | 0.01 | 1 | yes |
| 61 | eye_motion_smoothing | "Eye Motion Smoothing" | "Temporal" | float | 1062 | 52 | 0 .. 100 | 0 .. 100 | 0 | 0.01 | 1 | yes |
| 62 | mask_output | "Mask Output" | "Masks" | popup | 1063 | 84 | 0 .. 1 | 0 .. 1 | 0 | 1 | 1 | no |
| 63 | motion_blur | "Motion Blur" | "Temporal" | popup | 1064 | 53 | 0 .. 2 | 0 .. 2 | 0 | 1 | 1 | no |
| 64 | motion_blur_shutter_angle | "Shutter Angle" | "Temporal" | float | 1065 | 54 | 0 .. 360 | 0 .. 360 | 180 | 0.01 | 1 | yes |
| 65 | keyframe_stabilizer | "Keyframe Stabilizer" | "Temporal" | float | 1066 | 55 | 0 .. 100 | 0 .. 100 | 100 | 0.01 | 1 | yes |
| 66 | keyframe_interval | "Keyframe Interval" | "Temporal" | integer | 1067 | 61 | 2 .. 12 | 2 .. 12 | 4 | 1 | 1 | no |
| 67 | keyframe_offset | "Keyframe Offset" | "Temporal" | integer | 1068 | 62 | 0 .. 11 | 0 .. 11 | 0 | 1 | 1 | no |
| 68 | keyframe_placement | "Keyframe Placement" | "Temporal" | popup | 1069 | 60 | 0 .. 1 | 0 .. 1 | 0 | 1 | 1 | no |
| 69 | keyframe_manual | "Manual Keyframes" | "Temporal" | float | 1070 | 63 | 0 .. 1 | 0 .. 1 | 0 | 0.01 | 100 | yes |
| 70 | keyframe_region | "Stabilize Region" | "Temporal" | popup | 1071 | 57 | 0 .. 3 | 0 .. 3 | 0 | 1 | 1 | no |
| 71 | keyframe_region_expand | "Region Expand (%)" | "Temporal" | float | 1072 | 58 | 0 .. 50 | 0 .. 50 | 10 | 0.01 | 1 | yes |
| 72 | keyframe_region_softness | "Region Softness (%)" | "Temporal" | float | 1073 | 59 | 0 .. 25 | 0 .. 25 | 5 | 0.01 | 1 | yes |
| 73 | automatic_mouth_source | "Automatic Mouth Source" | "Advanced" | popup | 1074 | 80 | 0 .. 2 | 0 .. 2 | 0 | 1 | 1 | no |
| 74 | keyframe_small_faces | "Stabilize Small Faces" | "Temporal" | checkbox | 1075 | 56 | 0 .. 1 | 0 .. 1 | 0 | 1 | 1 | no |
| 75 | frame_edge_fill | "Frame-Edge Fill" | "Advanced" | popup | 1076 | 81 | 0 .. 1 | 0 .. 1 | 0 | 1 | 1 | no |
| 76 | plate_grain_mix | "Grain Mix" | "Output" | float | 1077 | 72 | 0 .. 1 | 0 .. 1 | 0 | 0.01 | 100 | no |
| 77 | automatic_placement_softness | "Detail Placement Softness" | "Output" | float | 1078 | 73 | 0 .. 8 | 0 .. 8 | 1.5 | 0.01 | 1 | no |
| 78 | temporal_stabilize | "Temporal Stabilize" | "Performance" | checkbox | 1079 | 2 | 0 .. 1 | 0 .. 1 | 0 | 1 | 1 | no |
)table";

// One parsed table row. Ranges, default and step are in canonical units, and multiplying by scale
// gives host slider units. For smile, with scale 100, the slider range -0.3 .. 1.3 becomes -30 ..
// 130 and the valid range -13 .. 13 becomes -1300 .. 1300.
struct DocumentedControl {
  std::string name, label, group, kind;
  std::uint32_t disk_id = 0;
  // Counted from 1 and unrelated to the table's order: control 36, preview_policy, sits in host
  // row 1.
  int host_row = 0;
  double slider_min = 0, slider_max = 0, valid_min = 0, valid_max = 0, default_value = 0, step = 0, scale = 0;
  bool animated = false;
};

// Strips spaces and double quotes from both ends only, so inner spaces of a label survive. A cell
// with nothing else in it gives npos, and the check returns an empty string where substr would
// throw.
std::string Trim(std::string text) {
  const auto first = text.find_first_not_of(" \"");
  const auto last = text.find_last_not_of(" \"");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Splits at the first pair of dots, so the decimal point in "-0.3 .. 1.3" is not taken for the
// separator. The spaces need no trimming: stod stops at the one after -0.3 and skips the one
// before 1.3.
std::pair<double, double> Range(const std::string& text) {
  const auto dots = text.find("..");
  return {std::stod(text.substr(0, dots)), std::stod(text.substr(dots + 2))};
}

// A control's position in the returned vector serves as its canonical index. The table's own index
// column is not read, so a new row has to stand in its proper place. Numeric cells that do not
// parse make stod, stoi or stoul throw, which fails the calling test.
std::vector<DocumentedControl> DocumentedControls() {
  std::vector<DocumentedControl> controls;
  std::istringstream lines(kDocumentedControls);
  for (std::string line; std::getline(lines, line);) {
    // The raw string opens with a line break, so the first line read is empty, and substr(1) on it
    // would throw.
    if (line.empty()) continue;
    std::vector<std::string> cells;
    // Dropping the leading bar puts the index in cells[0] and the name in cells[1]; with the bar
    // kept, an empty cell would come first and shift the rest. The closing bar adds no cell, so a
    // row yields cells 0 to 12 in the order of the heading above the table.
    std::istringstream cells_in(line.substr(1));
    for (std::string cell; std::getline(cells_in, cell, '|');) cells.push_back(Trim(cell));
    DocumentedControl c;
    c.name = cells[1];
    c.label = cells[2];
    c.group = cells[3];
    c.kind = cells[4];
    c.disk_id = static_cast<std::uint32_t>(std::stoul(cells[5]));
    c.host_row = std::stoi(cells[6]);
    std::tie(c.slider_min, c.slider_max) = Range(cells[7]);
    std::tie(c.valid_min, c.valid_max) = Range(cells[8]);
    c.default_value = std::stod(cells[9]);
    c.step = std::stod(cells[10]);
    c.scale = std::stod(cells[11]);
    c.animated = cells[12] == "yes";
    controls.push_back(c);
  }
  return controls;
}

// Gives the table's word for a kind so that the two can be compared as text. A value outside the
// four named kinds falls through to "?", which matches no kind word in the table and so fails the
// comparison.
const char* KindWord(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::kFloat: return "float";
    case ParameterKind::kPopup: return "popup";
    case ParameterKind::kInteger: return "integer";
    case ParameterKind::kCheckbox: return "checkbox";
  }
  return "?";
}

// Groups as documented: name, label, first and last host row, start disk id, starts collapsed.
struct DocumentedGroup {
  const char* name;
  const char* label;
  // The rows are those of the start and end markers themselves, so a group's controls lie strictly
  // between them. Mouth has its markers at 5 and 11 and its controls at 6 to 10.
  std::uint32_t first_row, last_row, disk_id;
  bool collapsed;
};
// Groups can nest: Masking, 82 to 96, lies inside Advanced, 79 to 97. Position also need not agree
// with a control's group word: uhd_detail_reprojection carries "Output", yet its row 66 falls
// inside UHD Detail, 65 to 74.
constexpr DocumentedGroup kDocumentedGroups[] = {
    {"mouth", "Mouth", 5, 11, 3001, false},
    {"eyes", "Eyes", 12, 20, 3002, false},
    {"pose", "Pose", 21, 25, 3003, false},
    {"expression", "Expression", 26, 28, 3004, false},
    {"fine_tuning", "Fine-Tuning", 29, 39, 3005, true},
    {"face_detection", "Face Detection", 40, 47, 3006, false},
    {"temporal", "Temporal", 48, 64, 3007, true},
    {"uhd_detail", "UHD Detail", 65, 74, 3008, true},
    {"performance", "Performance", 75, 78, 3009, true},
    {"advanced", "Advanced", 79, 97, 3010, true},
    {"masking", "Masking", 82, 96, 3011, true},
    {"output", "Output", 98, 105, 3012, false},
};

TEST(ParameterTablesTest, MatchTheDocumentedControlsGroupsAndChoices) {
  const auto documented = DocumentedControls();
  // Has to stop the test on a mismatch, because the loop indexes kParameters by the documented
  // position.
  ASSERT_EQ(documented.size(), kParameters.size());
  for (std::size_t i = 0; i < documented.size(); ++i) {
    const DocumentedControl& want = documented[i];
    const auto& got = kParameters[i];
    // Puts the control's name into each failure message, since the expectations below do not say
    // which row they were checking.
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.label, want.label);
    EXPECT_EQ(got.group, want.group);
    EXPECT_EQ(KindWord(got.kind), want.kind);
    EXPECT_EQ(got.disk_id, want.disk_id);
    EXPECT_EQ(got.ordinal, i + 1);
    EXPECT_EQ(got.host_row, want.host_row);
    EXPECT_EQ(got.slider_min, want.slider_min);
    EXPECT_EQ(got.slider_max, want.slider_max);
    EXPECT_EQ(got.valid_min, want.valid_min);
    EXPECT_EQ(got.valid_max, want.valid_max);
    EXPECT_EQ(got.default_value, want.default_value);
    EXPECT_EQ(got.step, want.step);
    EXPECT_EQ(got.display_scale, want.scale);
    EXPECT_EQ(got.animated, want.animated);
    // Host rows count from 1 and this table from 0, so smile in row 9 is entry 8. The entry's
    // canonical_index must lead back to the same control, so moving a control means changing both
    // tables together.
    const auto& row = kPresentation[static_cast<std::size_t>(want.host_row - 1)];
    EXPECT_EQ(row.kind, PresentationKind::kControl);
    EXPECT_EQ(row.canonical_index, i);
    EXPECT_EQ(row.label, want.label);
    EXPECT_EQ(row.disk_id, want.disk_id);
  }
  for (const DocumentedGroup& group : kDocumentedGroups) {
    SCOPED_TRACE(group.name);
    const auto& start = kPresentation[group.first_row - 1];
    const auto& end = kPresentation[group.last_row - 1];
    EXPECT_EQ(start.kind, PresentationKind::kGroupStart);
    EXPECT_EQ(start.label, group.label);
    EXPECT_EQ(start.disk_id, group.disk_id);
    EXPECT_EQ(start.starts_collapsed, group.collapsed);
    EXPECT_EQ(end.kind, PresentationKind::kGroupEnd);
    EXPECT_EQ(end.label, "");
    // The end marker has no label and takes the start marker's id plus 500: Mouth starts with 3001
    // and ends with 3501.
    EXPECT_EQ(end.disk_id, group.disk_id + 500);
  }
  for (std::size_t i = 0; i < kPresentation.size(); ++i) EXPECT_EQ(kPresentation[i].host_row, i + 1);
  // Spot checks of the choice table: first, a shared mask item list, last.
  EXPECT_EQ(generated::kChoices.front().label, "Auto");
  // Index 52 is mask_mouth. The choices of different popups share one flat table, and first_choice
  // is where this control's items begin, so an offset of 2 reaches its third item.
  const auto& mask_mouth = kParameters[52];
  EXPECT_EQ(generated::kChoices[mask_mouth.first_choice + 2].label, "Protect");
  EXPECT_EQ(generated::kChoices.back().label, "Black");
  EXPECT_EQ(generated::kChoices.back().value, 1u);
}

// Pins the order of the canonical schema, which does not follow kParameters throughout: mix is
// entry 29 here but control 32 in the documented table. An index from one must not be used in the
// other without checking, and the loop at the end matches by name for that reason.
TEST(CanonicalSchemaTest, HoldsTheFaceControlsThenTheOperationalOnes) {
  const auto schema = native::CanonicalParameterSchema();
  ASSERT_EQ(schema.size(), 79u);
  EXPECT_EQ(native::CanonicalFaceParameterSchema().size(), 25u);
  // Equal data pointers show that the face schema is a view of the first 25 entries and not a
  // separate copy, so a face index means the same in both.
  EXPECT_EQ(native::CanonicalFaceParameterSchema().data(), schema.data());
  EXPECT_EQ(schema[3].name, "smile");
  EXPECT_EQ(schema[3].hard_maximum, 13);
  EXPECT_TRUE(schema[3].animates);
  EXPECT_EQ(schema[25].name, "input_encoding");
  EXPECT_EQ(schema[25].kind, native::CanonicalParameterKind::kChoice);
  EXPECT_EQ(schema[25].increment, 1.0);
  EXPECT_EQ(schema[29].name, "mix");
  // The schema's increment is not the table's step: mix has 0.0 here and a documented step of
  // 0.01.
  EXPECT_EQ(schema[29].increment, 0.0);
  EXPECT_EQ(schema[29].hard_minimum, schema[29].minimum);
  EXPECT_EQ(native::NativeBuildIdentity().size(), 29u);
  // Every canonical control has one host declaration.
  for (const auto& entry : schema) {
    int declared = 0;
    // Each comparison adds 0 or 1, so a missing name gives 0 and a repeated one 2 or more, and
    // both fail.
    for (const auto& control : kParameters) declared += control.name == entry.name;
    EXPECT_EQ(declared, 1) << entry.name;
  }
}

// Copies the name into a std::string so that EXPECT_EQ compares text and not addresses.
std::string Name(const PF_ParamDef& def) { return def.name; }

class ParamsSetupTest : public ::testing::TestWithParam<HostKind> {};

// Parameter setup from the simulated host declares every documented row with its type, name,
// id, flags, ranges and default.
TEST_P(ParamsSetupTest, DeclaresEveryRowAsDocumented) {
  const bool premiere = GetParam() == HostKind::kPremiere;
  host_sim::HostOptions options;
  options.kind = GetParam();
  testing::PluginHost host(options);
  ASSERT_TRUE(host);
  auto& instance = host->AddInstance();
  host_sim::CommandOptions command;
  command.instance = &instance;
  const CommandResult result = host->Send(PF_Cmd_PARAMS_SETUP, command);
  ASSERT_EQ(result.answer, PF_Err_NONE);
  EXPECT_EQ(result.out.num_params, 110);
  const auto& rows = instance.parameters;
  ASSERT_EQ(rows.size(), 110u);

  // Hidden controls follow from the default values, and bit i of the set stands for canonical
  // index i, the same i as in the loop below.
  const ControlSet hidden_by_default = HiddenControls(DefaultCanonicalValues());
  const auto documented = DocumentedControls();
  for (std::size_t i = 0; i < documented.size(); ++i) {
    const DocumentedControl& want = documented[i];
    const PF_ParamDef& row = rows[static_cast<std::size_t>(want.host_row)];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(row.uu.id, static_cast<A_long>(want.disk_id));
    // The host's name field holds 31 characters and a terminating null, so a longer label would
    // arrive cut. The longest documented label has 29 characters, so the cut changes none of them
    // at present.
    EXPECT_EQ(Name(row), want.label.substr(0, 31));
    // Both kinds of control are supervised. One that is not animated also carries the flag that
    // keeps the host from setting keyframes on it.
    const PF_ParamFlags flags =
        want.animated ? PF_ParamFlag_SUPERVISE : PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY;
    EXPECT_EQ(row.flags, flags);
    // Only the Premiere run expects default-hidden controls to be declared invisible. In After
    // Effects the same controls must come out of setup with no UI flag.
    const bool invisible = premiere && hidden_by_default.test(i);
    EXPECT_EQ(row.ui_flags, invisible ? PF_PUI_INVISIBLE : PF_PUI_NONE);
    if (want.kind == "float") {
      ASSERT_EQ(row.param_type, PF_Param_FLOAT_SLIDER);
      // The host structure keeps the bounds and the default as float but the current value as
      // double. The expected bounds are therefore scaled in double and then narrowed, which lets
      // exact equality hold, while the value is compared without a cast.
      EXPECT_EQ(row.u.fs_d.valid_min, static_cast<float>(want.valid_min * want.scale));
      EXPECT_EQ(row.u.fs_d.valid_max, static_cast<float>(want.valid_max * want.scale));
      EXPECT_EQ(row.u.fs_d.slider_min, static_cast<float>(want.slider_min * want.scale));
      EXPECT_EQ(row.u.fs_d.slider_max, static_cast<float>(want.slider_max * want.scale));
      EXPECT_EQ(row.u.fs_d.value, want.default_value * want.scale);
      EXPECT_EQ(row.u.fs_d.dephault, static_cast<float>(want.default_value * want.scale));
      // Percent display applies to scale 100 and also to a valid range of exactly 0 .. 100, such
      // as mouth_motion_smoothing with scale 1. Percent rows show one decimal. Others show two
      // when the scaled step is below 0.1: mask_feather with 0.01 gets two, eee with 0.2 gets one.
      const bool percent = want.scale == 100 || (want.valid_min == 0 && want.valid_max == 100);
      EXPECT_EQ(row.u.fs_d.display_flags, percent ? PF_ValueDisplayFlag_PERCENT : 0);
      EXPECT_EQ(row.u.fs_d.precision, percent ? 1 : (want.step * want.scale < 0.1 ? 2 : 1));
    } else if (want.kind == "popup") {
      ASSERT_EQ(row.param_type, PF_Param_POPUP);
      // Host popups count from 1 and canonical choices from 0. For input_encoding, with range 0 ..
      // 4 and default 1, the host sees five choices and value 2, and the item string holds four
      // bars, one fewer than its items.
      EXPECT_EQ(row.u.pd.num_choices, want.valid_max + 1);
      EXPECT_EQ(row.u.pd.value, want.default_value + 1);
      EXPECT_EQ(row.u.pd.dephault, want.default_value + 1);
      const std::string items = row.u.pd.namesptr;
      EXPECT_EQ(std::count(items.begin(), items.end(), '|'), want.valid_max);
    } else if (want.kind == "integer") {
      ASSERT_EQ(row.param_type, PF_Param_SLIDER);
      EXPECT_EQ(row.u.sd.valid_min, want.valid_min);
      EXPECT_EQ(row.u.sd.valid_max, want.valid_max);
      EXPECT_EQ(row.u.sd.slider_max, want.slider_max);
      // This default depends on the machine's physical memory, so it is left out here and checked
      // under a fixed memory size in TheCacheDefaultFollowsPhysicalMemory.
      if (want.name != "decoded_pixel_cache_mb") {
        EXPECT_EQ(row.u.sd.value, want.default_value);
      }
    } else {
      ASSERT_EQ(row.param_type, PF_Param_CHECKBOX);
      EXPECT_EQ(row.u.bd.value, want.default_value);
      EXPECT_EQ(std::string(row.u.bd.nameptr), "");
    }
  }
  // Group rows index the host's list directly, without the -1 used for kPresentation, because the
  // input layer already fills slot 0.
  for (const DocumentedGroup& group : kDocumentedGroups) {
    EXPECT_EQ(rows[group.first_row].param_type, PF_Param_GROUP_START) << group.name;
    EXPECT_EQ(Name(rows[group.first_row]), group.label);
    EXPECT_EQ(rows[group.first_row].flags, group.collapsed ? PF_ParamFlag_START_COLLAPSED : 0) << group.name;
    EXPECT_EQ(rows[group.last_row].param_type, PF_Param_GROUP_END) << group.name;
    EXPECT_EQ(Name(rows[group.last_row]), "");
  }

  const PF_ParamFlags no_interp = premiere ? PF_ParamFlag_CANNOT_INTERP : 0;
  const PF_ParamDef& resolution = rows[3];
  EXPECT_EQ(Name(resolution), "Preview Resolution");
  EXPECT_EQ(resolution.uu.id, 2005);
  EXPECT_EQ(resolution.flags, PF_ParamFlag_CANNOT_TIME_VARY);
  EXPECT_EQ(std::string(resolution.u.pd.namesptr), "Full Quality|2560 px|1920 px|1280 px|960 px");
  // Popup values count from 1, so 3 selects "1920 px".
  EXPECT_EQ(resolution.u.pd.value, 3);
  const PF_ParamDef& setup = rows[4];
  EXPECT_EQ(Name(setup), "Quorbelix Setup");
  EXPECT_EQ(setup.uu.id, 2000);
  EXPECT_EQ(setup.flags, PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY);
  // Three choices with only the first and last texts fixed, so the middle item may change without
  // breaking this test. The default of 1 rests on "Select...".
  EXPECT_EQ(setup.u.pd.num_choices, 3);
  EXPECT_EQ(setup.u.pd.dephault, 1);
  EXPECT_THAT(std::string(setup.u.pd.namesptr), ::testing::StartsWith("Select...|"));
  EXPECT_THAT(std::string(setup.u.pd.namesptr), ::testing::EndsWith("|Reopen setup..."));
  const PF_ParamDef& binding = rows[106];
  EXPECT_EQ(binding.uu.id, 2001);
  EXPECT_EQ(binding.flags, PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY | no_interp);
  EXPECT_EQ(binding.ui_flags, PF_PUI_INVISIBLE);
  // The literal is 2 to the power 52. A power of two of this size is exact in a float, so equality
  // is meaningful; the same goes for 2 to the power 48 on row 109.
  EXPECT_EQ(binding.u.fs_d.valid_max, 4503599627370496.0f);
  const PF_ParamDef& state = rows[107];
  EXPECT_EQ(Name(state), "Quorbelix Project State");
  EXPECT_EQ(state.param_type, PF_Param_ARBITRARY_DATA);
  EXPECT_EQ(state.flags, PF_ParamFlag_CANNOT_TIME_VARY | no_interp);
  EXPECT_EQ(state.ui_flags, premiere ? PF_PUI_INVISIBLE : PF_PUI_INVISIBLE | PF_PUI_NO_ECW_UI);
  // In Premiere the id inside the arbitrary-data part is 1, while After Effects gets the row's
  // disk id 2002.
  EXPECT_EQ(state.u.arb_d.id, premiere ? 1 : 2002);
  // The default is a handle, so its contents are read through the host: one zero byte, not an
  // empty block.
  EXPECT_EQ(host->handles().Bytes(state.u.arb_d.dephault), std::vector<unsigned char>{0});
  const PF_ParamDef& refresh = rows[108];
  EXPECT_EQ(refresh.uu.id, 2003);
  EXPECT_EQ(refresh.flags, PF_ParamFlag_CANNOT_TIME_VARY | no_interp);
  EXPECT_EQ(refresh.u.fs_d.valid_max, 1.0f);
  const PF_ParamDef& storage = rows[109];
  EXPECT_EQ(storage.uu.id, 2004);
  // This row differs between the hosts in more than one way. Premiere may vary it over time but
  // not interpolate it, and gives it a far larger range; After Effects may not vary it over time
  // and stops at 1.
  EXPECT_EQ(storage.flags, premiere ? PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_INTERP
                                    : PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY);
  EXPECT_EQ(storage.u.fs_d.valid_max, premiere ? 281474976710656.0f : 1.0f);
  EXPECT_EQ(storage.ui_flags, PF_PUI_INVISIBLE);

  EXPECT_THAT(result.problems, IsEmpty());
  EXPECT_THAT(host->Audit(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(BothHosts, ParamsSetupTest,
                         ::testing::Values(HostKind::kAfterEffects, HostKind::kPremiere),
                         [](const auto& param_info) {
                           // The returned text becomes the suffix of the test's name, where
                           // GoogleTest accepts no spaces or punctuation, hence "AfterEffects" as
                           // one word.
                           return param_info.param == HostKind::kAfterEffects ? "AfterEffects" : "Premiere";
                         });

// The dispatch linked into this program, so its log and platform facts can be steered.
class InProcessParamsSetupTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so tests can use host_ and instance_
  // without checking them for null.
  void SetUp() override {
    host_sim::HostOptions options;
    options.kind = HostKind::kPremiere;
    ASSERT_TRUE(host_sim::SimulatedHost::Create(
                    host_sim::PluginModule::InProcess(PluginDataEntryFunction2, EffectMain), options, host_)
                    .ok());
    instance_ = &host_->AddInstance();
  }
  // Tests call this several times on the same instance and expect each successful call to show
  // fresh rows, not rows added after the earlier ones.
  CommandResult DeclareRows() {
    host_sim::CommandOptions options;
    options.instance = instance_;
    return host_->Send(PF_Cmd_PARAMS_SETUP, options);
  }
  std::unique_ptr<host_sim::SimulatedHost> host_;
  host_sim::EffectInstance* instance_ = nullptr;
};

TEST_F(InProcessParamsSetupTest, TheCacheDefaultFollowsPhysicalMemory) {
  // The two sizes sit on either side of the limit: exactly 16 GiB still gives 128, and one byte
  // more gives 512. Row 76 is decoded_pixel_cache_mb, and both its current value and its default
  // must follow.
  for (auto [memory, expected] : {std::pair{17179869184ull, 128}, std::pair{17179869185ull, 512}}) {
    platform::PlatformOverrides overrides;
    overrides.physical_memory_bytes = memory;
    // The override has to be in place before DeclareRows, since setup is where the default is
    // chosen. Being local to the loop body, it ends before the next size is set.
    platform::ScopedPlatformOverrides scoped(overrides);
    ASSERT_EQ(DeclareRows().answer, PF_Err_NONE);
    EXPECT_EQ(instance_->parameters[76].u.sd.value, expected);
    EXPECT_EQ(instance_->parameters[76].u.sd.dephault, expected);
  }
}

TEST_F(InProcessParamsSetupTest, ARefusedRowStopsTheDeclarationAndIsLogged) {
  testing::CapturedDiagnosticLog log;
  // Skipping 106 calls lets rows 1 to 106 through, so the refusal hits row 107. The host's error
  // 33 must come back unchanged as the command's answer.
  host_->broker().FailFunction("add_param", 33, /*skip=*/106, /*times=*/1);  // refuse the project state row
  const CommandResult refused = DeclareRows();
  EXPECT_EQ(refused.answer, 33);
  EXPECT_EQ(instance_->parameters.size(), 107u);  // the input layer and rows 1..106
  EXPECT_THAT(host_->Audit(), IsEmpty());         // its default handle went back
  // The second failure hits the same row by another route: the allocation for its default handle
  // fails before the row can be added, and the answer is out of memory. Both faults are used up
  // after one hit, so the third call completes.
  host_->handles().FailNextAllocations(1);
  EXPECT_EQ(DeclareRows().answer, PF_Err_OUT_OF_MEMORY);
  ASSERT_EQ(DeclareRows().answer, PF_Err_NONE);
  // ElementsAre demands exactly these lines in this order, so a failed setup logs a single line
  // and never the completion message. Error 4 is the number of PF_Err_OUT_OF_MEMORY.
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre("adobe params setup failed index=107 id=2002 error=33",
                                                  "adobe params setup failed index=107 id=2002 error=4",
                                                  "adobe params setup complete"));
}

TEST(ReadCanonicalValueTest, ConvertsAndRefusesAsDocumented) {
  // Returns a reference into kParameters. A misspelled name throws and fails the test, so it
  // cannot pass by reading some other control.
  auto control = [](std::string_view name) -> const generated::ParameterDeclaration& {
    for (const auto& c : kParameters) {
      if (c.name == name) return c;
    }
    throw std::logic_error("unknown control");
  };
  auto popup = [](PF_ParamValue v) {
    PF_ParamDef def{};
    def.param_type = PF_Param_POPUP;
    def.u.pd.value = v;
    return def;
  };
  auto slider = [](double v) {
    PF_ParamDef def{};
    def.param_type = PF_Param_FLOAT_SLIDER;
    def.u.fs_d.value = v;
    return def;
  };
  PF_ParamDef checkbox{};
  checkbox.param_type = PF_Param_CHECKBOX;
  // Neither 0 nor 1, to show that a checkbox value of 5 reads as 1.0 and is not passed through or
  // refused.
  checkbox.u.bd.value = 5;
  PF_ParamDef integer{};
  integer.param_type = PF_Param_SLIDER;
  integer.u.sd.value = 7;

  // face_selection has four items, so host values 1 to 4 map to 0 to 3. A value just outside
  // either end is refused, not clamped.
  EXPECT_EQ(ReadCanonicalValue(control("face_selection"), popup(0)), std::nullopt);
  EXPECT_EQ(ReadCanonicalValue(control("face_selection"), popup(4)), 3.0);
  EXPECT_EQ(ReadCanonicalValue(control("face_selection"), popup(5)), std::nullopt);
  EXPECT_EQ(ReadCanonicalValue(control("generated_feature_detail"), popup(2)), 1.0);
  // An exception to the popup rule: this control has two items, yet host value 3 is still accepted
  // and reads as the last choice, 1. Value 4 is refused again.
  EXPECT_EQ(ReadCanonicalValue(control("generated_feature_detail"), popup(3)), 1.0);
  EXPECT_EQ(ReadCanonicalValue(control("generated_feature_detail"), popup(4)), std::nullopt);
  // The limit is the valid range and not the slider range: 1300 / 100 is 13, the documented
  // maximum, and is accepted although the slider ends at 1.3. One host unit more is refused, and
  // so is NaN.
  EXPECT_EQ(ReadCanonicalValue(control("smile"), slider(1300)), 13.0);
  EXPECT_EQ(ReadCanonicalValue(control("smile"), slider(1301)), std::nullopt);
  EXPECT_EQ(ReadCanonicalValue(control("smile"), slider(NAN)), std::nullopt);
  EXPECT_EQ(ReadCanonicalValue(control("aaa"), slider(-1200)), -1200.0);
  EXPECT_EQ(ReadCanonicalValue(control("mask_overlay"), checkbox), 1.0);
  EXPECT_EQ(ReadCanonicalValue(control("gpu_device"), integer), 7.0);
  EXPECT_EQ(ReadCanonicalValue(control("gpu_device"), slider(7)), std::nullopt);  // wrong row type
}

TEST(HostValueForCanonicalTest, FindsTheHostValueThatReadsBackExactly) {
  EXPECT_EQ(HostValueForCanonical(0.29, 1), 0.29);
  EXPECT_EQ(HostValueForCanonical(INFINITY, 100), INFINITY);
  EXPECT_EQ(HostValueForCanonical(0.29, 100), 28.999999999999996);
  EXPECT_EQ(28.999999999999996 / 100, 0.29);
  EXPECT_EQ(HostValueForCanonical(0.007, 100), 0.7000000000000001);
  EXPECT_EQ(HostValueForCanonical(0.5, 100), 50.0);
}

TEST(CanonicalValuesTest, ReadsNamesTemporalFeaturesAndHiddenControls) {
  CanonicalValues values = DefaultCanonicalValues();
  EXPECT_EQ(ParameterValue(values, "mix"), 1.0);
  // An unknown name gives 0.0 without an error, so a caller cannot tell a misspelling from a
  // control set to zero.
  EXPECT_EQ(ParameterValue(values, "no_such_control"), 0.0);
  EXPECT_TRUE(TemporalFeatureRequested(values));  // the keyframe stabilizer defaults to 100
  values[65] = 0;                                 // keyframe_stabilizer
  EXPECT_FALSE(TemporalFeatureRequested(values));
  values[60] = NAN;  // mouth_motion_smoothing
  // NaN counts as a requested feature. A plain test for greater than zero would say no, so the
  // order and form of such comparisons matter when changing this function.
  EXPECT_TRUE(TemporalFeatureRequested(values));

  const ControlSet defaults = HiddenControls(DefaultCanonicalValues());
  // No mask (4 details, 8 regions), no motion blur (shutter angle), placement every N (manual keys).
  EXPECT_EQ(defaults.count(), 14u);
  // Hidden controls must be a subset of the controlled ones; a new hiding rule has to add its
  // control to both sets.
  EXPECT_TRUE((defaults & ~VisibilityControlledControls()).none());
  EXPECT_EQ(VisibilityControlledControls().count(), 16u);
  // Starts again from the defaults, because the temporal checks above changed entries 60 and 65.
  values = DefaultCanonicalValues();
  values[45] = 2;                                 // mask_mode: Custom Regions
  EXPECT_EQ(HiddenControls(values).count(), 2u);  // shutter angle and manual keys only
  values[45] = NAN;
  // Ten stay hidden: the shutter angle, the manual keys and the eight regions. The four mask
  // details are shown, so NaN acts neither like "no mask" nor like mode 2.
  EXPECT_EQ(HiddenControls(values).count(), 2u + 8u);  // a NaN mask mode hides the region popups only
}

}  // namespace
}  // namespace quorbelix::adobe
