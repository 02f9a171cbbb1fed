// The feature trajectory stage against the temporal feature geometry it runs, same run.
//
// The parametric feature face with eight neighbours (offsets -4..-1 and 1..4) whose mouth opening
// and eye closure drift around the current frame's, mode 2, both smoothing controls at 0.5,
// radius 4. "stage" runs the whole stage with a refiner that answers the edited landmarks at once
// (the landmark network is not what is measured): the landmark mapping, the registration shift,
// the observations, the stabiliser, the payload copies and rebinding and its two lines. "bare" is
// StabilizeTemporalFeatureGeometry alone on the same geometry and observations. The ratio is
// stage_x_bare; the two are timed alternately. Every round checks that the stage rebound the
// payloads to a stabilised image that differs from the input and that the bare call changed a
// region.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "renderer/attempt/feature_trajectory_stage.h"
#include "temporal/temporal_feature_geometry.h"
#include "tests/renderer/support/feature_trajectory_inputs.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix::native {
namespace {
namespace testing = ::quorbelix::testing;

testing::FeatureFace FaceWith(double mouth_opening, double eye_closure) {
  testing::FeatureFaceEdit edit;
  edit.mouth_opening = mouth_opening;
  edit.eye_closure = eye_closure;
  return testing::MakeFeatureFace(edit);
}

void BM_FeatureTrajectoryStage(benchmark::State& bench) {
  const testing::FeatureFace face = FaceWith(6.0, 0.30);
  std::vector<testing::FeatureFace> faces;
  std::vector<EnhancedNeighborInput> neighbours;
  std::vector<TemporalFeatureObservation> observations;
  faces.reserve(8);
  for (const int offset : {-4, -3, -2, -1, 1, 2, 3, 4}) {
    faces.push_back(FaceWith(6.0 - 0.5 + 0.1 * offset * offset / 4.0, 0.28 + 0.002 * offset));
    const testing::FeatureFace& f = faces.back();
    neighbours.push_back(testing::FeatureNeighbour(offset, f));
    observations.push_back({offset, f.Geometry(), true, 1.0});
  }
  const std::vector<float> edited(face.edited_image.ptr<float>(),
                                  face.edited_image.ptr<float>() + 512 * 512 * 3);
  cv::Mat map(64, 64, CV_32FC1);
  cv::randu(map, 0.0f, 1.0f);
  const std::vector<float> visibility(map.ptr<float>(), map.ptr<float>() + 64 * 64);

  FeatureTrajectoryContext context = testing::FeatureFaceTrajectoryContext(face, neighbours);
  context.radius = 4;
  context.smoothing = {0.5, 0.5};
  context.refine = [&](const float*, std::span<const Point2d>, std::vector<Point2d>& out) {
    out = face.edited;
    return Status();
  };

  bench::LoopTimer stage_timer, bare_timer;
  long round = 0;
  bool stage_ok = true, bare_ok = true;
  for (auto _ : bench) {
    bench::TimeAlternately(
        round++, stage_timer,
        [&] {
          FeatureTrajectoryState state;
          state.edited_image = &edited;
          state.edited_visibility = &visibility;
          bool complete = true;
          stage_ok = stage_ok && RunFeatureTrajectoryStage(context, state, complete) && complete &&
                     state.edited_image == &state.stabilised_image && state.stabilised_image != edited;
        },
        bare_timer,
        [&] {
          TemporalFeatureGeometryResult result;
          bare_ok = bare_ok &&
                    StabilizeTemporalFeatureGeometry(face.Geometry(), face.edited_image, map, observations, 2,
                                                     false, result, {}, {0.5, 0.5})
                        .ok() &&
                    result.changed_regions >= 1;
        });
  }
  if (!stage_ok) bench.SkipWithError("the stage did not rebind a stabilised image");
  if (!bare_ok) bench.SkipWithError("the bare stabiliser changed no region");
  bench.counters["stage_x_bare"] = stage_timer.MeanSeconds() / bare_timer.MeanSeconds();
  bench.SetLabel(bench::NoGoal("stage_x_bare", "the bare temporal feature geometry"));
  bench.counters["stage_ms"] = stage_timer.MeanSeconds() * 1000.0;
  bench.counters["bare_ms"] = bare_timer.MeanSeconds() * 1000.0;
}
BENCHMARK(BM_FeatureTrajectoryStage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix::native

BENCHMARK_MAIN();
