#pragma once
// The original-source warp: in the detail-reprojection path the edited face is taken from the
// host's own source frame. A 512 x 512 pull field in crop pixels says, for every crop pixel, from
// where in the source the face's pixels come (up to three pulled positions with weights) and what
// generated colour makes up the rest; the warp turns that field into the sRGB face image of a
// frame region, with optional per-pixel corrections and plate-matched grain where generated
// pixels replace the source. Outside the crop the result is the source pixel itself.
//
// Pull field layout, per crop pixel (6 or 10 interleaved floats): 0-1 offset A (x, y) in crop
// pixels, 2 weight A, 3-5 generated sRGB colour (added as it is), and with 10 channels 6-7 offset
// B, 8 weight B, 9 weight C (the source at the unshifted position). Weights lie in 0..1 and sum
// to at most 1.000001; 1 minus their sum is the generated share. Corrections are P x P x 3 grids
// (P the decoded side, 512..2048) over the same crop, sampled at crop position x P / 512.
//
// Views are interleaved float images with row 0 on top (the stride may be negative); source
// views have 3 or 4 channels in a HostEncoding, and a premultiplied 4-channel view is
// unpremultiplied before conversion. Source reads are sanitised: an infinite value becomes
// ±65504, NaN becomes 0.
//
// Threading: reentrant. Rows of regions of 65536 pixels or more run in parallel on the row loop and
// share only a stop flag.

#include <cstdint>
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "core/status.h"
#include "imaging/crop_transform.h"
#include "imaging/host_encoding.h"
#include "imaging/pixel_views.h"
#include "imaging/plate_noise.h"

namespace quorbelix {

// The grain request of the render attempt.
struct SourcePullGrain {
  PlateNoiseModel model;  // grain is added only when the model is valid
  std::vector<float>
      grain_share;  // empty, or 512 x 512 values in 0..1 (used with a native temporal correction)
  std::uint64_t seed = 0;
  float amount = 1.0f;
  bool subtract_own_correction =
      false;  // with a native temporal correction, subtract it at the pixel's own position
};

// One warp of a frame region: the source frame and the crop the field is in, the region's top-left
// corner in the frame (its size is the output's), the pull field, the decoded side P of the
// corrections and the source's encoding, the optional corrections (empty: none), the face output
// and the optional photographic reference output and grain request.
struct OriginalSourceWarpRequest {
  FloatImageView source;
  CropTransform crop;
  std::int32_t region_x = 0;
  std::int32_t region_y = 0;
  std::span<const float> pull_field;
  std::span<const float> native_temporal_correction;
  std::int32_t decoded_size = 512;
  HostEncoding encoding = HostEncoding::kSrgb;
  MutableFloatImageView output;
  std::span<const float> generated_detail_correction;
  const MutableFloatImageView* reference = nullptr;
  const SourcePullGrain* grain = nullptr;
};

// Writes the sRGB face of the request's region into output (3 channels), and, when reference is
// given, the photographic reference face built from the pulled source alone. Failures, all checked
// before anything is written: code 3 "Invalid original-source warp ROI layout.", "Invalid
// photographic reference ROI layout."; code 7 "Invalid original-source warp field or transform.",
// "Invalid generated detail correction.", "Nonfinite or unbounded original-source warp field.",
// "Nonfinite native temporal correction.", "Invalid plate grain share."; grain synthesis failures
// unchanged; code 11 "Original-source warp failed: <what>". A non-finite mapping or result stops
// the rows at their next row with code 7 "Nonfinite original-source warp sample." (rows already
// written stay).
Status WarpOriginalSourceRoi(const OriginalSourceWarpRequest& request);

// 255 where any of the field's channels 2, 3, 4, 5, 8, 9 (those it has) varies within a 4 x 4
// neighbourhood (dilation and erosion differ): there the sharp sample set is bicubic.
// field is a 512 x 512 CV_32FC(6) or CV_32FC(10) matrix.
cv::Mat VaryingAppearanceFootprints(const cv::Mat& field);
// 255 around every pixel of a CV_32FC3 correction with any channel not 0 (dilated 4 x 4).
cv::Mat NonzeroDetailFootprints(const cv::Mat& correction);

// One source pixel in sRGB. The caller keeps (x, y) inside the view.
void ReadSrgb(const FloatImageView& view, std::int32_t x, std::int32_t y, HostEncoding encoding,
              float out[3]);

// The source at a real position in sRGB: the position clamped into the image; integer positions
// read the pixel, others the Catmull-Rom cubic of the 4 x 4 taps around it (rows and columns
// clamped), each channel clamped to the range of its contributing taps.
void SampleOriginalSrgb(const FloatImageView& view, double x, double y, HostEncoding encoding, float out[3]);

}  // namespace quorbelix
