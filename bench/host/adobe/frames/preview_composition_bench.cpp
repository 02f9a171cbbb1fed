// A draft preview of a 4K frame rendered at half size: the renderer's face layer (a 400×400
// window of the preview) enlarged and composited over the full-size source, against the route it
// replaces, enlarging the whole preview frame to 4K, measured alternately in the same run.
// Reported: "x_enlarge", the draft preview's time over the whole enlargement (goal well below 1),
// and the milliseconds of each. The composed frame is checked: the source outside the layer's
// window, the layer's colour inside it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "host/adobe/frames/preview_composition.h"

namespace quorbelix::adobe {
namespace {

constexpr std::int64_t kWidth = 3840;
constexpr std::int64_t kHeight = 2160;
constexpr double kScale = 0.5;

OwnedRgbaFloat32Frame Filled(std::int64_t width, std::int64_t height, float base) {
  OwnedRgbaFloat32Frame frame = OwnedRgbaFloat32Frame::Create(
      {0, 0, width, height}, native::AlphaAssociation::kStraight, 2, {1, 1}, native::FieldState{});
  for (std::size_t i = 0; i < frame.pixels().size(); ++i) {
    frame.pixels()[i] = (i % 4 == 3) ? 1.0f : base + 0.0001f * static_cast<float>(i % 1021);
  }
  return frame;
}

bool Checked(const FrameConversion& composed, const OwnedRgbaFloat32Frame& source) {
  if (composed.status != FrameConversionStatus::kOk || composed.frame->width() != kWidth) return false;
  const auto at = [&](const OwnedRgbaFloat32Frame& f, std::int64_t x, std::int64_t y) {
    return f.pixels()[static_cast<std::size_t>((y * kWidth + x) * 4)];
  };
  // Layer (760, 340)–(1160, 740) in the preview covers (1520, 680)–(2320, 1480) at full size.
  return at(*composed.frame, 100, 100) == at(source, 100, 100) &&
         at(*composed.frame, 3000, 2000) == at(source, 3000, 2000) &&
         std::fabs(at(*composed.frame, 1920, 1080) - 0.9f) < 1e-4f;
}

void BM_DraftPreviewAgainstWholeEnlargement(benchmark::State& state) {
  const OwnedRgbaFloat32Frame source = Filled(kWidth, kHeight, 0.2f);
  const auto preview_width = static_cast<std::int64_t>(kWidth * kScale);
  const auto preview_height = static_cast<std::int64_t>(kHeight * kScale);
  const OwnedRgbaFloat32Frame rendered = Filled(preview_width, preview_height, 0.5f);
  native::PresentedLayer layer{1, 760, 340, 1160, 740, {}, {}};
  layer.alpha.assign(400 * 400, 1.0f);
  layer.rgb.assign(400 * 400 * 3, 0.9f);
  if (!Checked(ComposeDraftPreview(source, rendered, layer, kScale, false), source)) {
    state.SkipWithError("the draft preview is not the layer over the source");
    return;
  }
  bench::LoopTimer draft_timer;
  bench::LoopTimer whole_timer;
  long round = 0;
  for (auto _ : state) {
    bench::TimeAlternately(
        round++, draft_timer,
        [&] { benchmark::DoNotOptimize(ComposeDraftPreview(source, rendered, layer, kScale, false).status); },
        whole_timer,
        [&] {
          benchmark::DoNotOptimize(ResampleOwnedRgbaFloat32(rendered, {0, 0, kWidth, kHeight}).status);
        });
  }
  state.counters["x_enlarge"] = draft_timer.MeanSeconds() / whole_timer.MeanSeconds();
  state.counters["draft_ms"] = draft_timer.MeanSeconds() * 1e3;
  state.counters["enlarge_ms"] = whole_timer.MeanSeconds() * 1e3;
  state.SetLabel(bench::Goal("x_enlarge", "<", 1));
}

BENCHMARK(BM_DraftPreviewAgainstWholeEnlargement)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

}  // namespace
}  // namespace quorbelix::adobe

BENCHMARK_MAIN();
