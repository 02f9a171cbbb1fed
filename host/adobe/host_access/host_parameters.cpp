/*
 * Walks the generated panel table at setup and hands the host one parameter definition per row,
 * then later turns the host's values back into canonical ones. DeclareParameters is the entry
 * point for setup: it delegates control rows to BuildControl and host-only rows to BuildHostOnly,
 * and stops at the first error. During rendering, CheckOutCanonicalValue fetches a row and passes
 * it through ReadCanonicalValue, which undoes the scaling and one-based popup numbering applied at
 * setup. The visibility functions work purely on canonical values. There is no mutable shared
 * state; the generated tables tie everything together through their row order.
 */
#include "host/adobe/host_access/host_parameters.h"

#include <cmath>
#include <cstring>
#include <string>

#include "core/diagnostic_log.h"
#include "core/platform.h"
#include "renderer/exchange/native_records.h"

namespace quorbelix::adobe {
namespace {

using generated::kChoiceCount;
using generated::kChoices;
using generated::kParameters;
using generated::ParameterDeclaration;
using generated::ParameterKind;
using generated::PresentationDeclaration;
using generated::PresentationKind;

// 16 × 2^30 bytes. The comparison below is strict, so a machine reporting exactly this amount gets
// the smaller cache default.
constexpr std::uint64_t kSixteenGiB = 17179869184ull;
// Doubles hold every whole number up to this limit exactly, and as a power of two it also survives
// FloatSlider's narrowing to float unchanged.
constexpr double kTwoPow52 = 4503599627370496.0;
constexpr double kTwoPow48 = 281474976710656.0;

// Returns kParameters.size() for an unknown name. ParameterValue turns that into 0, but
// bitset::set throws std::out_of_range on it, so the names listed in the visibility functions must
// exist in the table.
std::size_t IndexOf(std::string_view name) {
  for (std::size_t i = 0; i < kParameters.size(); ++i) {
    if (kParameters[i].name == name) return i;
  }
  return kParameters.size();
}

// Longer labels are cut at the host's limit. The terminator goes at index `length`, so a label of
// full length uses one byte beyond the limit.
void SetName(PF_ParamDef& def, std::string_view label) {
  const std::size_t length = std::min<std::size_t>(label.size(), PF_MAX_EFFECT_PARAM_NAME_LEN);
  // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (length != 0) std::memcpy(def.name, label.data(), length);
  def.name[length] = '\0';
}

// Used for host-only rows, whose slider spans the whole valid range. The value stays a double
// while the limits and default are narrowed to float.
void FloatSlider(PF_ParamDef& def, double low, double high, double value) {
  def.param_type = PF_Param_FLOAT_SLIDER;
  def.u.fs_d.valid_min = def.u.fs_d.slider_min = static_cast<float>(low);
  def.u.fs_d.valid_max = def.u.fs_d.slider_max = static_cast<float>(high);
  def.u.fs_d.value = value;
  def.u.fs_d.dephault = static_cast<float>(value);
}

// `value` is one-based, as the host counts popup items. The definition keeps just the pointer, so
// `items` must stay alive until add_param has returned.
void Popup(PF_ParamDef& def, const char* items, A_short count, A_short value) {
  def.param_type = PF_Param_POPUP;
  def.u.pd.namesptr = items;
  def.u.pd.num_choices = count;
  def.u.pd.value = value;
  def.u.pd.dephault = value;
}

// Popup item names, joined with '|' in the host's 256-byte buffer.
PF_Err PopupItems(const ParameterDeclaration& control, char (&buffer)[256]) {
  const std::uint64_t first = control.first_choice;
  const std::uint64_t count = control.choice_count;
  // Comparing count with kChoiceCount - first avoids the overflow that first + count could have.
  // The limit of 32767 is the largest A_short, the type BuildControl casts the count to.
  if (first > kChoiceCount || count > kChoiceCount - first || count < 1 || count > 32767) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  std::size_t used = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const generated::ChoiceDeclaration& choice = kChoices[first + i];
    // The host reports an item's position, and ReadCanonicalValue takes that position minus one as
    // the value. This works only if the values run 0, 1, 2 without gaps.
    if (choice.value != i || choice.label.size() > 255) return PF_Err_BAD_CALLBACK_PARAM;
    const std::size_t needed = choice.label.size() + (i == 0 ? 0 : 1);
    // `needed` includes the separator before every item but the first, and 255 leaves one byte for
    // the terminator. "Off|Edit|Protect" uses 3 + 5 + 8 = 16 bytes, with the terminator at index
    // 16.
    if (used + needed > 255) return PF_Err_BAD_CALLBACK_PARAM;
    if (i != 0) buffer[used++] = '|';
    std::memcpy(buffer + used, choice.label.data(), choice.label.size());
    used += choice.label.size();
  }
  buffer[used] = '\0';
  return PF_Err_NONE;
}

// A canonical control's row. `items` must outlive the add_param call.
PF_Err BuildControl(const ParameterDeclaration& control, bool hidden, PF_ParamDef& def, char (&items)[256]) {
  if (control.disk_id < 1) return PF_Err_BAD_CALLBACK_PARAM;
  // Supervised rows make the host report user changes to the effect. Controls that cannot be
  // animated also refuse keyframes.
  def.flags =
      control.animated ? PF_ParamFlag_SUPERVISE : PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY;
  if (hidden) def.ui_flags |= PF_PUI_INVISIBLE;
  switch (control.kind) {
    case ParameterKind::kFloat: {
      // The table holds canonical units, so limits and default are multiplied for display: at a
      // scale of 100, a canonical 0.5 shows as 50. Integers, checkboxes and popups below ignore
      // the scale.
      const double scale = control.display_scale;
      def.param_type = PF_Param_FLOAT_SLIDER;
      def.u.fs_d.valid_min = static_cast<float>(control.valid_min * scale);
      def.u.fs_d.valid_max = static_cast<float>(control.valid_max * scale);
      def.u.fs_d.slider_min = static_cast<float>(control.slider_min * scale);
      def.u.fs_d.slider_max = static_cast<float>(control.slider_max * scale);
      def.u.fs_d.value = control.default_value * scale;
      def.u.fs_d.dephault = static_cast<float>(control.default_value * scale);
      // A scale of 100 or a range of exactly 0 to 100 is shown as a percentage with one decimal.
      // Otherwise a step of 0.01 at scale 1 is below 0.1 and gets two decimals, while a step of 1
      // gets one.
      const bool percent = scale == 100 || (control.valid_min == 0 && control.valid_max == 100);
      def.u.fs_d.display_flags = percent ? PF_ValueDisplayFlag_PERCENT : PF_ValueDisplayFlag_NONE;
      def.u.fs_d.precision = percent ? 1 : (control.step * scale < 0.1 ? 2 : 1);
      def.u.fs_d.fs_flags = 0;
      return PF_Err_NONE;
    }
    case ParameterKind::kInteger: {
      def.param_type = PF_Param_SLIDER;
      PF_ParamValue value = static_cast<PF_ParamValue>(control.default_value);
      // This default depends on the machine and replaces the table's value in the host row alone;
      // DefaultCanonicalValues() still returns the table's value. The larger choice, 512, is also
      // the slider's right end in the host table.
      if (control.name == "decoded_pixel_cache_mb") value = PhysicalMemoryBytes() > kSixteenGiB ? 512 : 128;
      def.u.sd.value = def.u.sd.dephault = value;
      def.u.sd.valid_min = static_cast<PF_ParamValue>(control.valid_min);
      def.u.sd.valid_max = static_cast<PF_ParamValue>(control.valid_max);
      def.u.sd.slider_min = static_cast<PF_ParamValue>(control.slider_min);
      def.u.sd.slider_max = static_cast<PF_ParamValue>(control.slider_max);
      return PF_Err_NONE;
    }
    case ParameterKind::kCheckbox:
      def.param_type = PF_Param_CHECKBOX;
      def.u.bd.value = static_cast<PF_ParamValue>(control.default_value);
      def.u.bd.dephault = control.default_value != 0;
      def.u.bd.nameptr = "";
      return PF_Err_NONE;
    case ParameterKind::kPopup: {
      if (PF_Err err = PopupItems(control, items)) return err;
      const double d = std::trunc(control.default_value);
      // Written as a negated range test so that a NaN default is refused too, before the cast to
      // A_short.
      if (!(d >= 0 && d < static_cast<double>(control.choice_count))) return PF_Err_BAD_CALLBACK_PARAM;
      // Canonical items count from 0 and host items from 1, so a default of 0 selects host item 1.
      Popup(def, items, static_cast<A_short>(control.choice_count), static_cast<A_short>(d + 1));
      return PF_Err_NONE;
    }
  }
  // Reached only when the kind is none of the enumerators handled above.
  return PF_Err_INTERNAL_STRUCT_DAMAGED;
}

// A host-only row; `state_handle` receives the project-state default handle it made.
PF_Err BuildHostOnly(const PresentationDeclaration& row, const PF_InData& in, PF_ParamDef& def,
                     PF_Handle& state_handle) {
  const bool premiere = in.appl_id == PF_ApplId_PREMIERE;
  // Premiere alone gets the flag that forbids interpolating between keyframes; elsewhere the term
  // adds nothing.
  const PF_ParamFlags no_interp = premiere ? PF_ParamFlag_CANNOT_INTERP : 0;
  if (row.name == "preview_resolution") {
    def.flags = PF_ParamFlag_CANNOT_TIME_VARY;
    // The item count is given by hand and must match the '|' separated list, which the host reads
    // as a C string. The third item is the default.
    Popup(def, generated::kPreviewResolutionItems.data(), 5, 3);
  } else if (row.name == "setup") {
    def.flags = PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY;
    Popup(def, generated::kSetupItems.data(), 3, 1);
  } else if (row.name == "editor_binding") {
    def.flags = PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY | no_interp;
    def.ui_flags = PF_PUI_INVISIBLE;
    FloatSlider(def, 0, kTwoPow52, 0);
  } else if (row.name == "project_state") {
    def.param_type = PF_Param_ARBITRARY_DATA;
    def.flags = PF_ParamFlag_CANNOT_TIME_VARY | no_interp;
    // After Effects is also told to give the row no space in the effect controls panel; Premiere
    // gets the invisible flag alone.
    def.ui_flags = premiere ? PF_PUI_INVISIBLE : PF_PUI_INVISIBLE | PF_PUI_NO_ECW_UI;
    def.u.arb_d.id = premiere ? generated::kProjectStateArbitraryIdPremiere
                              : generated::kProjectStateArbitraryIdAfterEffects;
    const PF_UtilCallbacks* utils = in.utils;
    // All four callbacks are checked before the first is used, so no handle is made that could not
    // then be locked, filled or released.
    if (utils == nullptr || utils->host_new_handle == nullptr || utils->host_lock_handle == nullptr ||
        utils->host_unlock_handle == nullptr || utils->host_dispose_handle == nullptr) {
      return PF_Err_OUT_OF_MEMORY;
    }
    PF_Handle handle = utils->host_new_handle(1);
    if (handle == nullptr) return PF_Err_OUT_OF_MEMORY;
    auto* bytes = static_cast<unsigned char*>(utils->host_lock_handle(handle));
    if (bytes == nullptr) {
      // The handle has not been handed to anyone yet, so a failed lock must release it here.
      utils->host_dispose_handle(handle);
      return PF_Err_OUT_OF_MEMORY;
    }
    bytes[0] = 0;  // the unset project state
    utils->host_unlock_handle(handle);
    def.u.arb_d.dephault = handle;
    // Set only once the default is complete, so DeclareParameters sees a null handle after any
    // earlier failure and has nothing to release.
    state_handle = handle;
  } else if (row.name == "state_refresh") {
    def.flags = PF_ParamFlag_CANNOT_TIME_VARY | no_interp;
    def.ui_flags = PF_PUI_INVISIBLE;
    FloatSlider(def, 0, 1, 0);
  } else if (row.name == "state_storage") {
    // Premiere keeps keyframes of this row: it carries the node state words.
    def.flags = premiere ? PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_INTERP
                         : PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY;
    def.ui_flags = PF_PUI_INVISIBLE;
    // Premiere needs room for the stored words, up to 2^48, which a double holds exactly; the
    // other host gets a plain 0 to 1 range.
    FloatSlider(def, 0, premiere ? kTwoPow48 : 1, 0);
  } else {
    // Rows are recognised by name, so a host-only row added to or renamed in the layout needs a
    // matching branch here, or setup fails.
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  return PF_Err_NONE;
}

}  // namespace

// Values are in canonical units and kParameters order, without the display scale.
CanonicalValues DefaultCanonicalValues() {
  CanonicalValues values{};
  for (std::size_t i = 0; i < kParameters.size(); ++i) values[i] = kParameters[i].default_value;
  return values;
}

// Building the string or writing the line may throw. Swallowing it keeps a logging failure from
// escaping into the host or changing the setup result.
void LogParamsSetup(std::string_view text) {
  try {
    WriteDiagnosticLogLine("adobe params setup " + std::string(text));
  } catch (...) {
  }
}

PF_Err DeclareParameters(PF_InData* in_data, PF_OutData* out_data) {
  if (in_data == nullptr || out_data == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  if (native::CanonicalParameterSchema().size() != native::kCanonicalParameterCount) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  const bool premiere = in_data->appl_id == PF_ApplId_PREMIERE;
  const ControlSet hidden = premiere ? HiddenControls(DefaultCanonicalValues()) : ControlSet{};

  std::uint32_t counter = 1;
  for (const PresentationDeclaration& row : generated::kPresentation) {
    // add_param appends, so a row's position in the table becomes its host index.
    // CheckOutCanonicalValue later uses host_row as that index, and a gap or swap would make it
    // read the wrong parameter.
    if (row.host_row != counter) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    PF_ParamDef def{};
    def.uu.id = static_cast<A_long>(row.disk_id);
    SetName(def, row.label);
    // Lives in the loop body rather than in BuildControl because a popup definition points into it
    // until add_param returns.
    char items[256] = {};
    PF_Handle state_handle = nullptr;
    PF_Err answer = PF_Err_NONE;
    switch (row.kind) {
      case PresentationKind::kGroupStart:
        def.param_type = PF_Param_GROUP_START;
        if (row.starts_collapsed) def.flags |= PF_ParamFlag_START_COLLAPSED;
        break;
      case PresentationKind::kGroupEnd:
        def.param_type = PF_Param_GROUP_END;
        def.name[0] = '\0';
        break;
      case PresentationKind::kControl: {
        if (row.canonical_index >= kParameters.size()) return PF_Err_INTERNAL_STRUCT_DAMAGED;
        const ParameterDeclaration& control = kParameters[row.canonical_index];
        // The panel table and the control table each carry the row and disk id. A disagreement
        // would give one control's range and default to another control's row.
        if (control.host_row != static_cast<std::int32_t>(row.host_row) || control.disk_id != row.disk_id) {
          return PF_Err_INTERNAL_STRUCT_DAMAGED;
        }
        answer = BuildControl(control, hidden.test(row.canonical_index), def, items);
        break;
      }
      case PresentationKind::kHostOnly: answer = BuildHostOnly(row, *in_data, def, state_handle); break;
    }
    // The release below may use in_data->utils unchecked: state_handle is non-null only after
    // BuildHostOnly has verified utils and its dispose callback.
    if (answer == PF_Err_NONE) {
      if (in_data->inter.add_param == nullptr) {
        answer = PF_Err_INVALID_CALLBACK;
      } else {
        // Index -1 appends the row after those already declared.
        answer = in_data->inter.add_param(in_data->effect_ref, -1, &def);
      }
      // A refused row leaves its default handle with us.
      if (answer != PF_Err_NONE && state_handle != nullptr) in_data->utils->host_dispose_handle(state_handle);
    }
    if (answer != PF_Err_NONE) {
      LogParamsSetup("failed index=" + std::to_string(row.host_row) + " id=" + std::to_string(row.disk_id) +
                     " error=" + std::to_string(answer));
      // Rows added before the failure are not withdrawn, and num_params is left untouched.
      return answer;
    }
    ++counter;
  }
  // The extra one is the input layer at index 0, giving 109 + 1 = 110.
  out_data->num_params = static_cast<A_long>(generated::kPresentationCount + 1);
  LogParamsSetup("complete");
  return PF_Err_NONE;
}

std::optional<double> ReadCanonicalValue(const ParameterDeclaration& declaration, const PF_ParamDef& row) {
  double value = 0;
  switch (declaration.kind) {
    case ParameterKind::kFloat:
      // The type decides which union member is valid, so each case checks it before reading.
      if (row.param_type != PF_Param_FLOAT_SLIDER) return std::nullopt;
      value =
          declaration.display_scale == 1 ? row.u.fs_d.value : row.u.fs_d.value / declaration.display_scale;
      break;
    case ParameterKind::kPopup: {
      if (row.param_type != PF_Param_POPUP) return std::nullopt;
      PF_ParamValue v = row.u.pd.value;
      // A stored third item of the generated-detail popup reads as its last one.
      if (declaration.name == "generated_feature_detail" && v == 3) v = 2;
      // Testing v < 1 first keeps a negative number from becoming a huge one in the unsigned cast.
      if (v < 1 || static_cast<std::uint64_t>(v) > declaration.choice_count) return std::nullopt;
      value = v - 1;
      break;
    }
    case ParameterKind::kInteger:
      if (row.param_type != PF_Param_SLIDER) return std::nullopt;
      value = row.u.sd.value;
      break;
    case ParameterKind::kCheckbox:
      if (row.param_type != PF_Param_CHECKBOX) return std::nullopt;
      value = row.u.bd.value != 0 ? 1 : 0;
      break;
  }
  // The range is canonical, so this runs after unscaling: a host value of 150 at scale 100 is
  // tested as 1.5. The finite test is needed because NaN would pass both comparisons.
  if (!std::isfinite(value) || value < declaration.valid_min || value > declaration.valid_max)
    return std::nullopt;
  return value;
}

// Multiplying and then dividing can round to a different double. The product is tried first, then
// the next double above, then the one below, each tested with the division ReadCanonicalValue
// performs. For 0.5 at scale 100, 50 / 100 gives 0.5 at once.
double HostValueForCanonical(double canonical, double display_scale) {
  if (!std::isfinite(canonical) || display_scale == 1) return canonical;
  const double host = canonical * display_scale;
  if (host / display_scale == canonical) return host;
  const double above = std::nextafter(host, INFINITY);
  if (above / display_scale == canonical) return above;
  const double below = std::nextafter(host, -INFINITY);
  if (below / display_scale == canonical) return below;
  return host;
}

double ParameterValue(const CanonicalValues& values, std::string_view name) {
  const std::size_t index = IndexOf(name);
  return index < values.size() ? values[index] : 0;
}

bool TemporalFeatureRequested(const CanonicalValues& values) {
  for (std::string_view name : {"temporal_consistency", "motion_blur", "detail_consistency",
                                "keyframe_stabilizer", "eye_motion_smoothing", "mouth_motion_smoothing"}) {
    if (!(ParameterValue(values, name) == 0)) return true;  // a NaN counts as set
  }
  return false;
}

// With mask_mode 0 both mask blocks apply and hide twelve controls; mode 1 hides the eight
// regions; mode 2 hides none of them.
ControlSet HiddenControls(const CanonicalValues& values) {
  ControlSet hidden;
  auto hide = [&hidden](std::string_view name) { hidden.set(IndexOf(name)); };
  const double mask_mode = ParameterValue(values, "mask_mode");
  if (mask_mode == 0) {
    for (std::string_view name : {"mask_expand", "mask_feather", "mask_overlay", "mask_output"}) hide(name);
  }
  if (mask_mode != 2) {
    for (std::string_view name : {"mask_eye_left", "mask_eye_right", "mask_brows", "mask_nose", "mask_mouth",
                                  "mask_cheeks", "mask_jaw", "mask_forehead"}) {
      hide(name);
    }
  }
  if (ParameterValue(values, "motion_blur") == 0) hide("motion_blur_shutter_angle");
  const double placement = ParameterValue(values, "keyframe_placement");
  // Placement 0 hides the manual key, and 1 hides interval and offset. Any other value, NaN
  // included, hides all three.
  if (placement != 0) {
    hide("keyframe_interval");
    hide("keyframe_offset");
  }
  if (placement != 1) hide("keyframe_manual");
  return hidden;
}

// Must list every control HiddenControls can hide: 12 for masks, 1 for shutter angle and 3 for
// keyframes. A new hide rule there needs its name added here.
ControlSet VisibilityControlledControls() {
  ControlSet set;
  for (std::string_view name :
       {"mask_expand", "mask_feather", "mask_overlay", "mask_output", "mask_eye_left", "mask_eye_right",
        "mask_brows", "mask_nose", "mask_mouth", "mask_cheeks", "mask_jaw", "mask_forehead",
        "motion_blur_shutter_angle", "keyframe_interval", "keyframe_offset", "keyframe_manual"}) {
    set.set(IndexOf(name));
  }
  return set;
}

CheckedOutValue CheckOutCanonicalValue(const PF_InData* in_data,
                                       const generated::ParameterDeclaration& control, A_long time) {
  // The empty result carries the default status, kCheckoutFailed.
  if (in_data == nullptr || in_data->inter.checkout_param == nullptr) return {};
  PF_ParamDef def{};
  if (in_data->inter.checkout_param(in_data->effect_ref, control.host_row, time, in_data->time_step,
                                    in_data->time_scale, &def) != PF_Err_NONE) {
    return {};
  }
  // The value is copied out before the check-in, after which the definition must no longer be
  // read.
  const auto value = ReadCanonicalValue(control, def);
  if (in_data->inter.checkin_param != nullptr) in_data->inter.checkin_param(in_data->effect_ref, &def);
  // The host did deliver a row, but its type or value was refused, which callers can tell apart
  // from a failed checkout.
  if (!value) return {CheckedOutStatus::kInvalid, 0};
  return {CheckedOutStatus::kRead, *value};
}

}  // namespace quorbelix::adobe
