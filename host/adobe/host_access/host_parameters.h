#pragma once
// Declaring the effect's 109 host rows at parameter setup, and converting between a host row's
// value and its canonical value.
//
// Canonical values travel as CanonicalValues: 79 doubles in the order of generated::kParameters.
// Host row n is parameter index n of the host's parameter array (index 0 is the input layer).

#include <array>
#include <bitset>
#include <optional>
#include <string_view>

#include "host/adobe/host_access/parameter_tables.h"
#include "platform/host_sdk/effect_api.h"

namespace quorbelix::adobe {

using CanonicalValues = std::array<double, generated::kParameterCount>;
using ControlSet = std::bitset<generated::kParameterCount>;

// The Default column of the controls.
CanonicalValues DefaultCanonicalValues();

// PF_Cmd_PARAMS_SETUP: declares the 109 rows through the host's add_param callback and sets
// num_params to 110. Stops at the first failure: 516 for missing records, a bad disk id or an
// inconsistent popup; 512 for a schema of the wrong size, rows out of order or an unknown
// host-only row; 4 when the project-state default handle cannot be made; or the host's own
// refusal. Premiere Pro declares the controls HiddenControls() hides for the defaults as
// invisible; After Effects shows every control.
PF_Err DeclareParameters(PF_InData* in_data, PF_OutData* out_data);

// The canonical value of a host row: empty when the row's type does not match the control's kind,
// the value is not finite, lies outside the valid range or names no popup item.
std::optional<double> ReadCanonicalValue(const generated::ParameterDeclaration& declaration,
                                         const PF_ParamDef& row);

// A control's canonical value checked out from the host at `time` (with in_data's time step and
// scale). The definition is checked back in whatever the result; no checkout callback counts as a
// failed checkout.
enum class CheckedOutStatus { kRead, kCheckoutFailed, kInvalid };
struct CheckedOutValue {
  CheckedOutStatus status = CheckedOutStatus::kCheckoutFailed;
  double value = 0;
};
CheckedOutValue CheckOutCanonicalValue(const PF_InData* in_data,
                                       const generated::ParameterDeclaration& control, A_long time);

// The host value that reads back through ReadCanonicalValue as exactly `canonical`, when a
// neighbour of canonical × scale does; otherwise canonical × scale.
double HostValueForCanonical(double canonical, double display_scale);

// The named control's value, 0 when no control has that name.
double ParameterValue(const CanonicalValues& values, std::string_view name);

// Whether any temporal feature is on (a NaN counts as on).
bool TemporalFeatureRequested(const CanonicalValues& values);

// The controls that have no effect under these values (masking details without a mask, region
// popups outside Custom Regions, shutter angle without motion blur, keyframe spacing or manual
// keys for the other placement).
ControlSet HiddenControls(const CanonicalValues& values);
// The 16 controls whose visibility follows other controls.
ControlSet VisibilityControlledControls();

// Writes "adobe params setup " followed by the text.
void LogParamsSetup(std::string_view text);

}  // namespace quorbelix::adobe
