/*
 * Keeps a per-thread stack of dense-flow scopes and collects in the innermost one what the flow
 * code below it reports. The recording functions write to the scope at the head of the stack, and
 * AddDenseFlowStatistics merges a finished scope's totals into it. FlowRenderDiagnostics finally
 * turns one scope's totals into a log line.
 */
#include "detail/dense_flow_scope.h"

#include <algorithm>
#include <charconv>

#include "core/diagnostic_fields.h"
#include "core/diagnostic_log.h"

namespace quorbelix {
namespace {

// Head of a list linked through previous_; null while this thread has no open scope.
thread_local ScopedDenseFlowExecution* g_innermost = nullptr;

void AppendMilliseconds(std::string& line, std::string_view key, double value) {
  // Wide enough for the largest finite double in fixed notation with six decimals.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  line.append(key).append(buffer, result.ptr);
}

}  // namespace

const char* DenseFlowBackendName(DenseFlowBackend backend) {
  switch (backend) {
    case DenseFlowBackend::kAuto: return "auto";
    case DenseFlowBackend::kCuda: return "cuda";
    case DenseFlowBackend::kMetal: return "metal";
    case DenseFlowBackend::kCpu: break;
  }
  return "cpu";
}

ScopedDenseFlowExecution::ScopedDenseFlowExecution(DenseFlowOptions options) noexcept
    : options_(options), previous_(g_innermost) {
  g_innermost = this;
}

// Closing order matters: with A and then B open, destroying A first would set the head to null,
// and destroying B would then leave it pointing at the dead A.
ScopedDenseFlowExecution::~ScopedDenseFlowExecution() { g_innermost = previous_; }

DenseFlowOptions CurrentDenseFlowOptions() {
  return g_innermost != nullptr ? g_innermost->options() : DenseFlowOptions{};
}

std::uint32_t CurrentTransientFallbacks() {
  return g_innermost != nullptr ? g_innermost->statistics().transient_fallbacks : 0;
}

void RecordDenseFlowResult(DenseFlowBackend backend, std::uint64_t scratch_bytes, double milliseconds,
                           std::string_view reason) {
  ScopedDenseFlowExecution* scope = g_innermost;
  if (scope == nullptr) return;
  DenseFlowStatistics& s = scope->statistics_;
  s.device = scope->options_.device;
  s.backend = backend;
  if (backend != DenseFlowBackend::kCpu) {
    ++s.gpu_estimates;
  } else {
    ++s.cpu_estimates;
  }
  s.peak_scratch_bytes = std::max(s.peak_scratch_bytes, scratch_bytes);
  s.elapsed_ms += milliseconds;
  // A result with a reason followed by one without leaves fallbacks at 1 and the first reason in
  // place.
  if (!reason.empty()) {
    ++s.fallbacks;
    s.reason.assign(reason);
  }
}

void RecordGpuSlotWait(double milliseconds) {
  ScopedDenseFlowExecution* scope = g_innermost;
  if (scope == nullptr) return;
  ++scope->statistics_.waits;
  scope->statistics_.wait_ms += milliseconds;
}

void RecordGpuTransientFallback() {
  if (g_innermost != nullptr) ++g_innermost->statistics_.transient_fallbacks;
}

void AddDenseFlowStatistics(const DenseFlowStatistics& added) {
  ScopedDenseFlowExecution* scope = g_innermost;
  if (scope == nullptr) return;
  DenseFlowStatistics& s = scope->statistics_;
  // A scope that only recorded waits has no backend to report, so the device and backend already
  // here are kept.
  if (added.gpu_estimates + added.cpu_estimates != 0) {
    s.device = added.device;
    s.backend = added.backend;
  }
  s.gpu_estimates += added.gpu_estimates;
  s.cpu_estimates += added.cpu_estimates;
  s.fallbacks += added.fallbacks;
  s.peak_scratch_bytes = std::max(s.peak_scratch_bytes, added.peak_scratch_bytes);
  s.elapsed_ms += added.elapsed_ms;
  s.waits += added.waits;
  s.wait_ms += added.wait_ms;
  s.transient_fallbacks += added.transient_fallbacks;
  // Comes last because copying the string may throw; by then the counters have all been added.
  if (!added.reason.empty()) s.reason = added.reason;
}

std::string FormatDenseFlowStatistics(const DenseFlowStatistics& statistics) {
  std::string line = "optical_flow backend=";
  line.reserve(256 + statistics.reason.size());
  line.append(DenseFlowBackendName(statistics.backend));
  // A 32-bit int needs at most 11 characters with its sign, so the conversion cannot run out of
  // room.
  char device[16];
  line.append(" device=")
      .append(device, std::to_chars(device, device + sizeof device, statistics.device).ptr);
  AppendNumber(line, "gpu_estimates", statistics.gpu_estimates);
  AppendNumber(line, "cpu_estimates", statistics.cpu_estimates);
  AppendNumber(line, "fallbacks", statistics.fallbacks);
  AppendNumber(line, "peak_scratch_bytes", statistics.peak_scratch_bytes);
  // The key is appended as given, so the space and the equals sign belong to the argument.
  AppendMilliseconds(line, " elapsed_ms=", statistics.elapsed_ms);
  AppendNumber(line, "waits", statistics.waits);
  AppendMilliseconds(line, " wait_ms=", statistics.wait_ms);
  AppendNumber(line, "transient_fallbacks", statistics.transient_fallbacks);
  line.append(" reason=").append(statistics.reason);
  return line;
}

FlowRenderDiagnostics::~FlowRenderDiagnostics() {
  if (scope_ == nullptr) return;
  const DenseFlowStatistics& s = scope_->statistics();
  // The sum is taken in 32 bits, as the counters are.
  if (static_cast<std::uint32_t>(s.gpu_estimates + s.cpu_estimates) == 0) return;
  // An exception leaving a destructor would end the process, so building and writing the line are
  // both guarded.
  try {
    WriteDiagnosticLogLine(FormatDenseFlowStatistics(s));
  } catch (...) {
    // Diagnostics never fail a render.
  }
}

}  // namespace quorbelix
