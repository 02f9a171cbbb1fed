#pragma once
// A steady-clock stand-in that moves only when a test advances it, for code that takes a clock
// callable. Thread-safe: the code under test may read it from other threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace quorbelix::testing {

class FakeSteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // Starts well away from the epoch, which some code treats as "never".
  explicit FakeSteadyClock(std::chrono::nanoseconds start = std::chrono::hours(1)) : ns_(start.count()) {}

  time_point Now() const { return time_point(std::chrono::nanoseconds(ns_.load())); }
  void Advance(std::chrono::nanoseconds by) { ns_ += by.count(); }
  // A callable for constructors that take one; refers to this clock, which must outlive it.
  std::function<time_point()> Function() const {
    return [this] { return Now(); };
  }

 private:
  std::atomic<std::int64_t> ns_;
};

}  // namespace quorbelix::testing
