// One face through the LivePortrait runtime on the stand-in model set: PrepareSource, then a
// neutral and an edited (smile) decode on the ONNX full decoder, as a render does per frame.
//
// Each stage reports its wall time, the time spent inside ONNX Runtime (the networks' runs as
// the runtime's timings record them) and the rest, the pipeline's own work (input conversion,
// keypoint edits, tensor checks, output copies and conversion), with the ratio of that overhead
// to the networks' time. The benchmark checks its own results: a certified source, two full
// 512 x 512 decodes in [0, 1], and an edited face that differs from the neutral one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "inference/liveportrait/liveportrait_runtime.h"

namespace quorbelix::inference {
namespace {

struct Fixture {
  Fixture() {
    ok = runtime.Load(QUORBELIX_BENCH_MODEL_DIR).ok();
    // A smooth synthetic face-sized pattern; the stand-in networks accept any crop.
    crop.resize(256 * 256 * 3);
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        for (int c = 0; c < 3; ++c) {
          crop[(y * 256 + x) * 3 + c] = 0.5f + 0.4f * std::sin(0.05f * x + 0.03f * y + 1.3f * c);
        }
      }
    }
    smile.smile = 1.0;
  }
  LivePortraitRuntime runtime;
  std::vector<float> crop;
  QuorbelixParameters smile;
  bool ok = false;
};

Fixture& Shared() {
  static Fixture* const fixture = new Fixture();
  return *fixture;
}

bool ValidFace(const LivePortraitDecodeResult& result) {
  return result.rgb.size() == 512u * 512u * 3u && result.visibility.size() == 4096u &&
         std::all_of(result.rgb.begin(), result.rgb.end(), [](float v) { return v >= 0.0f && v <= 1.0f; });
}

void Report(benchmark::State& state, double total_ms, double onnx_ms, double count) {
  state.counters["total_ms"] = total_ms / count;
  state.counters["onnx_runtime_ms"] = onnx_ms / count;
  state.counters["pipeline_overhead_ms"] = (total_ms - onnx_ms) / count;
  state.counters["overhead_ratio_to_onnx"] = onnx_ms > 0.0 ? (total_ms - onnx_ms) / onnx_ms : 0.0;
}

void BM_PrepareSource(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("the stand-in model set did not load");
    return;
  }
  double total = 0.0, onnx = 0.0, copies = 0.0, assembly = 0.0;
  PreparedSource source;
  for (auto _ : state) {
    LivePortraitPrepareTimings timings;
    if (!f.runtime.PrepareSource(f.crop.data(), source, {}, &timings).ok()) {
      state.SkipWithError("preparation failed");
      return;
    }
    total += timings.total_ms;
    onnx += timings.f_prediction_ms + timings.m_prediction_ms;
    copies += timings.f_output_copy_ms + timings.m_output_copy_ms;
    assembly += timings.output_conversion_ms;
  }
  const double count = static_cast<double>(state.iterations());
  Report(state, total, onnx, count);
  // Of the overhead: checking and copying the outputs, and assembling the record (its identity
  // hashes the 8 MiB feature volume).
  state.counters["output_copy_ms"] = copies / count;
  state.counters["assembly_ms"] = assembly / count;
  if (source.identity == 0 || !source.finite_certificate) state.SkipWithError("the source is not certified");
}
BENCHMARK(BM_PrepareSource)->Unit(benchmark::kMillisecond);

// arg 0: neutral, 1: smile.
void BM_Decode(benchmark::State& state) {
  Fixture& f = Shared();
  PreparedSource source;
  if (!f.ok || !f.runtime.PrepareSource(f.crop.data(), source, {}).ok()) {
    state.SkipWithError("the stand-in model set did not load");
    return;
  }
  const QuorbelixParameters controls = state.range(0) == 1 ? f.smile : QuorbelixParameters{};
  LivePortraitDecodeResult neutral;
  if (!f.runtime.ApplyControlsAndDecodeDetailed(source, {}, neutral, {}).ok()) {  // loads the full decoder
    state.SkipWithError("the neutral decode failed");
    return;
  }
  double total = 0.0, onnx = 0.0, controls_ms = 0.0;
  LivePortraitDecodeResult result;
  for (auto _ : state) {
    LivePortraitDecodeTimings timings;
    if (!f.runtime.ApplyControlsAndDecodeDetailed(source, controls, result, {}, &timings).ok()) {
      state.SkipWithError("decode failed");
      return;
    }
    total += timings.total_ms;
    onnx += timings.w_prediction_ms + timings.g_prediction_ms;
    controls_ms += timings.controls_ms;
  }
  const double count = static_cast<double>(state.iterations());
  Report(state, total, onnx, count);
  // The keypoint pipeline includes the stitching (and retargeting) network runs.
  state.counters["keypoint_pipeline_ms"] = controls_ms / count;
  if (!ValidFace(result) || result.graph_identity != kOnnxFullDecoderGraphIdentity) {
    state.SkipWithError("the decoded face is not a full-tier 512 face");
  } else if (state.range(0) == 1 && result.rgb == neutral.rgb) {
    state.SkipWithError("the smile did not change the face");
  } else if (state.range(0) == 0 && result.rgb != neutral.rgb) {
    state.SkipWithError("two neutral decodes differ");
  }
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->ArgName("smile")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorbelix::inference

BENCHMARK_MAIN();
