#pragma once
// Motion blur along velocity on the GPU: the CPU filter of detail/flow/motion_blur.h run as the kernel
// `blur_along_velocity` on a device leased from a process-wide pool of its own (at most 2 devices
// per index, built like the flow pool of dense_flow_accelerator.h, with its own creation back-off).
// The kernel repeats the CPU filter operation for operation in single precision, so both paths
// give the same image.
//
// Run never raises: it answers true with the blurred image, or false with a reason, and reports
// waits and whether the failure was transient so the caller can fall back to the CPU and count it.
// Any thread may call; the pool's lock is never held while a device is created, blurs or is
// destroyed, and waiters sleep in slices of at most 50 ms up to 10 s.

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "detail/dense_flow_scope.h"
#include "detail/gpu/gpu_device_pool.h"
#include "imaging/row_blocks.h"

namespace quorbelix::motion_blur_gpu {

// The kernel's parameter block; the program's MotionBlurParams has the same layout.
struct Params {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;  // 1..4
  std::int32_t max_taps = 0;  // largest number of samples per pixel
  float fraction = 0.0f;      // shutter fraction
};
static_assert(sizeof(Params) == 20, "Params matches the program's MotionBlurParams");

// Filled by Run (zeroed on entry).
struct RunTelemetry {
  int waits = 0;         // 1 when the call waited for a device
  double wait_ms = 0.0;  // from the start of the call to the end of the wait
  bool transient = false;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual DenseFlowBackend backend() const = 0;
  // Blurs a continuous image along a continuous velocity into out, which the caller allocated with
  // the image's size and type. Throws on failure.
  virtual void Blur(const cv::Mat& image, const cv::Mat& velocity, const Params& params, cv::Mat& out) = 0;
};

// What a device raises when it cannot take a job for the moment (the Metal device never does).
class AdmissionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The blur of image (CV_32F, 1..4 channels, continuous) along velocity (CV_32FC2 of its size,
// continuous) with the shutter fraction (in (0, 1]) and at most max_taps samples per pixel (> 1).
// On true, out is a new matrix with the result. On false, reason is one of: "GPU motion blur
// disabled" (the scope's backend is 0), "Invalid GPU motion blur inputs", "GPU motion blur size
// limit", a creation error (then "… (retry deferred)" until its back-off passes), "GPU motion
// blur unavailable in this build", "GPU motion blur wait cancelled", "GPU motion blur wait
// timeout" (transient), "Requested GPU motion blur backend is unavailable on this platform", or
// a Blur error such as "Insufficient Metal motion blur headroom" or "Nonfinite GPU motion blur"
// (transient); "GPU motion blur failed" when an error has no text.
bool Run(const cv::Mat& image, const cv::Mat& velocity, float fraction, int max_taps, cv::Mat& out,
         std::string& reason, RunTelemetry* telemetry, const CancelCallback& cancel);

// Retires every leased device (destroyed when returned) and destroys the idle ones.
void Release() noexcept;
// Forgets the pool's device-creation failures.
void ClearCreationBackoff() noexcept;
// The pool's counts for a device index (tests and diagnostics).
GpuPoolCounts PoolCounts(int device_index);

// The platform's device for index 0; null in a build without Metal. Throws the creation error.
std::unique_ptr<Device> CreatePlatformDevice(int device_index);

// The kernel program text compiled by every Metal motion-blur device.
extern const std::string_view kMotionBlurMetalProgram;

// The kernel's body, registered with the Metal stand-in once per process.
void RegisterMotionBlurKernel();

}  // namespace quorbelix::motion_blur_gpu
