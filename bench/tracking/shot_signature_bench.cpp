// Shot signatures of 1080p and 4K frames holding the test photograph, 8-bit and float RGB:
// microseconds per signature, and "x_opencv_nearest", the signature's time over OpenCV's
// nearest-neighbour resize of the same frame to 128 x 128 measured in the same run (both read
// 16,384 pixels; the signature also bins and averages them). Each benchmark checks its answer:
// the signature must equal the signature of the 128 x 128 picture that OpenCV's remap gathers
// from the grid's pixel centres, and the signature of the frame at the other depth.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "tracking/primitives/shot_signature.h"

namespace quorbelix {
namespace {

// The photograph resized to fill the frame, as 8-bit RGB, or as floats v / 255.
cv::Mat MakeFrame(int width, int height, bool floats) {
  const cv::Mat bgr = cv::imread(QUORBELIX_FIXTURES_DIR "/images/astronaut.png", cv::IMREAD_COLOR);
  cv::Mat frame(height, width, CV_8UC3, cv::Scalar::all(115));
  if (!bgr.empty()) {
    cv::cvtColor(bgr, frame, cv::COLOR_BGR2RGB);
    cv::resize(frame, frame, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
  }
  if (!floats) return frame;
  // v / 255 exactly as the 8-bit reader divides, so both depths read the same values.
  cv::Mat out(height, width, CV_32FC3);
  std::transform(frame.begin<cv::Vec3b>(), frame.end<cv::Vec3b>(), out.begin<cv::Vec3f>(),
                 [](cv::Vec3b v) { return cv::Vec3f(v[0] / 255.0f, v[1] / 255.0f, v[2] / 255.0f); });
  return out;
}

// The 128 x 128 picture of the pixels at the grid's centres: row trunc((r + 0.5) x height / 128),
// column trunc((c + 0.5) x width / 128). A 128 x 128 frame is read pixel for pixel.
cv::Mat GridPixels(const cv::Mat& frame) {
  cv::Mat map_x(128, 128, CV_32F), map_y(128, 128, CV_32F);
  for (int r = 0; r < 128; ++r) {
    for (int c = 0; c < 128; ++c) {
      map_x.at<float>(r, c) = static_cast<float>(static_cast<int>((c + 0.5) * frame.cols / 128));
      map_y.at<float>(r, c) = static_cast<float>(static_cast<int>((r + 0.5) * frame.rows / 128));
    }
  }
  cv::Mat out;
  cv::remap(frame, out, map_x, map_y, cv::INTER_NEAREST);
  return out;
}

ShotPixelView ViewOf(const cv::Mat& m) {
  return {m.data,       static_cast<std::int64_t>(m.step),
          m.cols,       m.rows,
          m.channels(), m.depth() == CV_32F ? ShotSampleDepth::kFloat32 : ShotSampleDepth::kUnsigned8};
}

bool SameSignature(const ShotSignature& a, const ShotSignature& b) {
  return a.valid == b.valid && a.luma_histogram == b.luma_histogram &&
         a.blue_difference_histogram == b.blue_difference_histogram &&
         a.red_difference_histogram == b.red_difference_histogram && a.thumbnail == b.thumbnail;
}

void BM_ComputeShotSignature(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const bool floats = state.range(2) != 0;
  const cv::Mat frame = MakeFrame(width, height, floats);
  const cv::Mat other_depth = MakeFrame(width, height, !floats);

  constexpr int kBatch = 16;  // one call is a few microseconds: time batches
  ShotSignature signature;
  cv::Mat nearest;
  const double own = bench::MedianSeconds(
                         [&] {
                           for (int i = 0; i < kBatch; ++i) {
                             benchmark::DoNotOptimize(ComputeShotSignature(ViewOf(frame), signature));
                           }
                         },
                         31) /
                     kBatch;
  const double opencv = bench::MedianSeconds(
                            [&] {
                              for (int i = 0; i < kBatch; ++i) {
                                cv::resize(frame, nearest, cv::Size(128, 128), 0, 0, cv::INTER_NEAREST);
                                benchmark::DoNotOptimize(nearest.data);
                              }
                            },
                            31) /
                        kBatch;

  bool ok = true;
  for (auto _ : state) ok = ComputeShotSignature(ViewOf(frame), signature).ok() && ok;

  const cv::Mat centres = GridPixels(frame);
  ShotSignature from_centres, from_other_depth;
  ok = ComputeShotSignature(ViewOf(centres), from_centres).ok() && ok;
  ok = ComputeShotSignature(ViewOf(other_depth), from_other_depth).ok() && ok;
  const bool grid_pixels = SameSignature(signature, from_centres);
  const bool depths_agree = SameSignature(signature, from_other_depth);

  state.counters["us_per_signature"] = own * 1e6;
  state.counters["us_opencv_nearest"] = opencv * 1e6;
  state.counters["x_opencv_nearest"] = own / opencv;
  state.SetLabel(bench::NoGoal("x_opencv_nearest", "OpenCV's nearest-neighbour resize"));
  if (!ok || !signature.valid) state.SkipWithError("the signature failed");
  if (!grid_pixels) state.SkipWithError("the signature did not read the grid's pixels");
  if (!depths_agree) state.SkipWithError("8-bit and float frames disagree");
}

BENCHMARK(BM_ComputeShotSignature)
    ->ArgNames({"width", "height", "float"})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Args({3840, 2160, 0})
    ->Args({3840, 2160, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
