#pragma once
// Scales the native generated detail by the share of the reprojection's weight that is not
// source-only, so that generated detail gives way where a feature is pulled from the photograph.

#include <span>
#include <vector>

#include "core/status.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

// detail: N·N·3 interleaved RGB on the native grid (in/out); appearance (the base pull weight) and
// edit support (the full pull weight): 512·512 each on the detail grid. Each native pixel is
// multiplied by clamp(appearance / edit, 0, 1) sampled bilinearly at its detail-grid position, 0
// where the edit support is 0. An empty appearance support or detail changes nothing.
// Every failure and cancellation empties the detail (capacity kept): code 1 "UHD detail processing
// was cancelled.", code 7 "UHD appearance support has invalid dimensions.", "UHD appearance support
// must be finite, bounded, and contained in edit support." (appearance above edit by more than
// 0.000001, or outside [0, 1]) or "UHD generated detail contains nonfinite pixels.".
Status ApplyUhdAppearanceSupport(std::vector<float>& detail, int native_side,
                                 std::span<const float> appearance, std::span<const float> edit_support,
                                 const CancelCallback& cancel);

}  // namespace quorbelix
