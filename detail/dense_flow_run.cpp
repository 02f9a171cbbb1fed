/*
 * Estimates Farneback flow in both directions on the CPU and times a caller's flow computation so
 * that it is recorded in the calling thread's innermost dense-flow scope. RunDenseFlow gives its
 * body a null lease, and the time it records covers the whole body.
 */
#include "detail/dense_flow_run.h"

#include <chrono>
#include <cstdint>
#include <opencv2/video/tracking.hpp>
#include <string>

#include "detail/dense_flow_scope.h"

namespace quorbelix {
namespace {

void Farneback(const cv::Mat& from, const cv::Mat& to, cv::Mat& flow, const FarnebackSettings& s) {
  cv::calcOpticalFlowFarneback(from, to, flow, s.pyramid_scale, s.levels, s.window, s.iterations, s.poly_n,
                               s.poly_sigma, s.flags);
}

}  // namespace

Status FarnebackPairCpu(const cv::Mat& prev, const cv::Mat& next, cv::Mat& forward, cv::Mat& backward,
                        const FarnebackSettings& settings, const CancelCallback& cancel,
                        const Status& cancelled) {
  Farneback(prev, next, forward, settings);
  // Polled only between the two estimates: on cancellation forward is already filled while
  // backward has not been touched.
  if (CancelRequested(cancel)) return cancelled;
  Farneback(next, prev, backward, settings);
  return Status::Ok();
}

Status RunDenseFlow(int width, int height, const CancelCallback& cancel, const Status& cancelled,
                    const std::function<Status(AcceleratedDenseFlow* lease)>& body) {
  (void)width;
  (void)height;
  const auto start = std::chrono::steady_clock::now();
  std::string reason;
  const std::uint64_t scratch_bytes = 0;
  // No GPU accelerator is built into this library yet: every call runs on the CPU.
  const DenseFlowBackend backend = DenseFlowBackend::kCpu;
  if (CancelRequested(cancel)) return cancelled;
  Status status = body(nullptr);
  // A cancelled run leaves no record, while a failed one still counts as a CPU estimate. The
  // reason stays empty, so no fallback is counted.
  if (status.code != StatusCode::kCancelled) {
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    RecordDenseFlowResult(backend, scratch_bytes, elapsed.count(), reason);
  }
  return status;
}

}  // namespace quorbelix
