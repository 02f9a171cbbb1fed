// Dense flow and the CPU motion blur, each against a bare OpenCV baseline measured in the same
// run:
// - the flow pair at 512 x 512 (on the photograph turned and shifted, and on a texture moved
//   along a smooth field) against two sequential bare Farneback calls with the same parameters
//   ("x_bare_farneback"; goal at most 0.2, so that a whole 1080p frame fits in half a sequential
//   pair); the pair must agree with them within the tolerance of tests/detail/flow's
//   farneback_cpu_test (largest vector difference 1e-3 px, mean 1e-5 px);
// - the refined detail flow at 1024 and 2048 against OpenCV's DIS flow (medium preset) in both
//   directions on the same 8-bit grey crops ("x_dis_flow");
// - the CPU motion blur of a 2048 x 2048 RGBA image with 64-pixel streaks (64 taps per pixel)
//   against cv::filter2D with a 64-tap line kernel ("x_filter2d").
// Each benchmark checks its own result so that a fast wrong answer fails.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <string>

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

// The photograph's grey levels (0..255) and the same turned by 2 degrees and moved by (3, -1.5).
void PhotographPair(cv::Mat& first, cv::Mat& second) {
  const cv::Mat bgr =
      cv::imread(std::string(QUORBELIX_FIXTURES_DIR) + "/images/astronaut.png", cv::IMREAD_COLOR);
  cv::cvtColor(bgr, first, cv::COLOR_BGR2GRAY);
  first.convertTo(first, CV_32F);
  cv::Mat move = cv::getRotationMatrix2D(cv::Point2f(256.0f, 256.0f), 2.0, 1.0);
  move.at<double>(0, 2) += 3.0;
  move.at<double>(1, 2) -= 1.5;
  cv::warpAffine(first, second, move, first.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
}

// A texture and the same carried along slow waves of a few pixels.
void SmoothMotionPair(cv::Mat& first, cv::Mat& second) {
  first = FlowTexture(512, 512, CV_32FC1, 255.0);
  cv::Mat map_x(first.size(), CV_32FC1);
  cv::Mat map_y(first.size(), CV_32FC1);
  for (int y = 0; y < first.rows; ++y) {
    for (int x = 0; x < first.cols; ++x) {
      map_x.at<float>(y, x) = static_cast<float>(x - 2.5 * std::sin(2.0 * CV_PI * y / 300.0) - 1.0);
      map_y.at<float>(y, x) = static_cast<float>(y - 1.5 * std::cos(2.0 * CV_PI * x / 250.0));
    }
  }
  cv::remap(first, second, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
}

// The largest and the mean length of the per-pixel difference of two flows.
void FlowDifference(const cv::Mat& a, const cv::Mat& b, double& largest, double& mean) {
  cv::Mat difference = a - b;
  cv::Mat parts[2];
  cv::split(difference, parts);
  cv::Mat length;
  cv::magnitude(parts[0], parts[1], length);
  cv::minMaxLoc(length, nullptr, &largest);
  mean = cv::mean(length)[0];
}

void BM_DenseFlowPair512(benchmark::State& state) {
  const bool photograph = state.range(0) == 0;
  cv::Mat first, second;
  if (photograph) {
    PhotographPair(first, second);
  } else {
    SmoothMotionPair(first, second);
  }
  // The two run alternately in each round, so that both meet the same machine load.
  cv::Mat bare_forward, bare_backward;
  cv::Mat forward, backward;
  Status status;
  bench::LoopTimer timer;
  bench::LoopTimer bare_timer;
  long round = 0;
  for (auto _ : state) {
    bench::TimeAlternately(
        ++round, timer, [&] { status = EstimateDenseFlowPair(first, second, forward, backward, {}); },
        bare_timer,
        [&] {
          cv::calcOpticalFlowFarneback(first, second, bare_forward, 0.5, 4, 31, 5, 7, 1.5, 256);
          cv::calcOpticalFlowFarneback(second, first, bare_backward, 0.5, 4, 31, 5, 7, 1.5, 256);
        });
  }
  double largest[2] = {1e9, 1e9};
  double mean[2] = {1e9, 1e9};
  if (status.ok()) {
    FlowDifference(forward, bare_forward, largest[0], mean[0]);
    FlowDifference(backward, bare_backward, largest[1], mean[1]);
  }
  if (std::max(largest[0], largest[1]) > 1e-3 || std::max(mean[0], mean[1]) > 1e-5) {
    state.SkipWithError("the pair differs from two bare Farneback calls beyond the tolerance");
  }
  state.counters["x_bare_farneback"] = timer.MeanSeconds() / bare_timer.MeanSeconds();
  state.counters["pair_ms"] = timer.MeanSeconds() * 1e3;
  state.counters["sequential_pair_ms"] = bare_timer.MeanSeconds() * 1e3;
  state.SetLabel(bench::WithGoal(photograph ? "photograph" : "smooth motion",
                                 bench::GoalAtMost("x_bare_farneback", 0.2)));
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

BENCHMARK(BM_DenseFlowPair512)->Arg(0)->Arg(1)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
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
