// One whole render attempt at 1080p and 4K against bare runs of the networks it runs, measured
// alternately in the same run.
//
// The frame holds the bundled photograph scaled to the frame's height in its middle. The renderer
// runs the production attempt through a FakeHost with the installed stand-in model set, as a
// sequential render with a smile that changes every round, so every attempt localises (from the
// prepared-source cache after the first round), decodes the edited face and pastes it. The bare
// run is the edited decode of the same prepared source with the same controls, called directly on
// the model set. "x_bare" is the attempt's time relative to the bare decode; the attempt's own
// telemetry stages (milliseconds per round) are reported beside it. Each round checks that the
// attempt ended completed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "bench/support/bare_decode.h"
#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "bench/support/certified_renderer.h"
#include "core/parameter_schema.h"
#include "inference/runtime/runtime_admission.h"
#include "renderer/attempt/attempt_frame.h"
#include "renderer/attempt/attempt_state.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/renderer/support/fake_host.h"
#include "tests/support/test_support.h"

namespace quorbelix::native {
namespace {

// The photograph scaled to the frame's height, centred, on grey.
testing::FakeFrame PhotoFrame(int width, int height) {
  const cv::Mat bgr = cv::imread(testing::FixturePath("images/astronaut.png").string(), cv::IMREAD_COLOR);
  cv::Mat scaled;
  cv::resize(bgr, scaled, cv::Size(height, height), 0, 0, cv::INTER_LINEAR);
  const int left = (width - height) / 2;
  return testing::FakeFrame::Make({0, 0, width, height}, 4, false, [&](int x, int y, int c) {
    if (c == 3) return 1.0f;
    if (x < left || x >= left + height) return 0.5f;
    return scaled.at<cv::Vec3b>(height - 1 - y, x - left)[2 - c] / 255.0f;
  });
}

RenderSettings Settings(double smile) {
  RenderSettings settings;
  for (const auto& row : FaceParameterSchema()) settings.values[row.id] = row.default_value;
  for (const auto& row : OperationalParameterSchema()) settings.values[row.id] = row.default_value;
  settings.values["temporal_stabilize"] = 0.0;
  settings.values["smile"] = smile;
  return settings;
}

constexpr RenderHotPathStage kReported[] = {
    RenderHotPathStage::kHostConversion,
    RenderHotPathStage::kLocalizationPrediction,
    RenderHotPathStage::kRuntimeReadiness,
    RenderHotPathStage::kNeuralPrediction,
    RenderHotPathStage::kTensorCopy,
    RenderHotPathStage::kDecodedWarp,
    RenderHotPathStage::kMaskLookup,
    RenderHotPathStage::kMaskWarp,
    RenderHotPathStage::kBlend,
    RenderHotPathStage::kPaste,
};

void BM_RenderAttempt(benchmark::State& bench) {
  static testing::InstalledRuntime installed;
  runtime::RuntimeNativeAdmissionOpen().store(true);
  const bool uhd = bench.range(0) == 1;
  const int width = uhd ? 3840 : 1920, height = uhd ? 2160 : 1080;

  std::vector<double> stage_ms(std::size(kReported), 0.0);
  std::shared_ptr<runtime::NativeState> model_set;
  std::shared_ptr<const PreparedSourceCache::Value> prepared;
  RenderTerminalDisposition disposition = RenderTerminalDisposition::kPartial;
  AttemptStages stages = ProductionAttemptStages();
  stages.completion = [&, completion = stages.completion](AttemptState& state) {
    const StageResult result = completion(state);
    for (std::size_t i = 0; i < std::size(kReported); ++i) {
      stage_ms[i] += std::max(0.0, state.telemetry.StageMilliseconds(kReported[i]));
    }
    model_set = state.runtime.state;
    prepared = state.localisation.prepared;
    disposition = state.disposition();
    return result;
  };
  std::unique_ptr<ProductionRenderer> renderer = bench::CertifiedRenderer(std::move(stages), "photo");

  testing::FakeHost host;
  host.AddSourceFrame(0.0, PhotoFrame(width, height));
  host.SetOutputFrame(
      testing::FakeFrame::Make({0, 0, width, height}, 4, false, [](int, int, int) { return 0.0f; }));
  ProductionRenderArguments arguments;
  arguments.render_rect = {0, 0, width, height};
  arguments.sequential = true;

  double smile = 0.5;
  const auto attempt = [&] {
    smile = bench::NextSmile(smile);
    host.SetSettings(Settings(smile));
    disposition = RenderTerminalDisposition::kPartial;
    const testing::FakeHost::Record record = host.Render([&](RenderExchange& exchange) {
      renderer->Execute(exchange, arguments);
      return exchange.Result();
    });
    return record.result.ok() && disposition == RenderTerminalDisposition::kCompleted;
  };
  // The first attempt loads the model set and prepares the source; it is not measured.
  if (!attempt() || !model_set || !prepared) {
    bench.SkipWithError("the attempt did not complete");
    return;
  }
  std::fill(stage_ms.begin(), stage_ms.end(), 0.0);

  const auto bare_decode = [&] { return bench::BareSmileDecode(*model_set, prepared->prepared, smile); };

  bench::LoopTimer attempt_timer, bare_timer;
  bool completed = true;
  long round = 0;
  for (auto _ : bench) {
    const auto run_attempt = [&] { completed = attempt() && completed; };
    const auto run_bare = [&] {
      if (!bare_decode().ok()) bench.SkipWithError("the bare decode failed");
    };
    if (++round % 2 == 0) {
      attempt_timer.Time(run_attempt);
      bare_timer.Time(run_bare);
    } else {
      bare_timer.Time(run_bare);
      attempt_timer.Time(run_attempt);
    }
  }
  if (!completed) bench.SkipWithError("an attempt did not complete");
  bench.counters["x_bare"] = attempt_timer.MeanSeconds() / bare_timer.MeanSeconds();
  bench.counters["bare_decode_ms"] = bare_timer.MeanSeconds() * 1e3;
  for (std::size_t i = 0; i < std::size(kReported); ++i) {
    bench.counters[std::string(RenderHotPathStageKey(kReported[i]))] =
        stage_ms[i] / static_cast<double>(round);
  }
  bench.SetLabel(bench::WithGoal(uhd ? "4K" : "1080p", bench::NoGoal("x_bare", "the bare edited decode")));
}

BENCHMARK(BM_RenderAttempt)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix::native

BENCHMARK_MAIN();
