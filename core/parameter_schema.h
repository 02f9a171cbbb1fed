/*
 * Defines the controls as data: two row types, a kind enum, and two compile-time arrays that hold
 * one row per control. Code reaches the rows through the arrays directly or through the span
 * accessors, and the serializers walk the same rows, so an edit to a row reaches all of these at
 * once. Rows are filled by position, which ties the field order of each struct to the column order
 * of its table. Nothing here clamps or checks a value; the bounds are only stated.
 */
#pragma once
// The host-independent description of the effect's controls: 25 face controls that drive the
// neural edit and 54 operational controls, as constant tables in a fixed order.
//
// The order of kFaceParameters is the order of the 25 numbers of the face-control vector; the
// host layer builds its canonical schema and host rows from both tables. Texts are constant
// and need no JSON escaping.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quorbelix {

// One face control. The six numbers are adjacent doubles filled by position, so swapping two
// columns, or reordering the fields without the table, still compiles and silently changes the
// limits.
struct FaceParameterSpec {
  // The stable key of the control, unlike the label; no id occurs twice, even across both tables.
  const char* id;
  const char* label;
  // Rows of one group are not always adjacent: the pupil rows and the blink row are both "Eyes",
  // with the "Pose" rows between them. Code that builds groups must gather by this text and not by
  // runs of rows, and must not sort the table to make runs.
  const char* group;
  // Lower end of the normal range, which lies within hard_min to hard_max in every row.
  double min;
  double max;
  // Lies within min to max. It is 0 except for the three mix rows at the end, which start at 1.
  double default_value;
  // Step between neighbouring values, in the control's own units: 0.01 divides the 0 to 1 range of
  // pose_mix into 100 steps, and 0.5 divides the 0 to 25 range of wink into 50.
  double increment;
  // Outer limits, symmetric around zero at ten times the larger magnitude of min and max: smile
  // runs from -0.3 to 1.3, so its hard limits are -13 and 13, and wink gets -250 although its min
  // is 0. The neutralize row and the three mix rows are the exceptions, with hard limits equal to
  // their normal range of 0 to 1.
  double hard_min;
  double hard_max;
};

// Tells how to read the numbers of a row, which are doubles for every kind. A new kind also needs
// a case in OperationalParameterKindWord, which otherwise answers "choice" for it.
enum class OperationalParameterKind : std::int32_t {
  kChoice = 0,  // a popup; min and max are the first and last item index
  kDouble = 1,
  // Bounds and default are whole numbers held as doubles, which is exact at these sizes, such as
  // the 2048 limit of decoded_pixel_cache_mb.
  kInteger = 2,
  // Uses 0 for off and 1 for on, so min is 0 and max is 1; each boolean row here defaults to 0.
  kBoolean = 3,
};

// "choice", "double", "integer" or "boolean".
const char* OperationalParameterKindWord(OperationalParameterKind kind);

// One operational control. Unlike a face row it has no group, increment or hard limits, so min and
// max are the only bounds given.
struct OperationalParameterSpec {
  const char* id;
  const char* label;
  OperationalParameterKind kind;
  double min;
  // Inclusive. For a choice the item count is max - min + 1, so input_encoding with 0 to 4 has
  // five items; adding an item means raising max.
  double max;
  // For a choice this is an item index and not a position counted from one: input_encoding has 1,
  // its second item. Inserting an item before it would make the same number select another one.
  double default_value;
  bool animates;  // the host may keyframe the control
};

// Must equal the number of rows in the table. An extra row fails to compile, but a missing one
// leaves a zero-filled last row with null texts, so change the count and the rows together.
inline constexpr std::size_t kFaceParameterCount = 25;
inline constexpr std::size_t kOperationalParameterCount = 54;

// Constant expressions, so that tables derived from them (the host rows) are built at compile
// time from this one source.
// clang-format off
inline constexpr std::array<FaceParameterSpec, kFaceParameterCount> kFaceParameters = {{
    // id, label, group, min, max, default, increment, hard min, hard max
    {"aaa", "AAA", "Mouth", -30, 120, 0, 1, -1200, 1200},
    {"eee", "EEE", "Mouth", -20, 15, 0, 0.2, -200, 200},
    {"woo", "WOO", "Mouth", -20, 15, 0, 0.2, -200, 200},
    {"smile", "Smile", "Mouth", -0.3, 1.3, 0, 0.01, -13, 13},
    {"retargeting_mouth", "Retargeting Mouth", "Mouth", -1, 1, 0, 0.01, -10, 10},
    {"pupil_x", "Pupil X", "Eyes", -15, 15, 0, 0.5, -150, 150},
    {"pupil_y", "Pupil Y", "Eyes", -15, 15, 0, 0.5, -150, 150},
    {"rotate_pitch", "Rotate Pitch", "Pose", -20, 20, 0, 0.5, -200, 200},
    {"rotate_yaw", "Rotate Yaw", "Pose", -20, 20, 0, 0.5, -200, 200},
    {"rotate_roll", "Rotate Roll", "Pose", -20, 20, 0, 0.5, -200, 200},
    {"blink", "Blink", "Eyes", -20, 5, 0, 0.5, -200, 200},
    {"eyebrow", "Eyebrow", "Eyes", -10, 15, 0, 0.5, -150, 150},
    {"wink", "Wink Screen Left", "Eyes", 0, 25, 0, 0.5, -250, 250},
    {"wink_right", "Wink Screen Right", "Eyes", 0, 25, 0, 0.5, -250, 250},
    {"retargeting_eyes", "Retargeting Eyes", "Eyes", -1, 1, 0, 0.01, -10, 10},
    {"source_expression_neutralize", "Neutralize", "Expression", 0, 1, 0, 0.01, 0, 1},
    {"gaze_left_x", "Gaze Screen Left X", "Fine-Tuning", -15, 15, 0, 0.5, -150, 150},
    {"gaze_left_y", "Gaze Screen Left Y", "Fine-Tuning", -15, 15, 0, 0.5, -150, 150},
    {"gaze_right_x", "Gaze Screen Right X", "Fine-Tuning", -15, 15, 0, 0.5, -150, 150},
    {"gaze_right_y", "Gaze Screen Right Y", "Fine-Tuning", -15, 15, 0, 0.5, -150, 150},
    {"eyebrow_left", "Eyebrow Screen Left", "Fine-Tuning", -10, 15, 0, 0.5, -150, 150},
    {"eyebrow_right", "Eyebrow Screen Right", "Fine-Tuning", -10, 15, 0, 0.5, -150, 150},
    {"pose_mix", "Pose Mix", "Fine-Tuning", 0, 1, 1, 0.01, 0, 1},
    {"eyes_mix", "Eyes Mix", "Fine-Tuning", 0, 1, 1, 0.01, 0, 1},
    {"mouth_mix", "Mouth Mix", "Fine-Tuning", 0, 1, 1, 0.01, 0, 1},
}};

// The rows that animate are all of kind kDouble, but not every kDouble row animates:
// plate_grain_mix and automatic_placement_softness do not. Limits are independent per row, so a
// relation between two controls is not expressed here; keyframe_offset ends at 11, one below the
// largest keyframe_interval of 12, whatever interval is set.
inline constexpr std::array<OperationalParameterSpec, kOperationalParameterCount> kOperationalParameters = {{
    // id, label, kind, min, max, default, animates
    {"input_encoding", "Input Encoding", OperationalParameterKind::kChoice, 0, 4, 1, false},
    {"inference_backend", "Inference Backend", OperationalParameterKind::kChoice, 0, 3, 0, false},
    {"gpu_device", "GPU Device", OperationalParameterKind::kInteger, 0, 31, 0, false},
    {"cuda_failure_policy", "CUDA Failure Policy", OperationalParameterKind::kChoice, 0, 1, 1, false},
    {"mix", "Mix", OperationalParameterKind::kDouble, 0, 1, 1, true},
    {"no_face_behavior", "No Face", OperationalParameterKind::kChoice, 0, 1, 0, false},
    {"temporal_consistency", "Temporal Consistency", OperationalParameterKind::kChoice, 0, 2, 0, false},
    {"uhd_detail_reprojection", "UHD Detail Reprojection", OperationalParameterKind::kChoice, 0, 2, 1, false},
    {"uhd_detail_temporal_denoise", "UHD Detail Temporal Denoise", OperationalParameterKind::kChoice, 0, 3, 1, false},
    {"uhd_detail_reprojection_blend", "UHD Detail Reprojection Blend", OperationalParameterKind::kDouble, 0, 1, 1, true},
    {"decoded_pixel_cache_mb", "Decoded Pixel Cache (MB)", OperationalParameterKind::kInteger, 0, 2048, 128, false},
    {"face_selection", "Face to Adjust", OperationalParameterKind::kChoice, 0, 3, 0, false},
    {"face_detection_crop_left", "Detection Crop Left", OperationalParameterKind::kDouble, 0, 1, 0, true},
    {"face_detection_crop_right", "Detection Crop Right", OperationalParameterKind::kDouble, 0, 1, 0, true},
    {"face_detection_crop_top", "Detection Crop Top", OperationalParameterKind::kDouble, 0, 1, 0, true},
    {"face_detection_crop_bottom", "Detection Crop Bottom", OperationalParameterKind::kDouble, 0, 1, 0, true},
    {"show_face_detectable_region", "Show Face Detectable Region", OperationalParameterKind::kBoolean, 0, 1, 0, false},
    {"preview_policy", "Preview Policy", OperationalParameterKind::kChoice, 0, 3, 0, false},
    {"manual_preview_tier", "Manual Preview Tier", OperationalParameterKind::kChoice, 0, 2, 0, false},
    {"detail_consistency", "Detail Consistency", OperationalParameterKind::kChoice, 0, 2, 0, false},
    {"mask_mode", "Mask", OperationalParameterKind::kChoice, 0, 2, 0, false},
    {"mask_expand", "Expand / Contract (%)", OperationalParameterKind::kDouble, -50, 50, 0, true},
    {"mask_feather", "Feather (%)", OperationalParameterKind::kDouble, 0, 25, 3, true},
    {"mask_eye_left", "Eye - Screen Left", OperationalParameterKind::kChoice, 0, 2, 0, false},
    {"mask_eye_right", "Eye - Screen Right", OperationalParameterKind::kChoice, 0, 2, 0, false},
    {"mask_brows", "Eyebrows", OperationalParameterKind::kChoice, 0, 2, 0, false},
    {"mask_nose", "Nose", OperationalParameterKind::kChoice, 0, 2, 0, false},
    {"mask_mouth", "Mouth", OperationalParameterKind::kChoice, 0, 2, 1, false},
    {"mask_cheeks", "Cheeks", OperationalParameterKind::kChoice, 0, 2, 0, false},
    {"mask_jaw", "Jaw / Chin", OperationalParameterKind::kChoice, 0, 2, 0, false},
    {"mask_forehead", "Forehead", OperationalParameterKind::kChoice, 0, 2, 0, false},
    {"mask_overlay", "Show Mask Overlay", OperationalParameterKind::kBoolean, 0, 1, 0, false},
    {"generated_feature_detail", "Generated Feature Detail", OperationalParameterKind::kChoice, 0, 1, 0, false},
    {"uhd_mouth_pixels", "Mouth Pixels", OperationalParameterKind::kChoice, 0, 1, 0, false},
    {"uhd_eye_pixels", "Eye Pixels", OperationalParameterKind::kChoice, 0, 1, 0, false},
    {"mouth_motion_smoothing", "Mouth Motion Smoothing", OperationalParameterKind::kDouble, 0, 100, 0, true},
    {"eye_motion_smoothing", "Eye Motion Smoothing", OperationalParameterKind::kDouble, 0, 100, 0, true},
    {"mask_output", "Mask Output", OperationalParameterKind::kChoice, 0, 1, 0, false},
    {"motion_blur", "Motion Blur", OperationalParameterKind::kChoice, 0, 2, 0, false},
    {"motion_blur_shutter_angle", "Shutter Angle", OperationalParameterKind::kDouble, 0, 360, 180, true},
    {"keyframe_stabilizer", "Keyframe Stabilizer", OperationalParameterKind::kDouble, 0, 100, 100, true},
    {"keyframe_interval", "Keyframe Interval", OperationalParameterKind::kInteger, 2, 12, 4, false},
    {"keyframe_offset", "Keyframe Offset", OperationalParameterKind::kInteger, 0, 11, 0, false},
    {"keyframe_placement", "Keyframe Placement", OperationalParameterKind::kChoice, 0, 1, 0, false},
    {"keyframe_manual", "Manual Keyframes", OperationalParameterKind::kDouble, 0, 1, 0, true},
    {"keyframe_region", "Stabilize Region", OperationalParameterKind::kChoice, 0, 3, 0, false},
    {"keyframe_region_expand", "Region Expand (%)", OperationalParameterKind::kDouble, 0, 50, 10, true},
    {"keyframe_region_softness", "Region Softness (%)", OperationalParameterKind::kDouble, 0, 25, 5, true},
    {"automatic_mouth_source", "Automatic Mouth Source", OperationalParameterKind::kChoice, 0, 2, 0, false},
    {"keyframe_small_faces", "Stabilize Small Faces", OperationalParameterKind::kBoolean, 0, 1, 0, false},
    {"frame_edge_fill", "Frame-Edge Fill", OperationalParameterKind::kChoice, 0, 1, 0, false},
    {"plate_grain_mix", "Grain Mix", OperationalParameterKind::kDouble, 0, 1, 0, false},
    {"automatic_placement_softness", "Detail Placement Softness", OperationalParameterKind::kDouble, 0, 8, 1.5, false},
    {"temporal_stabilize", "Temporal Stabilize", OperationalParameterKind::kBoolean, 0, 1, 0, false},
}};
// clang-format on

std::span<const FaceParameterSpec> FaceParameterSchema();
std::span<const OperationalParameterSpec> OperationalParameterSchema();

// JSON text of each table, one row object per line (see the tools that consume it).
// Called by tests only; no product code calls it.
std::string SerializeParameterSchemaJson();
// Called by tests only; no product code calls it.
std::string SerializeOperationalParameterSchemaJson();

}  // namespace quorbelix
