// Dense flow pair on the emulated Metal device: one leased ComputePair (forward and backward
// Farneback run by the device's kernels) against the CPU's two bare cv::calcOpticalFlowFarneback
// calls with the same parameters, on the same 512 x 512 and 1024 x 768 pairs in the same run.
// "x_cpu_flow" is the device's time over the CPU's. The emulated device runs the kernels on this
// CPU, so the ratio shows what the emulation costs, not what a GPU gains. Each benchmark checks
// that the device's flows match the CPU's.

#include <benchmark/benchmark.h>

#include <opencv2/video/tracking.hpp>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "detail/gpu/dense_flow_accelerator.h"
#include "platform/metal/metal.h"
#include "tests/detail/gpu_test_support.h"

namespace quorbelix {
namespace {

void CpuPair(const cv::Mat& a, const cv::Mat& b, cv::Mat& forward, cv::Mat& backward) {
  cv::calcOpticalFlowFarneback(a, b, forward, 0.5, 4, 31, 5, 7, 1.5, cv::OPTFLOW_FARNEBACK_GAUSSIAN);
  cv::calcOpticalFlowFarneback(b, a, backward, 0.5, 4, 31, 5, 7, 1.5, cv::OPTFLOW_FARNEBACK_GAUSSIAN);
}

double LargestDifference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  double largest = 0.0;
  cv::minMaxLoc(difference.reshape(1), nullptr, &largest);
  return largest;
}

void BM_EmulatedMetalFlowPair(benchmark::State& state) {
  const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto [first, second] = testing::TexturedPair(size, 1.7, -0.9);
  cv::Mat cpu_forward, cpu_backward;
  const double baseline = bench::MedianSeconds([&] { CpuPair(first, second, cpu_forward, cpu_backward); }, 3);

  platform::metal::ScopedEmulatedMetal metal(true);
  ScopedDenseFlowExecution scope({DenseFlowBackend::kAuto, 0});
  cv::Mat forward, backward;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      std::string reason;
      std::uint64_t scratch = 0;
      auto lease = AcquireDenseFlowAccelerator(size.width, size.height, reason, scratch, {});
      status = lease ? lease->ComputePair(first, second, forward, backward, false, {})
                     : Status::Error(StatusCode::kUnavailable, reason);
    });
  }
  ReleaseDenseFlowAccelerator();
  if (!status.ok() || LargestDifference(forward, cpu_forward) > 1e-3 ||
      LargestDifference(backward, cpu_backward) > 1e-3) {
    state.SkipWithError("the device's flows differ from the CPU's");
  }
  state.counters["x_cpu_flow"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_cpu_flow", "two bare CPU Farneback calls"));
}

BENCHMARK(BM_EmulatedMetalFlowPair)
    ->Args({512, 512})
    ->Args({1024, 768})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
