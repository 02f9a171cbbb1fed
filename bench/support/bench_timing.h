#pragma once
// Timing helpers for the benchmarks: each benchmark reports its speed as a ratio against
// a baseline measured in the same run, on the same machine load.

#include <time.h>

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

// Seconds of processor time, of the calling thread or of the whole process, from an arbitrary
// start. On a shared machine they waver far less than the wall time.
inline double CpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}
inline double ThreadCpuSeconds() { return CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }
inline double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

// What a LoopTimer measures.
enum class LoopClock {
  kWall,       // the wall time
  kThreadCpu,  // the calling thread's processor time
};

// Accumulates the time of the benchmark loop's bodies.
class LoopTimer {
 public:
  explicit LoopTimer(LoopClock clock = LoopClock::kWall) : clock_(clock) {}

  template <typename Fn>
  void Time(Fn&& fn) {
    const double start = Now();
    fn();
    total_ += Now() - start;
    ++count_;
  }
  double MeanSeconds() const { return count_ == 0 ? 0.0 : total_ / count_; }

 private:
  double Now() const {
    if (clock_ == LoopClock::kThreadCpu) return ThreadCpuSeconds();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  LoopClock clock_;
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
