/*
 * Turns raw integer settings into the two mode enums and maps a denoise mode to a neighbour-frame
 * count. Both validators test the range before the cast, so what they store is always a named
 * enumerator.
 */
#include "detail/uhd_detail_modes.h"

namespace quorbelix {

Status ValidateUhdDetailReprojectionMode(int value, UhdDetailReprojectionMode& mode) {
  if (value < 0 || value > 2) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "UHD detail reprojection mode must be Off, Auto, or Always.");
  }
  mode = static_cast<UhdDetailReprojectionMode>(value);
  return Status::Ok();
}

Status ValidateUhdDetailTemporalDenoiseMode(int value, UhdDetailTemporalDenoiseMode& mode) {
  if (value < 0 || value > 3) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "UHD detail temporal denoise mode must be Off, Standard, Strong, or Robust.");
  }
  mode = static_cast<UhdDetailTemporalDenoiseMode>(value);
  return Status::Ok();
}

// Suppression is tested first, so it overrides even Robust; Off and any unnamed value reach the
// default and give 0.
std::int32_t UhdDetailTemporalDenoiseRadius(UhdDetailTemporalDenoiseMode mode, bool suppressed) {
  if (suppressed) return 0;
  switch (mode) {
    case UhdDetailTemporalDenoiseMode::kStandard: return 1;
    case UhdDetailTemporalDenoiseMode::kStrong:
    case UhdDetailTemporalDenoiseMode::kRobust: return 2;
    default: return 0;
  }
}

}  // namespace quorbelix
