/*
 * Adapts the CPU Farneback solver to status results and runs each flow call under one device
 * policy. RunDenseFlow requests a lease, runs the caller's body with it, and repeats the body
 * without one if the device attempt fails. The backend, timing and fallback reason gathered on the
 * way are recorded once at the end.
 */
#include "detail/flow/dense_flow_run.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "detail/dense_flow_scope.h"
#include "detail/gpu/dense_flow_accelerator.h"

namespace quorbelix {

Status FarnebackPairCpu(const cv::Mat& prev, const cv::Mat& next, cv::Mat& forward, cv::Mat& backward,
                        const FarnebackSettings& settings, const CancelCallback& cancel,
                        const Status& cancelled) {
  // False from the solver means cancellation alone; bad inputs arrive as exceptions.
  if (!ComputeFarnebackPair(prev, next, forward, backward, settings, cancel)) return cancelled;
  return Status::Ok();
}

Status FarnebackPairCpu(const FarnebackExpansion& prev, const FarnebackExpansion& next, cv::Mat& forward,
                        cv::Mat& backward, const FarnebackSettings& settings, const CancelCallback& cancel,
                        const Status& cancelled, cv::MatAllocator* output_allocator) {
  if (!ComputeFarnebackPair(prev, next, forward, backward, settings, cancel, output_allocator))
    return cancelled;
  return Status::Ok();
}

Status RunDenseFlow(int width, int height, const CancelCallback& cancel, const Status& cancelled,
                    const std::function<Status(AcceleratedDenseFlow* lease)>& body) {
  const auto start = std::chrono::steady_clock::now();
  std::string reason;
  std::uint64_t scratch_bytes = 0;
  std::unique_ptr<AcceleratedDenseFlow> lease =
      AcquireDenseFlowAccelerator(width, height, reason, scratch_bytes, cancel);
  DenseFlowBackend backend = lease != nullptr ? lease->backend() : DenseFlowBackend::kCpu;
  if (CancelRequested(cancel)) return cancelled;
  Status status = body(lease.get());
  // Success and cancellation have codes below 2, so neither is repeated.
  if (lease != nullptr && ToInt(status.code) >= 2) {
    // The GPU failed: the CPU repeats the work, and idle devices are given back.
    reason = status.message;
    RecordGpuTransientFallback();
    // The lease goes back first, because the release that follows gives up only idle devices.
    lease.reset();
    ReleaseDenseFlowAccelerator();
    backend = DenseFlowBackend::kCpu;
    if (CancelRequested(cancel)) return cancelled;
    status = body(nullptr);
  }
  lease.reset();
  if (status.code != StatusCode::kCancelled) {
    // The clock started before the lease request, so after a fallback this covers the failed
    // device attempt as well as the CPU repeat.
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    RecordDenseFlowResult(backend, scratch_bytes, elapsed.count(), reason);
  }
  return status;
}

}  // namespace quorbelix
