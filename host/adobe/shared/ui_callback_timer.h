#pragma once
// Times an interface command (user change, interface update) and, when it took 50 ms or more,
// writes "adobe ui callback slow command=<name> elapsed_ms=<ms>" while fewer than 256 such lines
// have been written. The line is written when the timer ends; nothing there throws.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace quorbelix::adobe {

class UiCallbackTimer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `name` must be static text. The clock and the line budget default to the steady clock and
  // the module's budget.
  explicit UiCallbackTimer(const char* name);
  UiCallbackTimer(const char* name, Clock clock, std::atomic<std::uint64_t>& line_budget);
  ~UiCallbackTimer();
  UiCallbackTimer(const UiCallbackTimer&) = delete;
  UiCallbackTimer& operator=(const UiCallbackTimer&) = delete;

 private:
  const char* name_;
  Clock clock_;
  std::atomic<std::uint64_t>& line_budget_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quorbelix::adobe
