// The render exchange's two hot hand-offs between threads.
//
// Round trip: the worker asks for the sampled controls and the host thread, polling in 8 ms
// slices, answers. "x_condvar" is its time against a bare mutex-and-condition-variable
// ping-pong between two threads in the same run, the least any such hand-off costs.
//
// Permit hand-off: four renders on four threads take turns on one model set through the fair
// permit and the runtime mutex. "x_mutex" is its time per hand-off against the same four
// threads taking a plain mutex, which lets a thread re-take the lock it just released and so
// never has to wake another, and "x_wake" its time against as many one-way wake-ups of the bare
// ping-pong, the floor of a strict hand-off. Each benchmark checks that every answer arrived and that no two
// renders ever held the model set at once.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "renderer/exchange/render_exchange.h"

namespace quorbelix::native {
namespace {

constexpr int kRoundTrips = 2000;

// One slot each way, guarded by one mutex and condition variable.
double CondvarPingPongSeconds(int round_trips) {
  std::mutex mutex;
  std::condition_variable condition;
  int asked = 0;
  int answered = 0;
  std::thread host([&] {
    for (int i = 1; i <= round_trips; ++i) {
      std::unique_lock lock(mutex);
      condition.wait(lock, [&] { return asked == i; });
      answered = i;
      condition.notify_all();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= round_trips; ++i) {
    std::unique_lock lock(mutex);
    asked = i;
    condition.notify_all();
    condition.wait(lock, [&] { return answered == i; });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  host.join();
  return seconds;
}

void BM_ExchangeRoundTrip(benchmark::State& state) {
  // Baseline and exchange alternate within each iteration, so both see the same machine load.
  bench::LoopTimer baseline;
  bench::LoopTimer timer;
  bool all_answered = true;
  for (auto _ : state) {
    baseline.Time([] { CondvarPingPongSeconds(kRoundTrips); });
    RenderExchange exchange;
    std::atomic<bool> done{false};
    std::thread host([&] {
      while (!done.load()) {
        if (auto request = exchange.WaitRequest(8)) {
          RenderDataResponse response;
          response.settings.emplace();
          response.settings->values["time"] = request->time;
          exchange.Reply(*request, std::move(response));
        }
      }
    });
    timer.Time([&] {
      for (int i = 0; i < kRoundTrips; ++i) {
        all_answered = all_answered && exchange.Settings(i).Number("time") == i;
      }
    });
    done.store(true);
    exchange.Finish(Status::Ok());
    host.join();
  }
  if (!all_answered) state.SkipWithError("an answer went to the wrong request");
  const double per_trip = timer.MeanSeconds() / kRoundTrips;
  state.counters["us/trip"] = per_trip * 1e6;
  state.counters["condvar_us/trip"] = baseline.MeanSeconds() / kRoundTrips * 1e6;
  state.counters["x_condvar"] = timer.MeanSeconds() / baseline.MeanSeconds();
  state.SetLabel(bench::NoGoal("x_condvar", "a bare condition-variable ping-pong"));
}
BENCHMARK(BM_ExchangeRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

constexpr int kRenders = 4;
constexpr int kTurnsPerRender = 500;

// Runs kRenders threads that each take `turns` turns through take(); returns the seconds and
// whether two threads were ever inside at once.
template <typename Take>
double ContendedTurnsSeconds(int turns, Take&& take, bool& overlapped) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < kRenders; ++r) {
    threads.emplace_back([&, r] {
      ready.fetch_add(1);
      while (ready.load() < kRenders) std::this_thread::yield();
      for (int t = 0; t < turns; ++t) {
        take(r, [&] {
          if (inside.fetch_add(1) != 0) overlap.store(true);
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  overlapped = overlap.load();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PermitHandOffFourRenders(benchmark::State& state) {
  bool overlapped = false;
  bool any_overlap = false;
  std::mutex plain;
  FairRuntimeSemaphore semaphore;
  std::mutex runtime_mutex;
  bench::LoopTimer baseline;
  bench::LoopTimer wakes;
  bench::LoopTimer timer;
  bool leases_failed = false;
  for (auto _ : state) {
    wakes.Time([] { CondvarPingPongSeconds(kRenders * kTurnsPerRender / 2); });
    baseline.Time([&] {
      ContendedTurnsSeconds(
          kTurnsPerRender,
          [&](int, auto&& body) {
            std::lock_guard lock(plain);
            body();
          },
          overlapped);
    });
    RenderExchange exchanges[kRenders];
    timer.Time([&] {
      ContendedTurnsSeconds(
          kTurnsPerRender,
          [&](int r, auto&& body) {
            RuntimeLease lease = exchanges[r].AcquireRuntimeLock(semaphore, runtime_mutex);
            if (!lease) leases_failed = true;
            body();
          },
          overlapped);
    });
    any_overlap = any_overlap || overlapped;
  }
  if (any_overlap || leases_failed)
    state.SkipWithError("two renders held the model set at once, or a lease failed");
  if (!semaphore.TryAcquire()) state.SkipWithError("a permit was not given back");
  const double turns = kRenders * kTurnsPerRender;
  state.counters["us/hand-off"] = timer.MeanSeconds() / turns * 1e6;
  state.counters["mutex_us/turn"] = baseline.MeanSeconds() / turns * 1e6;
  state.counters["x_mutex"] = timer.MeanSeconds() / baseline.MeanSeconds();
  // A strict first-come first-served hand-off must wake the next thread every time: the same
  // number of one-way wake-ups of a bare condition-variable ping-pong is its floor.
  state.counters["x_wake"] = timer.MeanSeconds() / wakes.MeanSeconds();
  state.SetLabel(bench::WithGoal(bench::NoGoal("x_mutex", "a plain mutex"),
                                 bench::NoGoal("x_wake", "as many one-way wake-ups of the ping-pong")));
}
BENCHMARK(BM_PermitHandOffFourRenders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

}  // namespace
}  // namespace quorbelix::native

BENCHMARK_MAIN();
