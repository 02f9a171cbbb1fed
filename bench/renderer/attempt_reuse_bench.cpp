// A playback of a five-frame clip with every temporal control on, rendered by one renderer that
// keeps what its renders made (the neighbours' reference decodes, edit flows and prepared sources,
// the frame-local references) against the same renderer with those caches emptied before every
// render, measured alternately in the same run.
//
// The clip is the bundled photograph enlarged to 1080p, drifting a few pixels per frame. Each
// round plays frames 0 to 4 in order as sequential renders with a smile that changes every round,
// so no completed result is replayed and what the kept caches give is what earlier frames of the
// round (and the neutral references of earlier rounds) made. "x_reuse" is the time of a kept-cache
// playback relative to an emptied-cache one; its goal: reuse must not make the attempt slower,
// x_reuse <= 1.0 within noise. The reference lookups that hit ("on_raw_cache_hits",
// "off_raw_cache_hits", per playback) show that the kept side reuses and the emptied side does
// not. Every render is checked to complete.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/support/bare_decode.h"
#include "bench/support/bench_timing.h"
#include "bench/support/certified_renderer.h"
#include "core/diagnostic_log.h"
#include "inference/runtime/runtime_admission.h"
#include "renderer/attempt/attempt_frame.h"
#include "renderer/attempt/attempt_state.h"
#include "tests/model_set/installed_runtime.h"
#include "tests/renderer/support/fake_host.h"
#include "tests/renderer/support/photo_sequence.h"
#include "tests/support/captured_log.h"

namespace quorbelix::native {
namespace {

constexpr int kFrames = 5;

// One renderer and the playbacks it completed.
struct Side {
  std::unique_ptr<ProductionRenderer> renderer;
  bool keep_caches = true;
  RenderTerminalDisposition disposition = RenderTerminalDisposition::kPartial;

  explicit Side(bool keep) : keep_caches(keep) {
    AttemptStages stages = ProductionAttemptStages();
    stages.completion = [this, completion = stages.completion](AttemptState& state) {
      const StageResult result = completion(state);
      disposition = state.disposition();
      return result;
    };
    renderer = bench::CertifiedRenderer(std::move(stages), "sequence");
  }
};

// The sum of the "raw_cache_hits=" values of the reference lines the log holds.
long ReferenceHits(testing::CapturedDiagnosticLog& log) {
  long hits = 0;
  const std::string field = " raw_cache_hits=";
  for (const std::string& line : log.Lines()) {
    if (line.rfind("render feature_references ", 0) != 0) continue;
    const std::size_t at = line.find(field);
    if (at != std::string::npos) hits += std::stol(line.substr(at + field.size()));
  }
  return hits;
}

void BM_TemporalReuse(benchmark::State& bench) {
  static testing::InstalledRuntime installed;
  runtime::RuntimeNativeAdmissionOpen().store(true);
  testing::PhotoSequence sequence;
  sequence.width = 1920;
  sequence.height = 1080;
  sequence.scale = 3.2;

  testing::FakeHost host;
  for (int k = 0; k < kFrames; ++k) host.AddSourceFrame(k, sequence.Frame(k));
  ProductionRenderArguments arguments;
  arguments.render_rect = {0, 0, sequence.width, sequence.height};
  arguments.clip_last_frame = kFrames - 1;
  arguments.host_clip_identity = "sequence";
  arguments.sequential = true;

  Side kept(true), emptied(false);
  double smile = 0.5;
  // Frames 0 to 4 in order; true when every render completed.
  const auto playback = [&](Side& side) {
    bool completed = true;
    host.SetSettings(testing::TemporalControlsOn(smile));
    for (int k = 0; k < kFrames; ++k) {
      if (!side.keep_caches) side.renderer->ClearDecodedResults();
      arguments.frame_time = k;
      host.SetOutputFrame(sequence.Blank(0.0f));
      side.disposition = RenderTerminalDisposition::kPartial;
      const testing::FakeHost::Record record = host.Render([&](RenderExchange& exchange) {
        side.renderer->Execute(exchange, arguments);
        return exchange.Result();
      });
      completed =
          completed && record.result.ok() && side.disposition == RenderTerminalDisposition::kCompleted;
    }
    return completed;
  };
  // The first playback of each loads the model set and fills the analyses; it is not measured.
  for (Side* side : {&kept, &emptied}) {
    if (!playback(*side)) {
      bench.SkipWithError("the first playback did not complete");
      return;
    }
  }

  bench::LoopTimer kept_timer, emptied_timer;
  bool completed = true;
  long round = 0;
  long kept_hits = 0, emptied_hits = 0;
  for (auto _ : bench) {
    smile = bench::NextSmile(smile);
    bench::TimeAlternately(
        ++round, kept_timer,
        [&] {
          testing::CapturedDiagnosticLog log;
          completed = playback(kept) && completed;
          kept_hits += ReferenceHits(log);
        },
        emptied_timer,
        [&] {
          testing::CapturedDiagnosticLog log;
          completed = playback(emptied) && completed;
          emptied_hits += ReferenceHits(log);
        });
  }
  if (!completed) bench.SkipWithError("a render did not complete");
  bench.counters["x_reuse"] = kept_timer.MeanSeconds() / emptied_timer.MeanSeconds();
  bench.counters["goal_x_reuse_at_most"] = 1.0;
  bench.counters["on_ms"] = kept_timer.MeanSeconds() * 1e3;
  bench.counters["off_ms"] = emptied_timer.MeanSeconds() * 1e3;
  bench.counters["on_raw_cache_hits"] = static_cast<double>(kept_hits) / static_cast<double>(round);
  bench.counters["off_raw_cache_hits"] = static_cast<double>(emptied_hits) / static_cast<double>(round);
  bench.SetLabel("1080p, five-frame playback");
}

BENCHMARK(BM_TemporalReuse)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix::native

BENCHMARK_MAIN();
