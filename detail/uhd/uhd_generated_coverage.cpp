/*
 * Builds a native-resolution face-coverage plane and later reprojects it for an edit. Preparation
 * checks the geometry, makes the face support, resizes it to N x N, resolves the alignment shift
 * and publishes all of it together. Reprojection then hands that source to
 * ReprojectSourceAnchoredDetail, which reads its dimension, shift and coverage where it would
 * otherwise read a photograph. Both preparation overloads end in the same guarded helper, one with
 * real pixels and one with a frame that has only a size. The reprojection accepts a source only if
 * valid() holds for it.
 */
#include "detail/uhd/uhd_generated_coverage.h"

#include <chrono>
#include <cmath>
#include <new>
#include <opencv2/imgproc.hpp>

#include "detail/antialiased_detail_crop.h"
#include "detail/uhd/uhd_detail_modes.h"
#include "detail/uhd/uhd_detail_source.h"
#include "detail/uhd/uhd_face_supports.h"
#include "detail/uhd/uhd_reprojection_internal.h"

namespace quorbelix {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kCells = static_cast<std::size_t>(kUhdDetailGrid) * kUhdDetailGrid;
// Three interleaved floats per cell: a 512 grid gives 512 * 512 * 3 = 786432 values.
constexpr std::size_t kGenerationValues = kCells * 3;

Status Cancelled() { return Status::Error(StatusCode::kCancelled, kUhdDetailCancelledMessage); }

// The preparation over a frame whose pixels may be absent (the frame-size form, which always
// carries a precomputed alignment and so never reads them).
Status Prepare(const FloatRgbFrame& frame, const CropTransform& crop, std::span<const Point2d> landmarks,
               const std::vector<float>& neutral, UhdGeneratedCoverageSource& out,
               const UhdDetailExecutionOptions& options) {
  if (CancelRequested(options.cancel)) return Cancelled();
  cv::Mat support;
  int passes = 0;
  Status status = BuildUhdFaceSupport(crop, landmarks, options, support, passes);
  if (!status.ok()) return status;
  if (CancelRequested(options.cancel)) return Cancelled();
  const int n = UhdDetailNativeDimension(crop.size);
  cv::Mat coverage;
  cv::resize(support, coverage, cv::Size(n, n), 0.0, 0.0, cv::INTER_LINEAR);
  cv::Mat crop_512;
  // Pixels are sampled only when neither a precomputed alignment nor exactly 203 landmarks is at
  // hand; otherwise crop_512 stays empty. The frame's data may be null in the size-only form, so
  // this condition is what keeps that form from reading it.
  if (options.neutral_alignment == nullptr && landmarks.size() != 203) {
    status = SampleAntialiasedDetailCrop(frame, crop, 512, crop_512, DetailCropBorder::kConstant,
                                         DetailCropKernel::kBilinear);
    if (!status.ok()) return status;
  }
  NeutralAlignmentResult alignment;
  status = ResolveUhdFaceAlignment(frame, crop, landmarks, neutral, crop_512, options, alignment);
  if (!status.ok()) return status;
  if (CancelRequested(options.cancel)) return Cancelled();
  // The result is gathered in a local and moved to out after the last cancel poll, so an error or
  // a cancel leaves out in the reset state the caller gave it.
  UhdGeneratedCoverageSource prepared;
  prepared.dimension = n;
  // An alignment that was not accepted is no error: the shifts stay 0 and the coverage is still
  // published.
  if (alignment.valid) {
    prepared.alignment_dx = alignment.dx;
    prepared.alignment_dy = alignment.dy;
  }
  // resize allocated this image itself, so its rows are contiguous and one pointer range covers
  // all N * N values.
  const float* p = coverage.ptr<float>();
  prepared.coverage.assign(p, p + coverage.total());
  if (CancelRequested(options.cancel)) return Cancelled();
  out = std::move(prepared);
  return Status::Ok();
}

Status PrepareGuarded(const FloatRgbFrame& frame, const CropTransform& crop,
                      std::span<const Point2d> landmarks, const std::vector<float>& neutral,
                      UhdGeneratedCoverageSource& out, const UhdDetailExecutionOptions& options) {
  // Turns OpenCV and allocation failures into statuses with out reset; other exception types pass
  // through to the caller.
  try {
    return Prepare(frame, crop, landmarks, neutral, out, options);
  } catch (const cv::Exception& e) {
    out = UhdGeneratedCoverageSource{};
    return Status::Error(StatusCode::kInternal, e.what());
  } catch (const std::bad_alloc&) {
    out = UhdGeneratedCoverageSource{};
    return Status::Error(StatusCode::kInternal, "UHD coverage preparation ran out of memory.");
  }
}

// The finite test keeps a NaN or infinite size from reaching UhdDetailNativeDimension, whose
// result becomes an image side.
bool ValidCrop(const CropTransform& crop, const std::vector<float>& neutral) {
  return crop.crop_size == 512 && std::isfinite(crop.size) && crop.size > 0.0 &&
         neutral.size() == kGenerationValues;
}

}  // namespace

UhdGeneratedCoverageSource& UhdGeneratedCoverageSource::operator=(
    UhdGeneratedCoverageSource&& other) noexcept {
  // Without this test a self-move would reach the clear() below and lose the coverage.
  if (this == &other) return *this;
  dimension = other.dimension;
  alignment_dx = other.alignment_dx;
  alignment_dy = other.alignment_dy;
  coverage = std::move(other.coverage);
  // A moved-from vector is only promised to be in some valid state. Clearing it makes other fail
  // valid(), since its dimension stays set while its coverage holds no values.
  other.coverage.clear();
  return *this;
}

// The range test comes first, so a negative dimension is never cast to an unsigned size. N = 1024
// needs 1048576 values; a default source with N = 0 is not valid.
bool UhdGeneratedCoverageSource::valid() const {
  return dimension >= 512 && dimension <= 2048 &&
         coverage.size() == static_cast<std::size_t>(dimension) * static_cast<std::size_t>(dimension) &&
         std::isfinite(alignment_dx) && std::isfinite(alignment_dy);
}

Status PrepareUhdGeneratedCoverageSource(const FloatRgbFrame& frame, const CropTransform& crop,
                                         std::span<const Point2d> landmarks,
                                         const std::vector<float>& neutral, UhdGeneratedCoverageSource& out,
                                         const UhdDetailExecutionOptions& options) {
  out = UhdGeneratedCoverageSource{};
  // The stride counts floats, not bytes: a 3840-pixel row needs at least 11520. The product is
  // taken in 64 bits so that a large width cannot overflow an int.
  if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0 ||
      frame.row_stride < 3 * static_cast<std::int64_t>(frame.width) || !ValidCrop(crop, neutral)) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "UHD coverage preparation received invalid source geometry.");
  }
  return PrepareGuarded(frame, crop, landmarks, neutral, out, options);
}

Status PrepareUhdGeneratedCoverageSource(int width, int height, const CropTransform& crop,
                                         std::span<const Point2d> landmarks,
                                         const std::vector<float>& neutral, UhdGeneratedCoverageSource& out,
                                         const UhdDetailExecutionOptions& options) {
  out = UhdGeneratedCoverageSource{};
  if (width <= 0 || height <= 0 || options.neutral_alignment == nullptr) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "UHD coverage preparation from a frame size needs the face alignment.");
  }
  if (!ValidCrop(crop, neutral)) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "UHD coverage preparation received invalid source geometry.");
  }
  // No pixels: with the alignment given, nothing below reads the frame.
  const FloatRgbFrame size_only{nullptr, width, height, 3 * static_cast<std::int64_t>(width)};
  return PrepareGuarded(size_only, crop, landmarks, neutral, out, options);
}

Status ReprojectUhdGeneratedCoverage(const UhdDetailReprojectionInput& input,
                                     const UhdGeneratedCoverageSource& source, std::vector<float>& out,
                                     UhdDetailReprojectionDiagnostics* diagnostics,
                                     const UhdDetailExecutionOptions& options) {
  out.clear();
  const Clock::time_point start = Clock::now();
  UhdDetailReprojectionDiagnostics local;
  // The returns below go through finish, so the time and the diagnostics are written on failure
  // too, and a failed run cannot leave a partly filled map in out.
  const auto finish = [&](Status status) {
    local.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (diagnostics != nullptr) *diagnostics = local;
    if (!status.ok()) out.clear();
    return status;
  };
  // Each pointer is tested before its size, and short-circuiting keeps a null from being read.
  // input.source is not tested because the coverage replaces it on this path. An activation above
  // 1 passes here and is clamped to 1 by the run.
  const bool valid = source.valid() && input.neutral_decode != nullptr &&
                     input.neutral_decode->size() == kGenerationValues && input.edited_decode != nullptr &&
                     input.edited_decode->size() == kGenerationValues && input.edited_visibility != nullptr &&
                     input.edited_visibility->size() == 64 * 64 &&
                     (input.neutral_visibility == nullptr || input.neutral_visibility->size() == 64 * 64) &&
                     std::isfinite(input.activation) && input.activation >= 0.0 &&
                     input.pixel_policy.mouth >= 0 && input.pixel_policy.mouth <= 2 &&
                     input.pixel_policy.eyes >= 0 && input.pixel_policy.eyes <= 1;
  if (!valid) {
    return finish(
        Status::Error(StatusCode::kInvalidArgument, "UHD generated coverage received invalid inputs."));
  }
  if (CancelRequested(options.cancel)) return finish(Cancelled());
  if (input.neutral_visibility != nullptr) {
    // The run checks the edited visibility for finite values but not the neutral one, so that one
    // is scanned here.
    for (const float v : *input.neutral_visibility) {
      if (!std::isfinite(v)) {
        return finish(
            Status::Error(StatusCode::kInvalidArgument, "UHD detail received nonfinite neutral visibility."));
      }
    }
  }
  try {
    // These are borrowed views of const vectors. The run only reads through them and clones the
    // edited one before it blends into it.
    const cv::Mat neutral(512, 512, CV_32FC3, const_cast<float*>(input.neutral_decode->data()));
    const cv::Mat edited(512, 512, CV_32FC3, const_cast<float*>(input.edited_decode->data()));
    UhdDetailReprojectionOutputs outputs;
    // Only the limit map is asked for. It stays empty, with an ok status, when the run finds no
    // edit or has no feature geometry.
    outputs.generated_detail_limit = &out;
    return finish(ReprojectSourceAnchoredDetail(input, neutral, edited, local, options, outputs, &source));
  } catch (const cv::Exception& e) {
    return finish(Status::Error(StatusCode::kInternal, e.what()));
  } catch (const std::bad_alloc&) {
    return finish(Status::Error(StatusCode::kInternal, "UHD generated coverage ran out of memory."));
  }
}

}  // namespace quorbelix
