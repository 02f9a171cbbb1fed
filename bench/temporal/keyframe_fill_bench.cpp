// The keyframe motion fit, a four-keyframe blend and the frame-edge filled crop, each against a
// baseline measured in the same run:
//   - RegularizeKeyframeFlow without and with a face depth, "x_farneback" relative to OpenCV's
//     dense Farneback flow on the same 512 x 512 pair;
//   - InterpolateKeyframeGenerations with four samples, "x_remaps" relative to four ResampleRemap
//     calls of the same generations through the same maps;
//   - SampleFrameEdgeFilledCrop with a crop corner outside the frame, "x_warp" relative to one
//     bilinear warpPerspective of the same crop.
// Each benchmark checks its own result, so that a fast wrong answer fails.

#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "imaging/cubic_resample.h"
#include "temporal/face_depth.h"
#include "temporal/frame_edge_fill.h"
#include "temporal/keyframe_interpolation.h"
#include "temporal/keyframe_motion.h"

namespace quorbelix {
namespace {

cv::Mat SmoothTexture(int type, unsigned seed) {
  cv::Mat image(512, 512, type);
  cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
  return image;
}

void RegularizeFlow(benchmark::State& state, bool with_depth) {
  const cv::Mat first = SmoothTexture(CV_32FC1, 1);
  cv::Mat second;
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 1.5, 0, 1, -0.75);
  cv::warpAffine(first, second, shift, first.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  cv::Mat first8, second8;
  first.convertTo(first8, CV_8U, 255.0);
  second.convertTo(second8, CV_8U, 255.0);
  cv::Mat farneback;
  const double baseline = bench::MedianSeconds(
      [&] { cv::calcOpticalFlowFarneback(first8, second8, farneback, 0.5, 4, 15, 3, 5, 1.1, 0); });

  const cv::Mat confidence(512, 512, CV_32FC1, cv::Scalar(1.0f));
  std::vector<Point2d> landmarks;
  for (const Point2d& p : CanonicalFaceLayout())
    landmarks.push_back({256.0 + 300.0 * p.x, 160.0 + 300.0 * p.y});
  FaceDepth depth;
  if (with_depth && !BuildCanonicalFaceDepth(landmarks, depth).ok()) state.SkipWithError("no face depth");
  cv::Mat regularized, trust;
  KeyframeMotionDiagnostics diagnostics;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      status = RegularizeKeyframeFlow(farneback, confidence, cv::Mat(), regularized, trust, &diagnostics, {},
                                      with_depth ? &depth : nullptr);
    });
  }
  // The fitted translation must be the shift the pair was made with.
  if (!status.ok() || std::fabs(diagnostics.translation_x - 1.5) > 0.2 ||
      std::fabs(diagnostics.translation_y + 0.75) > 0.2) {
    state.SkipWithError("the motion fit missed the pair's shift");
  }
  state.counters["x_farneback"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_farneback", "one OpenCV Farneback flow"));
}

void BM_RegularizeKeyframeFlow(benchmark::State& state) { RegularizeFlow(state, false); }
void BM_RegularizeKeyframeFlowWithDepth(benchmark::State& state) { RegularizeFlow(state, true); }

void BM_InterpolateFourKeyframes(benchmark::State& state) {
  std::vector<cv::Mat> generations;
  std::vector<KeyframeSample> samples;
  for (int k = 0; k < 4; ++k) generations.push_back(SmoothTexture(CV_32FC3, 10 + k));
  for (int k = 0; k < 4; ++k) {
    cv::Mat map(512, 512, CV_32FC2);
    for (int i = 0; i < 512; ++i)
      for (int j = 0; j < 512; ++j) map.at<cv::Vec2f>(i, j) = cv::Vec2f(j + 0.3f * k, i - 0.2f * k);
    samples.push_back({&generations[static_cast<std::size_t>(k)], map, cv::Mat(), 0.25});
  }
  ResampleOptions options;
  options.shape = kDecodedCubicShape;
  options.border = ResampleBorder::kReplicate;
  options.clamp = ResampleClamp::kUnit;
  cv::Mat remapped;
  const double baseline = bench::MedianSeconds([&] {
    for (const KeyframeSample& s : samples) (void)ResampleRemap(*s.generation, s.map, options, remapped);
  });
  const cv::Mat base(512, 512, CV_32FC3, cv::Scalar::all(0.5));
  cv::Mat out;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state)
    timer.Time([&] { status = InterpolateKeyframeGenerations(samples, base, 1.0, out, {}); });
  if (!status.ok() || cv::norm(out, base, cv::NORM_INF) == 0.0) state.SkipWithError("nothing was blended");
  state.counters["x_remaps"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_remaps", "four ResampleRemap calls"));
}

void BM_EdgeFilledCrop(benchmark::State& state) {
  cv::Mat frame(1080, 1920, CV_32FC3);
  cv::randu(frame, 0.0f, 1.0f);
  const cv::Mat reference = frame.clone();
  FrameEdgeFillPlan plan;
  plan.transform = {1, 0, -200, 0, 1, 0, 0, 0, 1};
  plan.strength = 1.0;
  // A 512 crop of a 600-pixel square whose left part lies outside the frame.
  const double scale = 512.0 / 600.0;
  const cv::Mat to_crop = (cv::Mat_<double>(3, 3) << scale, 0, 150 * scale, 0, scale, -200 * scale, 0, 0, 1);
  cv::Mat plain;
  const double baseline = bench::MedianSeconds([&] {
    cv::warpPerspective(frame, plain, to_crop, cv::Size(512, 512), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  });
  cv::Mat out;
  bench::LoopTimer timer;
  for (auto _ : state)
    timer.Time([&] { SampleFrameEdgeFilledCrop(frame, reference, plan, to_crop, 512, out); });
  if (out.empty() || cv::norm(out.col(10), plain.col(10), cv::NORM_INF) == 0.0) {
    state.SkipWithError("the part outside the frame was not filled");
  }
  state.counters["x_warp"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_warp", "one bilinear warpPerspective"));
}

BENCHMARK(BM_RegularizeKeyframeFlow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegularizeKeyframeFlowWithDepth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InterpolateFourKeyframes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EdgeFilledCrop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
