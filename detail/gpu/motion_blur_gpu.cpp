/*
 * Blurs an image along a velocity field on a leased device and turns pool and device failures into
 * false plus a reason. Run checks options and inputs, then loops: Obtain leases a device under the
 * pool's lock, the lock is dropped for the blur, and GiveBack, RequeueForRetry or Discard settles
 * the lease according to how the job ended. All calls share the pool behind BlurPool, and out is
 * assigned only once a finite result exists.
 */
#include "detail/gpu/motion_blur_gpu.h"

#include <cstdint>

#include "platform/never_destroyed.h"

namespace quorbelix::motion_blur_gpu {
namespace {

constexpr int kMaxDevicesPerIndex = 2;
constexpr int kMaxSide = 65536;
constexpr std::int64_t kMaxDeviceFloats = std::int64_t{1} << 28;  // image, output and velocity
constexpr GpuPoolTexts kTexts = {"GPU motion blur unavailable in this build",
                                 "GPU motion blur wait cancelled", "GPU motion blur wait timeout"};

// Built on first use under C++'s thread-safe static initialisation. The static is a plain pointer,
// so no pool destructor runs at exit.
GpuDevicePool<Device>& BlurPool() {
  static auto* pool = NeverDestroyed(new GpuDevicePool<Device>());
  return *pool;
}

// Continuity matters because Blur copies each matrix as one block. max_taps must exceed 1 because
// the kernel divides by taps - 1, and a NaN fraction fails both comparisons.
bool ValidInputs(const cv::Mat& image, const cv::Mat& velocity, float fraction, int max_taps) {
  return !image.empty() && image.dims == 2 && image.depth() == CV_32F && image.channels() >= 1 &&
         image.channels() <= 4 && image.isContinuous() && velocity.type() == CV_32FC2 && velocity.dims == 2 &&
         velocity.isContinuous() && velocity.size() == image.size() && fraction > 0.0f && fraction <= 1.0f &&
         max_taps > 1;
}

// A failure of the call: its text and whether it is expected to pass.
struct Failure {
  std::string text;
  bool transient = false;
};

}  // namespace

bool Run(const cv::Mat& image, const cv::Mat& velocity, float fraction, int max_taps, cv::Mat& out,
         std::string& reason, RunTelemetry* telemetry, const CancelCallback& cancel) {
  reason.clear();
  if (telemetry != nullptr) *telemetry = {};
  const DenseFlowOptions options = CurrentDenseFlowOptions();
  if (options.backend == DenseFlowBackend::kCpu) {
    reason = "GPU motion blur disabled";
    return false;
  }
  if (!ValidInputs(image, velocity, fraction, max_taps)) {
    reason = "Invalid GPU motion blur inputs";
    return false;
  }
  // Two image-sized buffers plus two velocity floats per pixel: 1920 x 1080 with 3 channels gives
  // 2073600 * 8 = 16588800 floats, well under the limit of 268435456.
  const std::int64_t floats = static_cast<std::int64_t>(image.cols) * image.rows * (2 * image.channels() + 2);
  if (image.cols > kMaxSide || image.rows > kMaxSide || floats > kMaxDeviceFloats) {
    reason = "GPU motion blur size limit";
    return false;
  }
  const int index = options.device;
  const GpuPoolTime start = CurrentGpuPoolClock().now();
  const GpuPoolTime deadline = start + kGpuWaitDeadline;
  bool waited = false;
  auto report_wait = [&] {
    if (waited && telemetry != nullptr) {
      telemetry->waits = 1;
      telemetry->wait_ms = GpuPoolMilliseconds(start, CurrentGpuPoolClock().now());
    }
  };
  GpuDevicePool<Device>& pool = BlurPool();
  Failure failure;
  try {
    auto lock = pool.Lock();
    for (;;) {
      auto grant = pool.Obtain(lock, index, kMaxDevicesPerIndex, CreatePlatformDevice, kTexts, cancel,
                               deadline, waited);
      // The device is healthy, merely of another backend than the one demanded, so it goes back to
      // the pool instead of being discarded. The lock is released before the throw, so a retired
      // device is destroyed outside it.
      if (options.backend != DenseFlowBackend::kAuto && grant.device->backend() != options.backend) {
        auto doomed = pool.GiveBack(lock, index, std::move(grant.device), grant.generation, false);
        lock.unlock();
        throw std::runtime_error("Requested GPU motion blur backend is unavailable on this platform");
      }
      lock.unlock();
      const Params params{image.cols, image.rows, image.channels(), max_taps, fraction};
      cv::Mat result;
      try {
        result.create(image.size(), image.type());
        grant.device->Blur(image, velocity, params, result);
        if (!cv::checkRange(result)) throw std::runtime_error("Nonfinite GPU motion blur");
      } catch (const AdmissionError& e) {
        reason = e.what();
        pool.RequeueForRetry(lock, index, std::move(grant), e.what(), kTexts, cancel, deadline, waited);
        continue;
      } catch (const std::exception& e) {
        // Discard locks the mutex itself, so it may only be called here, where the lock is
        // released.
        pool.Discard(index, std::move(grant.device));
        throw GpuTransientFallback(e.what());
      } catch (...) {
        pool.Discard(index, std::move(grant.device));
        throw GpuTransientFallback("");
      }
      lock.lock();
      // Non-null when Release ran during the blur; the result still counts, and the retired device
      // is destroyed after unlocking.
      auto doomed = pool.GiveBack(lock, index, std::move(grant.device), grant.generation, false);
      lock.unlock();
      doomed.reset();
      report_wait();
      out = result;
      return true;
    }
  } catch (const GpuTransientFallback& e) {
    failure = {e.what(), true};
  } catch (const std::exception& e) {
    failure = {e.what(), false};
  } catch (...) {
    failure = {"", false};
  }
  report_wait();
  reason = failure.text.empty() ? "GPU motion blur failed" : failure.text;
  if (telemetry != nullptr) telemetry->transient = failure.transient;
  return false;
}

void Release() noexcept { BlurPool().Release(); }

void ClearCreationBackoff() noexcept { BlurPool().ClearBackoff(); }

GpuPoolCounts PoolCounts(int device_index) { return BlurPool().Counts(device_index); }

}  // namespace quorbelix::motion_blur_gpu
