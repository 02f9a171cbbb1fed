/*
 * Replaces each pixel with the average of samples taken along its own motion. The public entry
 * checks the inputs, measures the longest streak and copies the image when nothing moves.
 * Otherwise it tries the GPU if the scope's backend allows it, and falls back to the CPU entry,
 * which checks the inputs again and hands blocks of rows to the per-pixel loop. Results are built
 * in separate matrices and assigned to the output only on success.
 */
#include "detail/flow/motion_blur.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "detail/dense_flow_scope.h"
#include "detail/gpu/motion_blur_gpu.h"

namespace quorbelix {
namespace {

Status InvalidInputs() { return Status::Error(StatusCode::kInvalidArgument, "Invalid motion blur inputs."); }
Status Cancelled() { return Status::Error(StatusCode::kCancelled, "Motion blur cancelled."); }

// Also passed to the GPU run, so both paths get the same limit. Streaks longer than 63 pixels keep
// 64 samples, which then lie more than a pixel apart.
constexpr int kMaxTaps = 64;

// C is the channel count. Samples may come from any row of the image, but only the given rows of
// the result are written, so blocks can run in parallel as long as the result has its own memory.
template <int C>
void BlurRows(const cv::Mat& image, const cv::Mat& velocity, float fraction, cv::Mat& result,
              const cv::Range& rows) {
  const int width = image.cols;
  const int height = image.rows;
  const float max_x = static_cast<float>(width - 1);
  const float max_y = static_cast<float>(height - 1);
  for (int y = rows.start; y < rows.end; ++y) {
    const float* v = velocity.ptr<float>(y);
    const float* own = image.ptr<float>(y);
    float* out = result.ptr<float>(y);
    for (int x = 0; x < width; ++x) {
      const float dx = fraction * v[2 * x];
      const float dy = fraction * v[2 * x + 1];
      const float length = std::sqrt(dx * dx + dy * dy);
      // Negated so that a NaN length would take the copy too. Past this test the length is above
      // zero, so taps is at least 2 and the division by taps - 1 below is defined.
      if (!(length >= 0.001f)) {
        for (int c = 0; c < C; ++c) out[x * C + c] = own[x * C + c];
        continue;
      }
      // The minimum is taken in float before the conversion: a huge finite velocity gives a
      // length (or an infinity) far beyond the int range.
      const int taps = static_cast<int>(std::min(std::ceil(length), static_cast<float>(kMaxTaps - 1))) + 1;
      float sum[C] = {};
      for (int k = 0; k < taps; ++k) {
        // t runs evenly from -0.5 to 0.5, both ends included. A length of 2.5 gives ceil 3 and 4
        // taps, at t = -1/2, -1/6, 1/6 and 1/2.
        const float t = static_cast<float>(k) / static_cast<float>(taps - 1) - 0.5f;
        const float sx = std::clamp(static_cast<float>(x) + t * dx, 0.0f, max_x);
        const float sy = std::clamp(static_cast<float>(y) + t * dy, 0.0f, max_y);
        const int x0 = static_cast<int>(std::floor(sx));
        const int y0 = static_cast<int>(std::floor(sy));
        // In the last column x0 + 1 would leave the image. With width 10 and sx = 9, x0 and x1 are
        // both 9 and fx is 0. Rows work alike, so one-pixel sides are handled.
        const int x1 = std::min(x0 + 1, width - 1);
        const int y1 = std::min(y0 + 1, height - 1);
        const float fx = sx - static_cast<float>(x0);
        const float fy = sy - static_cast<float>(y0);
        const float* r0 = image.ptr<float>(y0);
        const float* r1 = image.ptr<float>(y1);
        for (int c = 0; c < C; ++c) {
          const float top = r0[x0 * C + c] * (1.0f - fx) + r0[x1 * C + c] * fx;
          const float bottom = r1[x0 * C + c] * (1.0f - fx) + r1[x1 * C + c] * fx;
          sum[c] += top * (1.0f - fy) + bottom * fy;
        }
      }
      // Clamped samples count in full, so borders do not darken.
      for (int c = 0; c < C; ++c) out[x * C + c] = sum[c] / static_cast<float>(taps);
    }
  }
}

}  // namespace

// 180 degrees gives 0.5, 720 gives 1 and -90 gives 0. The finite test is needed because std::clamp
// would let a NaN through.
double MotionBlurShutterFraction(int motion_blur_mode, double shutter_angle_degrees) {
  if ((motion_blur_mode != 1 && motion_blur_mode != 2) || !std::isfinite(shutter_angle_degrees)) return 0.0;
  return std::clamp(shutter_angle_degrees / 360.0, 0.0, 1.0);
}

bool ValidBlurInputs(const cv::Mat& image, const cv::Mat& velocity, double shutter_fraction) {
  if (image.empty() || image.dims != 2 || image.depth() != CV_32F || image.channels() < 1 ||
      image.channels() > 4) {
    return false;
  }
  if (velocity.dims != 2 || velocity.type() != CV_32FC2 || velocity.size() != image.size()) return false;
  // A NaN fraction fails every comparison here and is rejected.
  const bool fraction_ok = shutter_fraction == 0.0 || (shutter_fraction > 0.0 && shutter_fraction <= 1.0);
  if (!fraction_ok) return false;
  // Last because it scans every value; the tests above only look at headers.
  return cv::checkRange(image) && cv::checkRange(velocity);
}

Status MotionBlurAlongVelocity(const cv::Mat& image, const cv::Mat& velocity, double shutter_fraction,
                               cv::Mat& out, const CancelCallback& cancel,
                               MotionBlurDiagnostics* diagnostics) {
  if (!ValidBlurInputs(image, velocity, shutter_fraction)) return InvalidInputs();
  if (CancelRequested(cancel)) return Cancelled();
  try {
    double streak = 0.0;
    // A zero fraction leaves the streak at 0 and so ends in the copy below.
    if (shutter_fraction != 0.0) {
      cv::Mat components[2];
      cv::split(velocity, components);
      cv::Mat magnitude;
      cv::magnitude(components[0], components[1], magnitude);
      double largest = 0.0;
      cv::minMaxLoc(magnitude, nullptr, &largest);
      streak = shutter_fraction * largest;
    }
    if (diagnostics != nullptr) diagnostics->max_streak_px = std::max(diagnostics->max_streak_px, streak);
    // The same bound as the per-pixel copy in BlurRows, applied to the longest streak.
    if (streak < 0.001) {
      out = image.clone();
      return Status::Ok();
    }
  } catch (const std::exception& e) {
    return Status::Error(StatusCode::kInternal, std::string("Motion blur failed: ") + e.what());
  }
  if (CurrentDenseFlowOptions().backend != DenseFlowBackend::kCpu) {
    bool gpu_done = false;
    std::string reason;
    motion_blur_gpu::RunTelemetry telemetry;
    // Kept apart from out, so a failed attempt cannot disturb it.
    cv::Mat gpu_out;
    try {
      const cv::Mat image_copy = image.isContinuous() ? image : image.clone();
      const cv::Mat velocity_copy = velocity.isContinuous() ? velocity : velocity.clone();
      gpu_done = motion_blur_gpu::Run(image_copy, velocity_copy, static_cast<float>(shutter_fraction),
                                      kMaxTaps, gpu_out, reason, &telemetry, cancel);
    } catch (const std::exception& e) {  // the continuous copies ran out of memory
      reason = e.what();
    }
    // Recorded before the outcome is looked at, so waits count even when the call is cancelled or
    // falls back.
    if (telemetry.waits > 0) {
      RecordGpuSlotWait(telemetry.wait_ms);
      if (diagnostics != nullptr) diagnostics->waits += telemetry.waits;
    }
    // Comes before the success test: a cancelled call drops even a finished GPU image and is not
    // counted as a fallback.
    if (CancelRequested(cancel)) return Cancelled();
    if (gpu_done) {
      if (diagnostics != nullptr) ++diagnostics->gpu_passes;
      out = gpu_out;
      return Status::Ok();
    }
    if (telemetry.transient) RecordGpuTransientFallback();
    if (diagnostics != nullptr) {
      ++diagnostics->fallbacks;
      if (telemetry.transient) ++diagnostics->transient_fallbacks;
      diagnostics->reason = reason;
    }
  }
  Status status = MotionBlurAlongVelocityCpu(image, velocity, shutter_fraction, out, cancel);
  if (status.ok() && diagnostics != nullptr) ++diagnostics->cpu_passes;
  return status;
}

Status MotionBlurAlongVelocityCpu(const cv::Mat& image, const cv::Mat& velocity, double shutter_fraction,
                                  cv::Mat& out, const CancelCallback& cancel) {
  if (!ValidBlurInputs(image, velocity, shutter_fraction)) return InvalidInputs();
  try {
    const cv::Mat source = image.isContinuous() ? image : image.clone();
    // A fresh matrix, so out may be the same matrix as image or velocity without overwriting
    // samples still to be read.
    cv::Mat result(image.size(), image.type());
    const float fraction = static_cast<float>(shutter_fraction);
    const auto body = [&](const cv::Range& rows) {
      // Turns the runtime channel count into BlurRows' template argument. The default case can
      // only be 4, since ValidBlurInputs admits 1 to 4.
      switch (source.channels()) {
        case 1: BlurRows<1>(source, velocity, fraction, result, rows); break;
        case 2: BlurRows<2>(source, velocity, fraction, result, rows); break;
        case 3: BlurRows<3>(source, velocity, fraction, result, rows); break;
        default: BlurRows<4>(source, velocity, fraction, result, rows); break;
      }
    };
    // On cancellation the partly filled result is dropped here.
    if (!ForRowBlocks(source.rows, source.cols, cancel, body)) return Cancelled();
    out = result;
    return Status::Ok();
  } catch (const std::exception& e) {  // OpenCV's errors and exhausted memory
    return Status::Error(StatusCode::kInternal, std::string("Motion blur failed: ") + e.what());
  }
}

}  // namespace quorbelix
