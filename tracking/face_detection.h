#pragma once
// The record of one detected face and the policy the detector decodes with. Every part of face
// tracking (selection, association, tracking, landmark refinement, edge fill) reads these.
//
// Coordinates are pixels of the frame handed to the detector: origin at the top-left pixel
// corner, y downwards. Plain copyable values.

#include <array>
#include <cstdint>

#include "imaging/pixel_views.h"

namespace quorbelix {

// The detector network's square input side.
inline constexpr std::int32_t kYuNetInputSide = 640;

struct FaceDetection {
  double x = 0.0;  // top-left corner of the box
  double y = 0.0;
  double width = 0.0;  // positive for every detection the detector emits
  double height = 0.0;
  double score = 0.0;  // in [0, 1]
  // The two eyes, the nose tip, the two mouth corners (for an upright frontal face the
  // image-left eye and mouth corner come first).
  std::array<Point2d, 5> landmarks{};
  // The letterbox of the frame that was handed to the detector: frame pixels times the scale,
  // plus the pads, give network-input pixels. Translating a detection leaves these alone.
  double letterbox_scale = 1.0;
  double letterbox_pad_x = 0.0;
  double letterbox_pad_y = 0.0;
  std::int32_t input_width = kYuNetInputSide;
  std::int32_t input_height = kYuNetInputSide;
};

// How the detector decodes its outputs; face selection reads the score threshold too.
struct FaceSelectionPolicy {
  double score_threshold = 0.6;  // in [0, 1]: anchors scoring below it are dropped
  std::int32_t top_k = 5000;     // 1..8400 (the network's anchor count): kept before suppression
  double nms_threshold = 0.3;    // in [0, 1]: suppress when the overlap with a kept box exceeds it
};

}  // namespace quorbelix
