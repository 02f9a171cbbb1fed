// A neighbour frame's canonical preparation against the two reference decodes it runs, measured
// in turn in the same run on the installed stand-in model set.
//
// "cold" samples and prepares a neighbour at +1 into fresh caches: the 512 crop of the frame,
// the prepared source, the neutral and the edited decode, the neutral alignment and publication.
// "warm" samples the same frame again and finds both references in the caches an earlier
// preparation filled. "bare" is the two ApplyControlsAndDecodeDetailed calls of the same prepared
// source (neutral controls, then the render's). The ratios are x_bare (time / bare); the bare
// source preparation is timed too ("prepare_ms"), since the cold preparation runs one. Every round
// checks its result: the cold preparation prepared once and decoded twice and its references hold
// the bare decodes' pixels; the warm one found both references and decoded nothing.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "bench/support/installed_model_set.h"
#include "model_set/model_set_loading.h"
#include "renderer/attempt/attempt_keys.h"
#include "renderer/attempt/canonical_preparation.h"
#include "renderer/host_frame_conversion.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/renderer/support/reference_crops.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix::native {
namespace {
namespace testing = ::quorbelix::testing;

void BM_CanonicalPreparation(benchmark::State& run) {
  static bench::InstalledModelSet installed;
  if (!installed.loaded) {
    run.SkipWithError("the installed model set did not load");
    return;
  }
  const inference::LivePortraitRuntime& live_portrait = installed.model_set->Loaded().live_portrait;
  const inference::LivePortraitDecoderDescriptor descriptor =
      live_portrait.PreferredDecoder(inference::LivePortraitDecodeTier::kFull);

  // A 768 x 640 frame whose crop 128 pixels in and 64 down holds a synthetic face.
  cv::Mat frame;
  cv::copyMakeBorder(testing::TexturedCrop(0.0F), frame, 64, 64, 128, 128, cv::BORDER_REFLECT);
  CropTransform crop;
  crop.forward = {1.0, 0.0, -128.0, 0.0, 1.0, -64.0, 0.0, 0.0, 1.0};
  crop.inverse = {1.0, 0.0, 128.0, 0.0, 1.0, 64.0, 0.0, 0.0, 1.0};
  crop.center_x = 384.0;
  crop.center_y = 320.0;
  crop.size = 512.0;
  const std::vector<Point2d> landmarks = testing::SyntheticFaceLandmarks({.origin = {384.0, 284.0}});

  inference::QuorbelixParameters controls;
  controls.smile = 1.0;
  inference::DecodedResultSourceIdentity source;
  source.source_fingerprint = 0x1234;
  source.source_identity = "bench-clip#10";
  source.frame_time = 10.0;
  Status running;
  std::mutex lease;
  CanonicalPreparationContext context;
  context.current = [] { return true; };
  context.epoch_current = [] { return true; };
  context.descriptor = descriptor;
  context.decode_key = DecodedResultKeyFor(source, 9, controls, descriptor, running);
  context.controls = controls;
  context.frame_position = [](int offset) { return 10.0 + offset; };
  context.current_time = 10.0;
  context.sample_crop = [](const cv::Mat& from, const Matrix3& frame_to_crop, std::int32_t size,
                           const EdgeFillPlanPtr&,
                           cv::Mat& out) { SampleFaceCrop(from, frame_to_crop, size, out); };
  context.model.acquire_lease = [&lease]() -> std::shared_ptr<void> {
    return std::make_shared<std::unique_lock<std::mutex>>(lease);
  };
  context.model.prepare_source = [&](const cv::Mat& crop256, inference::PreparedSource& prepared) {
    return live_portrait.PrepareSource(crop256.ptr<float>(), prepared, {});
  };
  context.model.decode = [&](const inference::PreparedSource& prepared,
                             const inference::QuorbelixParameters& decode_controls,
                             inference::LivePortraitDecodeResult& result) {
    return live_portrait.ApplyControlsAndDecodeDetailed(prepared, decode_controls, result, {});
  };

  const auto prepare = [&](inference::DecodedResultCache& references, ReferenceSources& sources,
                           CanonicalReferenceCounters& counters, CanonicalFeatureInput& input) {
    context.reference_cache = &references;
    context.sources = &sources;
    context.counters = &counters;
    return SampleAndPrepareCanonicalFeatureInput(context, frame, landmarks, crop, 1, input,
                                                 CanonicalUse::Keyframe)
        .ok();
  };

  // The bare decodes run from the prepared source the preparation makes of the same crop.
  inference::PreparedSource prepared;
  {
    cv::Mat sampled, small;
    SampleFaceCrop(frame, crop.forward, 512, sampled);
    cv::resize(sampled, small, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
    if (!live_portrait.PrepareSource(small.ptr<float>(), prepared, {}).ok()) {
      run.SkipWithError("the bare source preparation failed");
      return;
    }
    const std::array<float, 3> ratios = OpeningRatios(landmarks);
    prepared.eye_opening_ratios = {ratios[0], ratios[1]};
    prepared.lip_opening_ratio = ratios[2];
  }
  inference::LivePortraitDecodeResult bare_neutral, bare_edited;

  inference::DecodedResultCache warm_references(512ULL << 20);
  ReferenceSources warm_sources(12, true);
  CanonicalReferenceCounters warm_counters;
  CanonicalFeatureInput warm_input;
  if (!prepare(warm_references, warm_sources, warm_counters, warm_input)) {
    run.SkipWithError("the first preparation failed");
    return;
  }

  bool ok = true;
  CanonicalFeatureInput cold_input;
  const auto cold = [&] {
    inference::DecodedResultCache references(512ULL << 20);
    ReferenceSources sources(12, true);
    CanonicalReferenceCounters counters;
    ok = ok && prepare(references, sources, counters, cold_input) && counters.source_prepares == 1 &&
         counters.raw_decodes == 2;
  };
  const auto warm = [&] {
    CanonicalReferenceCounters counters;
    CanonicalFeatureInput input;
    ok = ok && prepare(warm_references, warm_sources, counters, input) && counters.raw_cache_hits == 2 &&
         counters.raw_decodes == 0 && counters.source_prepares == 0;
  };
  const auto bare_prepare = [&] {
    inference::PreparedSource again;
    cv::Mat sampled, small;
    SampleFaceCrop(frame, crop.forward, 512, sampled);
    cv::resize(sampled, small, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
    ok = ok && live_portrait.PrepareSource(small.ptr<float>(), again, {}).ok() &&
         again.identity == prepared.identity;
  };
  const auto bare = [&] {
    ok = ok && live_portrait.ApplyControlsAndDecodeDetailed(prepared, {}, bare_neutral, {}).ok() &&
         live_portrait.ApplyControlsAndDecodeDetailed(prepared, controls, bare_edited, {}).ok();
  };

  bench::LoopTimer cold_timer, warm_timer, bare_timer, prepare_timer;
  long round = 0;
  for (auto _ : run) {
    // Each round starts with another of the four, so none always runs on what another left.
    for (int step = 0; step < 4; ++step) {
      switch ((round + step) % 4) {
        case 0: cold_timer.Time(cold); break;
        case 1: warm_timer.Time(warm); break;
        case 2: prepare_timer.Time(bare_prepare); break;
        default: bare_timer.Time(bare); break;
      }
    }
    ++round;
  }
  if (!ok || cold_input.neutral_reference == nullptr ||
      cold_input.neutral_reference->decode.rgb != bare_neutral.rgb ||
      cold_input.spatial_reference->decode.rgb != bare_edited.rgb) {
    run.SkipWithError("the preparation did not hold the bare decodes");
    return;
  }
  run.counters["cold_x_bare"] = cold_timer.MeanSeconds() / bare_timer.MeanSeconds();
  run.counters["warm_x_bare"] = warm_timer.MeanSeconds() / bare_timer.MeanSeconds();
  run.SetLabel(bench::WithGoal(bench::NoGoal("cold_x_bare", "the two bare reference decodes"),
                               bench::NoGoal("warm_x_bare", "the two bare reference decodes")));
  run.counters["bare_ms"] = bare_timer.MeanSeconds() * 1e3;
  run.counters["prepare_ms"] = prepare_timer.MeanSeconds() * 1e3;
}
BENCHMARK(BM_CanonicalPreparation)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorbelix::native

BENCHMARK_MAIN();
