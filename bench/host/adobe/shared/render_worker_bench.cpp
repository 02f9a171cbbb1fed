// Submit-and-wait on an instance's render worker against the least a hand-off can cost: a bare
// condition-variable ping-pong with a thread that is already running. Reported: microseconds per
// submit-and-wait ("us_per_job"), per ping-pong round ("baseline_us") and their ratio ("x_ping_pong"),
// both measured in the same run. Every job adds to a counter that is checked afterwards, so a
// worker that skips jobs fails.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "host/adobe/shared/render_worker.h"

namespace quorbelix::adobe {
namespace {

constexpr int kRounds = 20000;

// A thread that answers each request by bumping the counter, handed over through one mutex and
// one condition variable each way.
double PingPongSeconds(std::uint64_t& answered) {
  std::mutex mutex;
  std::condition_variable requested, done;
  std::uint64_t requests = 0;
  bool stop = false;
  std::thread responder([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      requested.wait(lock, [&] { return stop || requests > answered; });
      if (stop) return;
      ++answered;
      done.notify_one();
    }
  });
  const double seconds = bench::MedianSeconds([&] {
    for (int round = 0; round < kRounds; ++round) {
      std::unique_lock lock(mutex);
      ++requests;
      requested.notify_one();
      done.wait(lock, [&] { return answered == requests; });
    }
  });
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  requested.notify_one();
  responder.join();
  return seconds;
}

void BM_RenderWorkerSubmitAndWait(benchmark::State& state) {
  std::uint64_t baseline_answers = 0;
  const double baseline_seconds = PingPongSeconds(baseline_answers);

  RenderWorker worker;
  std::uint64_t jobs_run = 0;
  std::uint64_t submitted = 0;
  bool refused = false;
  auto submit_and_wait = [&] {
    for (int round = 0; round < kRounds; ++round) {
      auto work = worker.Submit([&] { ++jobs_run; });
      if (!work || !work->Wait()) {
        refused = true;
        return;
      }
      ++submitted;
    }
  };
  const double worker_seconds = bench::MedianSeconds(submit_and_wait);
  for (auto _ : state) submit_and_wait();

  if (refused || jobs_run != submitted || baseline_answers != std::uint64_t{6} * kRounds) {
    state.SkipWithError("a job was refused or skipped, or the ping-pong lost a round");
    return;
  }
  state.counters["us_per_job"] = worker_seconds / kRounds * 1e6;
  state.counters["baseline_us"] = baseline_seconds / kRounds * 1e6;
  state.counters["x_ping_pong"] = worker_seconds / baseline_seconds;
  state.SetLabel(bench::NoGoal("x_ping_pong", "a condition-variable ping-pong"));
}
BENCHMARK(BM_RenderWorkerSubmitAndWait)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace quorbelix::adobe

BENCHMARK_MAIN();
