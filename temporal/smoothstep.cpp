/*
 * Shapes weights with a clamped cubic ramp; clamp alone would let NaN through.
 */
#include "temporal/smoothstep.h"

#include <algorithm>
#include <cmath>

namespace quorbelix {

double Smoothstep(double t) {
  if (std::isnan(t)) return 0.0;
  t = std::clamp(t, 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

}  // namespace quorbelix
