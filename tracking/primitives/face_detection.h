#pragma once
// The record of one detected face. Every part of face tracking (selection, association,
// tracking, landmark refinement, edge fill) and temporal stabilisation reads it.
//
// Coordinates are pixels of the frame handed to the detector: origin at the top-left pixel
// corner, y downwards. A plain copyable value.

#include <array>
#include <cmath>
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

// Whether the box and score are finite and the box is not empty: the detections that tracking
// can measure at all.
inline bool HasUsableFaceBox(const FaceDetection& d) {
  return std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.width) && std::isfinite(d.height) &&
         std::isfinite(d.score) && d.width > 0.0 && d.height > 0.0;
}

}  // namespace quorbelix
