#pragma once
// A tracker geometry that every neighbour test accepts: tracked on a chain, measured in its
// frame, with a crop, full strength and `landmarks` spread points.

#include <cstddef>
#include <cstdint>

#include "imaging/matrix3.h"
#include "tracking/face_geometry.h"

namespace quorbelix::testing {

inline FrameGeometry UsableTrackedFace(std::size_t landmarks = 203, std::int32_t track = 0) {
  FrameGeometry geometry;
  geometry.tracked = true;
  geometry.covered = true;
  geometry.crop_valid = true;
  geometry.landmarks_exact = true;
  geometry.strength = 1.0;
  geometry.track_id = track;
  geometry.crop.crop_size = 512;
  geometry.crop.forward = kIdentityMatrix3;
  for (std::size_t i = 0; i < landmarks; ++i) {
    geometry.landmarks.push_back(
        {100.0 + static_cast<double>(i % 20) * 3.0, 80.0 + static_cast<double>(i / 20) * 4.0});
  }
  return geometry;
}

}  // namespace quorbelix::testing
