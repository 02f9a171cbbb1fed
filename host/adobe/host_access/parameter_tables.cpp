/*
 * Builds the control, panel and popup-item tables from two hand-written lists and the shared
 * control schema. kHostControls adds host details such as disk ids, scales and popup labels to
 * each schema entry, matched by name, while kLayout alone sets the panel order. BuildParameters
 * joins the first list with the schema and assigns each popup its slice of the choice table;
 * BuildChoices fills that table in the same order; BuildPresentation then resolves the layout
 * against the finished parameters. Counts and cross-references are checked during constant
 * evaluation, so an inconsistent control list stops the build.
 */
#include "host/adobe/host_access/parameter_tables.h"

#include <cstddef>

#include "core/parameter_schema.h"

namespace quorbelix::adobe::generated {
namespace {

// ---- the one source of what only the hosts need ----

// A canonical control as the hosts present it, in kParameters order. `items` are the popup's
// item labels joined with '|' (popups only).
struct HostControl {
  // The key that joins the tables: it must equal an id in the control schema and the name of
  // exactly one control row in kLayout.
  std::string_view name;
  // Carried into the declaration but without influence on the panel: "uhd_detail_reprojection" has
  // the group "Output" here, yet kLayout places it under "UHD Detail".
  std::string_view group;
  // Goes to the host as the parameter's id, by which saved projects find it again, so existing ids
  // must not be changed or reused. They need not follow the table order: 1033, 1035 and 1034 stand
  // before 1030.
  std::uint32_t disk_id;
  // Host value = canonical value × this scale for float controls; 100 shows a fraction as a
  // percentage.
  double display_scale;
  // An item's position is its canonical value, so reordering labels changes what stored values
  // mean. The number of items must be the schema's maximum plus one.
  std::string_view items = {};
  double slider_max = 0;  // when not 0: a slider shorter than the valid range
};

// Shared by the eight region popups: Off is 0, Edit 1 and Protect 2, so each of them needs a
// schema maximum of 2.
constexpr std::string_view kMaskItems = "Off|Edit|Protect";

// clang-format off
constexpr HostControl kHostControls[] = {
    {"aaa", "Mouth", 1001, 1},
    {"eee", "Mouth", 1002, 1},
    {"woo", "Mouth", 1003, 1},
    {"smile", "Mouth", 1004, 100},
    {"retargeting_mouth", "Mouth", 1005, 100},
    {"pupil_x", "Eyes", 1006, 1},
    {"pupil_y", "Eyes", 1007, 1},
    {"rotate_pitch", "Pose", 1008, 1},
    {"rotate_yaw", "Pose", 1009, 1},
    {"rotate_roll", "Pose", 1010, 1},
    {"blink", "Eyes", 1011, 1},
    {"eyebrow", "Eyes", 1012, 1},
    {"wink", "Eyes", 1013, 1},
    {"wink_right", "Eyes", 1014, 1},
    {"retargeting_eyes", "Eyes", 1015, 100},
    {"source_expression_neutralize", "Expression", 1016, 100},
    {"gaze_left_x", "Fine-Tuning", 1017, 1},
    {"gaze_left_y", "Fine-Tuning", 1018, 1},
    {"gaze_right_x", "Fine-Tuning", 1019, 1},
    {"gaze_right_y", "Fine-Tuning", 1020, 1},
    {"eyebrow_left", "Fine-Tuning", 1021, 1},
    {"eyebrow_right", "Fine-Tuning", 1022, 1},
    {"pose_mix", "Fine-Tuning", 1023, 100},
    {"eyes_mix", "Fine-Tuning", 1024, 100},
    {"mouth_mix", "Fine-Tuning", 1025, 100},
    {"input_encoding", "Output", 1026, 1, "Auto|sRGB|Rec709 Gamma 2.4|DaVinci Intermediate|ACEScct"},
    {"inference_backend", "Output", 1027, 1, "Auto|CPU|CUDA|Core ML"},
    {"gpu_device", "Output", 1028, 1},
    {"cuda_failure_policy", "Output", 1029, 1, "Fail Render|Fall Back to CPU"},
    {"uhd_detail_reprojection", "Output", 1033, 1, "Off|Auto|Always"},
    {"uhd_detail_reprojection_blend", "Output", 1035, 100},
    {"uhd_detail_temporal_denoise", "Output", 1034, 1, "Off|Standard|Strong|Robust"},
    {"mix", "Output", 1030, 100},
    {"no_face_behavior", "Output", 1031, 1, "Pass Through|Fail Render"},
    {"temporal_consistency", "Temporal", 1032, 1, "Off|Standard|Strong"},
    {"decoded_pixel_cache_mb", "Performance", 1036, 1, {}, 512},
    {"preview_policy", "Performance", 1043, 1, "Adaptive|Maximum Quality|Maximum Responsiveness|Manual"},
    {"manual_preview_tier", "Performance", 1044, 1, "Preview|Full|Economy"},
    {"face_selection", "Face Detection", 1037, 1, "1st Face|2nd Face|3rd Face|4th Face"},
    {"face_detection_crop_left", "Face Detection", 1038, 100},
    {"face_detection_crop_right", "Face Detection", 1039, 100},
    {"face_detection_crop_top", "Face Detection", 1040, 100},
    {"face_detection_crop_bottom", "Face Detection", 1041, 100},
    {"show_face_detectable_region", "Face Detection", 1042, 1},
    {"detail_consistency", "Temporal", 1045, 1, "Off|Standard|Strong"},
    {"mask_mode", "Masks", 1046, 1, "Off|Whole Face|Custom Regions"},
    {"mask_expand", "Masks", 1047, 1},
    {"mask_feather", "Masks", 1048, 1},
    {"mask_eye_left", "Masks", 1049, 1, kMaskItems},
    {"mask_eye_right", "Masks", 1050, 1, kMaskItems},
    {"mask_brows", "Masks", 1051, 1, kMaskItems},
    {"mask_nose", "Masks", 1052, 1, kMaskItems},
    {"mask_mouth", "Masks", 1053, 1, kMaskItems},
    {"mask_cheeks", "Masks", 1054, 1, kMaskItems},
    {"mask_jaw", "Masks", 1055, 1, kMaskItems},
    {"mask_forehead", "Masks", 1056, 1, kMaskItems},
    {"mask_overlay", "Masks", 1057, 1},
    {"generated_feature_detail", "Output", 1058, 1, "Off|Real-ESRGAN"},
    {"uhd_mouth_pixels", "Output", 1059, 1, "Automatic|Warp Source Only"},
    {"uhd_eye_pixels", "Output", 1060, 1, "Automatic|Warp Source Only"},
    {"mouth_motion_smoothing", "Temporal", 1061, 1},
    {"eye_motion_smoothing", "Temporal", 1062, 1},
    {"mask_output", "Masks", 1063, 1, "Full Frame|Masked Region (Alpha)"},
    {"motion_blur", "Temporal", 1064, 1, "Off|Invented Detail|Invented Detail and Face"},
    {"motion_blur_shutter_angle", "Temporal", 1065, 1},
    {"keyframe_stabilizer", "Temporal", 1066, 1},
    {"keyframe_interval", "Temporal", 1067, 1},
    {"keyframe_offset", "Temporal", 1068, 1},
    {"keyframe_placement", "Temporal", 1069, 1, "Every N Frames|Manual"},
    {"keyframe_manual", "Temporal", 1070, 100},
    {"keyframe_region", "Temporal", 1071, 1, "Whole Face|Eyes|Mouth|Eyes and Mouth"},
    {"keyframe_region_expand", "Temporal", 1072, 1},
    {"keyframe_region_softness", "Temporal", 1073, 1},
    {"automatic_mouth_source", "Advanced", 1074, 1, "Auto|Photographed|Generated (Legacy)"},
    {"keyframe_small_faces", "Temporal", 1075, 1},
    {"frame_edge_fill", "Advanced", 1076, 1, "Own Face|Black"},
    {"plate_grain_mix", "Output", 1077, 100},
    {"automatic_placement_softness", "Output", 1078, 1},
    {"temporal_stabilize", "Performance", 1079, 1},
};

// The panel, row by row from host row 1. Group starts carry the group's disk id; each group end
// takes its start's disk id plus 500.
enum class Entry : std::uint8_t { kControl, kHostOnly, kGroupStart, kGroupEnd };
// Control rows fill in just the entry and name; the label and disk id come from the parameter
// table. The other kinds carry their own.
struct LayoutRow {
  Entry entry;
  std::string_view name;
  std::string_view label = {};
  std::uint32_t disk_id = 0;
  bool collapsed = false;
};
// A control's label and id are deliberately not repeated here, so the panel cannot drift from the
// parameter table.
constexpr LayoutRow C(std::string_view name) { return {Entry::kControl, name}; }
// The name must be one that BuildHostOnly compares against, since that function picks the row's
// type and flags by name.
constexpr LayoutRow HostOnly(std::string_view name, std::string_view label, std::uint32_t id) {
  return {Entry::kHostOnly, name, label, id};
}
constexpr LayoutRow Start(std::string_view name, std::string_view label, std::uint32_t id, bool collapsed = false) {
  return {Entry::kGroupStart, name, label, id, collapsed};
}
// Takes the id of the matching start: End("mouth", 3001) yields 3501. Starts use 3001 to 3012, so
// ends occupy 3501 to 3512 and the two ranges stay apart.
constexpr LayoutRow End(std::string_view name, std::uint32_t start_id) {
  return {Entry::kGroupEnd, name, {}, start_id + 500};
}

// Position is meaning here: the entry at index i becomes host row i + 1, so "preview_policy" is
// row 1 and "aaa", at index 5, is row 6. Inserting or moving an entry renumbers the rows after it.
// Groups nest by order alone, as "masking" does inside "advanced", so each end must follow its
// group's contents and any inner end.
constexpr LayoutRow kLayout[] = {
    C("preview_policy"), C("temporal_stabilize"),
    HostOnly("preview_resolution", "Preview Resolution", 2005), HostOnly("setup", "Quorbelix Setup", 2000),
    Start("mouth", "Mouth", 3001),
      C("aaa"), C("eee"), C("woo"), C("smile"), C("retargeting_mouth"),
    End("mouth", 3001),
    Start("eyes", "Eyes", 3002),
      C("pupil_x"), C("pupil_y"), C("blink"), C("eyebrow"), C("wink"), C("wink_right"), C("retargeting_eyes"),
    End("eyes", 3002),
    Start("pose", "Pose", 3003),
      C("rotate_pitch"), C("rotate_yaw"), C("rotate_roll"),
    End("pose", 3003),
    Start("expression", "Expression", 3004),
      C("source_expression_neutralize"),
    End("expression", 3004),
    Start("fine_tuning", "Fine-Tuning", 3005, true),
      C("gaze_left_x"), C("gaze_left_y"), C("gaze_right_x"), C("gaze_right_y"), C("eyebrow_left"),
      C("eyebrow_right"), C("pose_mix"), C("eyes_mix"), C("mouth_mix"),
    End("fine_tuning", 3005),
    Start("face_detection", "Face Detection", 3006),
      C("face_selection"), C("face_detection_crop_left"), C("face_detection_crop_right"),
      C("face_detection_crop_top"), C("face_detection_crop_bottom"), C("show_face_detectable_region"),
    End("face_detection", 3006),
    Start("temporal", "Temporal", 3007, true),
      C("detail_consistency"), C("temporal_consistency"), C("mouth_motion_smoothing"), C("eye_motion_smoothing"),
      C("motion_blur"), C("motion_blur_shutter_angle"), C("keyframe_stabilizer"), C("keyframe_small_faces"),
      C("keyframe_region"), C("keyframe_region_expand"), C("keyframe_region_softness"), C("keyframe_placement"),
      C("keyframe_interval"), C("keyframe_offset"), C("keyframe_manual"),
    End("temporal", 3007),
    Start("uhd_detail", "UHD Detail", 3008, true),
      C("uhd_detail_reprojection"), C("uhd_detail_reprojection_blend"), C("uhd_detail_temporal_denoise"),
      C("generated_feature_detail"), C("uhd_mouth_pixels"), C("uhd_eye_pixels"), C("plate_grain_mix"),
      C("automatic_placement_softness"),
    End("uhd_detail", 3008),
    Start("performance", "Performance", 3009, true),
      C("decoded_pixel_cache_mb"), C("manual_preview_tier"),
    End("performance", 3009),
    Start("advanced", "Advanced", 3010, true),
      C("automatic_mouth_source"), C("frame_edge_fill"),
      Start("masking", "Masking", 3011, true),
        C("mask_mode"), C("mask_output"), C("mask_expand"), C("mask_feather"), C("mask_eye_left"),
        C("mask_eye_right"), C("mask_brows"), C("mask_nose"), C("mask_mouth"), C("mask_cheeks"), C("mask_jaw"),
        C("mask_forehead"), C("mask_overlay"),
      End("masking", 3011),
    End("advanced", 3010),
    Start("output", "Output", 3012),
      C("input_encoding"), C("inference_backend"), C("gpu_device"), C("cuda_failure_policy"), C("mix"),
      C("no_face_behavior"),
    End("output", 3012),
    HostOnly("editor_binding", "Quorbelix Editor Binding", 2001),
    HostOnly("project_state", "Quorbelix Project State", 2002),
    HostOnly("state_refresh", "Quorbelix State Refresh", 2003),
    HostOnly("state_storage", "Quorbelix State Storage", 2004),
};
// clang-format on

static_assert(std::size(kHostControls) == kParameterCount);
// The array takes its size from its entries, so a missing row fails as surely as an extra one. The
// total is 79 controls, 6 host-only rows, 12 group starts and 12 group ends, or 109.
static_assert(std::size(kLayout) == kPresentationCount);

// ---- derivation ----

constexpr std::size_t ItemCount(std::string_view items) {
  // Without this test an empty list would count as one item, and controls that are not popups
  // would add entries to the choice table.
  if (items.empty()) return 0;
  std::size_t count = 1;
  // Items are separators plus one: "Off|Edit|Protect" has two bars and gives 3.
  for (char c : items) count += c == '|' ? 1 : 0;
  return count;
}

// Drops `index` leading items, then cuts at the next bar. For index 1 of "Off|Edit|Protect" the
// rest is "Edit|Protect" and the result "Edit". The last item has no bar after it, so find returns
// npos and substr keeps the whole rest. The index must be below ItemCount. The result is a view
// into the list without its own terminator, so users must copy it by size.
constexpr std::string_view Item(std::string_view items, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) items = items.substr(items.find('|') + 1);
  return items.substr(0, items.find('|'));
}

// Checks the entry kind as well as the name, so a group or host-only row of the same name cannot
// match. The result is one-based because index 0 of the host's array is the input layer.
constexpr std::int32_t HostRowOf(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kLayout); ++i) {
    if (kLayout[i].entry == Entry::kControl && kLayout[i].name == name)
      return static_cast<std::int32_t>(i + 1);
  }
  // EveryControlHasOneRow() rules this out for the controls in the table.
  return -1;
}

// The zero-based position in kHostControls, which BuildParameters keeps, so it also indexes
// kParameters: "smile" gives 3.
constexpr std::uint32_t CanonicalIndexOf(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kHostControls); ++i) {
    if (kHostControls[i].name == name) return static_cast<std::uint32_t>(i);
  }
  return kNoCanonicalIndex;
}

constexpr ParameterKind KindOf(OperationalParameterKind kind) {
  switch (kind) {
    case OperationalParameterKind::kChoice: return ParameterKind::kPopup;
    case OperationalParameterKind::kInteger: return ParameterKind::kInteger;
    case OperationalParameterKind::kBoolean: return ParameterKind::kCheckbox;
    // Schema kinds not named above are treated as floats, so a new kind that needs another widget
    // must get its own case.
    default: return ParameterKind::kFloat;
  }
}

// Fills the schema's part of a declaration: face controls slide over their soft range and accept
// their hard range; operational controls slide and accept one range, floats in 0.01 steps.
constexpr bool FillFromSchema(ParameterDeclaration& d) {
  // Face controls are searched first, so an id present in both schema lists would take its face
  // entry.
  for (const FaceParameterSpec& face : kFaceParameters) {
    if (d.name != face.id) continue;
    d.label = face.label;
    d.kind = ParameterKind::kFloat;
    d.slider_min = face.min;
    d.slider_max = face.max;
    d.valid_min = face.hard_min;
    d.valid_max = face.hard_max;
    d.default_value = face.default_value;
    d.step = face.increment;
    // Face controls can always take keyframes; operational ones follow the schema's own flag.
    d.animated = true;
    return true;
  }
  for (const OperationalParameterSpec& op : kOperationalParameters) {
    if (d.name != op.id) continue;
    d.label = op.label;
    d.kind = KindOf(op.kind);
    // Slider and valid range start out equal. BuildParameters may shorten the slider afterwards
    // through the host table's slider_max.
    d.slider_min = d.valid_min = op.min;
    d.slider_max = d.valid_max = op.max;
    d.default_value = op.default_value;
    // BuildControl derives the number of decimals from this step: 0.01 at scale 1 gives two.
    d.step = d.kind == ParameterKind::kFloat ? 0.01 : 1.0;
    d.animated = op.animates;
    return true;
  }
  // No schema entry has this name; BuildParameters turns that into a build error.
  return false;
}

constexpr std::array<ParameterDeclaration, kParameterCount> BuildParameters() {
  std::array<ParameterDeclaration, kParameterCount> table{};
  // Running start of the next popup's slice in the choice table. BuildChoices walks the same list
  // in the same order, which is what makes these offsets right.
  std::uint64_t next_choice = 0;
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    // The position in kHostControls becomes the position in kParameters, and with it the slot in
    // every CanonicalValues array. Reordering the list reorders those values.
    const HostControl& host = kHostControls[i];
    ParameterDeclaration& d = table[i];
    d.name = host.name;
    d.group = host.group;
    d.disk_id = host.disk_id;
    // The ordinal counts in table order, while host_row counts in panel order: "smile" has ordinal
    // 4 but host row 9.
    d.ordinal = static_cast<std::uint32_t>(i + 1);
    d.host_row = HostRowOf(host.name);
    d.display_scale = host.display_scale;
    // A throw cannot be part of a constant expression. Since kParametersValue is constexpr,
    // reaching one here is a compile error and not a runtime exception.
    if (!FillFromSchema(d)) throw "a host control is missing from the control schema";
    // Must come after FillFromSchema, which writes slider_max itself. valid_max is left alone, so
    // values beyond the slider's end are still accepted up to the schema's limit.
    if (host.slider_max != 0) d.slider_max = host.slider_max;
    if (d.kind == ParameterKind::kPopup) {
      // The first popup, "input_encoding", gets offset 0 and 5 items; "inference_backend" then
      // starts at 5 with 4 items, and "cuda_failure_policy" at 9.
      d.first_choice = next_choice;
      d.choice_count = ItemCount(host.items);
      next_choice += d.choice_count;
      // Popup values run from 0 to valid_max, so five labels need a maximum of 4. A mismatch would
      // leave values without a label or labels that fail the range check.
      if (d.choice_count != static_cast<std::uint64_t>(d.valid_max) + 1)
        throw "popup items do not match its range";
    } else if (!host.items.empty()) {
      throw "items given for a control that is not a popup";
    }
  }
  // Ties the declared constant to the labels actually listed. Adding or removing an item means
  // changing kChoiceCount too, and this check is also why BuildChoices fills its array exactly.
  if (next_choice != kChoiceCount) throw "popup item count";
  return table;
}

constexpr std::array<ChoiceDeclaration, kChoiceCount> BuildChoices() {
  std::array<ChoiceDeclaration, kChoiceCount> choices{};
  std::size_t next = 0;
  for (const HostControl& host : kHostControls) {
    // Values restart at 0 for each popup, and controls without items add nothing. Entry 5 of the
    // result is therefore value 0, "Auto", of "inference_backend".
    for (std::size_t item = 0; item < ItemCount(host.items); ++item) {
      choices[next++] = ChoiceDeclaration{item, Item(host.items, item)};
    }
  }
  return choices;
}

// Takes the finished parameters as an argument so that control rows copy their label and disk id
// from there, which keeps DeclareParameters' comparison of the two tables true.
constexpr std::array<PresentationDeclaration, kPresentationCount> BuildPresentation(
    const std::array<ParameterDeclaration, kParameterCount>& parameters) {
  std::array<PresentationDeclaration, kPresentationCount> rows{};
  for (std::size_t i = 0; i < kPresentationCount; ++i) {
    const LayoutRow& layout = kLayout[i];
    PresentationDeclaration& row = rows[i];
    row.name = layout.name;
    // The same index plus one as in HostRowOf, so a control's row number agrees in both tables.
    row.host_row = static_cast<std::uint32_t>(i + 1);
    switch (layout.entry) {
      case Entry::kControl: {
        row.kind = PresentationKind::kControl;
        // Written for control rows only; DeclareParameters uses it to reach the control's
        // declaration and its bit in the hidden set.
        row.canonical_index = CanonicalIndexOf(layout.name);
        if (row.canonical_index == kNoCanonicalIndex) throw "the layout names an unknown control";
        row.label = parameters[row.canonical_index].label;
        row.disk_id = parameters[row.canonical_index].disk_id;
        break;
      }
      case Entry::kHostOnly:
        row.kind = PresentationKind::kHostOnly;
        row.label = layout.label;
        row.disk_id = layout.disk_id;
        break;
      case Entry::kGroupStart:
        row.kind = PresentationKind::kGroupStart;
        row.label = layout.label;
        row.disk_id = layout.disk_id;
        row.starts_collapsed = layout.collapsed;
        break;
      // No label is copied, since a group end shows no name in the panel.
      case Entry::kGroupEnd:
        row.kind = PresentationKind::kGroupEnd;
        row.disk_id = layout.disk_id;
        break;
    }
  }
  return rows;
}

// A control without a row would carry host row -1 and could not be checked out. One listed twice
// would be declared twice under the same disk id, while HostRowOf reports just the first place.
// Each comparison adds 0 or 1, so the sum must be exactly 1.
constexpr bool EveryControlHasOneRow() {
  for (const HostControl& host : kHostControls) {
    int rows = 0;
    for (const LayoutRow& layout : kLayout)
      rows += layout.entry == Entry::kControl && layout.name == host.name;
    if (rows != 1) return false;
  }
  return true;
}
static_assert(EveryControlHasOneRow());

}  // namespace

// Being constexpr forces BuildParameters, with its checks, to run at compile time, and lets
// BuildPresentation read the result as a constant instead of depending on initialisation order.
constexpr std::array<ParameterDeclaration, kParameterCount> kParametersValue = BuildParameters();
const std::array<ParameterDeclaration, kParameterCount> kParameters = kParametersValue;
const std::array<PresentationDeclaration, kPresentationCount> kPresentation =
    BuildPresentation(kParametersValue);
// The labels are views into the string literals of kHostControls, which last for the whole
// program, so no text is copied or owned here.
const std::array<ChoiceDeclaration, kChoiceCount> kChoices = BuildChoices();

}  // namespace quorbelix::adobe::generated
