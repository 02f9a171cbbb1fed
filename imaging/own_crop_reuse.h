#pragma once
// Reuse of what another frame computed in its own 512-pixel face crop (its decodes, the
// visibility of its edit, its alignment shift, dense flows) inside the crop of the frame that
// asks for it.
//
// The crop-to-crop map is a row-major 3x3 matrix from requesting-crop pixels to own-crop pixels.
// It is usable when its entries are finite, its third row is (0, 0, 1) within 1e-12 and its
// linear part A has a finite determinant above 1e-6 (no reflection, no collapse); it is the
// identity when every entry is within 1e-9 of the identity matrix, and then data pass through
// without copying pixels.
//
// Refusals answer code 7 ("Invalid crop-to-crop map", "Degenerate crop-to-crop map", ...) or
// code 11 for a non-finite result or an OpenCV failure. All functions are pure and callable
// from any thread; shared image buffers are only read.

#include <opencv2/core.hpp>
#include <optional>

#include "core/status.h"
#include "imaging/crop_transform.h"
#include "imaging/face_alignment.h"
#include "imaging/pixel_views.h"

namespace quorbelix {

// One frame's decode as it travels between crops. Copies share pixel buffers.
struct CropDecodeImages {
  cv::Mat neutral;                                  // 512 x 512 CV_32FC3, the neutral decode (sRGB)
  cv::Mat edited;                                   // 512 x 512 CV_32FC3, the edited decode (sRGB)
  cv::Mat visibility;                               // 64 x 64 CV_32FC1, one value per 8 x 8 cell of the crop
  std::optional<NeutralAlignmentResult> alignment;  // the neutral decode's alignment shift
  cv::Mat own_neutral;              // after a remap: the neutral image as it was in the own crop
  cv::Mat own_edited;               // after a remap: the edited image as it was in the own crop
  std::optional<Matrix3> crop_map;  // after a remap: the map that was applied
};

// own.forward x requesting.inverse, with third row exactly (0, 0, 1). Both transforms must be
// 512 crops with finite, affine matrices, else code 7 "Invalid crop transforms for an own-crop
// reference"; a collapsing or mirroring map gives code 7 "Degenerate crop-to-crop map". The
// map is zeroed on failure.
Status RequestingToOwnCropMap(const CropTransform& requesting, const CropTransform& own, Matrix3& map);

bool IsIdentityCropMap(const Matrix3& map);

// The own-crop point in requesting-crop pixels (the full map inverted and applied projectively);
// (NaN, NaN) when the map is singular.
Point2d OwnCropPointInRequestingCrop(const Matrix3& map, const Point2d& own_point);

// out = own with its shift carried into requesting-crop pixels (A^-1 times the shift); response
// and validity stay. On refusal out is an unchanged copy of own.
Status OwnCropAlignmentInRequestingCrop(const Matrix3& map, const NeutralAlignmentResult& own,
                                        NeutralAlignmentResult& out);

// Resamples a 512 x 512 CV_32FC2 flow of the own crop into the requesting crop (bilinear, edge
// pixels replicated) and carries its vectors with A^-1. The identity map returns the input
// itself. Refusals leave out untouched: code 7 "Invalid own-crop flow", "Invalid crop-to-crop
// map", "Degenerate crop-to-crop map"; code 11 "Nonfinite own-crop flow".
Status RemapOwnCropFlow(const cv::Mat& flow, const Matrix3& map, cv::Mat& out);

// The share (0..1) of the requesting crop's 64 x 64 cells of 8 pixels whose neighbourhood maps
// inside the own crop; 0 for an unusable map.
// Called by tests only; no product code calls it.
double OwnCropCoverage(const Matrix3& map);

// Carries a decode into the requesting crop: the two faces through the sharp cubic (edge pixels
// repeated, clamped to [0, 1]), the visibility bilinearly with cells the own crop does not cover
// set to 0, and the alignment through OwnCropAlignmentInRequestingCrop. The identity map shares
// the source. Refusals leave out at its default: code 7 "Invalid own-crop decode", "Invalid
// crop-to-crop map", "Degenerate crop-to-crop map"; code 11 "Nonfinite own-crop remap",
// "Own-crop remap allocation failed", or a failing resample's own status.
Status RemapOwnCropDecode(const CropDecodeImages& own, const Matrix3& map, CropDecodeImages& out);

}  // namespace quorbelix
