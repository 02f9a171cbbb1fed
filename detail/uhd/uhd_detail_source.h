#pragma once
// The prepared native-resolution face of one frame that the UHD detail stages read: the
// photograph of the face sampled at its native side N, its high-pass residual, a soft face
// support, the shift between the photographed and the generated face, and the plate noise.
//
// Planes are row-major over an N x N grid covering the same face area as the 512 x 512 crop;
// three-channel planes are interleaved RGB floats in the frame's float encoding. A movable,
// copyable value; shared read-only once prepared.
//
// Preparation runs on the calling thread; its row stages and OpenCV calls may use OpenCV's worker
// threads, and the native crop and its residual, the neighbours (from the moment the 512 crop is
// made) and the allocation of the output planes run on tasks joined before it returns. Only the
// freeing of spent planes outlives it, on the options' release group when one is given. The
// cancel callback of the options is asked between steps, on the calling thread and on the
// neighbours' tasks; a cancellation answers code 1 "UHD detail processing was cancelled.". The out source is
// emptied at entry and receives the prepared source only on success; the diagnostics, when asked for, are
// written on every exit. A neighbour frame never fails the preparation except by cancellation: it is rejected
// with a reason recorded in the diagnostics.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/status.h"
#include "detail/uhd/uhd_detail_execution_options.h"
#include "detail/uhd/uhd_detail_modes.h"
#include "imaging/crop_transform.h"
#include "imaging/face_alignment.h"
#include "imaging/pixel_views.h"
#include "imaging/plate_noise.h"

namespace cv {
class Mat;
}

namespace quorbelix {

struct UhdDetailSource {
  std::int32_t dimension = 0;  // N, 512..2048; 0 in an empty source
  double footprint = 0.0;      // the crop transform's size in source pixels
  double alignment_dx = 0.0;   // face alignment shift in 512-crop pixels; 0 when none was accepted
  double alignment_dy = 0.0;
  std::vector<float> residual;             // N x N x 3 or empty: high-pass of the photograph
  std::vector<float> support;              // N x N: anatomical face support, 0..1
  std::vector<float> fine_band;            // N x N x 3 or empty: finest band of the residual
  std::vector<float> photograph;           // N x N x 3 or empty: native crop plus the correction
  std::vector<float> temporal_correction;  // N x N x 3 or empty
  PlateNoiseModel plate_noise;             // default (not valid) when not estimated
  std::vector<float> grain_share;          // 512 x 512 or empty, 0..1

  // N within 512..2048; residual N·N·3, or empty while the photograph holds N·N·3; support N·N;
  // fine band, photograph and temporal correction each empty or N·N·3. The grain share and the
  // doubles play no part.
  bool valid() const;
};

// One neighbouring source frame; its pixels are the caller's and must outlive the call.
struct UhdDetailTemporalFrame {
  std::int32_t offset = 0;  // frames from the current one, negative before it
  FloatRgbFrame frame;
};

// What one preparation did; times in milliseconds.
struct UhdDetailTemporalDiagnostics {
  bool retryable_failure = false;  // a neighbour was rejected for a sampling, flow or resampling failure
  std::int32_t neighbors_given = 0;
  std::int32_t neighbors_fused = 0;
  std::int32_t neighbors_rejected = 0;
  double mean_coverage = 0.0;  // mean share of the 512 crop with weight >= 0.05 over fused neighbours
  double mean_weight = 0.0;    // mean 512-crop weight over fused neighbours
  bool averaged_alignment_crop = false;
  double support_mask_ms = 0.0;
  double native_residual_ms = 0.0;
  double temporal_neighbors_ms = 0.0;
  double temporal_fusion_ms = 0.0;
  double alignment_ms = 0.0;
  double output_copy_ms = 0.0;
  double total_ms = 0.0;
  std::int32_t parallel_row_stages = 0;
  double flow_abort_stall_ms = 0.0;  // time in a neighbour flow that ended by cancellation
  std::string rejected_neighbors;    // "offset:reason" entries joined by "; ", at most 240 characters
  bool alignment_method_face = false;
  bool alignment_accepted = false;
  double alignment_dx = 0.0;
  double alignment_dy = 0.0;
  double alignment_response = 0.0;
  double alignment_weight = 0.0;
  double mean_acceptance = 0.0;  // mean coverage factor k over fused neighbours
  bool native_refinement = false;
  double native_refine_ms = 0.0;
  std::int32_t native_refined = 0;
  std::int32_t native_refine_fallbacks = 0;
  std::int32_t native_refine_dimension = 0;
};

// The timings line of the diagnostic log: "support_mask_ms=0.000 native_residual_ms=..." in the
// classic locale, doubles with three decimals, booleans as 0 or 1, the method as "face" or
// "phase". The neighbour counts, means and the rejection text are not part of it.
std::string FormatUhdDetailTemporalTimings(const UhdDetailTemporalDiagnostics& diagnostics);

// Prepares the source of one frame: the native crop (side UhdDetailNativeDimension(crop.size)),
// its residual and fine band, the face support, the plate noise, the neighbours fused by the
// denoise mode, and the face alignment. neutral_generation is the decoder's 512 x 512 RGB output
// for the unedited expression (512·512·3 floats); landmarks are the 203 tracked points in frame
// pixels (any other count selects phase correlation for the alignment unless options carries
// one). Failures: code 7 "UHD detail preparation received invalid source geometry." (checked
// before the mode), "UHD detail temporal denoise mode must be Off, Standard, Strong, or Robust.",
// "UHD detail preparation produced non-finite data.", "UHD source preservation produced nonfinite
// pixels."; code 11 "UHD detail preparation failed: <OpenCV's text>", "UHD detail preparation ran
// out of memory."; failures of the face support, the crop sampler, the alignment and the grain
// share are passed on unchanged.
Status PrepareTemporalUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop,
                                      std::span<const Point2d> landmarks,
                                      const std::vector<float>& neutral_generation,
                                      UhdDetailTemporalDenoiseMode mode,
                                      std::span<const UhdDetailTemporalFrame> neighbours,
                                      UhdDetailSource& out, UhdDetailTemporalDiagnostics* diagnostics,
                                      const UhdDetailExecutionOptions& options);
// The same with default options (plate grain on, everything else off).
Status PrepareTemporalUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop,
                                      std::span<const Point2d> landmarks,
                                      const std::vector<float>& neutral_generation,
                                      UhdDetailTemporalDenoiseMode mode,
                                      std::span<const UhdDetailTemporalFrame> neighbours,
                                      UhdDetailSource& out, UhdDetailTemporalDiagnostics* diagnostics);

// Mode Off, no neighbours, no diagnostics.
Status PrepareUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop,
                              std::span<const Point2d> landmarks,
                              const std::vector<float>& neutral_generation, UhdDetailSource& out);
Status PrepareUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop,
                              std::span<const Point2d> landmarks,
                              const std::vector<float>& neutral_generation, UhdDetailSource& out,
                              const UhdDetailExecutionOptions& options);

// The native side's working planes a preparation makes and frees (the current frame's crop, its
// residual and the copy kept of it, the face support at the native side, and every neighbour's
// crop and residual) come from blocks kept between preparations and renders, so that a frame
// writes into pages already mapped: at most kUhdSourcePlaneLimit idle bytes, until
// ReleaseUhdSourcePlanes (the renderer's purge, the host's idle trim and global setdown). Every
// such plane is freed before the preparation's release group is joined.
inline constexpr std::uint64_t kUhdSourcePlaneLimit = 268435456;  // 256 MiB: a 4K frame's planes
void ReleaseUhdSourcePlanes() noexcept;
std::uint64_t UhdSourcePlaneBytesHeld();

// The face alignment of a frame to its neutral generation: the options' precomputed result
// (refused to zero when a shift exceeds 3 pixels, a value is not finite or the response is below
// 0.9); else, with 203 landmarks, the landmark-masked alignment of the frame's 512 crop; else
// phase correlation of source_crop_512 (a 512 x 512 CV_32FC3 crop) against the generation.
// Cancellation answers code 1; the estimators' failures are passed on.
Status ResolveUhdFaceAlignment(const FloatRgbFrame& frame, const CropTransform& crop,
                               std::span<const Point2d> landmarks,
                               const std::vector<float>& neutral_generation, const cv::Mat& source_crop_512,
                               const UhdDetailExecutionOptions& options, NeutralAlignmentResult& out);

}  // namespace quorbelix
