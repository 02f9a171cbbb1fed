// How soon a watched run stops after its termination check turns true.
//
// The watcher polls every 5 ms and the runtime honours the terminate flag between kernels, so
// the stop should come within about 5 ms plus one kernel. The baseline, measured in the same
// run, is an uninterrupted run of the slow chain graph, whose per-kernel time it reports; the
// stop benchmark reports its latency and the ratio latency / (5 ms + one kernel), and fails
// when the run was not stopped by its watch.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/support/bench_goal.h"
#include "inference/runtime/inference_session.h"
#include "inference/runtime/inference_termination.h"

namespace quorbelix::inference {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChainKernels = 6000;  // 3000 MatMul and Tanh pairs
constexpr int kSide = 128;
const char* const kInputNames[] = {"input"};
const char* const kOutputNames[] = {"output"};

double g_kernel_seconds = 0.0;

struct ChainRun {
  ChainRun() {
    // A session on the Core ML provider, as the default route resolves here.
    ProviderSelection core_ml;
    core_ml.request = InferenceBackendRequest::kAuto;
    core_ml.backend = ResolvedInferenceBackend::kCoreMl;
    core_ml.accelerated = true;
    core_ml.provider_name = "CoreML";
    core_ml.options = CoreMlProviderOptions();
    const Status status =
        CreateInferenceSession(QUORBELIX_RUNTIME_TEST_GRAPH_DIR "/slow_chain.onnx", core_ml, session);
    ok = status.ok();
    data.assign(kSide * kSide, 0.25f);
    const std::int64_t shape[] = {kSide, kSide};
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    input = Ort::Value::CreateTensor<float>(memory, data.data(), data.size(), shape, 2);
  }
  std::unique_ptr<Ort::Session> session;
  std::vector<float> data;
  Ort::Value input{nullptr};
  bool ok = false;
};

ChainRun& Chain() {
  static ChainRun* const run = new ChainRun();
  return *run;
}

void BM_UninterruptedChain(benchmark::State& state) {
  ChainRun& chain = Chain();
  if (!chain.ok) {
    state.SkipWithError("the slow chain graph did not open");
    return;
  }
  double total = 0.0;
  for (auto _ : state) {
    bool terminated = false;
    const auto start = Clock::now();
    auto outputs =
        RunWatched(*chain.session, nullptr, kInputNames, &chain.input, 1, kOutputNames, 1, terminated);
    total += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(outputs);
  }
  g_kernel_seconds = total / static_cast<double>(state.iterations()) / kChainKernels;
  state.counters["kernel_ms"] = g_kernel_seconds * 1e3;
}
BENCHMARK(BM_UninterruptedChain)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StopAfterCheckTurnsTrue(benchmark::State& state) {
  ChainRun& chain = Chain();
  if (!chain.ok || g_kernel_seconds <= 0.0) {
    state.SkipWithError("the baseline did not run");
    return;
  }
  double worst = 0.0;
  double total = 0.0;
  int iteration = 0;
  for (auto _ : state) {
    // The condition turns true at a moment unrelated to the watcher's passes: 20 ms into the
    // run plus an offset that walks across one 5 ms polling interval.
    std::atomic<bool> stop{false};
    std::atomic<Clock::rep> turned_true_at{0};
    const auto delay = std::chrono::microseconds(20000 + (iteration++ * 1130) % 5000);
    std::thread flipper([&] {
      std::this_thread::sleep_for(delay);
      turned_true_at = Clock::now().time_since_epoch().count();
      stop = true;
    });
    ScopedInferenceTermination scope([&] { return stop.load(); });
    bool terminated = false;
    try {
      RunWatched(*chain.session, nullptr, kInputNames, &chain.input, 1, kOutputNames, 1, terminated);
    } catch (const Ort::Exception&) {
    }
    flipper.join();
    const auto stopped = Clock::now();
    if (!terminated || turned_true_at.load() == 0) {
      state.SkipWithError("the run was not stopped by its watch");
      return;
    }
    const double latency =
        std::chrono::duration<double>(stopped - Clock::time_point(Clock::duration(turned_true_at.load())))
            .count();
    state.SetIterationTime(latency);
    total += latency;
    worst = std::max(worst, latency);
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["latency_ms"] = mean * 1e3;
  state.counters["worst_ms"] = worst * 1e3;
  state.counters["mean_ratio_to_5ms_plus_kernel"] = mean / (0.005 + g_kernel_seconds);
  state.counters["worst_ratio_to_5ms_plus_kernel"] = worst / (0.005 + g_kernel_seconds);
  // A watched run is to stop within about one watcher pass (5 ms) plus the kernel it is in.
  state.SetLabel(bench::GoalAtMost("mean_ratio_to_5ms_plus_kernel", 1));
  // A stop slower than a quarter of the whole run means the watch did not do its work.
  if (worst > 0.25 * g_kernel_seconds * kChainKernels) state.SkipWithError("the stop came too late");
}
BENCHMARK(BM_StopAfterCheckTurnsTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace quorbelix::inference

BENCHMARK_MAIN();
