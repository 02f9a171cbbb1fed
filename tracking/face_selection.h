#pragma once
// Which face the effect edits, and where it looks for faces.
//
// Faces are ordered by one total ranking (largest box first, then nearest the frame centre,
// then leftmost, then topmost, then by score and the remaining geometry), so "1st Face" to
// "4th Face" mean the same faces on every frame that shows the same people. The Face Detectable
// Region is the frame minus four crop fractions, resolved to a pixel rectangle that always
// covers at least one pixel inside the frame.
//
// Rows count from the top of the frame except where a function says "host row" (host rows
// count from the bottom). All functions are pure and callable from any thread; predicates
// answer false for invalid input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "tracking/face_detection.h"

namespace quorbelix {

// The four detection crop controls: the fraction of the frame width (left, right) or height
// (top, bottom) cut away from that side. Each in [0, 1]; left + right and top + bottom below 1.
struct NormalizedDetectionInsets {
  double left = 0.0;
  double right = 0.0;
  double top = 0.0;
  double bottom = 0.0;
};

// Half-open: columns x .. x + width - 1, rows y .. y + height - 1 from the top.
struct DetectionPixelRegion {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// True when a ranks before b in a frame of that size (its centre at (width / 2, height / 2)).
bool FaceRanksBefore(const FaceDetection& a, const FaceDetection& b, std::int32_t frame_width,
                     std::int32_t frame_height);

// The eligible detection at `ordinal` (0-based) in ranking order, pointing into `detections`,
// or null when there are not that many. Eligible: every coordinate and the score finite, a
// positive box, score at least the policy's threshold. `eligible_count` (when given) receives
// the number of eligible detections, 0 for a frame size that is not positive or a non-finite
// threshold (which select nothing).
const FaceDetection* SelectFaceByOrdinal(const std::vector<FaceDetection>& detections,
                                         std::int32_t frame_width, std::int32_t frame_height,
                                         std::size_t ordinal, const FaceSelectionPolicy& policy,
                                         std::size_t* eligible_count = nullptr);

// The first-ranked eligible detection.
// Called by tests only; no product code calls it.
const FaceDetection* SelectFace(const std::vector<FaceDetection>& detections, std::int32_t frame_width,
                                std::int32_t frame_height, const FaceSelectionPolicy& policy);

// The Face Detectable Region of a frame. `region` is zeroed first and stays zero on failure:
// code 3 "Face detection requires a non-empty frame.", code 7 "Face detection crop values must
// be between 0 and 1.", or code 5 with the Left and Right (or Top and Bottom) empty-region text.
Status ResolveDetectionPixelRegion(const NormalizedDetectionInsets& insets, std::int32_t frame_width,
                                   std::int32_t frame_height, DetectionPixelRegion& region);

// True when the detection's finite, positive box overlaps the region by more than an edge.
bool DetectionIntersectsRegion(const FaceDetection& detection, const DetectionPixelRegion& region);

// Moves every box corner and landmark by (dx, dy); sizes, scores and letterbox fields stay.
void TranslateFaceDetections(std::vector<FaceDetection>& detections, double dx, double dy);

// "Face <ordinal + 1> was requested, but only <count> eligible face(s) was/were detected inside
// the Face Detectable Region. Select an available face or widen the detection crop." (or "... but
// no eligible faces were detected ..." for a count of 0).
std::string FaceOrdinalUnavailableMessage(std::size_t ordinal, std::size_t eligible_count);

// show and not suppress.
bool ShouldDisplayDetectionRegionOverlay(bool show, bool suppress);

// Whether the top-down pixel (x, y) lies inside the region.
bool DetectionRegionContains(const DetectionPixelRegion& region, std::int64_t x, std::int64_t y);

// The same for a host pixel whose row counts from the bottom of a frame of `frame_height`
// rows; false for a frame height that is not positive or a row outside the frame.
bool DetectionRegionContainsHostPixel(const DetectionPixelRegion& region, std::int32_t frame_height,
                                      std::int64_t x, std::int64_t host_row);

}  // namespace quorbelix
