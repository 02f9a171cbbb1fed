#include "detail/antialiased_detail_crop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <opencv2/imgproc.hpp>

#include "imaging/all_finite.h"
#include "imaging/cubic_resample.h"
#include "imaging/plane_release.h"
#include "imaging/stripe_filters.h"

namespace quorbelix {
namespace {

Status Invalid(const char* message) { return Status::Error(StatusCode::kInvalidArgument, message); }

bool ValidRequest(const FloatRgbFrame& frame, const CropTransform& crop, int side) {
  if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0 ||
      frame.row_stride < 3 * static_cast<std::int64_t>(frame.width)) {
    return false;
  }
  if (side < 64 || side > 2048 || crop.crop_size <= 0) return false;
  return std::isfinite(crop.size) && crop.size > 0.0 && IsFiniteMatrix3(crop.forward);
}

// The footprint of the output's four corners in the frame, [min, max] per axis.
struct Footprint {
  double min_x = 0.0, max_x = 0.0, min_y = 0.0, max_y = 0.0;
};

Status MapCorners(const Matrix3& inverse, int side, Footprint& box) {
  const double last = static_cast<double>(side - 1);
  const double corners[4][2] = {{0.0, 0.0}, {last, 0.0}, {0.0, last}, {last, last}};
  double xs[4];
  double ys[4];
  int positive = 0;
  for (int i = 0; i < 4; ++i) {
    const double x = corners[i][0];
    const double y = corners[i][1];
    const double w = inverse[6] * x + inverse[7] * y + inverse[8];
    if (!std::isfinite(w) || w == 0.0) return Invalid("Unbounded detail crop transform");
    if (w > 0.0) ++positive;
    xs[i] = (inverse[0] * x + inverse[1] * y + inverse[2]) / w;
    ys[i] = (inverse[3] * x + inverse[4] * y + inverse[5]) / w;
  }
  if (positive != 0 && positive != 4) return Invalid("Unbounded detail crop transform");
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) return Invalid("Unbounded detail crop coordinates");
  }
  box.min_x = *std::min_element(xs, xs + 4);
  box.max_x = *std::max_element(xs, xs + 4);
  box.min_y = *std::min_element(ys, ys + 4);
  box.max_y = *std::max_element(ys, ys + 4);
  return {};
}

// Half-open window [start, end) of one axis of the frame around [low, high].
void WindowAxis(double low, double high, int pad, int radius, int extent, DetailCropBorder border, int& start,
                int& end) {
  const double first = std::floor(low) - pad;
  const double last = std::ceil(high) + pad + 1;
  start = static_cast<int>(std::clamp(first, 0.0, static_cast<double>(extent)));
  end = static_cast<int>(std::clamp(last, 0.0, static_cast<double>(extent)));
  if (border == DetailCropBorder::kReplicate) {
    // Keep at least radius + 2 pixels at the nearest edge even when the footprint lies wholly
    // outside the frame, so the repeated edge is the filtered one.
    start = std::min(start, std::max(extent - radius - 2, 0));
    end = std::max(end, std::min(radius + 2, extent));
  }
}

// A block lent by the scratch, given back when it goes.
struct LentWindow {
  const DetailCropWindowScratch* scratch = nullptr;
  cv::Mat block;
  LentWindow() = default;
  LentWindow(const LentWindow&) = delete;
  LentWindow& operator=(const LentWindow&) = delete;
  ~LentWindow() {
    if (scratch == nullptr || block.empty()) return;
    try {
      scratch->give(std::move(block));
    } catch (...) {  // not kept: the block is freed with this
    }
  }
};

Status Sample(const FloatRgbFrame& frame, const CropTransform& crop, int side, cv::Mat& out,
              DetailCropBorder border, DetailCropKernel kernel, TaskGroup* release,
              const DetailCropWindowScratch* scratch, cv::MatAllocator* allocator) {
  const double reduction = crop.size / static_cast<double>(side);
  if (!std::isfinite(reduction) || reduction > 64.0) return Invalid("Unbounded detail crop reduction");

  const double scale = static_cast<double>(side) / static_cast<double>(crop.crop_size);
  cv::Matx33d to_output(crop.forward.data());
  for (int c = 0; c < 3; ++c) {
    to_output(0, c) *= scale;
    to_output(1, c) *= scale;
  }
  const double det = cv::determinant(to_output);
  cv::Matx33d inverse_matx;
  if (!std::isfinite(det) || det == 0.0 || cv::invert(to_output, inverse_matx, cv::DECOMP_LU) == 0.0) {
    return Invalid("Singular detail crop transform");
  }
  Matrix3 inverse{};
  std::copy(inverse_matx.val, inverse_matx.val + 9, inverse.begin());
  if (!IsFiniteMatrix3(inverse)) return Invalid("Singular detail crop transform");

  Footprint box;
  if (Status status = MapCorners(inverse, side, box); !status.ok()) return status;

  const double sigma = reduction > 1.0 ? ReductionPrefilterSigma(reduction) : 0.0;
  const int ksize = static_cast<int>(std::rint(8.0 * sigma + 1.0)) | 1;
  const int radius = sigma > 0.0 ? ksize / 2 : 0;
  const int pad = radius + 1;
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  WindowAxis(box.min_x, box.max_x, pad, radius, frame.width, border, x0, x1);
  WindowAxis(box.min_y, box.max_y, pad, radius, frame.height, border, y0, y1);
  if (x0 >= x1 || y0 >= y1) {
    out = cv::Mat::zeros(side, side, CV_32FC3);
    return {};
  }

  const cv::Mat whole(frame.height, frame.width, CV_32FC3, const_cast<float*>(frame.data),
                      static_cast<std::size_t>(frame.row_stride) * sizeof(float));
  const cv::Mat view = whole(cv::Range(y0, y1), cv::Range(x0, x1));
  // A kernel of one tap (a reduction within a hair of 1, as a native-side crop has) is OpenCV's
  // copy of the window, so the resampler reads the frame's own pixels instead. The photograph
  // kernel's warp blurs the window itself, a few rows at a time as it samples them, with the
  // bytes of one blur of the whole window.
  const bool prefilter = sigma > 0.0 && ksize > 1;
  // Declared before the window, so a lent block goes back only once nothing reads it.
  LentWindow lent;
  cv::Mat window;
  struct WindowRelease {
    TaskGroup* group;
    cv::Mat& window;
    ~WindowRelease() {
      if (window.u != nullptr) ReleasePlanesBeside(group, {&window});  // not a view of the frame
    }
  } window_release{release, window};
  if (prefilter && kernel != DetailCropKernel::kPhotograph) {
    const std::size_t floats = view.total() * 3;
    if (scratch != nullptr && scratch->take && scratch->give) {
      lent.block = scratch->take(floats);
      if (!lent.block.isContinuous() || lent.block.type() != CV_32FC1 || lent.block.total() < floats)
        return Status::Error(StatusCode::kInternal, "Detail crop allocation failed");
      lent.scratch = scratch;
      // A header over the lent block: the blur writes a destination of its size in place.
      window = cv::Mat(view.rows, view.cols, CV_32FC3, lent.block.ptr<float>());
    }
    StripeGaussianBlur(view, window, cv::Size(ksize, ksize), sigma,
                       cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
  } else {
    window = view;
  }

  // Output pixels to window pixels.
  for (int c = 0; c < 3; ++c) {
    inverse[c] -= x0 * inverse[6 + c];
    inverse[3 + c] -= y0 * inverse[6 + c];
  }

  cv::Mat result;
  result.allocator = allocator;
  // The photograph kernel's rows are tested as they are sampled, while they are in the cache.
  std::atomic<bool> finite{true};
  if (kernel == DetailCropKernel::kPhotograph) {
    ResampleOptions options;
    options.shape = PhotographCropShape(reduction);
    options.border =
        border == DetailCropBorder::kReplicate ? ResampleBorder::kReplicate : ResampleBorder::kZero;
    options.clamp = ResampleClamp::kContributing;
    if (prefilter) {
      options.prefilter_sigma = sigma;
      options.prefilter_kernel = ksize;
      options.prefilter_whole_source = true;
    }
    options.destination_to_source = true;
    options.rows_written = [&finite](const cv::Range& rows, const cv::Mat& written) {
      if (finite.load(std::memory_order_relaxed) && !RowsAllFinite(written, rows))
        finite.store(false, std::memory_order_relaxed);
    };
    if (Status status = ResamplePerspective(window, inverse, cv::Size(side, side), options, result);
        !status.ok()) {
      return status;
    }
  } else {
    const cv::Matx33d shifted(inverse.data());
    const int border_mode =
        border == DetailCropBorder::kReplicate ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT;
    cv::warpPerspective(window, result, shifted, cv::Size(side, side),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, border_mode, cv::Scalar::all(0));
  }
  const bool tested = kernel == DetailCropKernel::kPhotograph;
  if (tested ? !finite.load() : !AllFinite(result)) return Invalid("Nonfinite detail crop");
  out = std::move(result);
  return {};
}

}  // namespace

Status SampleAntialiasedDetailCrop(const FloatRgbFrame& frame, const CropTransform& crop, int side,
                                   cv::Mat& out, DetailCropBorder border, DetailCropKernel kernel,
                                   TaskGroup* release, const DetailCropWindowScratch* scratch,
                                   cv::MatAllocator* allocator) {
  out.release();
  if (!ValidRequest(frame, crop, side)) return Invalid("Invalid antialiased detail crop");
  try {
    return Sample(frame, crop, side, out, border, kernel, release, scratch, allocator);
  } catch (const std::bad_alloc&) {
    out.release();
    return Status::Error(StatusCode::kInternal, "Detail crop allocation failed");
  } catch (const cv::Exception& error) {
    out.release();
    return Status::Error(StatusCode::kInternal, error.what());
  }
}

}  // namespace quorbelix
