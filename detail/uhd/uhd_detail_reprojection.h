#pragma once
// The records and small routines shared by the UHD detail reprojection and the stages beside it:
// the reprojection's input and diagnostics records with the diagnostics' log line, the source pull
// field layout, the Auto detail record, the samplers, the generator row loop and the pull-cell
// relaxation.
//
// Grids: the generated grid is the 512 x 512 decoder crop; the detail grid is the 512 x 512 grid
// laid over the native detail crop of side N, so that detail pixel (x, y) covers native pixels
// (x·N/512, y·N/512). Generated position s corresponds to detail position s + (dx, dy), the
// alignment shift. Images are 32-bit float OpenCV matrices, three-channel ones interleaved RGB.
// Everything here is pure or writes only its outputs; the records are plain values.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/status.h"
#include "detail/features/uhd_feature_geometry.h"
#include "detail/uhd/uhd_detail_execution_options.h"
#include "detail/uhd/uhd_detail_source.h"
#include "imaging/pixel_views.h"

namespace quorbelix {

struct UhdDetailTransferField;

inline constexpr int kUhdDetailGrid = 512;
inline constexpr int kUhdPullChannels = 6;
inline constexpr int kUhdPullChannelsSourceOnly = 10;
inline constexpr const char* kUhdDetailCancelledMessage = "UHD detail processing was cancelled.";

// What the reprojection reads; the caller owns everything pointed to for the call.
struct UhdDetailReprojectionInput {
  const std::vector<float>* neutral_decode = nullptr;     // 512·512·3
  const std::vector<float>* edited_decode = nullptr;      // 512·512·3, the motion is measured on it
  const std::vector<float>* edited_visibility = nullptr;  // 64·64
  const UhdDetailSource* source = nullptr;
  double activation = 0.0;  // finite, >= 0; clamped to 0..1 by the stages
  bool pose_suppressed = false;
  const UhdDetailTransferField* transfer_field = nullptr;  // only its adjustment plane is read
  const std::vector<float>* neutral_visibility = nullptr;  // 64·64
  const UhdFeatureGeometry* feature_geometry = nullptr;
  const std::vector<float>* current_edited_decode = nullptr;  // 512·512·3, required with geometry
  UhdFeaturePixelPolicy pixel_policy;
  double head_pose_coverage = 0.0;                                    // 0..1
  double source_preservation = 0.0;                                   // 0..1
  const std::vector<float>* paste_back_support = nullptr;             // 512·512, 0..1
  const std::vector<float>* motion_blur_velocity = nullptr;           // 512·512·2
  double motion_blur_amount = 0.0;                                    // 0..1
  const Point2d* alignment_override = nullptr;                        // replaces the source's shift
  const std::vector<float>* stabilized_edit_motion = nullptr;         // 512·512·4: forward, backward
  const std::vector<float>* stabilized_edit_motion_amount = nullptr;  // 512·512, with the motion
  const std::vector<float>* carried_registration = nullptr;           // 512·512·2
  const std::vector<float>* carried_registration_amount = nullptr;    // 512·512; else the above amount
  double placement_softness = 0.0;
};

// Filled locally by the reprojection and copied to the caller on every exit.
struct UhdDetailReprojectionDiagnostics {
  double optical_flow_ms = 0.0;
  double resize_ms = 0.0;
  double detail_fusion_ms = 0.0;
  double output_copy_ms = 0.0;
  double total_ms = 0.0;
  std::int32_t parallel_row_stages = 0;
  double flow_abort_stall_ms = 0.0;
  double enhanced_detail_coverage = 0.0;
  double enhanced_fine_coverage = 0.0;
  bool source_preserving = false;
  double feature_visibility_ms = 0.0;
  std::int32_t active_feature_regions = 0;
  std::int32_t fallback_feature_regions = 0;
  std::int32_t rejected_feature_pixels = 0;
  std::int32_t guided_iris_pixels = 0;
  std::int32_t source_only_mouth = 0;
  std::int32_t source_only_eyes = 0;
  std::int32_t source_only_guided_regions = 0;
  std::int32_t source_only_rejected_regions = 0;
  bool head_pose_coverage = false;
  double motion_blur_ms = 0.0;  // not printed
  double motion_blur_max_streak_px = 0.0;
  std::int32_t motion_blur_gpu_passes = 0;
  std::int32_t motion_blur_fallbacks = 0;
  std::int32_t automatic_mouth_fallback = 0;
  double automatic_mouth_distortion = 0.0;
  std::int32_t automatic_mouth_generated_cells = 0;
  double automatic_detail_mean_weight = 0.0;
  std::int32_t source_only_boundary_carried_regions = 0;
  std::int32_t unreliable_source_regions = 0;
  std::array<float, 3> region_reliability{1.0f, 1.0f, 1.0f};
  std::array<UhdShapeGate, 3> region_gates{UhdShapeGate::kNone, UhdShapeGate::kNone, UhdShapeGate::kNone};
  double automatic_contact_exclusion = 0.0;
};

// One line of key=value pairs (classic locale, 3 decimals, booleans 0/1) starting
// "optical_flow_ms="; the motion blur fields are left out.
std::string FormatUhdDetailReprojectionTimings(const UhdDetailReprojectionDiagnostics& diagnostics);

// The Auto detail placement's working record; default-constructed empty.
struct AutomaticDetail {
  cv::Mat registration;         // 512 x 512 CV_32FC2, generated grid, offset into the photograph's grid
  cv::Mat weight;               // 512 x 512 CV_32FC1, 0..1
  cv::Mat low_pass_photograph;  // N x N CV_32FC3, the photograph blurred with sigma 0.8·N/512
  double mean_weight = 0.0;
  float contact_exclusion = 0.0f;
};

// Clamped bilinear sample of a one- or two-channel float image: the cell index is clamped to the
// image, the next index to the last column/row, the fraction to 0..1. Channels beyond 2 are not
// read; out receives image.channels() values.
void SampleClampedBilinear(const cv::Mat& image, float x, float y, float* out);
// The two-channel form.
cv::Vec2f Bilinear(const cv::Mat& image, float x, float y);

// Keys cubic (a = -0.5) over the 4 x 4 taps around (x, y) of a three-channel image, tap indices
// clamped to the image, each channel clamped to the range of its 16 taps.
cv::Vec3f SampleSourceRgb(const cv::Mat& image, float x, float y);

// Cubic sample of a three-channel image at a position clamped into the image, computed in double,
// each channel clamped to [0, 1].
cv::Vec3f SampleDecodedRgbCubic(const cv::Mat& image, double x, double y);

// S(a, b, x) = t·t·(3 − 2t) with t = (x − a)/(b − a) clamped to [0, 1]; 0 when x is not a number
// or not finite.
inline double SmoothRamp(double a, double b, double x) {
  if (!std::isfinite(x)) return 0.0;
  const double t = std::clamp((x - a) / (b - a), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// True when every element of m is finite.
bool FiniteMatrix(const cv::Mat& m);

// Runs body over the 512 generator rows in eight blocks of 64, asking options.cancel before each
// block; serial rows run on the calling thread, else each block goes to the shared row loop.
// Adds 1 to *parallel_row_stages when a block ran in parallel. Returns code 1 with
// kUhdDetailCancelledMessage when cancelled; exceptions from body propagate.
Status ForGeneratorRows(const UhdDetailExecutionOptions& options, std::int32_t* parallel_row_stages,
                        const std::function<void(int row)>& body);

// Relaxes the interior cells of field (n x n CV_32FC2) whose weight (n x n CV_32FC1) exceeds
// 0.999 to the mean of their four neighbours, in place and in row-major order, until nothing
// changes or 400 sweeps ran. False when cancelled (before the start and every 50th sweep).
bool FillGeneratedPullCells(cv::Mat& field, const cv::Mat& weight, const CancelCallback& cancel);

}  // namespace quorbelix
