/*
 * Rounds a frame time to the nearest whole frame, halves upwards, and keeps it among the clip's
 * whole frames when the time lies near the clip.
 */
#include "tracking/primitives/frame_center.h"

#include <algorithm>
#include <cmath>

namespace quorbelix {

double ClampedFrameCenter(double t, double clip_first, double clip_last) {
  const double centre = std::floor(t + 0.5);
  if (!std::isfinite(t) || !std::isfinite(clip_first) || !std::isfinite(clip_last) ||
      clip_first > clip_last || t < clip_first - 1.0 || t > clip_last + 1.0) {
    return centre;
  }
  // For a clip from 0.4 to 9.6, time 0.2 rounds to 0 and is raised to 1.
  const double lo = std::ceil(clip_first);
  const double hi = std::floor(clip_last);
  return lo <= hi ? std::clamp(centre, lo, hi) : centre;
}

}  // namespace quorbelix
