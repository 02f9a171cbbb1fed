#include "renderer/attempt/render_diagnostics.h"

#include "core/diagnostic_log.h"

namespace quorbelix::native {
// Doubles print with six decimals, as std::to_string writes them.
std::string HostConversionDiagnostics::Line() const {
  return "render stage=host-conversion-summary primary_count=" + std::to_string(primary_count) +
         " primary_ms=" + std::to_string(primary_ms) + " temporal_count=" + std::to_string(temporal_count) +
         " temporal_ms=" + std::to_string(temporal_ms) +
         " temporal_cache_hits=" + std::to_string(temporal_cache_hits) +
         " temporal_cache_misses=" + std::to_string(temporal_cache_misses) +
         " temporal_cache_waits=" + std::to_string(temporal_cache_waits) +
         " non_finite_primary=" + std::to_string(non_finite_primary) +
         " non_finite_temporal=" + std::to_string(non_finite_temporal);
}

HostConversionDiagnostics::~HostConversionDiagnostics() {
  try {
    WriteDiagnosticLogLine(Line());
  } catch (...) {
    // Losing the line is all a failure here may cost.
  }
}

ScopedRenderHotPathSummary::~ScopedRenderHotPathSummary() {
  try {
    const auto now = now_ != nullptr ? now_() : std::chrono::steady_clock::now();
    telemetry_->Finish(telemetry_->terminal_disposition(), now);
    WriteDiagnosticTerminalLine(FormatRenderHotPathSummary(*telemetry_));
  } catch (...) {
    // Nothing is written when formatting fails.
  }
}

}  // namespace quorbelix::native
