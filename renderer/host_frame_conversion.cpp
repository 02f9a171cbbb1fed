#include "renderer/host_frame_conversion.h"

#include <chrono>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "detail/flow/flow_scratch.h"
#include "platform/never_destroyed.h"

namespace quorbelix::native {
namespace {

// Conversions of frames of about 5.6 megapixels and more (a 4K frame's is 95 MiB).
constexpr std::size_t kHostConversionSpareBytes = std::size_t{64} << 20;

void Count(const HostFrameConversion& conversion, bool current, std::int64_t non_finite, double ms) {
  if (HostConversionDiagnostics* d = conversion.diagnostics) {
    if (current) {
      ++d->primary_count;
      d->primary_ms += ms;
      d->non_finite_primary += static_cast<std::uint64_t>(non_finite);
    } else {
      ++d->temporal_count;
      d->temporal_ms += ms;
      d->non_finite_temporal += static_cast<std::uint64_t>(non_finite);
    }
  }
  if (conversion.telemetry != nullptr) {
    conversion.telemetry->AddStageMilliseconds(
        current ? RenderHotPathStage::kHostConversion : RenderHotPathStage::kTemporalConversion, ms);
  }
}

// The blocks of frames converted by earlier attempts: a conversion writes every value of its
// matrix, so it can take a block another frame left behind instead of fresh pages the row loop
// would fault in one by one. Never destroyed: a matrix may outlive the module's statics.
//
// A frame-sized matrix that finds no kept block is fresh memory: offered to the kernel for huge
// pages, its first touch costs a few dozen page faults instead of tens of thousands. Frames of
// kHostConversionSpareBytes and more also get spares: the conversions a render holds at once grow
// over its first frames (the temporal window fills), so each such miss has one block of its size
// faulted in beside the render for the next conversion that would miss too.
KeptImageStore& Kept() {
  static KeptImageStore* const kept = NeverDestroyed(
      new KeptImageStore(kKeptHostConversionLimit, false, kHostConversionSpareBytes / sizeof(float)));
  return *kept;
}

Status Convert(HostEncoding encoding, const RenderImage& image, cv::Mat& converted,
               std::int64_t& non_finite) {
  if (image.sample_type != kRenderSampleFloat32) {
    return Status::Error(StatusCode::kInvalidArgument, "Temporal source image is not 32-bit float.");
  }
  if (image.components != 3 && image.components != 4) {
    return Status::Error(StatusCode::kInvalidArgument, "Temporal source image has unsupported components.");
  }
  if (image.bounds.empty()) {
    return Status::Error(StatusCode::kInvalidLayout, "Temporal source image has invalid bounds.");
  }
  const auto width = static_cast<std::int32_t>(image.bounds.width());
  const auto height = static_cast<std::int32_t>(image.bounds.height());
  std::vector<const float*> rows(static_cast<std::size_t>(height));
  for (std::int32_t i = 0; i < height; ++i) {
    const float* row = image.getPixelAddress(image.bounds.x0, image.bounds.y1 - 1 - i);
    if (row == nullptr) {
      return Status::Error(StatusCode::kInvalidLayout, "Temporal source image contains an inaccessible row.");
    }
    rows[static_cast<std::size_t>(i)] = row;
  }
  converted.allocator = &Kept().allocator;
  converted.create(height, width, CV_32FC3);
  AdviseHugePages(converted);
  HostRowConversionOptions options;
  options.non_finite_count = &non_finite;
  options.premultiplied = image.alpha_mode == AlphaAssociation::kPremultiplied;
  return ConvertCapturedHostRowsToSrgb(rows, width, height, image.components, encoding,
                                       converted.ptr<float>(), static_cast<std::int64_t>(converted.step1()),
                                       options);
}

}  // namespace

PendingHostFrameConversion ConvertHostFrameUncounted(HostEncoding encoding, const RenderImage& image) {
  const auto start = std::chrono::steady_clock::now();
  PendingHostFrameConversion pending;
  pending.status = Convert(encoding, image, pending.matrix, pending.non_finite);
  pending.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return pending;
}

Status AdoptHostFrameConversion(const HostFrameConversion& conversion, PendingHostFrameConversion pending,
                                cv::Mat& matrix, bool current) {
  Count(conversion, current, pending.non_finite, pending.ms);
  if (!pending.status.ok()) return pending.status;
  matrix = std::move(pending.matrix);
  if (conversion.obsolete && conversion.obsolete()) {
    return Status::Error(StatusCode::kCancelled, "Host-frame conversion became obsolete.");
  }
  return Status::Ok();
}

Status ConvertHostFrameToRgb(const HostFrameConversion& conversion, const RenderImage& image, cv::Mat& matrix,
                             bool current) {
  if (!matrix.empty()) return Status::Ok();
  return AdoptHostFrameConversion(conversion, ConvertHostFrameUncounted(conversion.encoding, image), matrix,
                                  current);
}

HostFrameConversionAhead::HostFrameConversionAhead(HostEncoding encoding, const RenderImage& image) {
  task_.Run([this, encoding, &image] { pending_ = ConvertHostFrameUncounted(encoding, image); });
}

PendingHostFrameConversion HostFrameConversionAhead::Take() {
  task_.Wait();
  return std::move(pending_);
}

void ReleaseKeptHostConversions() noexcept { Kept().store.Release(); }

std::uint64_t KeptHostConversionBytes() { return Kept().store.held(); }

void SampleFaceCrop(const cv::Mat& frame, const std::array<double, 9>& frame_to_crop, int size,
                    cv::Mat& out) {
  cv::warpPerspective(frame, out, cv::Matx33d(frame_to_crop.data()), cv::Size(size, size), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar::all(0));
}

}  // namespace quorbelix::native
