// The identity text of a 4K RGBA float frame that arrived without one, read from its pixels in
// GB/s, beside memcpy of the same frame in the same run ("x_memcpy" is its time against the
// copy). The benchmark checks that the identity is stable and changes with one sample.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "renderer/content_fingerprints.h"

namespace quorbelix::native {
namespace {

void BM_ImageContentIdentity4k(benchmark::State& state) {
  constexpr int kWidth = 3840;
  constexpr int kHeight = 2160;
  constexpr int kComponents = 4;
  std::vector<float> pixels(std::size_t{kWidth} * kHeight * kComponents);
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f;
  std::vector<float> copy(pixels.size());
  const std::size_t bytes = pixels.size() * sizeof(float);

  RenderImage image;
  image.bounds = image.frame_rect = {0, 0, kWidth, kHeight};
  image.components = kComponents;
  image.row_bytes = std::int64_t{kWidth} * kComponents * 4;
  image.data = pixels.data();

  const double memcpy_seconds = bench::MedianSeconds([&] {
    std::memcpy(copy.data(), pixels.data(), bytes);
    benchmark::DoNotOptimize(copy.data());
  });

  std::string identity;
  std::string first;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      const Status status = ImageContentIdentity(
          image, kComponents, [] { return false; }, identity);
      if (!status.ok()) state.SkipWithError(status.message.c_str());
    });
    if (first.empty()) first = identity;
    if (identity != first) state.SkipWithError("the identity of one frame changed");
  }
  pixels[pixels.size() / 2] += 1.0f;
  std::string changed;
  if (!ImageContentIdentity(image, kComponents, {}, changed).ok() || changed == first) {
    state.SkipWithError("a changed sample kept the identity");
  }
  const double seconds = timer.MeanSeconds();
  state.counters["GB/s"] = bytes / seconds / 1e9;
  state.counters["memcpy_GB/s"] = bytes / memcpy_seconds / 1e9;
  state.counters["x_memcpy"] = seconds / memcpy_seconds;
  state.SetLabel(bench::WithGoal("rgba float 3840x2160", bench::NoGoal("x_memcpy", "memcpy of the frame")));
}
BENCHMARK(BM_ImageContentIdentity4k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace quorbelix::native

BENCHMARK_MAIN();
