#pragma once
// Timing helpers for the benchmarks: each benchmark reports its speed as a ratio against
// a baseline measured in the same run, on the same machine load.

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace quorbelix::bench {

// Median wall time in seconds of `runs` calls of fn, after one untimed warm-up call.
template <typename Fn>
double MedianSeconds(Fn&& fn, int runs = 5) {
  fn();
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(seconds.begin(), seconds.begin() + runs / 2, seconds.end());
  return seconds[runs / 2];
}

// Median wall time of `runs` rounds (after one untimed round) in which `threads` threads each
// call operation(thread index) once and are joined.
template <typename Operation>
double MedianSecondsOnThreads(int threads, Operation&& operation, int runs = 3) {
  return MedianSeconds(
      [&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) workers.emplace_back([&, t] { operation(t); });
        for (std::thread& worker : workers) worker.join();
      },
      runs);
}

// Accumulates the wall time of the benchmark loop's bodies.
class LoopTimer {
 public:
  template <typename Fn>
  void Time(Fn&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++count_;
  }
  double MeanSeconds() const { return count_ == 0 ? 0.0 : total_ / count_; }

 private:
  double total_ = 0.0;
  long count_ = 0;
};

// Times `a` and `b` once each in one benchmark round; odd rounds run `b` first, so that neither
// always runs on the caches the other left.
template <typename A, typename B>
void TimeAlternately(long round, LoopTimer& a_timer, A&& a, LoopTimer& b_timer, B&& b) {
  if (round % 2 == 0) {
    a_timer.Time(a);
    b_timer.Time(b);
  } else {
    b_timer.Time(b);
    a_timer.Time(a);
  }
}

}  // namespace quorbelix::bench
