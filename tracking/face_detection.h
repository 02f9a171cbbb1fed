#pragma once
// The policy the detector decodes with; face selection reads the score threshold too. The
// detection record itself lives below temporal stabilisation, in tracking/primitives/.

#include <cstdint>

#include "tracking/primitives/face_detection.h"

namespace quorbelix {

// How the detector decodes its outputs.
struct FaceSelectionPolicy {
  double score_threshold = 0.6;  // in [0, 1]: anchors scoring below it are dropped
  std::int32_t top_k = 5000;     // 1..8400 (the network's anchor count): kept before suppression
  double nms_threshold = 0.3;    // in [0, 1]: suppress when the overlap with a kept box exceeds it
};

}  // namespace quorbelix
