#pragma once
// The GPU dense-flow accelerator: a process-wide pool of GPU flow devices (flow_gpu.h), handed out
// as leases for one flow job each. A lease runs Farneback flow on its device (the image pyramid
// is built on the CPU with OpenCV, the per-pixel stages run as the device's kernels level by
// level) and returns its device to the pool when destroyed.
//
// Whether a lease is granted at all is decided by the calling thread's dense-flow scope
// (dense_flow_scope.h): without a scope, or with backend 0, none is ever granted and the reason
// stays empty. Without a grant the caller computes on the CPU; the reason says why.
//
// Limits: at most 4 devices per device index; a job of width and height each in 32..2048 needs
// 120 bytes of scratch per pixel (at most 512 MiB); a caller waits at most 10 s for a device, in
// slices of 50 ms; a failed device creation is not retried for 2 s, doubling up to 300 s.
//
// Threading: any thread may call; the pool takes one mutex, never held while a device is created,
// works or is destroyed. A lease is used by one thread at a time. Nothing here ends the process:
// failures are reasons or Status values; only an error not derived from std::exception thrown by
// a device creation goes on up to the caller.

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "core/status.h"
#include "detail/dense_flow_scope.h"
#include "detail/gpu/flow_gpu.h"
#include "detail/gpu/gpu_device_pool.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

// A leased GPU flow. Images are CV_32FC1 of equal size; flows CV_32FC2 of that size, read as the
// starting flow when use_initial_flow is set and written on success. Farneback with pyramid scale
// 0.5, 4 levels (coarsest at least 32 pixels), window 31 (15 with an initial flow), 5 iterations,
// poly_n 7, poly_sigma 1.5 and a Gaussian window, as OpenCV's calcOpticalFlowFarneback.
class AcceleratedDenseFlow {
 public:
  virtual ~AcceleratedDenseFlow() = default;
  virtual DenseFlowBackend backend() const = 0;
  // One forward flow.
  // Called by tests only; no product code calls it.
  virtual Status Compute(const cv::Mat& prev, const cv::Mat& next, cv::Mat& flow, bool use_initial_flow,
                         const CancelCallback& cancel) = 0;
  // The forward flow and the backward flow (from next back to prev) in one run.
  virtual Status ComputePair(const cv::Mat& prev, const cv::Mat& next, cv::Mat& forward, cv::Mat& backward,
                             bool use_initial_flow, const CancelCallback& cancel) = 0;
};

// Grants a lease for a width x height job, or answers null with the cause in `reason` (empty when
// the scope forbids the GPU). reason is cleared and scratch_bytes set to 0 on entry; on a grant
// scratch_bytes is the job's scratch size. Records a slot wait in the scope when the call waited
// and a transient fallback when it gave up for a transient cause. Causes: "GPU flow scratch
// limit", a device creation error (then "… (retry deferred)" until its back-off passes), "GPU
// flow unavailable in this build", "GPU flow wait cancelled", "GPU flow wait timeout" (transient),
// "Requested GPU flow backend is unavailable on this platform", "Insufficient GPU flow headroom"
// (transient, when no other job could free memory; otherwise the call waits and retries) and a
// device's error when it fails to begin the job (transient).
std::unique_ptr<AcceleratedDenseFlow> AcquireDenseFlowAccelerator(int width, int height, std::string& reason,
                                                                  std::uint64_t& scratch_bytes,
                                                                  const CancelCallback& cancel);

// Destroys every idle device and retires the leased ones (destroyed when their lease ends), then
// does the same for the motion-blur pool. Never throws.
void ReleaseDenseFlowAccelerator() noexcept;

// Forgets the recorded device-creation failures of the flow pool and of the motion-blur pool.
// Called by tests only; no product code calls it.
void ClearGpuCreationBackoff() noexcept;

// The flow pool's counts for a device index (tests and diagnostics).
GpuPoolCounts DenseFlowPoolCounts(int device_index);

// The one implementation of AcceleratedDenseFlow: a device taken from the pool for one job.
class Lease final : public AcceleratedDenseFlow {
 public:
  Lease(std::unique_ptr<flow_gpu::Device> device, int device_index, std::uint64_t generation, int width,
        int height)
      : device_(std::move(device)),
        device_index_(device_index),
        generation_(generation),
        width_(width),
        height_(height) {}
  // Ends the job and gives the device back (destroyed when broken or retired by a release).
  ~Lease() override;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  DenseFlowBackend backend() const override { return device_->backend(); }
  Status Compute(const cv::Mat& prev, const cv::Mat& next, cv::Mat& flow, bool use_initial_flow,
                 const CancelCallback& cancel) override;
  Status ComputePair(const cv::Mat& prev, const cv::Mat& next, cv::Mat& forward, cv::Mat& backward,
                     bool use_initial_flow, const CancelCallback& cancel) override;

  // The Farneback run. Status 7 "Invalid GPU flow shape" for images that are not CV_32FC1 of one
  // size of at least 32 x 32 and at most the job size, or starting flows of the wrong type or
  // size; 1 "GPU flow cancelled" when the callback asks between levels or before the download;
  // 11 "Nonfinite GPU flow"; 8 with the error's text when the device or OpenCV fails, which
  // also marks the lease broken. Outputs are written only on success.
  Status Run(const cv::Mat& prev, const cv::Mat& next, cv::Mat& flow1, cv::Mat& flow2, bool use_initial_flow,
             bool pair, const CancelCallback& cancel);

  bool broken() const { return broken_; }

 private:
  Status RunLevels(const cv::Mat& prev, const cv::Mat& next, cv::Mat& flow1, cv::Mat& flow2,
                   bool use_initial_flow, bool pair, const CancelCallback& cancel);

  std::unique_ptr<flow_gpu::Device> device_;
  int device_index_;
  std::uint64_t generation_;
  int width_;
  int height_;
  bool broken_ = false;
};

}  // namespace quorbelix
