// The shared row loop on its two engines. One light per-pixel loop over a 512-wide float image
// (rows 64, a cancellable stage's block, and 512): "x_opencv_loop" is the time of the loop on the
// row pool relative to the same loop on OpenCV's parallel loop, both in the same rounds; loops follow each
// other at once
// ("idle_us" 0), or each after a millisecond of idle, long enough for either engine's workers to
// go to sleep, as a stage's first loop finds them. Several threads each running such
// loops at the same time (as the render's tasks do): "speedup" is the time of the same loops run
// one after another on one thread over their time on the threads, "busy_threads" the threads the
// loops' chunks ran on, on average over the loops. An OpenCV call that runs its own parallel loop
// (an affine warp of a 2048-square colour image) on one thread while another thread runs row loops
// back to back: "x_alone" is its time over its time with nothing beside it.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <thread>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

constexpr int kWidth = 512;

struct Planes {
  explicit Planes(int rows) : a(rows, kWidth, CV_32F), b(rows, kWidth, CV_32F), out(rows, kWidth, CV_32F) {
    cv::RNG(3).fill(a, cv::RNG::UNIFORM, -1.0, 1.0);
    cv::RNG(4).fill(b, cv::RNG::UNIFORM, -1.0, 1.0);
  }
  void Rows(const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float* pa = a.ptr<float>(y);
      const float* pb = b.ptr<float>(y);
      float* po = out.ptr<float>(y);
      for (int x = 0; x < kWidth; ++x)
        po[x] = std::sqrt(pa[x] * pa[x] + pb[x] * pb[x]) * 0.5f + pa[x] * pb[x];
    }
  }
  cv::Mat a, b, out;
};

void BM_OneLoopPoolAgainstOpenCv(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::chrono::microseconds idle(state.range(1));
  Planes planes(rows);
  const auto body = [&](const cv::Range& r) { planes.Rows(r); };
  // The same rows on one loop at a time, several loops a round; only the loops are timed.
  constexpr int kRepeats = 20;
  bench::LoopTimer pool, opencv;
  const auto repeat = [&](bench::LoopTimer& timer, const auto& loop) {
    for (int i = 0; i < kRepeats; ++i) {
      if (idle.count() > 0) std::this_thread::sleep_for(idle);
      timer.Time(loop);
    }
  };
  const auto on_pool = [&] { repeat(pool, [&] { ParallelForRows({0, rows}, body); }); };
  const auto on_opencv = [&] { repeat(opencv, [&] { cv::parallel_for_(cv::Range(0, rows), body); }); };
  long round = 0;
  for (auto _ : state) {
    // Odd rounds run OpenCV's side first, so that neither always runs on the caches the other left.
    if (round++ % 2 == 0) {
      on_pool();
      on_opencv();
    } else {
      on_opencv();
      on_pool();
    }
  }
  state.counters["pool_us"] = pool.MeanSeconds() * 1e6;
  state.counters["opencv_us"] = opencv.MeanSeconds() * 1e6;
  state.counters["x_opencv_loop"] = pool.MeanSeconds() / opencv.MeanSeconds();
  state.SetLabel(bench::NoGoal("x_opencv_loop", "the same loop on OpenCV's parallel loop"));
}

void BM_ConcurrentLoops(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kRows = 512;
  constexpr int kLoops = 40;
  std::vector<Planes> planes;
  for (int t = 0; t < threads; ++t) planes.emplace_back(kRows);
  const double serial = bench::MedianSeconds([&] {
    for (int t = 0; t < threads; ++t) {
      for (int i = 0; i < kLoops; ++i) planes[t].Rows({0, kRows});
    }
  });
  std::atomic<long> thread_count{0}, loops_seen{0};
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      std::vector<std::thread> callers;
      for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
          for (int i = 0; i < kLoops; ++i) {
            std::mutex mutex;
            std::set<std::thread::id> ran_on;
            ParallelForRows({0, kRows}, [&](const cv::Range& r) {
              planes[t].Rows(r);
              const std::lock_guard lock(mutex);
              ran_on.insert(std::this_thread::get_id());
            });
            thread_count += static_cast<long>(ran_on.size());
            ++loops_seen;
          }
        });
      }
      for (std::thread& caller : callers) caller.join();
    });
  }
  state.counters["speedup"] = serial / timer.MeanSeconds();
  state.counters["busy_threads"] = static_cast<double>(thread_count.load()) / std::max(1L, loops_seen.load());
  state.SetLabel(bench::NoGoal("speedup", "the same loops one after another on one thread"));
}

void BM_OpenCvCallBesideRowLoops(benchmark::State& state) {
  cv::Mat source(2048, 2048, CV_32FC3), warped;
  cv::RNG(5).fill(source, cv::RNG::UNIFORM, 0.0, 1.0);
  const cv::Matx23d matrix(0.98, 0.05, 12.0, -0.04, 1.01, -7.0);
  const auto warp = [&] { cv::warpAffine(source, warped, matrix, source.size(), cv::INTER_LINEAR); };
  const double alone = bench::MedianSeconds(warp);
  Planes planes(512);
  std::atomic<bool> stop{false};
  std::thread loops([&] {
    while (!stop.load()) ParallelForRows({0, 512}, [&](const cv::Range& r) { planes.Rows(r); });
  });
  bench::LoopTimer timer;
  for (auto _ : state) timer.Time(warp);
  stop = true;
  loops.join();
  state.counters["x_alone"] = timer.MeanSeconds() / alone;
  state.SetLabel(bench::NoGoal("x_alone", "the same warp with no row loops beside it"));
}

BENCHMARK(BM_OneLoopPoolAgainstOpenCv)
    ->ArgNames({"rows", "idle_us"})
    ->ArgsProduct({{64, 512}, {0, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ConcurrentLoops)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCvCallBesideRowLoops)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
