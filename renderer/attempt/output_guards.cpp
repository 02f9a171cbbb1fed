/*
 * Each guard's constructor only stores references, pointers and settings and works out whether it
 * is armed; the pixel work waits for the destructor. The output image is the state the guards
 * share. The matte step marks it premultiplied on success, the overlay reads that mark to choose
 * its blend, and the rights backstop resets it together with the pixels. Geometry for the matte
 * arrives in between, when the pastes fill the guard's record.
 */
#include "renderer/attempt/output_guards.h"

#include <algorithm>
#include <opencv2/core.hpp>
#include <string>

#include "compositing/decoded_face_warp.h"
#include "core/diagnostic_log.h"
#include "imaging/matrix3.h"
#include "imaging/row_blocks.h"
#include "renderer/square_pixels.h"
#include "rights/certification.h"

namespace quorbelix::native {
namespace {

// An association that is neither premultiplied nor straight makes the matte step ignore the host's
// alpha.
HostAlpha MatteHostAlpha(AlphaAssociation source_alpha) {
  switch (source_alpha) {
    case AlphaAssociation::kPremultiplied: return HostAlpha::kPremultiplied;
    case AlphaAssociation::kStraight: return HostAlpha::kStraight;
    default: return HostAlpha::kIgnored;
  }
}

}  // namespace

// The armed condition is the same one paste_back.cpp tests before it records geometry. If the two
// drifted apart, an armed guard could find no geometry and turn the output transparent although a
// face was pasted.
MatteOutputGuard::MatteOutputGuard(RenderImage* output, const RenderRect& arguments_rect,
                                   const RenderRect& render, std::int32_t channels,
                                   AlphaAssociation source_alpha, const FaceRegionMaskSettings& settings)
    : armed_(settings.mode != 0 && settings.output == 1),
      output_(output),
      arguments_(arguments_rect),
      render_(render),
      channels_(channels),
      host_alpha_(MatteHostAlpha(source_alpha)),
      settings_(settings) {}

// Close allocates matrices and may throw. Destructors are noexcept by default, so an escaping
// exception would end the process. The log call has its own try block because building or writing
// the line can throw as well.
MatteOutputGuard::~MatteOutputGuard() {
  try {
    Close();
  } catch (...) {
    try {
      WriteDiagnosticLogLine("render matte_output skipped after host error");
    } catch (...) {
    }
  }
}

// Builds a single-channel matte the size of the arguments rectangle, then applies it to the output
// in place. The matte starts at zero, so a path that produces no mask ends transparent rather than
// showing the unmatted picture.
void MatteOutputGuard::Close() {
  const std::int64_t width = arguments_.width();
  const std::int64_t height = arguments_.height();
  if (!armed_ || width <= 0 || height <= 0 || output_ == nullptr) {
    return;
  }
  cv::Mat matte = cv::Mat::zeros(static_cast<int>(height), static_cast<int>(width), CV_32FC1);
  if (!geometry_.present) {
    if (!transparent_expected_) {
      WriteDiagnosticLogLine("render matte_output fallback=transparent reason=no-geometry");
    }
  } else {
    FaceRegionMaskTemporal temporal{geometry_.temporal_weight, geometry_.temporal_points};
    // Record stores a weight of -1 when the paste had no temporal state, so a negative weight with
    // no points means none and null is passed on. A weight of 0 still counts as state.
    const bool has_temporal = geometry_.temporal_weight >= 0.0f || !geometry_.temporal_points.empty();
    FaceRegionMask mask;
    Status status = BuildFaceRegionMask(settings_, geometry_.landmarks, geometry_.crop, mask,
                                        geometry_.prior_landmarks, has_temporal ? &temporal : nullptr);
    if (status.ok() && !mask.mask.empty()) {
      // Crop pixels to the face frame of the render, then to matte pixels: matte column =
      // host x - arguments.x0, matte row m = host row arguments.y1 - 1 - m.
      const Matrix3 to_matte = {1.0, 0.0, static_cast<double>(render_.x0) - arguments_.x0,
                                0.0, 1.0, static_cast<double>(arguments_.y1) - render_.y1,
                                0.0, 0.0, 1.0};
      // The crop inverse applies first, then the shift. With render x0 10, y1 120 and arguments x0
      // 30, y1 100, the shift is (-20, -20): face row 20 is host row 99, which is matte row 0.
      const Matrix3 crop_to_matte = MultiplyMatrix3(to_matte, geometry_.crop.inverse);
      // Outside the crop square the warped mask is zero, so only the matte rectangle the square
      // reaches is warped; when it reaches none (or cannot be placed) the whole matte is.
      const cv::Rect reach = WarpedCropBounds(crop_to_matte, 512.0, static_cast<std::int32_t>(width),
                                              static_cast<std::int32_t>(height));
      const cv::Rect area = reach.empty() ? cv::Rect(0, 0, matte.cols, matte.rows) : reach;
      // Moves the origin to the corner of the warped area. For an area at (40, 25), matte pixel
      // (40, 25) becomes pixel (0, 0) of the smaller target.
      const Matrix3 to_area = {
          1.0, 0.0, -static_cast<double>(area.x), 0.0, 1.0, -static_cast<double>(area.y), 0.0, 0.0, 1.0};
      cv::Mat warped;
      status = WarpFaceRegionMask(mask, MultiplyMatrix3(to_area, crop_to_matte), area.size(), warped);
      if (status.ok()) {
        // matte(area) is a header onto the matte's own storage, so the copy lands in the matte and
        // everything outside the area stays zero.
        warped.copyTo(matte(area));
      }
    }
    // A failed build or warp clears the matte and is logged. An empty mask with an ok status also
    // leaves the matte transparent, but writes no line.
    if (!status.ok()) {
      WriteDiagnosticLogLine("render matte_output fallback=transparent reason=" + status.message);
      matte.setTo(0.0f);
    }
  }
  float* first = output_->getPixelAddress(arguments_.x0, arguments_.y0);
  // The view counts its stride in floats, so the row size must divide by 4. Opposite corners of
  // the rectangle must both be addressable; otherwise the output and its alpha mode stay as they
  // were.
  if (first == nullptr || output_->row_bytes % 4 != 0 ||
      output_->getPixelAddress(arguments_.x1 - 1, arguments_.y1 - 1) == nullptr) {
    return;
  }
  const MutableFloatImageView view{first, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                                   channels_, output_->row_bytes / 4};
  const std::int64_t matte_stride = static_cast<std::int64_t>(matte.step1());
  // The output view starts at host row y0, while matte row 0 belongs to host row y1 - 1. Starting
  // at the last matte row with a negative stride lines them up: with height 4, host row y0 reads
  // matte row 3.
  const FloatImageView matte_view{matte.ptr<float>(matte.rows - 1),
                                  static_cast<std::int32_t>(width),
                                  static_cast<std::int32_t>(height),
                                  1,
                                  -matte_stride,
                                  false};
  const Status applied = ApplyPremultipliedMatteRoi(view, matte_view, host_alpha_);
  if (!applied.ok()) {
    WriteDiagnosticLogLine("render matte_output failed reason=" + applied.message);
    return;
  }
  // Set only after the matte was applied, so a failed step never labels unchanged pixels as
  // premultiplied.
  output_->alpha_mode = AlphaAssociation::kPremultiplied;
}

DetectionRegionOverlayGuard::DetectionRegionOverlayGuard(bool show,
                                                         const ProductionRenderArguments& arguments,
                                                         RenderImage* output, const RenderRect& render,
                                                         const DetectionPixelRegion& region,
                                                         std::int32_t channels, HostEncoding encoding)
    : armed_(ShouldDisplayDetectionRegionOverlay(
          show, arguments.sequential && !arguments.overlay_in_sequential_render)),
      output_(output),
      arguments_(arguments.render_rect),
      render_(render),
      region_(region),
      channels_(channels),
      encoding_(encoding) {}

DetectionRegionOverlayGuard::~DetectionRegionOverlayGuard() {
  try {
    Close();
  } catch (...) {
  }
}

void DetectionRegionOverlayGuard::Close() {
  if (!armed_ || output_ == nullptr) {
    return;
  }
  const RenderRect& out = output_->bounds;
  const std::int32_t x0 = std::max({arguments_.x0, render_.x0, out.x0});
  const std::int32_t y0 = std::max({arguments_.y0, render_.y0, out.y0});
  const std::int32_t x1 = std::min({arguments_.x1, render_.x1, out.x1});
  const std::int32_t y1 = std::min({arguments_.y1, render_.y1, out.y1});
  if (x1 <= x0 || y1 <= y0) {
    return;
  }
  const std::int32_t render_height = static_cast<std::int32_t>(render_.height());
  // Read here rather than in the constructor, because the matte guard closes first and may have
  // changed the mode.
  const bool premultiplied = output_->alpha_mode == AlphaAssociation::kPremultiplied;
  // Each row writes only its own pixels, so rows run on the shared row loop.
  ForRows(y1 - y0, std::int64_t{x1} - x0, [&](const cv::Range& rows) {
    // The row range counts from zero within the overlap, so y0 is added: with y0 20, rows 0..16
    // cover host rows 20 to 35.
    for (std::int32_t y = y0 + rows.start; y < y0 + rows.end; ++y) {
      float* row = output_->getPixelAddress(x0, y);
      if (row == nullptr) {
        continue;
      }
      for (std::int32_t x = x0; x < x1; ++x) {
        // The region was resolved for the render size, so the test takes coordinates relative to
        // the render's origin, not host coordinates.
        if (!DetectionRegionContainsHostPixel(region_, render_height, x - render_.x0, y - render_.y0)) {
          // The row pointer already stands at column x0, hence the offset x - x0. The step between
          // pixels is the image's component count, which is kept apart from the channel count
          // given to the blend.
          BlendDetectionRegionGuidePixel(row + static_cast<std::int64_t>(x - x0) * output_->components,
                                         channels_, 0.5f, encoding_, premultiplied);
        }
      }
    }
  });
}

// Both images are held by reference and must outlive the guard.
RightsRenderOutputBackstop::RightsRenderOutputBackstop(const RenderImage& source, RenderImage& output,
                                                       const PixelBounds& bounds,
                                                       std::function<bool()> still_approved)
    : source_(source), output_(output), bounds_(bounds), still_approved_(std::move(still_approved)) {}

RightsRenderOutputBackstop::~RightsRenderOutputBackstop() {
  bool approved = false;
  try {
    // An empty function is tested before the call, since calling one throws.
    approved = still_approved_ && still_approved_();
  } catch (...) {
    approved = false;
  }
  if (approved) {
    return;
  }
  try {
    // The alpha mode changes only together with the pixels; if the copy fails, the output keeps
    // the mode that describes what it still holds.
    if (CopyFloatPixels(PixelViewOf(source_), PixelViewOf(output_), bounds_)) {
      output_.alpha_mode = source_.alpha_mode;
    }
  } catch (...) {
  }
  // Stands outside the copy's try block, so the refusal is published even when the copy failed.
  rights::PublishRenderApprovalDecision(false);
}

SquarePixelCommitGuard::SquarePixelCommitGuard(SquarePixelSession* session, const RenderImage* source,
                                               const RenderImage* output)
    : session_(session), source_(source), output_(output) {}

// With a session present, a null image is logged just like a failed commit. A throwing commit gets
// the same line, again with a guarded log call.
SquarePixelCommitGuard::~SquarePixelCommitGuard() {
  if (session_ == nullptr) {
    return;
  }
  try {
    if (source_ == nullptr || output_ == nullptr || !session_->Commit(*source_, *output_)) {
      WriteDiagnosticLogLine("render square pixels: commit failed");
    }
  } catch (...) {
    try {
      WriteDiagnosticLogLine("render square pixels: commit failed");
    } catch (...) {
    }
  }
}

}  // namespace quorbelix::native
