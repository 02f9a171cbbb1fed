/*
 * Computes dense optical flow on pooled GPU devices and falls back to a null lease plus a reason
 * text when no device can be had. A caller acquires a lease, which takes a device from the pool
 * and begins a job sized for the largest image it may carry, then runs one or two flows on it,
 * coarse to fine; destroying the lease ends the job and gives the device back. OpenCV builds each
 * pyramid level on the CPU, while the device keeps polynomials, matrices and flows in numbered
 * slots that carry state from one kernel to the next. The pool's lock is released before a job
 * begins and before a device is destroyed.
 */
#include "detail/gpu/dense_flow_accelerator.h"

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "detail/gpu/motion_blur_gpu.h"
#include "platform/never_destroyed.h"

namespace quorbelix {
namespace {

constexpr int kMaxDevicesPerIndex = 4;
// A 2048 x 2048 job at 120 bytes per pixel takes 503316480 bytes, so it still fits under this
// limit.
constexpr std::uint64_t kMaxJobScratchBytes = 536870912;   // 512 MiB
constexpr std::uint64_t kPooledResidentBytes = 268435456;  // 256 MiB before a returned device trims
constexpr GpuPoolTexts kTexts = {"GPU flow unavailable in this build", "GPU flow wait cancelled",
                                 "GPU flow wait timeout"};

// Farneback's fixed settings: 4 levels above the full size, none smaller than 32 pixels, and
// five flow updates per level.
constexpr int kMaxLevels = 4;
// Bounds the coarsest level and also serves as the smallest image side that Run accepts.
constexpr int kMinLevelSize = 32;
constexpr int kIterations = 5;
// Slots of the run (flow_gpu.h's table).
constexpr int kImageSlot = 0, kVerticalSlot = 1, kFirstPolySlot = 2, kSecondPolySlot = 3, kMatrixSlot = 4,
              kBlurSlot = 5, kFirstFlowSlot = 6, kResizeSlot = 7, kSecondFlowSlot = 8;

GpuDevicePool<flow_gpu::Device>& FlowPool() {
  static auto* pool = NeverDestroyed(new GpuDevicePool<flow_gpu::Device>());
  return *pool;
}

Status Cancelled() { return Status::Error(StatusCode::kCancelled, "GPU flow cancelled"); }

// The coarsest level: halvings while both sides stay at least 32 pixels, at most four.
int TopLevel(int width, int height) {
  int level = 0;
  double scale = 1.0;
  while (level < kMaxLevels) {
    scale *= 0.5;
    if (width * scale < kMinLevelSize || height * scale < kMinLevelSize) break;
    ++level;
  }
  return level;
}

bool IsFlowOf(const cv::Mat& flow, const cv::Size& size) {
  return flow.type() == CV_32FC2 && flow.dims == 2 && flow.size() == size;
}

}  // namespace

// Expected failures travel as exceptions to the handlers at the end, which turn them into a reason
// and a null result. A lack of headroom alone loops back for another device, and all rounds share
// the single deadline taken from the start time.
std::unique_ptr<AcceleratedDenseFlow> AcquireDenseFlowAccelerator(int width, int height, std::string& reason,
                                                                  std::uint64_t& scratch_bytes,
                                                                  const CancelCallback& cancel) {
  reason.clear();
  scratch_bytes = 0;
  const DenseFlowOptions options = CurrentDenseFlowOptions();
  // Returning before the pool is touched keeps the reason empty, which tells a forbidden GPU from
  // a failed one.
  if (options.backend == DenseFlowBackend::kCpu) return nullptr;
  const int index = options.device;
  const GpuPoolTime start = CurrentGpuPoolClock().now();
  bool waited = false;
  auto record_wait = [&] {
    if (waited) RecordGpuSlotWait(GpuPoolMilliseconds(start, CurrentGpuPoolClock().now()));
  };
  GpuDevicePool<flow_gpu::Device>& pool = FlowPool();
  try {
    const std::uint64_t job = flow_gpu::JobScratchBytes(width, height);
    if (job == 0 || job > kMaxJobScratchBytes) throw std::runtime_error("GPU flow scratch limit");
    const GpuPoolTime deadline = start + kGpuWaitDeadline;
    auto lock = pool.Lock();
    for (;;) {
      auto grant = pool.Obtain(lock, index, kMaxDevicesPerIndex, flow_gpu::CreatePlatformDevice, kTexts,
                               cancel, deadline, waited);
      if (options.backend != DenseFlowBackend::kAuto && grant.device->backend() != options.backend) {
        // The device is healthy, merely of the wrong backend, so it goes back as not broken.
        // Whatever the pool hands over in doomed is destroyed as the throw unwinds, after the
        // unlock.
        auto doomed = pool.GiveBack(lock, index, std::move(grant.device), grant.generation, false);
        lock.unlock();
        throw std::runtime_error("Requested GPU flow backend is unavailable on this platform");
      }
      lock.unlock();
      try {
        grant.device->Begin(width, height);
      } catch (const flow_gpu::HeadroomError&) {
        // Another job may finish and free memory: wait for it unless none is running.
        grant.device->End();
        pool.RequeueForRetry(lock, index, std::move(grant), "Insufficient GPU flow headroom", kTexts, cancel,
                             deadline, waited);
        continue;
      } catch (const std::exception& e) {
        grant.device->End();
        pool.Discard(index, std::move(grant.device));
        // Thrown from inside a handler, this skips the sibling handlers and reaches the outer one,
        // which records the transient fallback as well as the reason.
        throw GpuTransientFallback(e.what());
      } catch (...) {
        grant.device->End();
        pool.Discard(index, std::move(grant.device));
        throw;
      }
      record_wait();
      scratch_bytes = job;
      return std::make_unique<Lease>(std::move(grant.device), index, grant.generation, width, height);
    }
  } catch (const GpuTransientFallback& e) {
    record_wait();
    reason = e.what();
    RecordGpuTransientFallback();
  } catch (const std::exception& e) {
    record_wait();
    reason = e.what();
  }
  return nullptr;
}

void ReleaseDenseFlowAccelerator() noexcept {
  FlowPool().Release();
  motion_blur_gpu::Release();
}

void ClearGpuCreationBackoff() noexcept {
  FlowPool().ClearBackoff();
  motion_blur_gpu::ClearCreationBackoff();
}

GpuPoolCounts DenseFlowPoolCounts(int device_index) { return FlowPool().Counts(device_index); }

Lease::~Lease() {
  if (!device_) return;
  // The job ends before the device is visible to other threads again.
  device_->End();
  GpuDevicePool<flow_gpu::Device>& pool = FlowPool();
  auto lock = pool.Lock();
  // doomed is declared after lock and would be destroyed before it, so without the explicit unlock
  // below a device could be torn down while the mutex is held.
  auto doomed =
      pool.GiveBack(lock, device_index_, std::move(device_), generation_, broken_,
                    [](flow_gpu::Device& device, const std::vector<std::unique_ptr<flow_gpu::Device>>& idle) {
                      // Only the returning device is trimmed, and the idle ones are just counted:
                      // 200 MiB here plus 100 MiB idle is 300 MiB, over the 256 MiB limit, so this
                      // one drops its scratch.
                      std::uint64_t resident = device.ResidentBytes();
                      for (const auto& other : idle) resident += other->ResidentBytes();
                      if (resident > kPooledResidentBytes) device.TrimScratch();
                    });
  lock.unlock();
}

Status Lease::Compute(const cv::Mat& prev, const cv::Mat& next, cv::Mat& flow, bool use_initial_flow,
                      const CancelCallback& cancel) {
  cv::Mat unused;
  return Run(prev, next, flow, unused, use_initial_flow, false, cancel);
}

Status Lease::ComputePair(const cv::Mat& prev, const cv::Mat& next, cv::Mat& forward, cv::Mat& backward,
                          bool use_initial_flow, const CancelCallback& cancel) {
  return Run(prev, next, forward, backward, use_initial_flow, true, cancel);
}

Status Lease::Run(const cv::Mat& prev, const cv::Mat& next, cv::Mat& flow1, cv::Mat& flow2,
                  bool use_initial_flow, bool pair, const CancelCallback& cancel) {
  const cv::Size size = prev.size();
  // Images may be smaller than the leased job but not larger, since the device was begun for that
  // size. Starting flows are checked only when they will be read, and the second only for a pair.
  const bool valid = prev.type() == CV_32FC1 && next.type() == CV_32FC1 && prev.dims == 2 && next.dims == 2 &&
                     next.size() == size && size.width >= kMinLevelSize && size.height >= kMinLevelSize &&
                     size.width <= width_ && size.height <= height_ &&
                     (!use_initial_flow || (IsFlowOf(flow1, size) && (!pair || IsFlowOf(flow2, size))));
  if (!valid) return Status::Error(StatusCode::kInvalidArgument, "Invalid GPU flow shape");
  try {
    return RunLevels(prev, next, flow1, flow2, use_initial_flow, pair, cancel);
  } catch (const std::exception& e) {
    // An exception leaves the device in an unknown state, so the destructor must not offer it for
    // reuse. A cancelled run returns normally and does not set this.
    broken_ = true;
    return Status::Error(StatusCode::kUnavailable, e.what());
  } catch (...) {
    broken_ = true;
    return Status::Error(StatusCode::kUnavailable, "GPU flow failed");
  }
}

Status Lease::RunLevels(const cv::Mat& prev, const cv::Mat& next, cv::Mat& flow1, cv::Mat& flow2,
                        bool use_initial_flow, bool pair, const CancelCallback& cancel) {
  const int W = prev.cols;
  const int H = prev.rows;
  const int top = TopLevel(W, H);
  // The window is 2 * radius + 1 wide: 15 with sigma 2.1 when a starting flow is given, otherwise
  // 31 with sigma 4.5.
  const int radius = use_initial_flow ? 7 : 15;
  const double sigma = 0.3 * radius;
  const int flow_count = pair ? 2 : 1;
  const int flow_slots[2] = {kFirstFlowSlot, kSecondFlowSlot};
  const cv::Mat* given[2] = {&flow1, &flow2};
  const flow_gpu::Params polynomial = flow_gpu::PolynomialParams();
  flow_gpu::Device& device = *device_;
  int previous_width = 0;
  int previous_height = 0;
  for (int k = top; k >= 0; --k) {
    if (CancelRequested(cancel)) return Cancelled();
    const double scale = std::ldexp(1.0, -k);
    // Blur grows with the reduction to limit aliasing: at k = 2 sigma is 1.5, and 7.5 rounds to 8,
    // made odd as 9. At k = 0 sigma is 0 with kernel 3, and OpenCV then derives a sigma from the
    // kernel size, so even the full-size image is lightly smoothed.
    const double level_sigma = (1.0 / scale - 1.0) * 0.5;
    const int kernel_size = std::max(cvRound(level_sigma * 5) | 1, 3);
    // Sizes are rounded from the full image, not from the previous level: width 203 gives 51, 102
    // and 203.
    const int w = cvRound(scale * W);
    const int h = cvRound(scale * H);
    cv::Mat images[2];
    const cv::Mat* sources[2] = {&prev, &next};
    for (int i = 0; i < 2; ++i) {
      cv::Mat blurred;
      cv::GaussianBlur(*sources[i], blurred, cv::Size(kernel_size, kernel_size), level_sigma, level_sigma);
      cv::resize(blurred, images[i], cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    }
    cv::Mat starts[2];
    if (k == top) {
      for (int f = 0; f < flow_count; ++f) {
        if (use_initial_flow) {
          cv::resize(*given[f], starts[f], cv::Size(w, h), 0, 0, cv::INTER_AREA);
          // Displacements are measured in pixels of their own level, so a shift of 8 at full size
          // becomes 2 at k = 2.
          starts[f] *= scale;
        } else {
          starts[f] = cv::Mat::zeros(h, w, CV_32FC2);
        }
      }
    }
    // Waiting only after the CPU blur and resize lets those overlap with kernels still running.
    device.Synchronize();  // the previous level's kernels finish here
    if (CancelRequested(cancel)) return Cancelled();

    // Each level needs a fresh copy because the sizes, axis and Gaussian weights set below change
    // p, while the polynomial kernels need the original settings.
    flow_gpu::Params p = polynomial;
    p.width = w;
    p.height = h;
    for (int f = 0; f < flow_count; ++f) {
      if (k == top) {
        device.Upload(flow_slots[f], starts[f]);
      } else {
        // The true source size is passed because rounding breaks the exact factor: 102 grows to
        // 203, not 204. The vector scale stays 2 regardless.
        p.source_width = previous_width;
        p.source_height = previous_height;
        p.scale_x = p.scale_y = 2.0f;
        device.Run(flow_gpu::Kernel::kResizeFlow, flow_slots[f], flow_gpu::kNoSlot, flow_gpu::kNoSlot,
                   kResizeSlot, p);
        // The resized flow becomes the current one without a copy, and the old buffer serves as
        // the next resize target.
        device.Swap(flow_slots[f], kResizeSlot);
      }
    }
    const int poly_slots[2] = {kFirstPolySlot, kSecondPolySlot};
    for (int i = 0; i < 2; ++i) {
      // Both images pass through the same image and vertical slots in turn; only the final
      // polynomials need separate slots, and both must exist before any flow update.
      device.Upload(kImageSlot, images[i]);
      device.Run(flow_gpu::Kernel::kPolyVertical, kImageSlot, flow_gpu::kNoSlot, flow_gpu::kNoSlot,
                 kVerticalSlot, p);
      device.Run(flow_gpu::Kernel::kPolyHorizontal, kVerticalSlot, flow_gpu::kNoSlot, flow_gpu::kNoSlot,
                 poly_slots[i], p);
    }
    flow_gpu::GaussianWeights(p, radius, sigma);
    for (int f = 0; f < flow_count; ++f) {
      // The second flow runs from the second image back to the first: the roles swap.
      const int own = poly_slots[f];
      const int other = poly_slots[1 - f];
      for (int iteration = 0; iteration < kIterations; ++iteration) {
        // Each round rebuilds the matrices from the latest flow, smooths them along one axis into
        // the blur slot and along the other back into the matrix slot, then overwrites the flow
        // that the next round reads.
        device.Run(flow_gpu::Kernel::kUpdateMatrices, own, other, flow_slots[f], kMatrixSlot, p);
        p.axis = 1;
        device.Run(flow_gpu::Kernel::kGaussianAxis, kMatrixSlot, flow_gpu::kNoSlot, flow_gpu::kNoSlot,
                   kBlurSlot, p);
        p.axis = 0;
        device.Run(flow_gpu::Kernel::kGaussianAxis, kBlurSlot, flow_gpu::kNoSlot, flow_gpu::kNoSlot,
                   kMatrixSlot, p);
        device.Run(flow_gpu::Kernel::kUpdateFlow, kMatrixSlot, flow_gpu::kNoSlot, flow_gpu::kNoSlot,
                   flow_slots[f], p);
      }
    }
    previous_width = w;
    previous_height = h;
  }
  if (CancelRequested(cancel)) return Cancelled();
  cv::Mat results[2];
  for (int f = 0; f < flow_count; ++f) {
    // Results stay local until every flow has passed the finite check, so a bad second flow leaves
    // the caller's first one untouched.
    results[f].create(H, W, CV_32FC2);
    device.Download(flow_slots[f], results[f]);
    if (!cv::checkRange(results[f])) return Status::Error(StatusCode::kInternal, "Nonfinite GPU flow");
  }
  // Assigning a cv::Mat rebinds it to the new buffer without copying pixels, so other matrices
  // sharing the caller's old buffer keep their values.
  flow1 = results[0];
  if (pair) flow2 = results[1];
  return Status::Ok();
}

}  // namespace quorbelix
