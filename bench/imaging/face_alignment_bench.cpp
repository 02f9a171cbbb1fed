// Both generated-face alignment estimators on a 512 x 512 crop pair with a known shift of
// (1.5, -2) pixels. "x_phase_corr" is the time relative to one bare OpenCV phase correlation of
// the two grey crops measured in the same run. Each benchmark checks the shift it recovered.

#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "imaging/face_alignment.h"

namespace quorbelix {
namespace {

// Each benchmark builds its own synthetic crop pair, times the baseline once before its loop, then
// times one estimator per iteration and hands the last result to Report. The noise comes from a
// fixed seed, so both estimators work on the same pixels. Report turns a missed shift into a
// benchmark error and the timings into the relative cost.
constexpr double kShiftX = 1.5;
constexpr double kShiftY = -2.0;

struct CropPair {
  CropPair() {
    cv::Mat noise(512, 512, CV_32FC3);
    cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat fine, coarse;
    cv::GaussianBlur(noise, fine, {0, 0}, 1.5);
    cv::GaussianBlur(noise, coarse, {0, 0}, 6.0);
    // The offset keeps the mean at mid-range: 0.5 * 0.5 + 2.0 * 0.5 - 0.75 = 0.5.
    cv::addWeighted(fine, 0.5, coarse, 2.0, -0.75, first);
    // Without WARP_INVERSE_MAP the matrix maps first to second, so content at (100, 100) lands at
    // (101.5, 98).
    cv::warpAffine(first, second, cv::Matx23d(1, 0, kShiftX, 0, 1, kShiftY), first.size(), cv::INTER_CUBIC,
                   cv::BORDER_REFLECT_101);
    // A face-sized landmark ring for the ECC mask.
    for (int i = 0; i < 60; ++i) {
      const double a = 2 * CV_PI * i / 60;
      landmarks.push_back({256 + 150 * std::cos(a), 260 + 190 * std::sin(a)});
    }
  }
  // The stride counts floats, not bytes, and relies on the matrix rows being contiguous. The view
  // points into the matrix, so the pair must outlive it.
  FloatImageView View(const cv::Mat& m) const { return {m.ptr<float>(0), 512, 512, 3, 512 * 3, false}; }
  cv::Mat first, second;
  std::vector<Point2d> landmarks;
};

// Grey conversion and the window are prepared outside the timed lambda, so the baseline holds the
// correlation alone.
double PhaseCorrelationSeconds(const CropPair& pair) {
  cv::Mat a, b, window;
  cv::cvtColor(pair.first, a, cv::COLOR_RGB2GRAY);
  cv::cvtColor(pair.second, b, cv::COLOR_RGB2GRAY);
  a.convertTo(a, CV_64F);
  b.convertTo(b, CV_64F);
  cv::createHanningWindow(window, a.size(), CV_64F);
  return bench::MedianSeconds([&] { benchmark::DoNotOptimize(cv::phaseCorrelate(a, b, window)); });
}

void Report(benchmark::State& state, const NeutralAlignmentResult& result, double tolerance, double baseline,
            const bench::LoopTimer& timer) {
  // The estimators report the move from second back to first, hence the plus signs: (-1.5, 2)
  // gives error 0, while (1.5, -2) would give 5.
  const double error = std::hypot(result.dx + kShiftX, result.dy + kShiftY);
  // The negated comparison also rejects a NaN error.
  if (!result.valid || !(error <= tolerance)) state.SkipWithError("the known shift was not recovered");
  state.counters["shift_err_px"] = error;
  state.counters["x_phase_corr"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_phase_corr", "one OpenCV phase correlation"));
}

void BM_EstimateNeutralAlignment512(benchmark::State& state) {
  const CropPair pair;
  const double baseline = PhaseCorrelationSeconds(pair);
  NeutralAlignmentResult result;
  bench::LoopTimer timer;
  for (auto _ : state)
    timer.Time(
        [&] { (void)EstimateNeutralAlignment(pair.View(pair.first), pair.View(pair.second), result); });
  Report(state, result, 0.2, baseline, timer);
}

void BM_EstimateGeneratedFaceAlignment512(benchmark::State& state) {
  const CropPair pair;
  const double baseline = PhaseCorrelationSeconds(pair);
  NeutralAlignmentResult result;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      (void)EstimateGeneratedFaceAlignment(pair.View(pair.first), pair.View(pair.second), pair.landmarks,
                                           result);
    });
  }
  // The landmark-guided estimator is held to a tolerance four times tighter than the other's 0.2
  // pixels.
  Report(state, result, 0.05, baseline, timer);
}

BENCHMARK(BM_EstimateNeutralAlignment512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EstimateGeneratedFaceAlignment512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
