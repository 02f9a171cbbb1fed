/*
 * Picks one paste-back shift, from the neutral decode's alignment or from the prepared-source
 * cache, and fills the caller's result in a single final assignment.
 */
#include "renderer/attempt/settled_registration.h"

#include "renderer/attempt/attempt_stage_support.h"

namespace quorbelix::native {

void ResolveSettledRegistration(const SettledRegistrationInputs& inputs, SettledRegistration& out) {
  // This comes first, so even a valid smoothed alignment is passed over here.
  if (!inputs.neutral_matches_decoder && FullTierDecoder(inputs.decoder)) {
    return;
  }
  double dx = 0.0;
  double dy = 0.0;
  if (inputs.neutral_alignment != nullptr) {
    const NeutralAlignmentResult& chosen =
        inputs.smoothed.valid ? inputs.smoothed : *inputs.neutral_alignment;
    // An existing but invalid alignment ends the search; the cache is not asked instead.
    if (!chosen.valid) {
      return;
    }
    dx = chosen.dx;
    dy = chosen.dy;
  } else {
    if (inputs.single_frame_source || inputs.prepared_sources == nullptr) {
      return;
    }
    const PreparedSourceCache::Registration settled =
        inputs.prepared_sources->SettledRegistrationAtOtherScale(
            inputs.prepared_epoch, inputs.frame_time, inputs.downsample_x, inputs.downsample_y,
            inputs.face_selection, inputs.detection_insets);
    if (!settled.found) {
      return;
    }
    dx = settled.dx;
    dy = settled.dy;
  }
  out = {dx, dy, true};
}

}  // namespace quorbelix::native
