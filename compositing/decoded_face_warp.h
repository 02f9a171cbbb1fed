#pragma once
// Region-level steps of pasting a decoded face back into a frame: choosing the warp filter,
// warping the decoded face crop into the frame region it covers, bounding that region, and
// blending the warped face into the host pixels under the warped mask in the host's encoding.
// Also the matte output and two whole-operation variants (a whole-frame float paste-back and a
// warp of face and mask into a region record).
//
// Views are interleaved 32-bit float images (imaging/pixel_views.h) with row 0 on top and a row
// stride in floats that may be negative. A view is well formed when its data is present, its size
// positive, its stride not the most negative 64-bit value and at least width x channels in
// magnitude. Decoded-face colour is sRGB in 0..1; host pixels are in a HostEncoding.
// Matrices are row-major 3x3 doubles on column vectors (x, y, 1) with perspective division.
//
// Errors: layout failures answer code 3, argument failures code 7, each with a fixed sentence;
// OpenCV or standard exceptions inside answer code 11 with a fixed prefix and the library text.
// Nothing is written to an output before its checks pass.
//
// Threading: reentrant, no state. Blend and matte spread rows over the shared row loop from
// 65536 pixels; the cubic warp parallelises inside the resampler.

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "core/status.h"
#include "imaging/crop_transform.h"
#include "imaging/host_encoding.h"
#include "imaging/matrix3.h"
#include "imaging/pixel_views.h"

namespace quorbelix {

enum class DecodedWarpFilter : std::int32_t {
  kBilinear = 0,       // OpenCV's perspective warp with linear interpolation
  kAdaptiveCubic = 1,  // the cubic resampler, shape and anti-alias prefilter from the local magnification
};

struct WarpedPasteBackBlendOptions {
  double strength = 1.0;  // finite; used clamped to 0..1
  HostEncoding encoding = HostEncoding::kSrgb;
  bool serial = false;   // forbid the parallel row loop
  bool overlay = false;  // tint the masked area green (the mask preview)
};

struct WarpedPasteBackBlendDiagnostics {
  bool parallel = false;
};

// How ApplyPremultipliedMatteRoi treats a 4-channel output's alpha.
enum class HostAlpha : std::int32_t {
  kIgnored = 0,        // the existing alpha is replaced by the matte
  kStraight = 1,       // colour is not multiplied by alpha
  kPremultiplied = 2,  // colour is already multiplied by alpha
};

// The region record of WarpDecodedPasteBackRoi.
struct WarpRoiComposite {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<float> colour;  // width x height x 3 sRGB, packed
  std::vector<float> mask;    // width x height
  DecodedWarpFilter filter = DecodedWarpFilter::kBilinear;
};

// 1 (adaptive cubic) when the crop size is positive and finite, the decoded size positive and
// neither flag set; otherwise 0 (bilinear).
DecodedWarpFilter SelectDecodedWarpFilter(bool fast_warp, bool fast_composite, std::int32_t decoded_size,
                                          double crop_size);

// The frame rectangle a square of the given side covers under matrix: its four corners at 0 and
// side, as single-precision points, floored to their integer bounding box, grown by 2 pixels on
// every side and clipped to the frame. Empty (0, 0, 0, 0) for a non-finite corner, a frame with
// a non-positive dimension or an empty intersection.
cv::Rect WarpedCropBounds(const Matrix3& matrix, double side, std::int32_t frame_width,
                          std::int32_t frame_height);

// Warps a 3-channel square decoded face (positive stride) into a 3-channel output (positive
// stride, disjoint) by matrix x translation(offset x P / 512), the offset given in 512-crop
// pixels with magnitude at most 3 per axis. Outside the face its edge is replicated at every
// offset, so that a paste of the source's own crop reproduces the source on the crop's rim as well
// as inside it. Failures: code 3 "Invalid decoded face warp layout.", code 7 "Invalid decoded face
// warp or registration.", code 11 "Decoded face warp failed: ...", and the resampler's statuses on
// the cubic path.
Status WarpDecodedFaceRoi(const FloatImageView& decoded, const Matrix3& matrix, double offset_x,
                          double offset_y, DecodedWarpFilter filter, const MutableFloatImageView& output);

// Blends the warped sRGB face into the original under the mask (1 channel), into output (same
// channel count as the original, 3 or 4; it may be the original itself). Alpha is carried from
// the original. Failures: code 3 "Invalid warped paste-back ROI layout.", code 7 "Invalid warped
// paste-back blend options.", code 11 "Warped paste-back blend failed: ...".
Status BlendWarpedPasteBackRoi(const FloatImageView& original, const FloatImageView& warped,
                               const FloatImageView& mask, const MutableFloatImageView& output,
                               const WarpedPasteBackBlendOptions& options,
                               WarpedPasteBackBlendDiagnostics* diagnostics);

// Premultiplies a 3- or 4-channel output by a 1-channel matte (NaN, infinities and negatives
// count as 0, values above 1 as 1) with the alpha rule of host_alpha. Failures: code 3 "Invalid
// matte output ROI layout.", code 11 "Matte output failed: ...".
Status ApplyPremultipliedMatteRoi(const MutableFloatImageView& output, const FloatImageView& matte,
                                  HostAlpha host_alpha);

// Whole-frame paste-back without encoding or alpha handling: the output is the original with the
// decoded face blended in under the mask, both sampled bilinearly in crop space. Failure: code 3
// "Invalid paste-back image layout.".
// Called by tests only; no product code calls it.
Status PasteBackFloat(const FloatImageView& original, const FloatImageView& decoded,
                      const FloatImageView& mask, const CropTransform& crop,
                      const MutableFloatImageView& output);

// Warps the decoded face and the 512 paste-back mask into the frame region they cover; the face's
// edge is replicated outside it as in WarpDecodedFaceRoi, the mask reads zeros outside. An empty
// region is success with an empty composite. Failures: code 7 "Composite warp received an
// invalid decoded payload.", the decoded matrix's failure, the resampler's statuses, code 11
// "Composite warp produced a non-contiguous buffer.".
// Called by tests only; no product code calls it.
Status WarpDecodedPasteBackRoi(const float* decoded, std::int32_t decoded_size, const CropTransform& crop,
                               std::int32_t frame_width, std::int32_t frame_height, bool fast_warp,
                               bool fast_composite, WarpRoiComposite& composite);

}  // namespace quorbelix
