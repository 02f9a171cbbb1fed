// The completed-output memo's input thumbnail of a 3840 × 2160 frame against one plain pass over
// the same samples (every 12th row and column, red, green and blue summed into three doubles), both
// measured in the same run. Reported: microseconds per thumbnail ("thumbnail_us"), per plain pass
// ("plain_us") and their ratio ("x_plain_pass"). The frame's grid samples carry their own cell's
// number and every other pixel a far value, so the thumbnail is checked cell by cell and the plain
// pass against its known sum: a thumbnail that reads the wrong pixels or skips its work fails.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "host/adobe/shared/completed_output_memo.h"

namespace quorbelix::adobe {
namespace {

constexpr std::uint64_t kWidth = 3840;
constexpr std::uint64_t kHeight = 2160;
constexpr std::uint64_t kStep = 12;  // max(1, 2160 ÷ 180) and max(1, 3840 ÷ 320)
constexpr int kRepeats = 200;

std::uint64_t CellOf(std::uint64_t x, std::uint64_t y) { return (y * 9 / kHeight) * 16 + x * 16 / kWidth; }

double PlainPass(const float* pixels) {
  double r = 0.0, g = 0.0, b = 0.0;
  for (std::uint64_t y = 0; y < kHeight; y += kStep) {
    const float* row = pixels + y * kWidth * 4;
    for (std::uint64_t x = 0; x < kWidth; x += kStep) {
      r += row[x * 4 + 0];
      g += row[x * 4 + 1];
      b += row[x * 4 + 2];
    }
  }
  return r + g + b;
}

void BM_OutputThumbnailUltraHd(benchmark::State& state) {
  std::vector<float> pixels(kWidth * kHeight * 4, 1000.0f);
  double expected_sum = 0.0;
  for (std::uint64_t y = 0; y < kHeight; y += kStep) {
    for (std::uint64_t x = 0; x < kWidth; x += kStep) {
      const float cell = static_cast<float>(CellOf(x, y));
      float* pixel = &pixels[(y * kWidth + x) * 4];
      pixel[0] = cell;
      pixel[1] = cell + 0.5f;
      pixel[2] = -cell;
      expected_sum += cell + 0.5;
    }
  }

  OutputThumbnail thumbnail{};
  double plain = 0.0;
  bench::LoopTimer thumbnail_timer, plain_timer;
  long round = 0;
  for (auto _ : state) {
    bench::TimeAlternately(
        round++, thumbnail_timer,
        [&] {
          for (int i = 0; i < kRepeats; ++i) {
            thumbnail = ComputeOutputThumbnail(pixels.data(), kWidth, kHeight);
            benchmark::DoNotOptimize(thumbnail);
          }
        },
        plain_timer,
        [&] {
          for (int i = 0; i < kRepeats; ++i) {
            plain = PlainPass(pixels.data());
            benchmark::DoNotOptimize(plain);
          }
        });
  }

  for (std::size_t cell = 0; cell < 144; ++cell) {
    const float value = static_cast<float>(cell);
    if (thumbnail[cell * 3] != value || thumbnail[cell * 3 + 1] != value + 0.5f ||
        thumbnail[cell * 3 + 2] != -value) {
      state.SkipWithError("the thumbnail read pixels off the sampling grid or missed cells");
      return;
    }
  }
  if (plain != expected_sum) {
    state.SkipWithError("the plain pass did not sum the sampling grid");
    return;
  }
  state.counters["thumbnail_us"] = thumbnail_timer.MeanSeconds() / kRepeats * 1e6;
  state.counters["plain_us"] = plain_timer.MeanSeconds() / kRepeats * 1e6;
  state.counters["x_plain_pass"] = thumbnail_timer.MeanSeconds() / plain_timer.MeanSeconds();
  state.SetLabel(bench::NoGoal("x_plain_pass", "one plain pass over the samples"));
}
BENCHMARK(BM_OutputThumbnailUltraHd)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace quorbelix::adobe

BENCHMARK_MAIN();
