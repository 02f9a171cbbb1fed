#pragma once
// Generated-face alignment: the small translation between a generated face and its source in
// the same 512-pixel crop, measured per frame and steadied over neighbouring frames.
//
// Conventions: a NeutralAlignmentResult's (dx, dy) is the shift in crop pixels that moves the
// second image onto the first. Every estimator resets its result (zeros, not valid) first and
// reports only bad input layouts as failures (code 3); an estimate that cannot be made
// (non-finite pixels, too few or out-of-range landmarks, a weak match, an OpenCV failure) is
// success with a result that is not valid.
//
// Thread safety: the estimators and the smoother keep no state; the Hanning window cache they
// use guards itself (imaging/hanning_window_cache.h).

#include <cstdint>
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "core/status.h"
#include "imaging/crop_transform.h"
#include "imaging/pixel_views.h"

namespace quorbelix {

struct NeutralAlignmentResult {
  double dx = 0.0;
  double dy = 0.0;
  double response = 0.0;  // phase-correlation peak response or ECC correlation
  bool valid = false;
};

// One frame's estimate in a smoothing window; frame_offset is relative to the rendered frame.
struct FaceAlignmentSample {
  std::int32_t frame_offset = 0;
  NeutralAlignmentResult result;
};

// The render attempt's window: four frames each side, measurement scale 4, process noise 0.0625.
struct FaceAlignmentSmoothing {
  std::int32_t first = -4;         // -4 .. 0
  std::int32_t last = 4;           // 0 .. 4
  double measurement_scale = 4.0;  // > 0: variance scale of a measurement and of the zero-shift prior
  double process_noise = 0.0625;   // > 0: variance added per frame step
};

struct FaceAlignmentSmoothingDiagnostics {
  std::int32_t samples_used = 0;
  double center_weight = 0.0;
  bool neighbours_used = false;
  bool center_missing = false;
};

// Turns a match response into a blending weight: 0 up to 0.9, 1 from 0.96, smoothstep between;
// 0 for NaN.
double FaceAlignmentWeight(double response);

// Phase correlation of the two crops' gradient magnitudes through a cached Hanning window.
// Valid when the shift is within ±3 pixels and the response at least 0.5. Both views need at
// least 3 channels (the first three are read as RGB), equal sizes of at least 64 x 64 and row
// strides of at least width x channels; otherwise code 3 "Neutral alignment requires equal RGB
// crops of at least 64x64.".
Status EstimateNeutralAlignment(const FloatImageView& first, const FloatImageView& second,
                                NeutralAlignmentResult& out);

// ECC translation of the second crop onto the first (the reference) inside the dilated convex
// hull of the landmarks (crop pixels). Valid when the correlation reaches 0.9; the shift is
// clamped to ±3 pixels and scaled by FaceAlignmentWeight. Both crops must be 512 x 512 with
// exactly 3 channels; otherwise code 3 "Face alignment requires 512-square RGB crops.".
Status EstimateGeneratedFaceAlignment(const FloatImageView& first, const FloatImageView& second,
                                      std::span<const Point2d> landmarks, NeutralAlignmentResult& out);

// The same estimate in two steps, so that what reads only the first crop and the landmarks (its
// grey copy, the mask, the contrast check) is made before the second crop exists: Prepare, then
// Estimate with the second crop gives EstimateGeneratedFaceAlignment's answer and status.
struct GeneratedFaceAlignmentReference {
  bool layout_valid = false;  // the first crop is 512 x 512 with exactly 3 channels
  cv::Mat grey;               // empty when no estimate can come of the first crop and the landmarks
  cv::Mat mask;
};
GeneratedFaceAlignmentReference PrepareGeneratedFaceAlignment(const FloatImageView& first,
                                                              std::span<const Point2d> landmarks);
Status EstimateGeneratedFaceAlignment(const GeneratedFaceAlignmentReference& reference,
                                      const FloatImageView& second, NeutralAlignmentResult& out);

// Kalman filter with a Rauch–Tung–Striebel backward pass over the window's per-frame shifts, with
// a zero-shift prior at the rendered frame. Without a usable neighbour the result is the centre
// sample's own. Code 7 "Invalid face alignment smoothing window." for a window or noise value
// out of range. diagnostics may be null.
Status SmoothFaceAlignment(std::span<const FaceAlignmentSample> samples,
                           const FaceAlignmentSmoothing& smoothing, NeutralAlignmentResult& out,
                           FaceAlignmentSmoothingDiagnostics* diagnostics = nullptr);

// The soft face-support map of a 512 crop (262144 values, row 0 first): the landmarks' convex
// hull, dilated by a 17 x 17 ellipse and blurred (33 x 33, sigma 6). Failures: code 3
// "Face registration needs source landmarks." (fewer than 3), "Invalid face registration
// landmarks." (a landmark not finite or outside [-512, 1024]); code 11 "Generated face
// registration failed: " with OpenCV's text.
Status GeneratedFaceRegistrationSupport(std::span<const Point2d> landmarks, std::vector<float>& out);

// A copy of the transform whose crop-to-frame matrix first translates by offset in crop pixels.
// Called by tests only; no product code calls it.
CropTransform ApplyCropSpaceOutputTranslation(const CropTransform& transform, const Point2d& offset);

}  // namespace quorbelix
