// The keyframe stage with four keyframes against the bare flows it runs, same run.
//
// "stage" prepares four keyframes at offsets -4, 0, +4 and +8 (the motion flow, its confidence,
// the motion fit, the footage trust and the generation map of each; the current frame measures
// against its two neighbours) and runs their four edit-flow workers with fresh caches; the
// reference decodes come ready-made, as from the reference caches. "bare" is the same flows run
// one after another on this thread: one refined detail flow per keyframe and neighbour and one
// edit flow per keyframe. "preparation" is the stage without edit flows (no workers start). The
// ratios are x_bare (time / bare). Every round checks that the four generations were accepted,
// with their edit flows when the workers ran.

#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <memory>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "detail/flow/refined_detail_flow.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "renderer/attempt/attempt_keys.h"
#include "renderer/attempt/canonical_references.h"
#include "renderer/attempt/keyframe_workers.h"
#include "tests/renderer/attempt/tracked_face.h"
#include "tests/renderer/support/reference_crops.h"

namespace quorbelix::native {
namespace {
namespace testing = ::quorbelix::testing;

constexpr std::array<std::int32_t, 4> kOffsets = {-4, 0, 4, 8};

// The footage of a frame at an offset: the texture moved half a pixel per frame.
cv::Mat FootageAt(std::int32_t offset) { return testing::TexturedCrop(0.5F * static_cast<float>(offset)); }

void BM_KeyframeStage(benchmark::State& bench) {
  CropTransform crop;
  crop.forward = kIdentityMatrix3;
  crop.inverse = kIdentityMatrix3;
  crop.center_x = 256.0;
  crop.center_y = 256.0;
  crop.size = 512.0;
  const std::vector<Point2d> landmarks = testing::UsableTrackedFace().landmarks;

  inference::DecodedResultSourceIdentity source;
  source.source_fingerprint = 0x51;
  source.source_identity = "clip.mov#40";
  Status running;
  const auto decode_key = DecodedResultKeyFor(
      source, 9, {}, inference::OnnxFullDecoderDescriptor(inference::LivePortraitOnnxRuntimeSetIdentity()),
      running);
  const auto neutral = testing::TexturedReference(0.0F);
  const auto spatial = testing::TexturedReference(1.5F);

  std::map<std::int32_t, DetailProducts> products;
  std::map<std::int32_t, cv::Mat> footage;
  for (const std::int32_t offset : {-4, -1, 1, 4, 8}) {
    footage[offset] = FootageAt(offset);
    DetailProducts& p = products[offset];
    p.reason.reset();
    p.geometry.crop = crop;
    p.geometry.landmarks = landmarks;
    p.crop = footage[offset];
  }
  std::map<std::int32_t, EdgeFillPlanPtr> plans;
  bool complete = true;

  KeyframeGenerationContext generation;
  generation.detail_products = &products;
  generation.tracking = true;
  generation.current_frame = FootageAt(0);
  generation.current_landmarks = landmarks;
  generation.current_crop = crop;
  generation.plans = &plans;
  generation.footage = FootageAt(0);
  generation.support = cv::Mat(512, 512, CV_32FC1, cv::Scalar(1.0));
  generation.native_detail_crop = [&footage](std::int32_t offset, const cv::Mat*, cv::Mat& out) {
    out = footage.at(offset);
    return true;
  };
  generation.in_current_shot = [](std::int32_t) { return true; };
  generation.complete = &complete;
  const auto ready = [&](std::int32_t offset, CanonicalFeatureInput& input) {
    input.crop = crop;
    input.neutral_reference = neutral;
    input.spatial_reference = spatial;
    input.spatial_reference_key = BuildCanonicalReferenceKeys(decode_key, 5, 40.0 + offset, 77).spatial;
    return Status();
  };
  generation.prepare = [&ready](const CanonicalCrops&, std::span<const Point2d>, const CropTransform&,
                                std::int32_t offset, CanonicalFeatureInput& input,
                                CanonicalUse) { return ready(offset, input); };
  generation.sample_and_prepare = [&ready](const cv::Mat&, std::span<const Point2d>, const CropTransform&,
                                           std::int32_t offset, CanonicalFeatureInput& input,
                                           CanonicalUse) { return ready(offset, input); };

  std::vector<KeyframeShare> shares;
  for (const std::int32_t offset : kOffsets) shares.push_back(KeyframeShare{40 + offset, 0.0, 0.0, 0.25});

  const auto stage = [&](bool workers) {
    inference::DecodedResultCache references(512ULL << 20);
    KeyframeStageContext context;
    context.shares = shares;
    context.centre_frame = 40;
    context.prepare = [&generation](std::int32_t offset, double weight, KeyframeGeneration& out,
                                    std::string& text) {
      return PrepareKeyframeGeneration(generation, offset, weight, out, text);
    };
    context.workers.edit_flow_wanted = workers;
    context.workers.reference_cache = &references;
    context.workers.epoch_current = [] { return true; };
    KeyframeStageSlots slots;
    if (!RunKeyframeStage(context, slots).ok()) bench.SkipWithError("stage failed");
    for (std::size_t i = 0; i < slots.generations.size(); ++i) {
      if (!slots.reasons[i].empty() || slots.generations[i].edit_flow_forward.empty() == workers) {
        bench.SkipWithError("a keyframe was not accepted with its edit flow");
      }
    }
  };
  const cv::Mat edited = testing::TexturedCrop(1.5F);
  const cv::Mat unedited = testing::TexturedCrop(0.0F);
  const auto bare = [&] {
    cv::Mat forward, backward;
    for (const std::int32_t offset : {-4, -1, 1, 4, 8}) {
      if (!EstimateRefinedDetailFlow(generation.footage, footage.at(offset), forward, backward, {}).ok()) {
        bench.SkipWithError("bare motion flow failed");
      }
    }
    for (std::size_t i = 0; i < kOffsets.size(); ++i) {
      if (!EstimateUhdEditFlow(edited, unedited, false, forward, backward, {}).ok()) {
        bench.SkipWithError("bare edit flow failed");
      }
    }
  };

  double stage_seconds = 0.0, preparation_seconds = 0.0, bare_seconds = 0.0;
  for (auto _ : bench) {
    stage_seconds = bench::MedianSeconds([&] { stage(true); }, 3);
    preparation_seconds = bench::MedianSeconds([&] { stage(false); }, 3);
    bare_seconds = bench::MedianSeconds(bare, 3);
  }
  bench.counters["stage_x_bare"] = stage_seconds / bare_seconds;
  bench.counters["preparation_x_bare"] = preparation_seconds / bare_seconds;
  bench.SetLabel(bench::WithGoal(bench::NoGoal("stage_x_bare", "the bare flows"),
                                 bench::NoGoal("preparation_x_bare", "the bare flows")));
  bench.counters["stage_ms"] = stage_seconds * 1000.0;
  bench.counters["bare_ms"] = bare_seconds * 1000.0;
}
BENCHMARK(BM_KeyframeStage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorbelix::native

BENCHMARK_MAIN();
