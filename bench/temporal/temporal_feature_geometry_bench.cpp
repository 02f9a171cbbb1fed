// The temporal feature geometry on the parametric feature face with eight neighbours (offsets
// -4..-1 and 1..4) whose mouth opening and eye closure drift around the current frame's, in mode 2
// with both smoothing controls at 0.5. "x_remap" is the time relative to one cubic remap of the
// 512 x 512 crop through an identity map plus a small shift, measured in the same run. The
// benchmark checks that the call succeeded and applied a warp, so that a fast wrong answer fails.
//
// The source feature trajectory on the same face with eight source neighbours (offsets -4..-1 and
// 1..4) showing a textured source crop, with anchor transport. "x_flows" is the time relative to
// the eight refined dense flows of the same crops over the same box, measured in the same run; the
// benchmark checks that every neighbour was transported and a region was rebuilt.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "detail/flow/refined_detail_flow.h"
#include "imaging/cubic_resample.h"
#include "temporal/source_feature_trajectory.h"
#include "temporal/temporal_feature_geometry.h"
#include "tests/support/flow_images.h"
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
  state.SetLabel(bench::NoGoal("x_remap", "one cubic remap of the crop"));
}

BENCHMARK(BM_StabilizeEightNeighbours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReconstructEightSourceNeighbours(benchmark::State& state) {
  const testing::FeatureFace face = FaceWith(6.0, 0.30);
  const cv::Mat texture = testing::FlowTexture(512, 512, CV_32FC3, 1.0);
  cv::Mat map(64, 64, CV_32FC1);
  cv::randu(map, 0.0f, 1.0f);
  SourceFeatureFrame current;
  current.image = texture;
  current.geometry = face.Geometry();
  // Each neighbour's source landmarks sit half a pixel lower on the same crop.
  std::vector<Point2d> lowered = face.source;
  for (Point2d& p : lowered) p.y += 0.5;
  std::vector<SourceFeatureObservation> sources;
  for (const int offset : {-4, -3, -2, -1, 1, 2, 3, 4}) {
    SourceFeatureObservation o;
    o.offset = offset;
    o.frame.image = texture;
    o.frame.geometry = {lowered, face.neutral, face.edited};
    o.usable = true;
    o.weight = 1.0;
    sources.push_back(o);
  }

  std::vector<cv::Point2d> anchors;
  for (int i = 0; i < 108; ++i)
    anchors.emplace_back(face.source[static_cast<std::size_t>(i)].x,
                         face.source[static_cast<std::size_t>(i)].y);
  for (int i = 197; i <= 198; ++i)
    anchors.emplace_back(face.source[static_cast<std::size_t>(i)].x,
                         face.source[static_cast<std::size_t>(i)].y);
  const cv::Rect roi = source_trajectory::Roi(anchors);
  const cv::Mat a = texture(roi).clone();
  const double baseline = bench::MedianSeconds([&] {
    for (int n = 0; n < 8; ++n) {
      cv::Mat forward, backward;
      (void)EstimateRefinedDetailFlow(a, texture(roi).clone(), forward, backward, {});
    }
  });

  SourceFeatureTrajectoryResult result;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      status = ReconstructSourceFeatureTrajectory(current, face.edited_image, map, {}, sources, 1, false,
                                                  {0.5, 0.5}, result, {}, true);
    });
  }
  if (!status.ok() || result.references != 8 || result.transported_anchors == 0 ||
      result.accepted_source_regions < 1) {
    state.SkipWithError("the source neighbours were not transported");
  }
  state.counters["references"] = result.references;
  state.counters["accepted_source_regions"] = result.accepted_source_regions;
  state.counters["x_flows"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_flows", "the eight bare refined flows"));
}

BENCHMARK(BM_ReconstructEightSourceNeighbours)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
