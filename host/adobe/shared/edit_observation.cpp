/*
 * Turns activity in the host's effect panel into state on the registered effect instance. Edits
 * reach the instance through NotifyEdit: Premiere Pro compares a full reading of the controls with
 * the instance's observation record, while other hosts use only the changed row. The end of a drag
 * is handled in two steps that share the drag-release count and the preview shown last.
 * SettleDragRelease has to run before ReleaseDragPreviews, because it reads the current preview
 * and records its result under the count that the release is about to reach. Visibility updates
 * are separate and need only the control values and the last applied hidden set.
 */
#include "host/adobe/shared/edit_observation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "core/diagnostic_log.h"
#include "core/platform.h"
#include "host/adobe/host_access/suite_scope.h"
#include "host/adobe/shared/instance_registry.h"
#include "host/adobe/shared/premiere_graph.h"
#include "host/adobe/shared/premiere_media_path.h"

namespace quorbelix::adobe {
namespace {

using generated::kParameterCount;
using generated::kParameters;
using generated::ParameterDeclaration;

bool IsPremiere(const PF_InData* in_data) {
  return in_data != nullptr && in_data->appl_id == PF_ApplId_PREMIERE;
}

// The host row of parameter index `row`, or null when the array or the row is missing.
PF_ParamDef* HostRow(const PF_InData* in_data, PF_ParamDef* params[], int row) {
  // num_params bounds the index because the host's array carries no length of its own. The entry
  // returned can itself be null, so callers test the result either way.
  if (in_data == nullptr || params == nullptr || row < 0 || row >= in_data->num_params) return nullptr;
  return params[row];
}

std::optional<double> ReadControl(const PF_InData* in_data, PF_ParamDef* params[], std::size_t control) {
  const PF_ParamDef* row = HostRow(in_data, params, kParameters[control].host_row);
  if (row == nullptr) return std::nullopt;
  return ReadCanonicalValue(kParameters[control], *row);
}

// All 79 canonical values from their host rows; empty when one is missing or unreadable.
std::optional<CanonicalValues> ReadControls(const PF_InData* in_data, PF_ParamDef* params[]) {
  // One unreadable row discards the whole set, so callers never compare or observe a mix of real
  // values and the zeros this array starts with.
  CanonicalValues values{};
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    const std::optional<double> value = ReadControl(in_data, params, i);
    if (!value) return std::nullopt;
    values[i] = *value;
  }
  return values;
}

// The host's current time in frames; only called with a non-zero time step.
double CallbackFrame(const PF_InData& in_data) {
  // Both operands are converted before dividing so that a time between frames keeps its fraction:
  // a time of 250 with a step of 100 gives 2.5, not 2.
  return static_cast<double>(in_data.current_time) / static_cast<double>(in_data.time_step);
}

// Looks the instance up with Find instead of EngineInstance, so an effect without a registered
// instance yields null and the caller stops there.
std::shared_ptr<ProductionEffectState> RegisteredInstance(const PF_InData* in_data) {
  const std::optional<std::int64_t> engine_id = QueryFilterInstanceId(in_data);
  if (!engine_id) return nullptr;
  return ModuleRuntime::Instance().registry.Find(*engine_id);
}

// The detail is appended directly to the control's name, so it has to begin with its own space.
void LogSettleSkipped(std::size_t control, const std::string& detail) {
  WriteDiagnosticLogLine(
      "adobe drag release settle skipped parameter=" + std::string(kParameters[control].name) + detail);
}

// The frame of the clip's source at the host's current time, through the clip's clock.
std::optional<double> ClockFrame(const PF_InData& in_data, const PremiereSourceClock& clock,
                                 std::int64_t ticks_per_second) {
  if (in_data.current_time < 0) return std::nullopt;
  const double tps = static_cast<double>(ticks_per_second);
  // The comparisons are written as negated "greater than" tests so that NaN fails them too. Past
  // this point the divisor below is positive.
  if (!(ticks_per_second > 0) || !std::isfinite(clock.frame_seconds) || !(clock.frame_seconds > 0) ||
      !std::isfinite(clock.origin_ticks) || !std::isfinite(clock.last_frame) || clock.last_frame < 0) {
    return std::nullopt;
  }
  const double seconds = static_cast<double>(in_data.current_time) / static_cast<double>(in_data.time_scale);
  // The time is converted to ticks, moved to the clip's origin and divided by the ticks in one
  // frame. With time 50 at scale 25, 1000 ticks per second, an origin of 400 and frames of 0.04 s,
  // that is (2000 - 400) / 40 = frame 40. The caller has already ruled out a zero time scale.
  const double frame = SnapFrame((seconds * tps - clock.origin_ticks) / (clock.frame_seconds * tps));
  if (!std::isfinite(frame)) return std::nullopt;
  // The last frame is inclusive: with last_frame 40 the time that maps to 40 is accepted and one
  // that maps to 41 is not.
  if (frame < 0 || frame > clock.last_frame) return std::nullopt;
  return frame;
}

void ObservePremiere(const PF_InData& in_data, PF_ParamDef* params[],
                     const PF_UserChangedParamExtra* change) {
  const std::optional<std::int64_t> engine_id = QueryFilterInstanceId(&in_data);
  if (!engine_id) return;
  const std::optional<double> frame = QueryNativeUIFrame(&in_data);
  if (!frame) return;
  const std::shared_ptr<ProductionEffectState> instance = EngineInstance(*engine_id);
  if (instance == nullptr) return;
  // The focus moves before the values are read, so admission follows the panel's frame even when
  // no control turns out to have changed.
  instance->admission().FocusFrame(*frame, false);
  const std::optional<CanonicalValues> values = ReadControls(&in_data, params);
  if (!values) return;
  const auto result = instance->ui_observation().Observe(instance->rights().Epoch(), *frame, *values);
  if (!result.accepted) return;
  // An interface update has no changed row, and -1 stands for that in the comparison below.
  const int index = change == nullptr ? -1 : change->param_index;
  const std::string origin = change == nullptr ? "ui-observation" : "user-change";
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    // When the observation was reset, the row named by the host still counts as an edit even if
    // the comparison did not flag it. Without this, that edit would not reach NotifyEdit.
    if (!result.changed[i] && !(result.reset && kParameters[i].host_row == index)) continue;
    WriteDiagnosticLogLine("adobe native edit frame=" + FixedSix(*frame) +
                           " callback_frame=" + FixedSix(CallbackFrame(in_data)) +
                           " parameter=" + std::string(kParameters[i].name) + " origin=" + origin);
    instance->NotifyEdit(kParameters[i].name, *frame);
  }
  // The generation is read only after the loop, because the NotifyEdit calls report changes to the
  // renderer first. The observation is therefore confirmed against the generation that includes
  // them.
  instance->ui_observation().ConfirmGeneration(result.generation,
                                               instance->renderer().EditSnapshot().change_generation);
}

// After Effects keeps no observation: only the changed row is an edit.
void ObserveOtherHost(const PF_InData& in_data, const PF_UserChangedParamExtra* change) {
  // The zero test protects the division in CallbackFrame; QueryNativeUIFrame rejects negative
  // steps as well.
  if (change == nullptr || in_data.time_step == 0) return;
  const std::optional<std::int64_t> engine_id = InstanceEngineId(&in_data);
  if (!engine_id) return;
  const std::shared_ptr<ProductionEffectState> instance = EngineInstance(*engine_id);
  if (instance == nullptr) return;
  for (const ParameterDeclaration& control : kParameters) {
    // The frame is queried only after a row matches, so a changed row that belongs to no declared
    // control logs and notifies nothing.
    if (control.host_row != change->param_index) continue;
    const std::optional<double> frame = QueryNativeUIFrame(&in_data);
    if (!frame) return;
    WriteDiagnosticLogLine("adobe native edit frame=" + FixedSix(*frame) +
                           " callback_frame=" + FixedSix(CallbackFrame(in_data)));
    instance->NotifyEdit(control.name, *frame);
  }
}

}  // namespace

void SynchronizeControlVisibility(const PF_InData* in_data, PF_ParamDef* params[]) {
  if (!IsPremiere(in_data)) return;
  const auto start = std::chrono::steady_clock::now();
  const std::optional<CanonicalValues> values = ReadControls(in_data, params);
  if (!values) return;
  const std::optional<std::int64_t> engine_id = QueryFilterInstanceId(in_data);
  if (!engine_id) return;
  const std::shared_ptr<ProductionEffectState> instance = EngineInstance(*engine_id);
  if (instance == nullptr) return;

  const ControlSet now = HiddenControls(*values);
  const ControlSet previous = instance->ExchangeHiddenControls(now, HiddenControls(DefaultCanonicalValues()));
  // The exclusive-or leaves the controls whose state differs between the two sets. If A was hidden
  // and now only B is, both bits are set: A is shown again and B is hidden. The mask then drops
  // controls whose visibility is not governed by the settings.
  const ControlSet toggles = (now ^ previous) & VisibilityControlledControls();
  if (toggles.none()) return;

  int updates = 0;
  {
    SuiteScope<PF_ParamUtilsSuite3> suite(in_data, kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3);
    if (suite && suite->PF_UpdateParamUI != nullptr) {
      bool all_answered = true;
      for (std::size_t i = 0; i < kParameterCount; ++i) {
        if (!toggles[i]) continue;
        const PF_ParamDef* row = HostRow(in_data, params, kParameters[i].host_row);
        if (row == nullptr) continue;
        // The flag is changed on a copy, so the host's own row stays as it was and the new state
        // reaches the host only through the suite call.
        PF_ParamDef copy = *row;
        if (now[i])
          copy.ui_flags |= PF_PUI_INVISIBLE;
        else
          copy.ui_flags &= ~static_cast<PF_ParamUIFlags>(PF_PUI_INVISIBLE);
        if (suite->PF_UpdateParamUI(in_data->effect_ref, kParameters[i].host_row, &copy) == PF_Err_NONE)
          ++updates;
        else
          all_answered = false;
      }
      // A single refused update marks the suite use as not succeeded, though the remaining
      // controls are still tried.
      suite.SetSucceeded(all_answered);
    }
  }
  using Milliseconds = std::chrono::duration<double, std::milli>;
  WriteDiagnosticLogLine("adobe ui visibility updates=" + std::to_string(updates) + " elapsed_ms=" +
                         FixedSix(Milliseconds(std::chrono::steady_clock::now() - start).count()));
}

std::optional<double> QueryNativeUIFrame(const PF_InData* in_data) {
  if (in_data == nullptr || in_data->time_step <= 0 || in_data->time_scale == 0) return std::nullopt;
  if (in_data->appl_id != PF_ApplId_PREMIERE) return CallbackFrame(*in_data);
  PremiereGraphSource graph;
  QueryMediaPath(in_data, &graph, nullptr, false, true, false);
  // Only a missing clock falls back to the callback frame. A clock that rejects the time gives an
  // empty result, so no edit is registered at a frame outside the clip.
  if (!graph.clock) return CallbackFrame(*in_data);
  return ClockFrame(*in_data, *graph.clock, graph.ticks_per_second);
}

void ObserveNativeUI(const PF_InData* in_data, PF_ParamDef* params[],
                     const PF_UserChangedParamExtra* change) {
  if (in_data == nullptr) return;
  if (in_data->appl_id == PF_ApplId_PREMIERE) {
    try {
      ObservePremiere(*in_data, params, change);
    } catch (...) {
      WriteDiagnosticLogLine("adobe native UI observation failed");
    }
    return;
  }
  try {
    ObserveOtherHost(*in_data, change);
  } catch (...) {
    WriteDiagnosticLogLine("adobe native edit registration failed");
  }
}

// The distance is measured in host units, after the shown value is converted. Against a shown host
// value of 50, a release at 53 settles and one at 53.1 does not; the small excess over 3 absorbs
// rounding at the limit.
bool DragReleaseSettles(double released, double shown, double display_scale) {
  const double shown_host = HostValueForCanonical(shown, display_scale);
  if (std::isnan(released) || std::isnan(shown_host)) return false;
  return std::abs(released - shown_host) <= 3.000000001;
}

void SettleDragRelease(const PF_InData* in_data, PF_ParamDef* params[], PF_ParamIndex changed_row,
                       ProductionEffectState& instance) {
  if (!IsPremiere(in_data)) return;
  const auto shown = instance.drag_previews().CurrentShown();
  // The size is checked first because the loops below index the shown values by control number.
  if (!shown || shown->values.size() != kParameterCount) return;

  // The first control that differs from the preview shown last must be the changed float slider,
  // and the only one that differs.
  std::size_t moved = kParameterCount;
  // Stops at the first difference, leaving `moved` at kParameterCount when everything equals the
  // preview; in that case there is nothing to settle.
  for (std::size_t i = 0; i < kParameterCount && moved == kParameterCount; ++i) {
    const std::optional<double> value = ReadControl(in_data, params, i);
    if (!value) return;
    if (*value != shown->values[i]) moved = i;
  }
  if (moved == kParameterCount) return;
  const ParameterDeclaration& control = kParameters[moved];
  const std::string changed_index = " changed_index=" + std::to_string(changed_row);
  if (control.host_row != changed_row || control.kind != generated::ParameterKind::kFloat) {
    LogSettleSkipped(moved, changed_index);
    return;
  }
  // Controls before `moved` are already known to match, so only the later ones remain to be
  // checked. A second difference means the shown preview does not represent the current settings.
  for (std::size_t j = moved + 1; j < kParameterCount; ++j) {
    const std::optional<double> value = ReadControl(in_data, params, j);
    if (!value) return;
    if (*value != shown->values[j]) {
      LogSettleSkipped(j, changed_index);
      return;
    }
  }
  if (control.group == "Face Detection") {
    LogSettleSkipped(moved, " reason=face-detection");
    return;
  }

  // The row cannot be null here, since ReadControl has already read this same control through it.
  PF_ParamDef* row = HostRow(in_data, params, control.host_row);
  const double released = row->u.fs_d.value;
  const double target = HostValueForCanonical(shown->values[moved], control.display_scale);
  if (!DragReleaseSettles(released, shown->values[moved], control.display_scale)) {
    LogSettleSkipped(moved, " reason=far from=" + FixedSix(released) + " shown=" + FixedSix(target));
    return;
  }
  row->u.fs_d.value = target;
  // Sets the SDK's changed-value flag, which tells the host that the effect has altered the
  // parameter.
  row->uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
  // The record carries the count after the coming release: at a count of 4 it stores 5, and
  // ReleaseDragPreviews then advances the count to 5. Renders accept the record only while the two
  // are equal.
  instance.RecordSettledRelease({instance.DragReleaseCount() + 1, shown->values, shown->frame});
  WriteDiagnosticLogLine("adobe drag release settled parameter=" + std::string(control.name) +
                         " from=" + FixedSix(released) + " to=" + FixedSix(target));
}

void ReleaseDragPreviews(const PF_InData* in_data, PF_ParamDef* params[], bool step_refresh) {
  // While the button is down the drag is still going on, and its previews have to stay.
  if (!IsPremiere(in_data) || PrimaryPointerButtonDown()) return;
  const std::shared_ptr<ProductionEffectState> instance = RegisteredInstance(in_data);
  if (instance == nullptr) return;
  if (!step_refresh) {
    instance->drag_previews().DropCurrent();
    return;
  }
  // The count advances before anything below can return, so a settled release becomes current even
  // when no refresh row is stepped.
  instance->AdvanceDragReleaseCount();
  const bool shown = instance->drag_previews().Release();
  PF_ParamDef* row = HostRow(in_data, params, generated::kStateRefreshRow);
  if (!shown || row == nullptr || row->param_type != PF_Param_FLOAT_SLIDER) return;
  double base = row->u.fs_d.value;
  const double last = instance->LastStateRefresh();
  // Starts from the larger of the row's value and the value last written, so a row that still
  // reads an older value does not lead to the same step twice. With the row at 2/4096 and 5/4096
  // written last, the next value is 6/4096. The finite test skips the initial NaN.
  if (std::isfinite(last) && last > base) base = last;
  const double next = StateRefreshStep(base);
  instance->SetLastStateRefresh(next);
  row->u.fs_d.value = next;
  row->uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
  instance->SetReleaseEditGeneration(instance->renderer().EditSnapshot().change_generation);
  WriteDiagnosticLogLine("adobe drag release state refresh value=" + FixedSix(next));
}

double StateRefreshStep(double value) {
  constexpr double kSteps = 4096.0;
  double step = 1.0;
  // −0 compares equal to 0, so it counts as 0.
  if (std::isfinite(value) && value >= 0) step = std::floor(std::min(value, 1.0) * kSteps + 0.5) + 1.0;
  // The remainder does the wrapping: 4095/4096 gives step 4096 and so 0, while the capped 4097
  // gives 1/4096.
  return std::fmod(step, kSteps) / kSteps;
}

}  // namespace quorbelix::adobe
