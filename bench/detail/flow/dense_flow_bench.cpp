// Dense flow and the CPU motion blur, each against a bare OpenCV baseline measured in the same
// run:
// - the flow pair at 512 x 512 against two bare Farneback calls with the same parameters
//   ("x_bare_farneback", ideally 1: the pair adds validation, the scope record and the checks);
// - the refined detail flow at 1024 and 2048 against OpenCV's DIS flow (medium preset) in both
//   directions on the same 8-bit grey crops ("x_dis_flow");
// - the CPU motion blur of a 2048 x 2048 RGBA image with 64-pixel streaks (64 taps per pixel)
//   against cv::filter2D with a 64-tap line kernel ("x_filter2d").
// Each benchmark checks its own result so that a fast wrong answer fails.

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "detail/flow/dense_flow_pair.h"
#include "detail/flow/motion_blur.h"
#include "detail/flow/refined_detail_flow.h"
#include "tests/support/flow_images.h"

namespace quorbelix {
namespace {

using testing::FlowTexture;
using testing::Shifted;

void BM_DenseFlowPair512(benchmark::State& state) {
  const cv::Mat first = FlowTexture(512, 512, CV_32FC1, 255.0);
  const cv::Mat second = Shifted(first, 2.0, -1.0);
  cv::Mat bare_forward, bare_backward;
  const double baseline = bench::MedianSeconds([&] {
    cv::calcOpticalFlowFarneback(first, second, bare_forward, 0.5, 4, 31, 5, 7, 1.5, 256);
    cv::calcOpticalFlowFarneback(second, first, bare_backward, 0.5, 4, 31, 5, 7, 1.5, 256);
  });
  cv::Mat forward, backward;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] { status = EstimateDenseFlowPair(first, second, forward, backward, {}); });
  }
  if (!status.ok() || cv::norm(forward, bare_forward, cv::NORM_INF) != 0.0 ||
      cv::norm(backward, bare_backward, cv::NORM_INF) != 0.0) {
    state.SkipWithError("the pair differs from two bare Farneback calls");
  }
  state.counters["x_bare_farneback"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::Goal("x_bare_farneback", "~", 1));
}

void BM_RefinedDetailFlow(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const cv::Mat a = FlowTexture(side, side, CV_32FC3, 1.0);
  const cv::Mat b = Shifted(a, 3.0, 2.0);
  cv::Mat grey_a, grey_b;
  cv::cvtColor(a, grey_a, cv::COLOR_RGB2GRAY);
  cv::cvtColor(b, grey_b, cv::COLOR_RGB2GRAY);
  grey_a.convertTo(grey_a, CV_8U, 255.0);
  grey_b.convertTo(grey_b, CV_8U, 255.0);
  const cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  cv::Mat dis_forward, dis_backward;
  const double baseline = bench::MedianSeconds(
      [&] {
        dis->calc(grey_a, grey_b, dis_forward);
        dis->calc(grey_b, grey_a, dis_backward);
      },
      3);
  cv::Mat forward, backward;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] { status = EstimateRefinedDetailFlow(a, b, forward, backward, {}); });
  }
  const cv::Point centre(side / 2, side / 2);
  const cv::Vec2f f = status.ok() ? forward.at<cv::Vec2f>(centre) : cv::Vec2f();
  const cv::Vec2f r = status.ok() ? backward.at<cv::Vec2f>(centre) : cv::Vec2f();
  if (!status.ok() || std::abs(f[0] - 3.0f) > 0.1f || std::abs(f[1] - 2.0f) > 0.1f ||
      std::abs(r[0] + 3.0f) > 0.1f || std::abs(r[1] + 2.0f) > 0.1f) {
    state.SkipWithError("the refined flow missed the shift");
  }
  state.counters["x_dis_flow"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_dis_flow", "OpenCV DIS flows both ways"));
}

void BM_MotionBlurCpu2048Rgba(benchmark::State& state) {
  // A horizontal ramp: the mean along a symmetric horizontal streak is the pixel's own value.
  cv::Mat image(2048, 2048, CV_32FC4);
  for (int y = 0; y < image.rows; ++y) {
    cv::Vec4f* row = image.ptr<cv::Vec4f>(y);
    for (int x = 0; x < image.cols; ++x) row[x] = cv::Vec4f::all(static_cast<float>(x) / 2048.0f);
  }
  const cv::Mat velocity(image.size(), CV_32FC2, cv::Scalar(128.0f, 0.0f));  // 64 px at half a frame
  const cv::Mat line_kernel(1, 64, CV_32F, cv::Scalar(1.0f / 64.0f));
  cv::Mat filtered;
  const double baseline = bench::MedianSeconds([&] { cv::filter2D(image, filtered, -1, line_kernel); });
  cv::Mat out;
  Status status;
  MotionBlurDiagnostics diagnostics;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] { status = MotionBlurAlongVelocity(image, velocity, 0.5, out, {}, &diagnostics); });
  }
  const bool centred = status.ok() && std::abs(out.at<cv::Vec4f>(1000, 1024)[2] - 0.5f) < 1e-4f &&
                       std::abs(out.at<cv::Vec4f>(7, 100)[0] - 100.0f / 2048.0f) < 1e-4f;
  if (!centred || diagnostics.max_streak_px != 64.0) state.SkipWithError("the blur is not the streak mean");
  state.counters["x_filter2d"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_filter2d", "cv::filter2D with a 64-tap line"));
}

BENCHMARK(BM_DenseFlowPair512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefinedDetailFlow)
    ->Arg(1024)
    ->Arg(2048)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MotionBlurCpu2048Rgba)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
