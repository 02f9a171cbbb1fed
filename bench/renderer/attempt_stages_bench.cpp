// The attempt's queue-bypass fast path at 1080p and 4K against a bare CompositeDecodedFace of the
// same face over the same pixels, measured alternately in the same run.
//
// The fast path runs over an attempt state with the installed stand-in model set loaded, a
// prepared source of a centred synthetic face in the prepared-source cache and its decode in the
// decoded-result cache, while the pointer is held in a moving edit: every call finds the
// candidate, builds the key, looks the decode up and pastes it (with the visible-result record,
// the last-visible store and its log line). "x_bare" is its time relative to the bare composite.
// Each run checks that the fast path ended completed and wrote what the bare composite wrote.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "bench/support/host_images.h"
#include "bench/support/installed_model_set.h"
#include "imaging/crop_transform.h"
#include "inference/liveportrait/liveportrait_runtime_internal.h"
#include "model_set/model_set_loading.h"
#include "platform/system_facts.h"
#include "renderer/attempt/attempt_keys.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/attempt_stages.h"
#include "renderer/attempt/attempt_state.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/support/fake_clock.h"
#include "tests/support/synthetic_landmarks.h"

namespace quorbelix::native {
namespace {

using bench::CopyPixels;
using bench::FillPicture;
using bench::HostImage;
using bench::SamePixels;

void BM_QueueBypassFastPath(benchmark::State& run) {
  static bench::InstalledModelSet installed;
  if (!installed.loaded) {
    run.SkipWithError("the installed model set did not load");
    return;
  }
  const bool uhd = run.range(0) == 1;
  const int width = uhd ? 3840 : 1920, height = uhd ? 2160 : 1080;
  auto source = HostImage(width, height);
  FillPicture(*source);
  auto output = HostImage(width, height);
  auto bare_output = HostImage(width, height);

  testing::FakeSteadyClock clock;
  ProductionRenderer::Options options;
  options.clock = clock.Function();
  std::unique_ptr<ProductionRenderer> renderer = ProductionRenderer::Create(std::move(options));
  platform::SetPointerButtonDown(true);
  renderer->EditTracker().NotifyUserParameterChange(true, false, 0.0, true);

  RenderExchange exchange;
  ProductionRenderArguments arguments;
  arguments.render_rect = {0, 0, width, height};
  arguments.interactive = true;
  AttemptState state(*renderer, exchange, arguments, clock.Now());
  state.source.reset(source.release());
  state.output.reset(output.release());
  state.render = arguments.render_rect;
  state.source_identity = "bench-source";
  state.settings.controls.smile = 1.0;
  state.generations.requested = state.generations.admitted = renderer->EditTracker().ChangeGeneration();
  state.epochs.prepared_source = renderer->PreparedSources().Epoch();
  state.epochs.temporal = renderer->TemporalAnalyses().Generation();
  state.runtime.state = installed.model_set;
  state.presentation =
      std::make_unique<AttemptPresentationState>(*renderer, exchange, state.arguments, state.telemetry);
  state.presentation->clock = clock.Function();
  state.presentation->requested_generation = state.generations.admitted;
  state.presentation->cache_epoch = state.epochs.prepared_source;
  state.commits = std::make_unique<AttemptCommits>(*state.presentation, [&state](const FacePaste& face) {
    return PasteDecode(state, *face.decode, *face.crop, face.landmarks, face.registration, true, {});
  });
  state.cancellation = std::make_unique<AttemptCancellation>(*renderer, exchange, state.arguments,
                                                             state.generations.admitted, t_face_pastes);

  // The prepared source of a face 30 % of the frame's height wide, and its decode.
  auto value = std::make_shared<PreparedSourceCache::Value>();
  value->landmarks = testing::SyntheticFaceLandmarks({{width / 2.0, height / 2.0}, 0.3 * height, 0.05});
  ComputeLandmarkCropTransform(value->landmarks, value->crop, 512, 2.3, 0, -0.125);
  value->crop_fingerprint = 0x5eed;
  PreparedSourceCache::Key key;
  key.epoch = state.epochs.prepared_source;
  key.source_identity = state.source_identity;
  key.downsample_x = arguments.downsample_x;
  key.downsample_y = arguments.downsample_y;
  key.input_bounds = state.render;
  key.component_count = 4;
  key.input_encoding = static_cast<std::int32_t>(state.settings.input_encoding);
  key.model_set_identity = installed.model_set->identity;
  renderer->PreparedSources().Insert(key, value);
  const inference::LivePortraitDecoderDescriptor descriptor = ChooseAttemptDecoder(state, true);
  inference::LivePortraitDecodeResult decode;
  decode.rgb.resize(512 * 512 * 3);
  for (std::size_t i = 0; i < decode.rgb.size(); ++i)
    decode.rgb[i] = 0.2f + 0.6f * static_cast<float>(i % 7) / 7.0f;
  decode.visibility.assign(64 * 64, 1.0f);
  inference::liveportrait_internal::DescribeDecodeResult(descriptor, descriptor.public_dimension, decode);
  Status running;
  const inference::DecodedResultCacheKey decode_key =
      DecodedResultKeyFor(DecodedSourceIdentityFor(key, *value), value->crop_fingerprint,
                          state.settings.controls, descriptor, running);
  renderer->DecodedResults().Publish(decode_key, decode, {0, false, true, true});
  if (!renderer->DecodedResults().Lookup(decode_key)) {
    run.SkipWithError("the decode was not cached");
    return;
  }

  FaceCompositeRequest bare;
  bare.decoded.pixels = decode.rgb;
  bare.crop_transform = value->crop;
  bare.source = {
      state.source->getPixelAddress(0, height - 1), width, height, 4, -(state.source->row_bytes / 4), false};
  bare.output = {bare_output->getPixelAddress(0, height - 1), width, height, 4,
                 -(bare_output->row_bytes / 4)};
  bare.output_region = {0, 0, width, height};
  bare.landmarks = value->landmarks;
  bare.decoded.fast_warp = true;

  bench::LoopTimer fast_timer, bare_timer;
  bool completed = true;
  long round = 0;
  for (auto _ : run) {
    CopyPixels(*state.source, *state.output);
    CopyPixels(*state.source, *bare_output);
    const auto fast = [&] {
      completed = completed && RunResultFastPaths(state) == StageResult::kEnd &&
                  state.disposition() == RenderTerminalDisposition::kCompleted;
    };
    const auto composite = [&] {
      if (!CompositeDecodedFace(bare, renderer->WarpedMasks(), nullptr, nullptr).ok()) {
        run.SkipWithError("composite failed");
      }
    };
    if (++round % 2 == 0) {
      fast_timer.Time(fast);
      bare_timer.Time(composite);
    } else {
      bare_timer.Time(composite);
      fast_timer.Time(fast);
    }
  }
  platform::SetPointerButtonDown(false);
  if (!completed || !SamePixels(*state.output, *bare_output) || SamePixels(*state.output, *state.source)) {
    run.SkipWithError("the fast path did not paste what the bare composite pastes");
  }
  run.counters["x_bare"] = fast_timer.MeanSeconds() / bare_timer.MeanSeconds();
  run.counters["bare_ms"] = bare_timer.MeanSeconds() * 1e3;
  run.SetLabel(bench::WithGoal(uhd ? "4K" : "1080p", bench::NoGoal("x_bare", "a bare CompositeDecodedFace")));
}

BENCHMARK(BM_QueueBypassFastPath)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix::native

BENCHMARK_MAIN();
