// A detail neighbour's flow measurement against the bare refined flow it runs, same run.
//
// "miss" measures both flows of a neighbour at +1 into fresh caches (an edit flow and a source
// flow); "hit" finds both in the caches filled by an earlier measurement; "bare" is one
// EstimateRefinedDetailFlow of the same 512 crops. The ratios are x_bare (time / bare). Every
// round checks that the measurement succeeded and, on the hit, that nothing was measured.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "detail/flow/refined_detail_flow.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "renderer/attempt/attempt_keys.h"
#include "renderer/attempt/detail_neighbour_flows.h"
#include "tests/renderer/support/reference_crops.h"

namespace quorbelix::native {
namespace {
namespace testing = ::quorbelix::testing;

void BM_DetailNeighbourFlows(benchmark::State& bench) {
  CropTransform crop;
  crop.forward = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  crop.inverse = crop.forward;
  inference::DecodedResultSourceIdentity source;
  source.source_fingerprint = 0x1234;
  source.source_identity = "clip.mov#10";
  Status running;
  CanonicalFeatureInput input;
  input.spatial_reference_key =
      BuildCanonicalReferenceKeys(
          DecodedResultKeyFor(
              source, 9, {},
              inference::OnnxFullDecoderDescriptor(inference::LivePortraitOnnxRuntimeSetIdentity()), running),
          5, 11.0, 77)
          .spatial;
  input.neutral_reference = testing::TexturedReference(0.0F);
  input.spatial_reference = testing::TexturedReference(1.5F);

  DetailNeighbourFlowSource neighbour;
  neighbour.offset = 1;
  neighbour.label = "frame-11";
  neighbour.crop = crop;
  neighbour.frame = testing::TexturedCrop(1.0F);
  neighbour.neighbour_image = neighbour.frame;
  const cv::Mat current = testing::TexturedCrop(0.0F);

  const auto measure = [&](inference::DecodedResultCache& references, DenseFlowPairCache& pairs,
                           DetailFlowCounters& counters) {
    DetailFlowContext context;
    context.reference_cache = &references;
    context.pair_cache = &pairs;
    context.epoch_current = [] { return true; };
    context.counters = &counters;
    context.current_identity = "frame-10";
    context.current_crop = crop;
    context.current_source_crop = current;
    context.current_frame = current;
    DetailOutputNeighbor out;
    if (!MeasureDetailNeighbourFlows(context, neighbour, input, crop.forward, out).ok() ||
        out.supplied_source_forward_flow.empty()) {
      bench.SkipWithError("measurement failed");
    }
  };

  inference::DecodedResultCache warm_references(512ULL << 20);
  DenseFlowPairCache warm_pairs(kProcessDenseFlowPairBudget);
  DetailFlowCounters warm_counters;
  measure(warm_references, warm_pairs, warm_counters);

  double miss = 0.0, hit = 0.0, bare = 0.0;
  for (auto _ : bench) {
    miss = bench::MedianSeconds([&] {
      inference::DecodedResultCache references(512ULL << 20);
      DenseFlowPairCache pairs(kProcessDenseFlowPairBudget);
      DetailFlowCounters counters;
      measure(references, pairs, counters);
    });
    hit = bench::MedianSeconds([&] {
      DetailFlowCounters counters;
      measure(warm_references, warm_pairs, counters);
      if (counters.edit_flows_measured != 0 || counters.source_flows_measured != 0) {
        bench.SkipWithError("a cached flow was measured again");
      }
    });
    bare = bench::MedianSeconds([&] {
      cv::Mat forward, backward;
      if (!EstimateRefinedDetailFlow(current, neighbour.neighbour_image, forward, backward, {}).ok()) {
        bench.SkipWithError("bare flow failed");
      }
    });
  }
  bench.counters["miss_x_bare"] = miss / bare;
  bench.counters["hit_x_bare"] = hit / bare;
  bench.SetLabel(bench::WithGoal(bench::NoGoal("miss_x_bare", "the bare refined flow"),
                                 bench::NoGoal("hit_x_bare", "the bare refined flow")));
  bench.counters["bare_ms"] = bare * 1000.0;
}
BENCHMARK(BM_DetailNeighbourFlows)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorbelix::native

BENCHMARK_MAIN();
