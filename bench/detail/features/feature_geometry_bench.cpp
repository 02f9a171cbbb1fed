// The eye and mouth stages on the parametric feature face (mouth opened by 10 px, eyes closing,
// irises shifted): the source-only warp with source-only eyes and an Automatic mouth, and the
// feature visibility. "x_dis_flow" is the time relative to one OpenCV DIS optical flow (medium
// preset) between the same neutral and edited 512 x 512 decodes, measured in the same run. The
// Automatic mouth's spline values on one thread: "x_plain" is their CPU time relative to the
// plain per-pixel formula's over the same rectangle, timed alternately in the same run (the
// thread's CPU time: on a shared machine it wavers far less than the wall time). Each benchmark
// checks its own result so that a fast wrong answer fails.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "detail/features/uhd_feature_shapes.h"
#include "detail/features/uhd_feature_visibility.h"
#include "detail/features/uhd_source_only_warp.h"
#include "tests/support/plain_spline.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix {
namespace {

const testing::FeatureFace& Face() {
  static const testing::FeatureFace face = [] {
    testing::FeatureFaceEdit edit;
    edit.mouth_opening = 10.0;
    edit.eye_closure = 0.3;
    edit.iris_shift = 2.0;
    return testing::MakeFeatureFace(edit);
  }();
  return face;
}

double DisFlowSeconds() {
  cv::Mat a, b;
  cv::cvtColor(Face().neutral_image, a, cv::COLOR_RGB2GRAY);
  cv::cvtColor(Face().edited_image, b, cv::COLOR_RGB2GRAY);
  a.convertTo(a, CV_8U, 255.0);
  b.convertTo(b, CV_8U, 255.0);
  const cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  cv::Mat flow;
  return bench::MedianSeconds([&] { dis->calc(b, a, flow); });
}

void BM_SourceOnlyWarpEyesAutomaticMouth(benchmark::State& state) {
  const double baseline = DisFlowSeconds();
  const UhdFeatureGeometry geometry = Face().Geometry();
  UhdSourceOnlyWarp built;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] { status = BuildUhdSourceOnlyWarp(geometry, {{0, 1, true}, nullptr, 2.5, {}}, built); });
  }
  const UhdSourceOnlyWarpDiagnostics& diagnostics = built.diagnostics;
  if (!status.ok() || diagnostics.guided_regions != 3 || diagnostics.automatic_mouth_fallback != 0) {
    state.SkipWithError("the eyes and the Automatic mouth were not all guided");
  }
  state.counters["guided"] = diagnostics.guided_regions;
  state.counters["x_dis_flow"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_dis_flow", "one OpenCV DIS flow"));
}

void BM_FeatureVisibility(benchmark::State& state) {
  const double baseline = DisFlowSeconds();
  const testing::FeatureFace& face = Face();
  const cv::Mat envelope = cv::Mat::zeros(512, 512, CV_32F);
  UhdFeatureVisibility visibility;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      status = BuildUhdFeatureVisibility(face.Geometry(), face.neutral_image, face.edited_image,
                                         face.forward_flow, face.backward_flow, envelope, visibility, {});
    });
  }
  if (!status.ok() || visibility.active_regions != 3 || visibility.rejected_pixels <= 0) {
    state.SkipWithError("the edited features were not measured");
  }
  state.counters["active_regions"] = visibility.active_regions;
  state.counters["x_dis_flow"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_dis_flow", "one OpenCV DIS flow"));
}

// The spline's values straight from the formula, one pixel and centre at a time.
void PlainSplineValues(const uhd::FeatureMapWeights& weights, cv::Point2d centre, double scale,
                       const cv::Rect& rect, cv::Mat& out) {
  out.create(rect.size(), CV_32FC2);
  for (int row = 0; row < rect.height; ++row) {
    for (int column = 0; column < rect.width; ++column) {
      out.at<cv::Vec2f>(row, column) =
          testing::PlainSplineValue(weights, centre, scale, rect.x + column, rect.y + row);
    }
  }
}

void BM_AutomaticMouthSplineValues(benchmark::State& state) {
  const UhdFeatureGeometry geometry = Face().Geometry();
  cv::Mat base(512, 512, CV_32FC2);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) base.at<cv::Vec2f>(y, x) = cv::Vec2f(0.004f * x - 1.0f, -0.003f * y + 0.5f);
  }
  uhd::FeatureMapValues prepared;
  if (!PrepareAutomaticMouthSpline(geometry, base, prepared)) {
    state.SkipWithError("the Automatic mouth has no spline");
    return;
  }
  const uhd::FeatureMapWeights& weights = prepared.weights();
  const cv::Rect& rect = prepared.rect();
  std::unique_ptr<uhd::FeatureMapValues> made;
  cv::Mat plain;
  bench::LoopTimer made_timer(bench::LoopClock::kThreadCpu);
  bench::LoopTimer plain_timer(bench::LoopClock::kThreadCpu);
  const auto make = [&] {
    made = std::make_unique<uhd::FeatureMapValues>();
    made->Publish(weights, prepared.centre(), prepared.scale(), rect);
    made->Fill();
  };
  const auto formula = [&] { PlainSplineValues(weights, prepared.centre(), prepared.scale(), rect, plain); };
  long round = 0;
  for (auto _ : state) bench::TimeAlternately(round++, made_timer, make, plain_timer, formula);
  const cv::Mat& values = made->values();
  if (!made->ready() || values.size() != plain.size() || !values.isContinuous() || !plain.isContinuous() ||
      std::memcmp(values.data, plain.data, values.total() * values.elemSize()) != 0) {
    state.SkipWithError("the values are not the formula's bit for bit");
  }
  state.counters["centres"] = static_cast<double>(weights.positions.size());
  state.counters["pixels"] = static_cast<double>(rect.area());
  state.counters["cpu_ms"] = 1e3 * made_timer.MeanSeconds();
  state.counters["x_plain"] = made_timer.MeanSeconds() / plain_timer.MeanSeconds();
  state.SetLabel(bench::NoGoal("x_plain", "the plain per-pixel formula"));
}

BENCHMARK(BM_SourceOnlyWarpEyesAutomaticMouth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FeatureVisibility)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AutomaticMouthSplineValues)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
