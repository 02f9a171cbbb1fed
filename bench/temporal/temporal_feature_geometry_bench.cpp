// The temporal feature geometry on the parametric feature face with eight neighbours (offsets
// -4..-1 and 1..4) whose mouth opening and eye closure drift around the current frame's, in mode 2
// with both smoothing controls at 0.5. "x_remap" is the time relative to one cubic remap of the
// 512 x 512 crop through an identity map plus a small shift, measured in the same run. The
// benchmark checks that the call succeeded and applied a warp, so that a fast wrong answer fails.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/support/bench_timing.h"
#include "imaging/cubic_resample.h"
#include "temporal/temporal_feature_geometry.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix {
namespace {

testing::FeatureFace FaceWith(double mouth_opening, double eye_closure) {
  testing::FeatureFaceEdit edit;
  edit.mouth_opening = mouth_opening;
  edit.eye_closure = eye_closure;
  return testing::MakeFeatureFace(edit);
}

double RemapSeconds(const cv::Mat& crop) {
  cv::Mat map(crop.size(), CV_32FC2);
  for (int y = 0; y < map.rows; ++y) {
    for (int x = 0; x < map.cols; ++x) map.at<cv::Vec2f>(y, x) = cv::Vec2f(x + 0.37f, y - 0.21f);
  }
  cv::Mat out;
  return bench::MedianSeconds([&] { (void)ResampleRemap(crop, map, ResampleOptions{}, out); });
}

void BM_StabilizeEightNeighbours(benchmark::State& state) {
  const testing::FeatureFace current = FaceWith(6.0, 0.30);
  std::vector<testing::FeatureFace> neighbours;
  std::vector<TemporalFeatureObservation> observations;
  const int offsets[] = {-4, -3, -2, -1, 1, 2, 3, 4};
  neighbours.reserve(8);
  for (const int offset : offsets) {
    neighbours.push_back(FaceWith(6.0 - 0.5 + 0.1 * offset * offset / 4.0, 0.28 + 0.002 * offset));
    observations.push_back({offset, neighbours.back().Geometry(), true, 1.0});
  }
  cv::Mat map(64, 64, CV_32FC1);
  cv::randu(map, 0.0f, 1.0f);
  const double baseline = RemapSeconds(current.edited_image);
  TemporalFeatureGeometryResult result;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      status = StabilizeTemporalFeatureGeometry(current.Geometry(), current.edited_image, map, observations,
                                                2, false, result, {}, {0.5, 0.5});
    });
  }
  if (!status.ok() || result.changed_regions < 1 || !(result.applied_fraction > 0.0) ||
      result.moved_pixels == 0) {
    state.SkipWithError("no stabilising warp was applied");
  }
  state.counters["changed_regions"] = result.changed_regions;
  state.counters["applied_fraction"] = result.applied_fraction;
  state.counters["x_remap"] = timer.MeanSeconds() / baseline;
}

BENCHMARK(BM_StabilizeEightNeighbours)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
