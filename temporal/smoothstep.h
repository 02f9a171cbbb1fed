#pragma once
// The cubic ramp the keyframe and edge-fill weights are shaped with: u^2 (3 - 2u) with u clamped
// to [0, 1]. A not-a-number argument stays not a number; each caller decides what that gives.

#include <algorithm>

namespace quorbelix {

inline double Smoothstep(double u) {
  const double x = std::clamp(u, 0.0, 1.0);
  return x * x * (3.0 - 2.0 * x);
}

}  // namespace quorbelix
