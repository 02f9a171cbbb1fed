// What the renderer adds around one render attempt: Execute (approval observation, focused
// frame, the retry loop with its epoch reads, render activity and the rebalance rule, the
// exchange's finish) around a trivial attempt, with 1, 4 and 16 renderers registered in the
// shared cache budget. "x_direct" is its time per render against calling the same attempt
// directly in the same run. The benchmark checks that every render ran its attempt once and
// finished with success.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "renderer/production_renderer.h"

namespace quorbelix::native {
namespace {

constexpr int kRenders = 2000;

void BM_ExecuteTrivialAttempt(benchmark::State& state) {
  const auto registered = static_cast<std::size_t>(state.range(0));
  long attempts = 0;
  const ProductionRenderer::RenderAttempt attempt =
      [&attempts](ProductionRenderer&, RenderExchange&, const ProductionRenderArguments&, bool& retry) {
        ++attempts;
        retry = false;
      };
  std::vector<std::unique_ptr<ProductionRenderer>> renderers;
  for (std::size_t i = 0; i < registered; ++i)
    renderers.push_back(ProductionRenderer::Create({attempt, {}, {}}));
  ProductionRenderer& renderer = *renderers.front();
  ProductionRenderArguments arguments;
  arguments.render_rect = {0, 0, 64, 64};
  arguments.focused_frame = 0.0;

  bench::LoopTimer direct;
  bench::LoopTimer timer;
  bool all_ok = true;
  long expected = 0;
  for (auto _ : state) {
    direct.Time([&] {
      RenderExchange exchange;
      for (int i = 0; i < kRenders; ++i) {
        bool retry = true;
        attempt(renderer, exchange, arguments, retry);
        benchmark::DoNotOptimize(retry);
      }
    });
    timer.Time([&] {
      for (int i = 0; i < kRenders; ++i) {
        RenderExchange exchange;
        renderer.Execute(exchange, arguments);
        all_ok = all_ok && exchange.Finished() && exchange.Result().ok();
      }
    });
    expected += 2 * kRenders;
  }
  if (!all_ok || attempts != expected) state.SkipWithError("a render failed or did not run its attempt once");
  state.counters["us/render"] = timer.MeanSeconds() / kRenders * 1e6;
  state.counters["direct_us/render"] = direct.MeanSeconds() / kRenders * 1e6;
  state.counters["x_direct"] = timer.MeanSeconds() / direct.MeanSeconds();
  state.SetLabel(bench::NoGoal("x_direct", "the attempt called directly"));
}
BENCHMARK(BM_ExecuteTrivialAttempt)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(9);

}  // namespace
}  // namespace quorbelix::native

BENCHMARK_MAIN();
