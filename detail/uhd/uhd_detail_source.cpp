#include "detail/uhd/uhd_detail_source.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <locale>
#include <new>
#include <opencv2/imgproc.hpp>
#include <sstream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "detail/antialiased_detail_crop.h"
#include "detail/detail_sampling.h"
#include "detail/flow/flow_scratch.h"
#include "detail/uhd/uhd_detail_temporal.h"
#include "detail/uhd/uhd_face_supports.h"
#include "detail/uhd/uhd_neighbour_crop.h"
#include "imaging/all_finite.h"
#include "imaging/row_blocks.h"
#include "imaging/stripe_filters.h"
#include "imaging/task_group.h"
#include "platform/never_destroyed.h"

namespace quorbelix {
namespace {

using Clock = std::chrono::steady_clock;
using uhd_source::MillisecondsSince;

constexpr int kCropSide = 512;
constexpr std::size_t kGenerationValues = 512u * 512u * 3u;
constexpr float kResidualLimit = 0.18f;

Status Cancelled() { return Status::Error(StatusCode::kCancelled, "UHD detail processing was cancelled."); }
Status Invalid(const char* message) { return Status::Error(StatusCode::kInvalidArgument, message); }

bool ValidFrame(const FloatRgbFrame& frame) {
  return frame.data != nullptr && frame.width > 0 && frame.height > 0 &&
         frame.row_stride >= 3 * static_cast<std::int64_t>(frame.width);
}

// The neutral generation as a 512 x 512 CV_32FC3 matrix over the caller's floats.
cv::Mat GenerationView(const std::vector<float>& generation) {
  return cv::Mat(kCropSide, kCropSide, CV_32FC3, const_cast<float*>(generation.data()));
}

std::vector<float> Values(const cv::Mat& image) {
  const cv::Mat continuous = image.isContinuous() ? image : image.clone();
  const float* begin = continuous.ptr<float>();
  return std::vector<float>(begin, begin + continuous.total() * continuous.channels());
}

// Runs row(y, values) for every row of an image of `like`'s shape over the row loop, or on the
// calling thread with `serial`; values is the number of floats in a row.
template <typename Row>
void EachRow(const cv::Mat& like, bool serial, const Row& row) {
  const int values = like.cols * like.channels();
  ForRows(
      like.rows, like.cols,
      [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) row(y, values);
      },
      {}, RowParallelismFor(serial));
}

cv::Mat FineBlur(const cv::Mat& image, bool serial) {
  cv::Mat blurred;
  StripeGaussianBlur(image, blurred, 0.8, cv::BORDER_REPLICATE, serial);
  return blurred;
}

// The finest band of a residual: the residual less its fine blur, in one row pass after the blur.
cv::Mat FineBand(const cv::Mat& residual, bool serial) {
  cv::Mat band = FineBlur(residual, serial);
  EachRow(residual, serial, [&](int y, int values) {
    const float* r = residual.ptr<float>(y);
    float* b = band.ptr<float>(y);
    for (int x = 0; x < values; ++x) b[x] = r[x] - b[x];
  });
  return band;
}

// Keeps the current frame's finest band plus 15 % of its (bounded) temporal change: with smooth
// the fused residual's fine blur, change = (residual - smooth) - band held to +-0.02, band +=
// 0.15 change and residual = smooth + band, in one row pass with OpenCV's float arithmetic
// (the scale as OpenCV's float conversion applies it: change * 0.15f + 0). The residual and the
// band are finite here (the residual was checked), so the limits need no care for NaNs.
void RefineBands(cv::Mat& residual, cv::Mat& band, bool serial) {
  const cv::Mat smooth = FineBlur(residual, serial);
  cv::Mat refined(residual.size(), residual.type());
  constexpr float kChangeLimit = 0.02f;
  constexpr float kChangeShare = 0.15f;
  EachRow(residual, serial, [&](int y, int values) {
    const float* r = residual.ptr<float>(y);
    const float* s = smooth.ptr<float>(y);
    float* b = band.ptr<float>(y);
    float* out = refined.ptr<float>(y);
    for (int x = 0; x < values; ++x) {
      const float change = std::max(std::min((r[x] - s[x]) - b[x], kChangeLimit), -kChangeLimit);
      const float share = change * kChangeShare + 0.0f;
      b[x] = b[x] + share;
      out[x] = s[x] + b[x];
    }
  });
  residual = refined;
}

// Halves away from zero, to the nearest 1/16 pixel.
double RoundToSixteenth(double value) { return std::round(value * 16.0) / 16.0; }

// The kept native planes and their allocator; sizes are rounded, as a crop's side changes a
// little from one frame to the next. Never destroyed: an image may be let go after the module's
// statics (a render still running at exit).
KeptImageStore& KeptPlanes() {
  static KeptImageStore* const planes = NeverDestroyed(new KeptImageStore(kUhdSourcePlaneLimit, true));
  return *planes;
}

// An image of `size` and `type` on a kept block.
cv::Mat KeptPlane(cv::Size size, int type) { return ImageFrom(&KeptPlanes().allocator, size, type); }

int DenoiseRadius(UhdDetailTemporalDenoiseMode mode) {
  switch (mode) {
    case UhdDetailTemporalDenoiseMode::kStandard: return 1;
    case UhdDetailTemporalDenoiseMode::kStrong:
    case UhdDetailTemporalDenoiseMode::kRobust: return 2;
    default: return 0;
  }
}

class Preparation {
 public:
  Preparation(const FloatRgbFrame& frame, const CropTransform& crop, std::span<const Point2d> landmarks,
              const std::vector<float>& neutral, UhdDetailTemporalDenoiseMode mode,
              std::span<const UhdDetailTemporalFrame> neighbours, const UhdDetailExecutionOptions& options,
              UhdDetailTemporalDiagnostics& diagnostics)
      : frame_(frame),
        crop_(crop),
        landmarks_(landmarks),
        neutral_(neutral),
        mode_(mode),
        neighbours_(neighbours),
        options_(options),
        diagnostics_(diagnostics) {}

  Status Run(UhdDetailSource& out);

 private:
  // What the steps before the neighbours make.
  struct NativeParts {
    cv::Mat native;           // the photograph's crop at the native side
    cv::Mat residual;         // its residual, when one is built
    cv::Mat single_residual;  // a copy of it, when neighbours may change it
    cv::Mat fine_band;        // with refinement
    cv::Mat native_support;   // the face support at the native side
    cv::Mat crop_512;         // with phase averaging or neighbours
  };

  bool IsCancelled() const { return CancelRequested(options_.cancel); }
  Status Align(const cv::Mat& crop_512, int fused, NeutralAlignmentResult& alignment);
  Status MakeNativeParts(int side, double sigma, bool build_residual, bool need_crop_512, bool keep_single,
                         uhd_source::TemporalNeighbourStage* neighbours, NativeParts& parts);

  const FloatRgbFrame& frame_;
  const CropTransform& crop_;
  std::span<const Point2d> landmarks_;
  const std::vector<float>& neutral_;
  UhdDetailTemporalDenoiseMode mode_;
  std::span<const UhdDetailTemporalFrame> neighbours_;
  const UhdDetailExecutionOptions& options_;
  UhdDetailTemporalDiagnostics& diagnostics_;
};

Status Preparation::Align(const cv::Mat& crop_512, int fused, NeutralAlignmentResult& alignment) {
  const Clock::time_point start = Clock::now();
  const bool face_method = options_.neutral_alignment != nullptr || landmarks_.size() == 203;
  diagnostics_.alignment_method_face = face_method;
  if (options_.before_alignment) options_.before_alignment();
  if (Status status =
          ResolveUhdFaceAlignment(frame_, crop_, landmarks_, neutral_, crop_512, options_, alignment);
      !status.ok()) {
    return status;
  }
  if (!face_method && alignment.valid && fused > 0) {
    alignment.dx = RoundToSixteenth(alignment.dx);
    alignment.dy = RoundToSixteenth(alignment.dy);
  }
  diagnostics_.alignment_accepted = alignment.valid;
  diagnostics_.alignment_dx = alignment.valid ? alignment.dx : 0.0;
  diagnostics_.alignment_dy = alignment.valid ? alignment.dy : 0.0;
  diagnostics_.alignment_response = alignment.response;
  diagnostics_.alignment_weight =
      !alignment.valid ? 0.0 : (face_method ? FaceAlignmentWeight(alignment.response) : 1.0);
  diagnostics_.alignment_ms = MillisecondsSince(start);
  return {};
}

// The planes a prepared source hands out. A fresh plane of the native side is tens of megabytes
// whose pages the kernel zeroes when they are first written; writing their first values on tasks
// while the crop and the neighbours are made keeps that off the preparation's path, and the last
// step then only fills them over the row loop. The memory is reserved on the preparing thread, so
// it comes from that thread's heap as the source's planes always did, not from a task's.
struct OutputPlanes {
  std::vector<float> photograph;  // N x N x 3
  std::vector<float> support;     // N x N
  std::vector<float> correction;  // N x N x 3, allocated only when a neighbour may be fused
};

// What fused neighbours add to the photograph: the fused residual less the single frame's (both of
// the photograph's shape), written into `correction` (sized to hold it) as it is added.
struct PlaneChange {
  const cv::Mat& residual;
  const cv::Mat& single;
  std::vector<float>& correction;
};

// One row of FillFinite: to = from + (c = r - s) when r is given, else a copy of from; false when a
// value written is not finite (its exponent bits all set), four values at a time where SSE2 is
// there, each with the scalar float operations.
bool FillRow(const float* from, const float* r, const float* s, float* c, float* to, std::size_t count) {
  std::size_t x = 0;
  bool all = true;
#if defined(__SSE2__)
  const __m128i exponent = _mm_set1_epi32(0x7f800000);
  __m128i not_finite = _mm_setzero_si128();
  for (; x + 4 <= count; x += 4) {
    __m128 value = _mm_loadu_ps(from + x);
    if (r != nullptr) {
      const __m128 change = _mm_sub_ps(_mm_loadu_ps(r + x), _mm_loadu_ps(s + x));
      _mm_storeu_ps(c + x, change);
      value = _mm_add_ps(value, change);
    }
    _mm_storeu_ps(to + x, value);
    const __m128i bits = _mm_and_si128(_mm_castps_si128(value), exponent);
    not_finite = _mm_or_si128(not_finite, _mm_cmpeq_epi32(bits, exponent));
  }
  all = _mm_movemask_epi8(not_finite) == 0;
#endif
  for (; x < count; ++x) {
    if (r != nullptr) {
      c[x] = r[x] - s[x];
      to[x] = from[x] + c[x];
    } else {
      to[x] = from[x];
    }
    all &= std::isfinite(to[x]);
  }
  return all;
}

// Fills values already sized to hold `image` over the row loop: with a change, image + change,
// each value as OpenCV's float subtraction and addition give it; else a copy of the image. False
// when a value written is not finite. With `residual_finite`, the change's residual is tested as
// AllFinite tests it, each band of rows just before it is read, and the answer stored there.
bool FillFinite(const cv::Mat& image, const PlaneChange* change, std::vector<float>& values, bool serial,
                bool* residual_finite = nullptr) {
  const std::size_t row_values = static_cast<std::size_t>(image.cols) * image.channels();
  std::atomic<bool> finite{true};
  std::atomic<bool> residual_in_range{true};
  const bool test_residual = residual_finite != nullptr && change != nullptr;
  ForRows(
      image.rows, image.cols,
      [&](const cv::Range& rows) {
        if (test_residual && residual_in_range.load(std::memory_order_relaxed) &&
            !RowsAllFinite(change->residual, rows)) {
          residual_in_range.store(false, std::memory_order_relaxed);
        }
        bool all = true;
        for (int y = rows.start; y < rows.end; ++y) {
          const std::size_t offset = static_cast<std::size_t>(y) * row_values;
          if (change == nullptr) {
            all &=
                FillRow(image.ptr<float>(y), nullptr, nullptr, nullptr, values.data() + offset, row_values);
          } else {
            all &= FillRow(image.ptr<float>(y), change->residual.ptr<float>(y), change->single.ptr<float>(y),
                           change->correction.data() + offset, values.data() + offset, row_values);
          }
        }
        if (!all) finite.store(false, std::memory_order_relaxed);
      },
      {}, RowParallelismFor(serial));
  if (residual_finite != nullptr) *residual_finite = !test_residual || residual_in_range.load();
  return finite.load();
}

// What testing the support and copying it into the source's plane found, answered with the other
// checks and fills.
struct FilledSupport {
  bool finite = false;
  std::exception_ptr error;
};

// Tests the native support and, when it is finite, copies it into `plane` once the allocation
// tasks have sized it.
FilledSupport FillSupport(const cv::Mat& native_support, TaskGroup& allocation, std::vector<float>& plane,
                          bool serial) {
  FilledSupport filled;
  try {
    filled.finite = AllFinite(native_support);
    if (filled.finite) {
      allocation.Wait();
      FillFinite(native_support, nullptr, plane, serial);
    }
  } catch (...) {
    filled.error = std::current_exception();
  }
  return filled;
}

// A failure of a step run beside the native crop, kept until the steps before it are answered.
struct SideStep {
  Status status;
  std::exception_ptr error;

  // The step's exception, else its status.
  Status Answer() const {
    if (error) std::rethrow_exception(error);
    return status;
  }
};

// What filling the source's planes found, answered once the alignment is: whether the residual and
// the support were finite, whether the photograph came out finite, and an exception thrown.
struct FilledPlanes {
  bool finite_data = true;
  bool finite_photograph = true;
  std::exception_ptr error;
};

// The native crop and its residual are made on a task while this thread makes the 512 crop, hands
// it to the neighbour stage (whose neighbours then run beside the rest), and makes the face
// support; the steps are answered in the order they have one after another.
Status Preparation::MakeNativeParts(int side, double sigma, bool build_residual, bool need_crop_512,
                                    bool keep_single, uhd_source::TemporalNeighbourStage* neighbours,
                                    NativeParts& parts) {
  const Clock::time_point start = Clock::now();
  const bool serial = options_.serial_rows;
  SideStep native_step;
  TaskGroup native_task;
  native_task.Run([&] {
    try {
      native_step.status = SampleAntialiasedDetailCrop(
          frame_, crop_, side, parts.native, DetailCropBorder::kReplicate, DetailCropKernel::kPhotograph,
          nullptr, nullptr, &KeptPlanes().allocator);
    } catch (...) {
      native_step.error = std::current_exception();
    }
    const bool made = !native_step.error && native_step.status.ok();
    if (neighbours != nullptr) neighbours->NativeCropMade(made);
    if (!made || !build_residual) return;
    try {
      parts.residual = uhd_source::HeldResidual(parts.native, sigma, serial,
                                                keep_single ? &parts.single_residual : nullptr);
      if (options_.refine) parts.fine_band = FineBand(parts.residual, serial);
    } catch (...) {
      native_step.error = std::current_exception();
    }
  });
  SideStep crop_512_step;
  if (need_crop_512) {
    try {
      if (options_.crop_512_made) parts.crop_512 = options_.crop_512_made(frame_);
      if (parts.crop_512.empty()) {
        crop_512_step.status = SampleAntialiasedDetailCrop(
            frame_, crop_, kCropSide, parts.crop_512, DetailCropBorder::kConstant,
            DetailCropKernel::kBilinear, options_.release, &UhdCropWindowScratch());
      }
      if (crop_512_step.status.ok() && neighbours != nullptr) neighbours->Launch();
    } catch (...) {
      crop_512_step.error = std::current_exception();
    }
  }
  cv::Mat support_512;
  SideStep support_step;
  SideStep resize_step;
  const Clock::time_point support_start = Clock::now();
  try {
    support_step.status =
        BuildUhdFaceSupport(crop_, landmarks_, options_, support_512, diagnostics_.parallel_row_stages);
  } catch (...) {
    support_step.error = std::current_exception();
  }
  diagnostics_.support_mask_ms = MillisecondsSince(support_start);
  if (!support_step.error && support_step.status.ok()) {
    try {
      parts.native_support = KeptPlane(cv::Size(side, side), support_512.type());
      cv::resize(support_512, parts.native_support, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    } catch (...) {
      resize_step.error = std::current_exception();
    }
  }
  native_task.Wait();
  if (Status status = support_step.Answer(); !status.ok()) return status;
  if (IsCancelled()) return Cancelled();
  if (Status status = native_step.Answer(); !status.ok()) return status;
  if (Status status = resize_step.Answer(); !status.ok()) return status;
  if (Status status = crop_512_step.Answer(); !status.ok()) return status;
  diagnostics_.native_residual_ms = MillisecondsSince(start);
  return {};
}

Status Preparation::Run(UhdDetailSource& out) {
  if (!ValidFrame(frame_) || crop_.crop_size != kCropSide || !std::isfinite(crop_.size) ||
      !(crop_.size > 0.0) || neutral_.size() != kGenerationValues) {
    return Invalid("UHD detail preparation received invalid source geometry.");
  }
  const int mode_value = static_cast<int>(mode_);
  if (mode_value < 0 || mode_value > 3) {
    return Invalid("UHD detail temporal denoise mode must be Off, Standard, Strong, or Robust.");
  }
  if (IsCancelled()) return Cancelled();

  const int radius = DenoiseRadius(mode_);
  const bool any_in_radius = std::any_of(neighbours_.begin(), neighbours_.end(), [radius](const auto& n) {
    return n.offset != 0 && n.offset >= -radius && n.offset <= radius;
  });
  const bool preservation = options_.source_preservation != 0;
  const bool build_residual = !preservation || any_in_radius;
  const bool phase_averaging = options_.neutral_alignment == nullptr && landmarks_.size() != 203;
  const int side = UhdDetailNativeDimension(crop_.size);
  const bool serial = options_.serial_rows;

  const std::size_t plane = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
  OutputPlanes planes;
  planes.photograph.reserve(plane * 3);
  planes.support.reserve(plane);
  if (any_in_radius) planes.correction.reserve(plane * 3);
  // One task a plane, so that a task the busy cores start late holds up the last step by one
  // plane's first writes, not by all of them one after another.
  TaskGroup allocation;
  allocation.Run([&planes, plane] { planes.photograph.resize(plane * 3); });
  allocation.Run([&planes, plane] { planes.support.resize(plane); });
  if (any_in_radius) allocation.Run([&planes, plane] { planes.correction.resize(plane * 3); });

  const double sigma = std::max(side / 512.0, 1.0);
  NativeParts parts;
  // Frees the neighbour stage's spent planes while the alignment and the output planes are made,
  // and the native planes once the source is assembled: on the caller's group when one is given,
  // so that the caller goes on meanwhile.
  TaskGroup own_release;
  TaskGroup& release = options_.release != nullptr ? *options_.release : own_release;
  uhd_source::TemporalStageInputs in;
  in.frame = &frame_;
  in.crop = &crop_;
  in.neighbours = neighbours_;
  in.native_side = side;
  in.sigma = sigma;
  in.native_crop = &parts.native;
  in.crop_512 = &parts.crop_512;
  in.mode = mode_;
  in.radius = radius;
  in.phase_averaging = phase_averaging;
  in.options = &options_;
  in.release = &release;
  // The neighbours' own crops are made beside the current frame's.
  uhd_source::TemporalNeighbourStage neighbour_stage(in, diagnostics_);
  if (any_in_radius) neighbour_stage.Begin();
  if (Status status = MakeNativeParts(side, sigma, build_residual, phase_averaging || any_in_radius,
                                      any_in_radius, any_in_radius ? &neighbour_stage : nullptr, parts);
      !status.ok()) {
    return status;
  }
  if (IsCancelled()) return Cancelled();
  const cv::Mat& native = parts.native;
  cv::Mat& residual = parts.residual;
  const cv::Mat& native_support = parts.native_support;
  const cv::Mat& crop_512 = parts.crop_512;

  PlateNoiseModel plate_noise;
  if (preservation && options_.plate_grain && !EstimatePlateNoise(native, cv::Rect(), plate_noise).ok()) {
    plate_noise = PlateNoiseModel{};
  }

  // Made before this thread waits for the neighbours rather than after them.
  const FilledSupport support = FillSupport(native_support, allocation, planes.support, serial);

  uhd_source::TemporalStageOutputs temporal;
  if (any_in_radius) {
    if (Status status = neighbour_stage.Run(residual, temporal); !status.ok()) return status;
  }

  // The source's planes are filled before the alignment, which may still wait for a registration
  // measured on another thread; what the checks and fills find is answered after the alignment,
  // in the order the steps have one after another.
  UhdDetailSource source;
  source.dimension = side;
  source.footprint = crop_.size;
  FilledPlanes filled;
  Clock::time_point fill_start = Clock::now();
  try {
    // The fused residual that the photograph's fill reads is tested by that fill, unless the
    // refinement must find it finite first.
    const bool refined = options_.refine && build_residual;
    const bool tested_by_fill = !refined && temporal.fused > 0 && !residual.empty();
    const bool residual_finite = tested_by_fill || residual.empty() || AllFinite(residual);
    if (residual_finite && support.error) std::rethrow_exception(support.error);
    filled.finite_data = residual_finite && support.finite;
    fill_start = Clock::now();
    if (filled.finite_data) {
      if (refined) {
        RefineBands(residual, parts.fine_band, serial);
        if (!preservation) source.fine_band = Values(parts.fine_band);
      }
      if (!preservation) source.residual = Values(residual);
      allocation.Wait();
      const PlaneChange change{residual, parts.single_residual, planes.correction};
      bool fused_finite = true;
      filled.finite_photograph = FillFinite(native, temporal.fused > 0 ? &change : nullptr, planes.photograph,
                                            serial, tested_by_fill ? &fused_finite : nullptr);
      filled.finite_data = fused_finite;
      if (filled.finite_data && filled.finite_photograph) {
        source.photograph = std::move(planes.photograph);
        if (temporal.fused > 0) source.temporal_correction = std::move(planes.correction);
        source.support = std::move(planes.support);
      }
    }
  } catch (...) {
    filled.error = std::current_exception();
  }
  const double fill_ms = MillisecondsSince(fill_start);

  NeutralAlignmentResult alignment;
  const cv::Mat& alignment_crop = temporal.averaged_crop_512.empty() ? crop_512 : temporal.averaged_crop_512;
  if (Status status = Align(alignment_crop, temporal.fused, alignment); !status.ok()) return status;
  if (IsCancelled()) return Cancelled();
  if (!filled.finite_data) return Invalid("UHD detail preparation produced non-finite data.");
  if (filled.error) std::rethrow_exception(filled.error);

  const Clock::time_point start = Clock::now();
  const auto copy_ms = [&] { return fill_ms + MillisecondsSince(start); };
  if (!filled.finite_photograph) {
    diagnostics_.output_copy_ms = copy_ms();
    return Invalid("UHD source preservation produced nonfinite pixels.");
  }
  source.alignment_dx = alignment.valid ? alignment.dx : 0.0;
  source.alignment_dy = alignment.valid ? alignment.dy : 0.0;
  uhd_source::FreeBeside(release, std::move(parts));
  if (IsCancelled()) {
    diagnostics_.output_copy_ms = copy_ms();
    return Cancelled();
  }
  source.plate_noise = plate_noise;
  if (!temporal.grain_share.empty()) source.grain_share = Values(temporal.grain_share);
  out = std::move(source);
  diagnostics_.output_copy_ms = copy_ms();
  return {};
}

}  // namespace

namespace uhd_source {

namespace {

// One row of a held residual: out = max(min(source - out, limit), -limit) for `count` values,
// with std::min's and std::max's operand order, and the same values into twin when it is given;
// four at a time where SSE2 is there (minps(limit, d) is std::min(d, limit), maxps(-limit, m)
// std::max(m, -limit), for every value).
void HoldRow(const float* source, float* out, float* twin, int count) {
  int x = 0;
#if defined(__SSE2__)
  const __m128 high = _mm_set1_ps(kResidualLimit);
  const __m128 low = _mm_set1_ps(-kResidualLimit);
  for (; x + 4 <= count; x += 4) {
    const __m128 difference = _mm_sub_ps(_mm_loadu_ps(source + x), _mm_loadu_ps(out + x));
    const __m128 held = _mm_max_ps(low, _mm_min_ps(high, difference));
    _mm_storeu_ps(out + x, held);
    if (twin != nullptr) _mm_storeu_ps(twin + x, held);
  }
#endif
  for (; x < count; ++x) {
    const float held = std::max(std::min(source[x] - out[x], kResidualLimit), -kResidualLimit);
    out[x] = held;
    if (twin != nullptr) twin[x] = held;
  }
}

}  // namespace

cv::Mat HeldResidual(const cv::Mat& image, double sigma, bool serial, cv::Mat* copy) {
  // The blur writes the kept plane in place, and each stripe of it is held as soon as it is
  // blurred.
  cv::Mat residual = KeptPlane(image.size(), image.type());
  if (copy != nullptr) *copy = KeptPlane(image.size(), image.type());
  const int values = image.cols * image.channels();
  StripeGaussianBlur(image, residual, sigma, cv::BORDER_REPLICATE, serial,
                     [&](const cv::Range& rows, cv::Mat& blurred) {
                       for (int y = rows.start; y < rows.end; ++y) {
                         HoldRow(image.ptr<float>(y), blurred.ptr<float>(y - rows.start),
                                 copy != nullptr ? copy->ptr<float>(y) : nullptr, values);
                       }
                     });
  return residual;
}

cv::MatAllocator* NativePlaneAllocator() { return &KeptPlanes().allocator; }

}  // namespace uhd_source

Status ResolveUhdFaceAlignment(const FloatRgbFrame& frame, const CropTransform& crop,
                               std::span<const Point2d> landmarks,
                               const std::vector<float>& neutral_generation, const cv::Mat& source_crop_512,
                               const UhdDetailExecutionOptions& options, NeutralAlignmentResult& out) {
  out = NeutralAlignmentResult{};
  if (CancelRequested(options.cancel)) return Cancelled();
  if (options.neutral_alignment != nullptr) {
    out = *options.neutral_alignment;
    if (!std::isfinite(out.dx) || !std::isfinite(out.dy) || !std::isfinite(out.response) ||
        std::abs(out.dx) > 3.0 || std::abs(out.dy) > 3.0 || out.response < 0.9) {
      out = NeutralAlignmentResult{};
    }
    return {};
  }
  if (neutral_generation.size() != kGenerationValues) {
    return Status::Error(StatusCode::kInvalidLayout, "Face alignment requires 512-square RGB crops.");
  }
  const cv::Mat neutral = GenerationView(neutral_generation);
  if (landmarks.size() == 203) {
    const cv::Mat whole(frame.height, frame.width, CV_32FC3, const_cast<float*>(frame.data),
                        static_cast<std::size_t>(frame.row_stride) * sizeof(float));
    cv::Mat warped;
    cv::warpPerspective(whole, warped, cv::Matx33d(crop.forward.data()), cv::Size(kCropSide, kCropSide),
                        cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    std::vector<Point2d> kept;
    kept.reserve(203);
    for (std::size_t i = 0; i < landmarks.size(); ++i) {
      if ((i >= 108 && i <= 144) || i == 197 || i == 198) continue;
      kept.push_back(TransformPoint(crop.forward, landmarks[i]));
    }
    return EstimateGeneratedFaceAlignment(detail_sampling::ImageView(warped),
                                          detail_sampling::ImageView(neutral), kept, out);
  }
  FloatImageView source_view{};
  if (!source_crop_512.empty() && source_crop_512.type() == CV_32FC3)
    source_view = detail_sampling::ImageView(source_crop_512);
  return EstimateNeutralAlignment(source_view, detail_sampling::ImageView(neutral), out);
}

void ReleaseUhdSourcePlanes() noexcept { KeptPlanes().store.Release(); }

std::uint64_t UhdSourcePlaneBytesHeld() { return KeptPlanes().store.held(); }

bool UhdDetailSource::valid() const {
  if (dimension < 512 || dimension > 2048) {
    return false;
  }
  const std::size_t plane = static_cast<std::size_t>(dimension) * static_cast<std::size_t>(dimension);
  const std::size_t rgb = plane * 3;
  const auto empty_or_rgb = [rgb](const std::vector<float>& values) {
    return values.empty() || values.size() == rgb;
  };
  const bool residual_ok = residual.size() == rgb || (residual.empty() && photograph.size() == rgb);
  return residual_ok && support.size() == plane && empty_or_rgb(fine_band) && empty_or_rgb(photograph) &&
         empty_or_rgb(temporal_correction);
}

std::string FormatUhdDetailTemporalTimings(const UhdDetailTemporalDiagnostics& d) {
  std::ostringstream line;
  line.imbue(std::locale::classic());
  line.setf(std::ios::fixed);
  line.precision(3);
  line << "support_mask_ms=" << d.support_mask_ms << " native_residual_ms=" << d.native_residual_ms
       << " temporal_neighbors_ms=" << d.temporal_neighbors_ms
       << " temporal_fusion_ms=" << d.temporal_fusion_ms << " alignment_ms=" << d.alignment_ms
       << " output_copy_ms=" << d.output_copy_ms << " total_ms=" << d.total_ms
       << " parallel_row_stages=" << d.parallel_row_stages << " flow_abort_stall_ms=" << d.flow_abort_stall_ms
       << " retryable_failure=" << (d.retryable_failure ? 1 : 0)
       << " alignment_method=" << (d.alignment_method_face ? "face" : "phase")
       << " alignment_accepted=" << (d.alignment_accepted ? 1 : 0) << " alignment_dx=" << d.alignment_dx
       << " alignment_dy=" << d.alignment_dy << " alignment_response=" << d.alignment_response
       << " alignment_weight=" << d.alignment_weight << " mean_acceptance=" << d.mean_acceptance
       << " native_refine_ms=" << d.native_refine_ms << " native_refinement=" << (d.native_refinement ? 1 : 0)
       << " native_refined=" << d.native_refined << " native_refine_fallbacks=" << d.native_refine_fallbacks
       << " native_refine_dimension=" << d.native_refine_dimension;
  return line.str();
}

Status PrepareTemporalUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop,
                                      std::span<const Point2d> landmarks,
                                      const std::vector<float>& neutral_generation,
                                      UhdDetailTemporalDenoiseMode mode,
                                      std::span<const UhdDetailTemporalFrame> neighbours,
                                      UhdDetailSource& out, UhdDetailTemporalDiagnostics* diagnostics,
                                      const UhdDetailExecutionOptions& options) {
  const Clock::time_point start = Clock::now();
  out = UhdDetailSource{};
  UhdDetailTemporalDiagnostics local;
  local.neighbors_given = static_cast<std::int32_t>(neighbours.size());
  Status status;
  try {
    Preparation preparation(frame, crop, landmarks, neutral_generation, mode, neighbours, options, local);
    status = preparation.Run(out);
  } catch (const cv::Exception& error) {
    status =
        Status::Error(StatusCode::kInternal, std::string("UHD detail preparation failed: ") + error.what());
  } catch (const std::bad_alloc&) {
    status = Status::Error(StatusCode::kInternal, "UHD detail preparation ran out of memory.");
  }
  if (!status.ok()) out = UhdDetailSource{};
  local.total_ms = MillisecondsSince(start);
  if (diagnostics != nullptr) *diagnostics = local;
  return status;
}

Status PrepareTemporalUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop,
                                      std::span<const Point2d> landmarks,
                                      const std::vector<float>& neutral_generation,
                                      UhdDetailTemporalDenoiseMode mode,
                                      std::span<const UhdDetailTemporalFrame> neighbours,
                                      UhdDetailSource& out, UhdDetailTemporalDiagnostics* diagnostics) {
  return PrepareTemporalUhdDetailSource(frame, crop, landmarks, neutral_generation, mode, neighbours, out,
                                        diagnostics, UhdDetailExecutionOptions{});
}

Status PrepareUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop,
                              std::span<const Point2d> landmarks,
                              const std::vector<float>& neutral_generation, UhdDetailSource& out) {
  return PrepareUhdDetailSource(frame, crop, landmarks, neutral_generation, out, UhdDetailExecutionOptions{});
}

Status PrepareUhdDetailSource(const FloatRgbFrame& frame, const CropTransform& crop,
                              std::span<const Point2d> landmarks,
                              const std::vector<float>& neutral_generation, UhdDetailSource& out,
                              const UhdDetailExecutionOptions& options) {
  return PrepareTemporalUhdDetailSource(frame, crop, landmarks, neutral_generation,
                                        UhdDetailTemporalDenoiseMode::kOff, {}, out, nullptr, options);
}

}  // namespace quorbelix
