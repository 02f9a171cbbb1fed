#include "host/adobe/shared/ui_callback_timer.h"

#include <cstdio>
#include <string>

#include "core/diagnostic_log.h"
#include "host/adobe/shared/module_state.h"

namespace quorbelix::adobe {
namespace {

constexpr double kSlowCommandMs = 50.0;
constexpr std::uint64_t kSlowCommandLines = 256;

}  // namespace

UiCallbackTimer::UiCallbackTimer(const char* name)
    : UiCallbackTimer(
          name, [] { return std::chrono::steady_clock::now(); }, Module().slow_command_lines) {}

UiCallbackTimer::UiCallbackTimer(const char* name, Clock clock, std::atomic<std::uint64_t>& line_budget)
    : name_(name), clock_(std::move(clock)), line_budget_(line_budget), start_(clock_()) {}

UiCallbackTimer::~UiCallbackTimer() {
  try {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - start_);
    const double elapsed_ms = static_cast<double>(elapsed.count()) / 1000000.0;
    if (elapsed_ms < kSlowCommandMs) return;
    if (line_budget_.fetch_add(1, std::memory_order_relaxed) >= kSlowCommandLines) return;
    char milliseconds[64];
    std::snprintf(milliseconds, sizeof(milliseconds), "%.6f", elapsed_ms);
    WriteDiagnosticLogLine(std::string("adobe ui callback slow command=") + name_ +
                           " elapsed_ms=" + milliseconds);
  } catch (...) {
    // Formatting failures are swallowed: a timer never takes an interface command down.
  }
}

}  // namespace quorbelix::adobe
