#pragma once
// A dense relative depth field of the face in the 512 x 512 crop, built from the crop's 203
// landmarks and a canonical depth per landmark, with a score of how far it may be trusted. The
// keyframe motion fit adds it as a parallax regressor; with reliability 0 it fits without it.
//
// The usable landmarks are triangulated (Delaunay), each triangle is filled with the
// interpolated canonical depths, the field is extended outwards from the covered pixels and
// settles to the mean depth of the landmark hull a quarter of the face width outside them, then
// its covered pixels are brought to mean 0. The reliability falls with the face's horizontal
// asymmetry (a face turned strongly to one side) and with the share of triangle area whose
// orientation is reversed against the canonical layout.
//
// Pure; any thread. Unusable landmarks, too few of them, a face narrower than 2 pixels or a failed
// triangulation succeed without a field.

#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <span>

#include "core/status.h"
#include "imaging/pixel_views.h"

namespace quorbelix {

struct FaceDepth {
  cv::Mat depth;             // CV_32FC1 512 x 512, larger towards the camera, or empty
  double reliability = 0.0;  // 0..1; 0 whenever depth is empty
  std::int32_t landmark_count = 0;
  std::int32_t triangle_count = 0;
  double yaw_asymmetry = 0.0;  // (l - r) / (l + r) of the outline on either side of landmark 199
  double fold_fraction = 0.0;  // share of triangle area reversed against the layout
  double face_width = 0.0;     // |p144 - p108| in crop pixels
};

// landmarks, depths and validity: 203 entries each; layout: 203 entries or none (no fold
// measure). 7 "Invalid face depth inputs.", 11 "Face depth is not finite.".
Status BuildFaceDepth(std::span<const Point2d> landmarks, std::span<const float> depths,
                      std::span<const std::uint8_t> validity, std::span<const Point2d> layout,
                      FaceDepth& out);

// BuildFaceDepth with the canonical tables below.
Status BuildCanonicalFaceDepth(std::span<const Point2d> landmarks, FaceDepth& out);

// The canonical frontal face, 203 rows each: depth in face widths (larger towards the camera),
// whether the depth is usable (the outline's sides and chin are not), and the position in a
// normalised frontal frame (x across, y down, the eye line at y = 0).
std::span<const float> CanonicalFaceDepths();
std::span<const std::uint8_t> CanonicalFaceDepthValidity();
std::span<const Point2d> CanonicalFaceLayout();

}  // namespace quorbelix
