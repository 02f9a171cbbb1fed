/*
 * Detects faces in a rectangle cut from an RGB frame by reading that rectangle in place, then
 * shifts the results back to full-frame pixels and keeps those that overlap it.
 */
#include "tracking/face_region_detection.h"

#include <algorithm>

namespace quorbelix {

Status DetectFacesInRegion(YuNetFaceDetector& detector, const FloatRgbFrame& frame,
                           const NormalizedDetectionInsets& insets, std::vector<FaceDetection>& detections,
                           YuNetDetectionTimings* timings) {
  if (timings) *timings = YuNetDetectionTimings{};
  detections.clear();
  if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0 ||
      frame.row_stride < 3 * static_cast<std::int64_t>(frame.width)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid RGB frame for Face Detectable Region");
  }
  DetectionPixelRegion region;
  Status status = ResolveDetectionPixelRegion(insets, frame.width, frame.height, region);
  if (!status.ok()) return status;
  // Keeping the frame's stride makes each row step skip the pixels outside the region; with stride
  // 300, x 10 and y 2, the view starts at float 630.
  const FloatRgbFrame view{frame.data + region.y * frame.row_stride + 3 * static_cast<std::int64_t>(region.x),
                           region.width, region.height, frame.row_stride};
  status = detector.Detect(view, detections, timings);
  if (!status.ok()) return status;
  TranslateFaceDetections(detections, region.x, region.y);
  // Runs after the shift, because the region is in full-frame pixels.
  std::erase_if(detections, [&](const FaceDetection& d) { return !DetectionIntersectsRegion(d, region); });
  if (detections.empty()) {
    return Status::Error(StatusCode::kNoFace, "YuNet detected no face inside the Face Detectable Region");
  }
  return Status::Ok();
}

}  // namespace quorbelix
