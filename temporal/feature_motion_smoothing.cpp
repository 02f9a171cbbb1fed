/*
 * Turns the mode and the two smoothing fractions into a neighbour radius, with 0 for rejected
 * input.
 */
#include "temporal/feature_motion_smoothing.h"

#include <cmath>

namespace quorbelix {
namespace {

bool ValidFraction(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

}  // namespace

std::int32_t TemporalFeatureGeometryRadius(std::int32_t mode, const FeatureMotionSmoothing& smoothing,
                                           bool suppressed) {
  if (mode < 0 || mode > 2 || suppressed || !ValidFraction(smoothing.mouth) ||
      !ValidFraction(smoothing.eye)) {
    return 0;
  }
  // With mode 1, an eye smoothing of 0.2 gives 4, both at 0 give 1.
  return smoothing.mouth > 0.0 || smoothing.eye > 0.0 ? 4 : mode;
}

}  // namespace quorbelix
