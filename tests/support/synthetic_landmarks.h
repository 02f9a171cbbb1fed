#pragma once
// A synthetic frontal face in the 203-point landmark layout the system indexes, for tests:
//   0..23    eye 0 ring (corners 0 and 12, opening pairs (k, 24 - k)), around the image-left eye
//   24..47   eye 1 ring (corners 24 and 36, opening pairs (24 + k, 48 - k))
//   48..83   outer lip ring (corners 48 and 66), 84..107 inner lip ring (corners 84 and 96)
//   108..144 face outline from the image-left temple over the chin (126) to the right one
//   145..164, 165..184 the two brows; 185..196 the nose; 197 and 198 the eye centres (irises);
//   199 between the eyes; 200..202 down the nose (201 is the nose tip).
// Points are laid out in face units (x across, y down, the eye line at y = 0, the origin between
// the eyes, face width 1) and placed in pixels by SyntheticFacePose.

#include <array>
#include <vector>

#include "imaging/pixel_views.h"

namespace quorbelix::testing {

struct SyntheticFacePose {
  Point2d origin{256.0, 220.0};  // pixel position of the point between the eyes
  double face_width = 220.0;     // pixels from landmark 108 to landmark 144
  double roll = 0.0;             // radians; positive turns the face's down axis toward -x
};

// The 203 landmarks: origin + face_width * R(roll) * layout point.
std::vector<Point2d> SyntheticFaceLandmarks(const SyntheticFacePose& pose = {});

// The same face as the detector reports it: eye centres 197 and 198, nose tip 201 and the mouth
// corners 48 and 66, in that order.
std::array<Point2d, 5> SyntheticFiveLandmarks(const SyntheticFacePose& pose = {});

}  // namespace quorbelix::testing
