#pragma once
// What the effect does while the user works in the effect-controls panel rather than while the
// host renders: it keeps Premiere Pro's panel tidy by hiding the controls that have no effect
// under the current settings, notices which controls the user edits and at which frame (telling
// the instance's render admission and renderer of each edit), and handles the moment the user lets
// go of a dragged control: the control is settled on the value whose preview was shown last, or
// the host is made to render once more by stepping the hidden `state_refresh` row.
//
// These steps run on the host's interface thread from the user-change and interface-update
// commands. None of them answers the host: each returns quietly when a host row, the instance, the
// frame or a suite is missing, and the two failure lines of the observation are written and the
// exception swallowed. Each step takes at most one of the instance's records' locks at a time and
// never holds one across a host call.

#include <cstdint>
#include <optional>

#include "host/adobe/shared/effect_state.h"
#include "platform/host_sdk/effect_api.h"

namespace quorbelix::adobe {

// Premiere Pro only: hides and shows the panel's controls to match HiddenControls() of the current
// values, through "PF Param Utils Suite" 3 (one PF_UpdateParamUI per control whose visibility
// changed since it was last applied, or since the declaration for the instance's first call), and
// writes "adobe ui visibility updates=<n> elapsed_ms=<ms>" when anything changed. Any other host
// keeps every control visible.
void SynchronizeControlVisibility(const PF_InData* in_data, PF_ParamDef* params[]);

// The source frame that the host's current time maps to: in After Effects the current time in
// frames; in Premiere Pro through the clip's clock from the source graph when there is one.
// Empty when the host's time step or scale is unusable, or the clip's clock rejects the time.
std::optional<double> QueryNativeUIFrame(const PF_InData* in_data);

// Registers the panel's edits: in Premiere Pro by observing all 79 values at the panel's frame
// (focusing the instance's admission on that frame), in any other host only the changed row of a
// change record. Each edit is logged ("adobe native edit …") and passed to NotifyEdit. `change` is
// the user-change command's record, or null for an interface update.
void ObserveNativeUI(const PF_InData* in_data, PF_ParamDef* params[], const PF_UserChangedParamExtra* change);

// Whether a released slider value `released` (host units) lies within 3.000000001 host units of
// the shown canonical value `shown` at `display_scale`; false when either is NaN.
bool DragReleaseSettles(double released, double shown, double display_scale);

// Premiere Pro's settle step of a user change, called only with the parameter array present, a
// changed row of 0 or more, the pointer up and a registered instance: when the one control that
// differs from the preview shown last is the changed float slider and lies close enough to it,
// sets the row to the shown value and records the settled release for the render path.
void SettleDragRelease(const PF_InData* in_data, PF_ParamDef* params[], PF_ParamIndex changed_row,
                       ProductionEffectState& instance);

// Premiere Pro only, with the pointer up and the instance registered (never created here).
// With `step_refresh`: advances the instance's drag-release count, releases the drag previews and,
// when a preview was shown during the drag, steps the hidden `state_refresh` row so that the host
// renders the frame once more. Without: empties the current drag previews and the shown preview
// (the released previews stay).
void ReleaseDragPreviews(const PF_InData* in_data, PF_ParamDef* params[], bool step_refresh);

// The next value of the `state_refresh` row after `value`: the next multiple of 1/4096 in [0, 1),
// wrapping from 4095/4096 to 0; a value of 1 or more, negative or NaN steps to 1/4096.
double StateRefreshStep(double value);

}  // namespace quorbelix::adobe
