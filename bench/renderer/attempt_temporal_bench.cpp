// The render attempt with its temporal and detail stages (reliability hold, keyframe stabilizer,
// detail consistency, motion blur, generated detail, UHD application) against the same render with
// those stages left out, at 1080p and 4K, measured alternately in the same run.
//
// The clip is five frames of the bundled photograph enlarged so that the face's 512 crop covers
// more than 576 frame pixels, drifting a few pixels per frame; its middle frame is rendered with
// every temporal control on, as a sequential render whose smile changes every round, so neither
// renderer replays a completed result. Both renderers run the production attempt on the installed
// stand-in model set through one FakeHost; the "off" renderer's table has the six stage slots
// empty. "x_off" is the time of an attempt with the stages relative to one without them; the
// telemetry's stage milliseconds per round of both are reported beside it ("on_…", "off_…").
// The first round of each checks that the attempt completed and changed only the pasted face;
// every round checks that it completed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bare_decode.h"
#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "bench/support/certified_renderer.h"
#include "inference/runtime/runtime_admission.h"
#include "renderer/attempt/attempt_frame.h"
#include "renderer/attempt/attempt_state.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/renderer/support/fake_host.h"
#include "tests/renderer/support/photo_sequence.h"

namespace quorbelix::native {
namespace {

constexpr int kFrames = 5;
constexpr int kRendered = 2;

constexpr RenderHotPathStage kReported[] = {
    RenderHotPathStage::kHostConversion,     RenderHotPathStage::kTemporalFetch,
    RenderHotPathStage::kTemporalConversion, RenderHotPathStage::kLocalizationPrediction,
    RenderHotPathStage::kNeuralPrediction,   RenderHotPathStage::kUhdPreparation,
    RenderHotPathStage::kKeyframeStabilizer, RenderHotPathStage::kTemporalDetail,
    RenderHotPathStage::kFeatureTrajectory,  RenderHotPathStage::kUhdApplication,
    RenderHotPathStage::kDecodedWarp,        RenderHotPathStage::kPaste,
};

// One renderer and what its attempts report.
struct Side {
  std::unique_ptr<ProductionRenderer> renderer;
  std::array<double, std::size(kReported)> stage_ms{};
  RenderTerminalDisposition disposition = RenderTerminalDisposition::kPartial;
  PixelBounds pasted;

  explicit Side(bool with_stages) {
    AttemptStages stages = ProductionAttemptStages();
    if (!with_stages) {
      stages.reliability_hold = {};
      stages.keyframes = {};
      stages.detail_consistency = {};
      stages.motion_blur = {};
      stages.generated_detail = {};
      stages.uhd_application = {};
    }
    stages.paste_back = [this, paste_back = stages.paste_back](AttemptState& state) {
      const StageResult result = paste_back(state);
      pasted = state.paste.changed;
      return result;
    };
    stages.completion = [this, completion = stages.completion](AttemptState& state) {
      const StageResult result = completion(state);
      for (std::size_t i = 0; i < std::size(kReported); ++i) {
        stage_ms[i] += std::max(0.0, state.telemetry.StageMilliseconds(kReported[i]));
      }
      disposition = state.disposition();
      return result;
    };
    renderer = bench::CertifiedRenderer(std::move(stages), "sequence");
  }
};

void BM_TemporalStages(benchmark::State& bench) {
  static testing::InstalledRuntime installed;
  runtime::RuntimeNativeAdmissionOpen().store(true);
  testing::PhotoSequence sequence;
  if (bench.range(0) == 0) {
    sequence.width = 1920;
    sequence.height = 1080;
    sequence.scale = 3.2;
  }

  testing::FakeHost host;
  std::vector<float> source;
  for (int k = 0; k < kFrames; ++k) {
    testing::FakeFrame frame = sequence.Frame(k);
    if (k == kRendered) source = frame.pixels;
    host.AddSourceFrame(k, std::move(frame));
  }
  ProductionRenderArguments arguments;
  arguments.render_rect = {0, 0, sequence.width, sequence.height};
  arguments.frame_time = kRendered;
  arguments.clip_last_frame = kFrames - 1;
  arguments.host_clip_identity = "sequence";
  arguments.sequential = true;

  Side on(true), off(false);
  double smile = 0.5;
  const auto attempt = [&](Side& side) {
    host.SetSettings(testing::TemporalControlsOn(smile));
    host.SetOutputFrame(sequence.Blank(0.0f));
    side.disposition = RenderTerminalDisposition::kPartial;
    const testing::FakeHost::Record record = host.Render([&](RenderExchange& exchange) {
      side.renderer->Execute(exchange, arguments);
      return exchange.Result();
    });
    return record.result.ok() && side.disposition == RenderTerminalDisposition::kCompleted;
  };
  // The first attempt of each loads the model set and fills the analyses; it is not measured but
  // checked: completed, and only the pasted face changed.
  for (Side* side : {&on, &off}) {
    if (!attempt(*side)) {
      bench.SkipWithError("the first attempt did not complete");
      return;
    }
    const testing::PhotoSequence::Changes changes =
        sequence.Compare(host.output().pixels, source, side->pasted);
    if (changes.outside != 0 || changes.inside == 0) {
      bench.SkipWithError("the attempt changed more than the face, or nothing");
      return;
    }
    side->stage_ms.fill(0.0);
  }

  bench::LoopTimer on_timer, off_timer;
  bool completed = true;
  long round = 0;
  for (auto _ : bench) {
    smile = bench::NextSmile(smile);
    bench::TimeAlternately(
        ++round, on_timer, [&] { completed = attempt(on) && completed; }, off_timer,
        [&] { completed = attempt(off) && completed; });
  }
  if (!completed) bench.SkipWithError("an attempt did not complete");
  bench.counters["x_off"] = on_timer.MeanSeconds() / off_timer.MeanSeconds();
  bench.counters["on_ms"] = on_timer.MeanSeconds() * 1e3;
  bench.counters["off_ms"] = off_timer.MeanSeconds() * 1e3;
  for (std::size_t i = 0; i < std::size(kReported); ++i) {
    const std::string key(RenderHotPathStageKey(kReported[i]));
    bench.counters["on_" + key] = on.stage_ms[i] / static_cast<double>(round);
    bench.counters["off_" + key] = off.stage_ms[i] / static_cast<double>(round);
  }
  bench.SetLabel(bench::WithGoal(bench.range(0) == 1 ? "4K" : "1080p",
                                 bench::NoGoal("x_off", "the attempt without the stages")));
}

BENCHMARK(BM_TemporalStages)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix::native

BENCHMARK_MAIN();
