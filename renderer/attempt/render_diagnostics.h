#pragma once
// Scope objects of the render attempt that each write one summary line when they close.
//
// HostConversionDiagnostics: how many host frames the attempt converted and at what cost; always
// writes its line. ScopedRenderHotPathSummary: finishes the render's hot-path telemetry and
// writes its summary as a terminal line, so it survives queue overflow and comes after the
// render's batched lines. Neither changes the render; a failure while formatting loses the line.
//
// Threading: the attempt's render thread only. Destructors never throw.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/render_telemetry.h"

namespace quorbelix::native {

struct HostConversionDiagnostics {
  HostConversionDiagnostics() = default;
  ~HostConversionDiagnostics();
  HostConversionDiagnostics(const HostConversionDiagnostics&) = delete;
  HostConversionDiagnostics& operator=(const HostConversionDiagnostics&) = delete;

  std::string Line() const;

  // Primary: the frame being rendered; temporal: any other source frame.
  std::uint32_t primary_count = 0;
  std::uint32_t temporal_count = 0;
  std::uint32_t temporal_cache_hits = 0;
  std::uint32_t temporal_cache_misses = 0;
  std::uint32_t temporal_cache_waits = 0;
  double primary_ms = 0.0;
  double temporal_ms = 0.0;
  std::uint64_t non_finite_primary = 0;
  std::uint64_t non_finite_temporal = 0;
};

class ScopedRenderHotPathSummary {
 public:
  using Clock = std::chrono::steady_clock::time_point (*)();
  // `telemetry` must outlive this object; `now` defaults to the steady clock.
  explicit ScopedRenderHotPathSummary(RenderHotPathTelemetry& telemetry, Clock now = nullptr)
      : telemetry_(&telemetry), now_(now) {}
  ~ScopedRenderHotPathSummary();
  ScopedRenderHotPathSummary(const ScopedRenderHotPathSummary&) = delete;
  ScopedRenderHotPathSummary& operator=(const ScopedRenderHotPathSummary&) = delete;

 private:
  RenderHotPathTelemetry* telemetry_;
  Clock now_;
};

}  // namespace quorbelix::native
