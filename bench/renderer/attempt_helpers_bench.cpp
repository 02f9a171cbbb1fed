// The first steps of every render attempt.
//
// Settings intake: sampling the controls through the exchange (with a host thread answering),
// normalising them and reading the face controls, the mask settings and the operational
// controls, then checking them. "x_round_trip" is its time against a bare settings round trip
// of the same exchange in the same run. The benchmark checks the values it read.
//
// Runtime lease: taking and giving back a model set's lease with the wait timed into the
// telemetry, alone and with four renders on four threads taking turns. "x_bare" is its time
// against the exchange's bare lock in the same run; under four renders the benchmark checks
// that no two held the model set at once.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "core/parameter_schema.h"
#include "renderer/attempt/attempt_settings.h"
#include "renderer/attempt/model_readiness.h"

namespace quorbelix::native {
namespace {

constexpr int kRoundTrips = 2000;
constexpr int kLeases = 20000;

RenderSettings DefaultSettings() {
  RenderSettings settings;
  for (const auto& row : FaceParameterSchema()) settings.values[row.id] = row.default_value;
  for (const auto& row : OperationalParameterSchema()) settings.values[row.id] = row.default_value;
  settings.values["temporal_stabilize"] = 1.0;
  settings.values["input_encoding"] = 0.0;
  return settings;
}

// Answers every request with the settings until stopped.
class HostThread {
 public:
  HostThread(RenderExchange& exchange, const RenderSettings& settings)
      : thread_([this, &exchange, &settings] {
          while (!done_.load()) {
            if (auto request = exchange.WaitRequest(8)) {
              RenderDataResponse response;
              response.settings = settings;
              exchange.Reply(*request, std::move(response));
            }
          }
        }) {}
  ~HostThread() {
    done_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void NoLog(std::string_view) {}

void BM_SettingsIntake(benchmark::State& state) {
  const RenderSettings settings = DefaultSettings();
  ProductionRenderArguments arguments;
  arguments.resolved_input_encoding = static_cast<HostEncoding>(2);
  bench::LoopTimer baseline;
  bench::LoopTimer timer;
  bool read_right = true;
  for (auto _ : state) {
    RenderExchange exchange;
    HostThread host(exchange, settings);
    baseline.Time([&] {
      for (int i = 0; i < kRoundTrips; ++i) benchmark::DoNotOptimize(exchange.Settings(i).values.size());
    });
    timer.Time([&] {
      for (int i = 0; i < kRoundTrips; ++i) {
        const RenderSettings sampled = SettingsForRender(exchange, arguments, true, &NoLog);
        const inference::QuorbelixParameters parameters = ReadParameters(sampled);
        const FaceRegionMaskSettings mask = ReadMaskSettings(sampled);
        const OperationalSettings operational = ReadOperationalSettings(sampled);
        CheckAttemptControls(sampled, mask);
        read_right = read_right && sampled.values.at("input_encoding") == 2.0 && parameters.pose_mix == 1.0 &&
                     operational.keyframe_interval == 4;
      }
    });
  }
  if (!read_right) state.SkipWithError("the intake read wrong values");
  state.counters["us_per_intake"] = timer.MeanSeconds() / kRoundTrips * 1e6;
  state.counters["us_per_round_trip"] = baseline.MeanSeconds() / kRoundTrips * 1e6;
  state.counters["x_round_trip"] = timer.MeanSeconds() / baseline.MeanSeconds();
  state.SetLabel(bench::NoGoal("x_round_trip", "a bare settings round trip"));
}
BENCHMARK(BM_SettingsIntake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RuntimeLease(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  runtime::NativeState model_set(inference::ProviderConfiguration{}, std::filesystem::path(), {});
  std::atomic<int> holders{0};
  std::atomic<bool> overlapped{false};
  const auto hold = [&] {
    if (holders.fetch_add(1) != 0) overlapped.store(true);
    holders.fetch_sub(1);
  };
  const int per_thread = kLeases / threads;
  double bare = 0.0;
  double leased = 0.0;
  for (auto _ : state) {
    bare = bench::MedianSecondsOnThreads(threads, [&](int) {
      RenderExchange exchange;
      for (int i = 0; i < per_thread; ++i) {
        RuntimeLease lease =
            exchange.AcquireRuntimeLock(model_set.runtime_semaphore, model_set.runtime_mutex);
        hold();
      }
    });
    leased = bench::MedianSecondsOnThreads(threads, [&](int) {
      RenderExchange exchange;
      RenderHotPathTelemetry telemetry(RenderHotPathWorkload{}, TelemetryTimePoint{});
      for (int i = 0; i < per_thread; ++i) {
        RuntimeLease lease = AcquireRuntimeLease(exchange, model_set, &telemetry);
        hold();
      }
      if (telemetry.StageMilliseconds(RenderHotPathStage::kRuntimeQueue) < 0.0) overlapped.store(true);
    });
  }
  if (overlapped.load()) state.SkipWithError("two renders held the model set at once, or no wait was timed");
  state.counters["ns_per_lease"] = leased / (per_thread * threads) * 1e9;
  state.counters["ns_per_bare_lock"] = bare / (per_thread * threads) * 1e9;
  state.counters["x_bare"] = leased / bare;
  state.SetLabel(bench::NoGoal("x_bare", "the exchange's bare lock"));
}
BENCHMARK(BM_RuntimeLease)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace quorbelix::native

BENCHMARK_MAIN();
