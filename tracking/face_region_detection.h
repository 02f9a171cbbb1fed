#pragma once
// Face detection restricted to the Face Detectable Region (face_selection.h): the detector sees
// only the region, through a view of the caller's frame, and its detections come back in
// full-frame pixels (their letterbox fields still describe the region that was detected in).
// Threading: as YuNetFaceDetector::Detect.

#include <vector>

#include "core/status.h"
#include "imaging/pixel_views.h"
#include "tracking/face_selection.h"
#include "tracking/primitives/face_detection.h"
#include "tracking/yunet_face_detector.h"

namespace quorbelix {

// On success `detections` holds, in the detector's order, the detections that overlap the
// region. Failures (with `detections` empty): code 7 "Invalid RGB frame for Face Detectable
// Region"; the region's failures (codes 3, 5, 7); the detector's failures unchanged, its code 5
// included; code 5 "YuNet detected no face inside the Face Detectable Region" when the detector
// found faces but none overlaps the region.
Status DetectFacesInRegion(YuNetFaceDetector& detector, const FloatRgbFrame& frame,
                           const NormalizedDetectionInsets& insets, std::vector<FaceDetection>& detections,
                           YuNetDetectionTimings* timings = nullptr);

}  // namespace quorbelix
