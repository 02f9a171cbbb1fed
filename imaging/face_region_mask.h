#pragma once
// The face region mask: limits the edit to parts of the face the user chooses. From the 203
// landmarks of the face (layout in tests/support/synthetic_landmarks.h: eyes 0..23 and 24..47,
// mouth 48..107, contour 108..144, brows 145..184, nose 185..196 and 199..202), its crop
// transform and the mask controls, it builds in the 512 x 512 face crop a feathered float mask
// (the edit weight) and a 0/1 support, with regions to edit or protect. A validity score says how
// far the landmark geometry can be trusted; where it is low the mask leans toward the plain
// paste-back mask, and protected regions come from an earlier trusted landmark set.
//
// Landmarks that are missing, not finite or far outside the crop, or a degenerate face, are not
// failures: the mask is then all zero. Pure; callable from any thread.

#include <cstdint>
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "core/status.h"
#include "imaging/crop_transform.h"
#include "imaging/matrix3.h"
#include "imaging/pixel_views.h"

namespace quorbelix {

// A region's choice: 0 off, 1 edit, 2 protect.
struct FaceRegionMaskSettings {
  std::int32_t mode = 0;      // 0 off, 1 whole face, 2 custom regions
  double expand = 0.0;        // percent of the face width, -50..50
  double feather = 3.0;       // percent of the face width, 0..25
  std::int32_t eye_left = 0;  // the eye on the screen's left
  std::int32_t eye_right = 0;
  std::int32_t brows = 0;
  std::int32_t nose = 0;
  std::int32_t mouth = 1;
  std::int32_t cheeks = 0;
  std::int32_t jaw = 0;
  std::int32_t forehead = 0;
  std::int32_t output = 0;  // 0 full frame, 1 masked region as alpha (applied by the render attempt)

  friend bool operator==(const FaceRegionMaskSettings&, const FaceRegionMaskSettings&) = default;
};

struct FaceRegionMask {
  cv::Mat mask;                      // 512 x 512 CV_32FC1 edit weight 0..1
  cv::Mat support;                   // 512 x 512 CV_32FC1: 1 where mask > 0 and nothing is protected
  bool reliable = false;             // the landmark validity was at least 0.5
  float blend_weight = 0.0f;         // weight of the region mask against the paste-back mask
  bool protect_borrowed = false;     // protected regions came from the temporal landmarks
  bool protect_unavailable = false;  // a region to protect had no trusted landmarks to place it
};

// Carried by the render attempt from frame to frame.
struct FaceRegionMaskTemporal {
  float weight = -1.0f;  // replaces the validity as blend weight when not negative (above 1 counts as 1)
  std::vector<Point2d> landmarks;  // 203 landmarks of an earlier trusted frame, in this frame's crop pixels
};

// All ranges at once: mode 0..2, expand -50..50, feather 0..25 (both finite), each region 0..2,
// output 0..1.
bool ValidFaceRegionMaskSettings(const FaceRegionMaskSettings& settings);

// The landmark validity in 0..1; 0 for unusable landmarks or a whole-face hull under 32 pixels.
float MeasureFaceRegionMaskValidity(std::span<const Point2d> landmarks, const CropTransform& crop);

// landmarks: 203 in frame pixels; generated_landmarks: 203 in crop pixels located on the
// generated face, or empty; temporal may be null. Failures: code 7 "Invalid face mask
// settings." (out reset); code 11 with OpenCV's text (both masks zero). Mode 0 gives empty masks.
Status BuildFaceRegionMask(const FaceRegionMaskSettings& settings, std::span<const Point2d> landmarks,
                           const CropTransform& crop, FaceRegionMask& out,
                           std::span<const Point2d> generated_landmarks,
                           const FaceRegionMaskTemporal* temporal);

// Warps mask and support by matrix (crop pixels to destination pixels; bilinear, border 0) into
// a destination of the given size and zeroes the mask wherever the warped support is below 1.
// Failure (out released): code 7 "Invalid face mask warp." for masks that are not 512 x 512
// CV_32FC1 in [0, 1.00001], a non-finite or near-singular matrix (|det| < 1e-12) or a size
// outside 1..16384; code 11 with OpenCV's text.
Status WarpFaceRegionMask(const FaceRegionMask& mask, const Matrix3& matrix, cv::Size size, cv::Mat& out);

}  // namespace quorbelix
